#include "engine/apply_report.h"

#include "common/text.h"
#include "platform/console.h"
#include "platform/file.h"

namespace {

void printLine(std::wstring_view format, std::initializer_list<std::wstring_view> args) {
  platform::writeConsole(formatWide(format, args));
}

std::wstring decimal(int64_t value) { return toWide(formatString("%lld", static_cast<long long>(value))); }

std::wstring byteDecimal(int64_t code, int shift) {
  return toWide(formatString("%hhu", static_cast<unsigned char>(code >> shift)));
}

// The words of a failed call on a file; null for any other problem.
const wchar_t* callText(Problem what) {
  switch (what) {
    case Problem::OpenFailed:
      return L"ERROR: open file %ls failed\n\n";
    case Problem::ReadFailed:
      return L"ERROR: read file %ls failed\n\n";
    case Problem::WriteFailed:
      return L"ERROR: write file %ls failed\n\n";
    case Problem::LockFailed:
      return L"ERROR: lock file %ls failed\n\n";
    case Problem::DeleteFailed:
      return L"ERROR: delete file %ls failed\n\n";
    default:
      return nullptr;
  }
}

}  // namespace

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
      return {Problem::NotAPatch, FileRole::Patch};
    case ContainerFault::VersionTooNew:
      return {Problem::UnsupportedVersion, FileRole::Patch, 0, at.versionCode()};
    case ContainerFault::HeaderTooShort:
    case ContainerFault::PreambleTooShort:
      return {Problem::DamagedPatch, FileRole::Patch};
  }
  return {};
}

const std::wstring& ApplyReport::pathOf(FileRole file) const {
  switch (file) {
    case FileRole::Patch:
      return patch_;
    case FileRole::Journal:
      return journal_;
    case FileRole::Target:
      break;
  }
  return target_;
}

bool ApplyReport::fail(const Failure& f) const {
  const std::wstring& t = target_;
  const std::wstring& j = journal_;
  if (const wchar_t* text = callText(f.what)) {
    printLine(text, {pathOf(f.file)});
    if (f.error != 0) printLine(L"ERROR: %ls\n\n", {platform::describeFileError(f.error)});
    return false;
  }
  switch (f.what) {
    case Problem::InUse:
      printLine(L"ERROR: %ls is in use by another process\n\n", {t});
      break;
    case Problem::OutOfMemory:
      printLine(L"ERROR: not enough memory to patch %ls\n\n", {t});
      break;
    case Problem::NotAPatch:
      printLine(L"ERROR: not support patch file %ls\n\n", {patch_});
      break;
    case Problem::UnsupportedVersion:
      printLine(L"ERROR: not support patch file version %ls.%ls.%ls\n\n",
                {byteDecimal(f.value, 16), byteDecimal(f.value, 8), byteDecimal(f.value, 0)});
      break;
    case Problem::DamagedPatch:
      printLine(L"ERROR: damaged patch file %ls\n\n", {patch_});
      break;
    case Problem::UnknownCommand:
      printLine(L"ERROR: unknown patch command %ls\n\n", {toWide(formatString("%02hhX", static_cast<uint8_t>(f.value)))});
      break;
    case Problem::NeitherState:
      printLine(L"ERROR: %ls is neither the file this patch was made for nor its patched state; it was left as it was\n\n",
                {t});
      break;
    case Problem::NotPatchedState:
      printLine(L"ERROR: %ls does not match the patched state\n\n", {t});
      break;
    case Problem::NotRestoredYet:
      printLine(L"ERROR: %ls could not be restored yet: run this program again to finish restoring it\n\n", {t});
      break;
    case Problem::RestoredUnchecked:
      printLine(L"ERROR: %ls was restored, but reading it back to check it failed; the journal %ls was kept\n\n", {t, j});
      break;
    case Problem::ChangedDuringRun:
      printLine(L"ERROR: %ls was changed by another program while it was updated: it is neither its original "
                L"content nor patched; the journal %ls keeps the bytes the update replaced\n\n",
                {t, j});
      break;
    case Problem::NoDiskSpace:
      printLine(L"ERROR: not enough disk space to patch %ls: %ls bytes needed, %ls free\n\n",
                {t, decimal(f.value), decimal(f.free)});
      break;
    case Problem::JournalDamaged:
      printLine(L"ERROR: journal %ls is damaged; it and %ls were left as they are\n\n", {j, t});
      break;
    case Problem::JournalForeign:
      printLine(L"ERROR: journal %ls was left by another version of this program; it and %ls were left as they "
                L"are: run that version again to finish its update\n\n",
                {j, t});
      break;
    case Problem::JournalMismatch:
      printLine(L"ERROR: journal %ls belongs to another file or patch; it and %ls were left as they are\n\n", {j, t});
      break;
    case Problem::JournalOutgrown:
      printLine(L"ERROR: %ls was changed after an update of it was interrupted, so the journal %ls no longer fits "
                L"it; both were left as they are. If the file is the one this update is for, delete the journal "
                L"and run the update again\n\n",
                {t, j});
      break;
    case Problem::JournalUnusable:
      printLine(L"ERROR: journal %ls could not be used; it and %ls were left as they are\n\n", {j, t});
      break;
    default:
      break;
  }
  return false;
}

void ApplyReport::note(Note note) const {
  switch (note) {
    case Note::AlreadyPatched:
      printLine(L"ERROR: %ls was already patched\n\n", {target_});
      break;
    case Note::Restored:
      printLine(L"ERROR: %ls was restored to its original content\n\n", {target_});
      break;
    case Note::FinishingInterrupted:
      printLine(L"ERROR: %ls was left half patched by an interrupted run; finishing that run\n\n", {target_});
      break;
  }
}
