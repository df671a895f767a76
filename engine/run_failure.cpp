#include "engine/run_failure.h"

#include "platform/file.h"

RunFailure RunFailure::target(IoStatus status) {
  return {Source::Target, status, status == IoStatus::OutOfMemory ? 0 : platform::lastFileError()};
}

RunFailure RunFailure::journal(IoStatus status) {
  return {Source::Journal, status, status == IoStatus::OutOfMemory ? 0 : platform::lastFileError()};
}

RunFailure RunFailure::patchWalk(CommandReader::Status status, uint8_t op) {
  return {Source::Patch, IoStatus::Ok, platform::lastFileError(), status, op};
}
