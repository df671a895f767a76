#include "engine/apply_report.h"

Failure targetFailure(IoStatus status, int error) {
  switch (status) {
    case IoStatus::Ok:
      return {};
    case IoStatus::ReadFailed:
      return {Problem::ReadFailed, FileRole::Target, error};
    case IoStatus::WriteFailed:
      return {Problem::WriteFailed, FileRole::Target, error};
    case IoStatus::OutOfMemory:
      return {Problem::OutOfMemory};
  }
  return {};
}

Failure streamFailure(CommandReader::Status status, uint8_t op, int error) {
  switch (status) {
    case CommandReader::Status::Ok:
      return {};
    case CommandReader::Status::Truncated:
      return {Problem::DamagedPatch, FileRole::Patch};
    case CommandReader::Status::ReadFailed:
      return {Problem::ReadFailed, FileRole::Patch, error};
    case CommandReader::Status::UnknownOpcode:
      return {Problem::UnknownCommand, FileRole::Patch, 0, op};
  }
  return {};
}

Failure containerFailure(const PatchLocation& at) {
  switch (at.fault) {
    case ContainerFault::None:
      return {};
    case ContainerFault::ReadFailed:
      return {Problem::ReadFailed, FileRole::Patch, at.error};
    case ContainerFault::NoTrailer:
    case ContainerFault::TrailerZero:
    case ContainerFault::TrailerPastStart:
    case ContainerFault::WrongMagic:
    case ContainerFault::ForgedSignature:
    case ContainerFault::UnknownFlags:
      return {Problem::NotAPatch, FileRole::Patch};
    case ContainerFault::VersionTooNew:
      return {Problem::UnsupportedVersion, FileRole::Patch, 0, at.versionCode()};
    case ContainerFault::HeaderTooShort:
    case ContainerFault::PreambleTooShort:
    case ContainerFault::BadLabels:
      return {Problem::DamagedPatch, FileRole::Patch};
  }
  return {};
}

const std::wstring& ApplyReport::pathOf(FileRole file) const {
  switch (file) {
    case FileRole::Patch:
      return names_.patch;
    case FileRole::Journal:
      return names_.journal;
    case FileRole::Target:
      break;
  }
  return names_.target;
}

bool ApplyReport::fail(const Failure& failure) const {
  if (failure.what != Problem::None) lines_.failure(failure, pathOf(failure.file), names_);
  return false;
}

void ApplyReport::note(Note note) const { lines_.note(note, names_); }
