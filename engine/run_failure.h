#pragma once

// What made a journaled run stop, as a value: made where the failure happens, carried
// back through the calls that give up, and turned into the applier's lines in one place.
// A run that goes on with other work after a failure (the undoing) keeps the first one,
// so that the line is about what made it fail.

#include <cstdint>

#include "engine/command_reader.h"
#include "engine/patch_steps.h"
#include "engine/target_operations.h"

struct RunFailure {
  // Damaged: the journal says what no run writes; no call failed, there is no reason
  // to give. Changed: the target is in no state this journal could have left; it was
  // changed after the run that left the journal.
  enum class Source { None, Target, Journal, Patch, Damaged, Changed };

  Source source = Source::None;
  // Target and Journal: whether a read, a write or memory failed.
  IoStatus io = IoStatus::Ok;
  // The system's reason, when a call failed.
  int error = 0;
  // Patch: why the walk of the patch's commands stopped, and at which opcode.
  CommandReader::Status patch = CommandReader::Status::Ok;
  uint8_t op = 0;

  bool failed() const { return source != Source::None; }

  // `error`: the system's reason, as the failed file's stream took it where the call
  // failed (TargetOperations::error, Journal::error); none for OutOfMemory.
  static RunFailure target(IoStatus status, int error);
  static RunFailure journal(IoStatus status, int error);
  static RunFailure patchWalk(const PatchSteps& steps);
  static RunFailure damaged() { return {Source::Damaged}; }
  static RunFailure changed() { return {Source::Changed}; }
};
