#include "engine/run_failure.h"

#include "platform/file.h"

RunFailure RunFailure::target(IoStatus status) {
  return {Source::Target, status, status == IoStatus::OutOfMemory ? 0 : platform::lastFileError()};
}

RunFailure RunFailure::journal(IoStatus status) {
  return {Source::Journal, status, status == IoStatus::OutOfMemory ? 0 : platform::lastFileError()};
}

RunFailure RunFailure::patchWalk(const PatchSteps& steps) {
  return {Source::Patch, IoStatus::Ok, steps.failedError(), steps.failure(), steps.failedOp()};
}
