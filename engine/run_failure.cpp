#include "engine/run_failure.h"


RunFailure RunFailure::target(IoStatus status, int error) {
  return {Source::Target, status, status == IoStatus::OutOfMemory ? 0 : error};
}

RunFailure RunFailure::journal(IoStatus status, int error) {
  return {Source::Journal, status, status == IoStatus::OutOfMemory ? 0 : error};
}

RunFailure RunFailure::patchWalk(const PatchSteps& steps) {
  return {Source::Patch, IoStatus::Ok, steps.failedError(), steps.failure(), steps.failedOp()};
}
