#include "shell/console_lines.h"

#include <algorithm>
#include <chrono>

#include "common/text.h"
#include "engine/journal.h"
#include "platform/console.h"
#include "platform/file.h"
#include "platform/process.h"

namespace {

// The progress line of a long apply: one line on an interactive terminal, rewritten in
// place, shown once the run has taken a second or when its work is large from the
// start, and removed before any other line. Redirected output never gets it: a log or a
// script reads the lines alone.
class ProgressLine {
 public:
  static constexpr uint64_t kLargeWork = 64ull << 20;
  static constexpr auto kPatience = std::chrono::seconds(1);

  ProgressLine() : start_(std::chrono::steady_clock::now()), terminal_(platform::outputIsTerminal()) {}

  void show(uint64_t done, uint64_t total) {
    if (!terminal_) return;
    if (!shown_ && total < kLargeWork && std::chrono::steady_clock::now() - start_ < kPatience) return;
    const int percent = total == 0 ? 100 : static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
    if (shown_ && percent <= percent_) return;
    percent_ = std::max(percent_, percent);
    shown_ = true;
    platform::writeConsole(toWide(formatString("\rpatching: %d%%", percent_)));
  }

  void remove() {
    if (!shown_) return;
    shown_ = false;
    platform::writeConsole(kWipeProgress);
  }

 private:
  std::chrono::steady_clock::time_point start_;
  const bool terminal_;  // asked once: where standard output goes does not change
  bool shown_ = false;
  int percent_ = -1;
};

ProgressLine& progressLine() {
  static ProgressLine line;
  return line;
}

void printProgress(uint64_t done, uint64_t total) { progressLine().show(done, total); }

void printLine(std::wstring_view format, std::initializer_list<std::wstring_view> args) {
  progressLine().remove();
  platform::writeConsole(formatWide(format, args));
}

std::wstring decimal(int64_t value) { return toWide(formatString("%lld", static_cast<long long>(value))); }

// A length as a patch states it: 64 bits without a sign.
std::wstring unsignedDecimal(int64_t value) {
  return toWide(formatString("%llu", static_cast<unsigned long long>(static_cast<uint64_t>(value))));
}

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

// The folder that holds `path`, as a line names it: without its final separator, but
// for a root ("/", "C:\\") or a drive alone ("C:").
std::wstring folderOf(const std::wstring& path) {
  std::wstring folder = platform::folderOf(path);
  bool separator = folder.back() == L'/' || (platform::kBackslashIsSeparator && folder.back() == L'\\');
  if (separator && folder.size() > 1 && folder[folder.size() - 2] != L':') folder.pop_back();
  return folder;
}

// A call on the target or its journal that this user may not make: what to do, naming
// what the user knows (the file, or for the journal the folder it goes in).
void printAccessStep(const Failure& f, const RunNames& names) {
  if (f.file == FileRole::Patch) return;
  const std::wstring what = f.file == FileRole::Journal ? L"files in " + folderOf(names.target) : names.target;
  printLine(L"ERROR: run the update as a user who may change %ls (on Windows: as administrator)\n\n", {what});
}

// A file of another version: which one the update is for, by the shipper's labels where
// the patch has them, and by its length always.
void printExpectedStep(const Failure& f, const PatchLabels& labels) {
  const std::wstring update = labels.name.empty() ? L"" : L" (" + labelText(labels.name) + L")";
  const std::wstring version = labels.oldName.empty() ? L"" : labelText(labels.oldName) + L", ";
  printLine(L"ERROR: this update%ls is for %lsa file of %ls bytes; run it on that version of the file\n\n",
            {update, version, unsignedDecimal(f.value)});
}

void printFailure(const Failure& f, const std::wstring& named, const RunNames& names) {
  const std::wstring& t = names.target;
  const std::wstring& j = names.journal;
  const bool denied = f.error != 0 && platform::isAccessDeniedError(f.error);
  if (f.file == FileRole::Journal && f.what == Problem::OpenFailed && f.error != 0 &&
      platform::isNameTooLongError(f.error)) {
    // The journal's name is the file's with a suffix: the user can only shorten the file's.
    printLine(L"ERROR: the update cannot create its journal beside %ls: the file's name, with \"%ls\" added, is "
              L"longer than the file system allows\n\n",
              {t, kJournalSuffix});
    printLine(L"ERROR: give %ls a shorter name, run the update, then give it its name back\n\n", {t});
    return;
  }
  if (denied && f.file == FileRole::Journal && f.what == Problem::OpenFailed) {
    // The journal is the update's own file: the user knows the folder it goes in.
    printLine(L"ERROR: the update cannot create its journal in the folder %ls\n\n", {folderOf(t)});
    printLine(L"ERROR: %ls\n\n", {platform::describeFileError(f.error)});
    printAccessStep(f, names);
    return;
  }
  if (const wchar_t* text = callText(f.what)) {
    printLine(text, {named});
    if (f.error != 0) printLine(L"ERROR: %ls\n\n", {platform::describeFileError(f.error)});
    if (denied) printAccessStep(f, names);
    return;
  }
  switch (f.what) {
    case Problem::InUse:
      printLine(L"ERROR: %ls is in use by another process\n\n", {t});
      printLine(L"ERROR: close the program that uses %ls, then run the update again\n\n", {t});
      break;
    case Problem::NotARegularFile:
      printLine(L"ERROR: %ls is not a regular file; give the path of the file to patch, not of a folder, device, "
                L"pipe or socket\n\n",
                {t});
      break;
    case Problem::OutOfMemory:
      printLine(L"ERROR: not enough memory to patch %ls\n\n", {t});
      break;
    case Problem::NotAPatch:
      printLine(L"ERROR: not support patch file %ls\n\n", {names.patch});
      break;
    case Problem::UnsupportedVersion:
      printLine(L"ERROR: not support patch file version %ls.%ls.%ls\n\n",
                {byteDecimal(f.value, 16), byteDecimal(f.value, 8), byteDecimal(f.value, 0)});
      break;
    case Problem::DamagedPatch:
      printLine(L"ERROR: damaged patch file %ls\n\n", {names.patch});
      break;
    case Problem::UnknownCommand:
      printLine(L"ERROR: unknown patch command %ls\n\n", {toWide(formatString("%02hhX", static_cast<uint8_t>(f.value)))});
      break;
    case Problem::NeitherState:
      printLine(L"ERROR: %ls is neither the file this patch was made for nor its patched state; it was left as it was\n\n",
                {t});
      printExpectedStep(f, names.labels);
      break;
    case Problem::NotPatchedState:
      printLine(L"ERROR: %ls does not match the patched state\n\n", {t});
      break;
    case Problem::NotRestoredYet:
      if (f.error != 0 && platform::isDiskFullError(f.error)) {
        printLine(L"ERROR: %ls could not be restored yet for want of disk space: free space on the disk that holds "
                  L"%ls, then run this program again to finish restoring it\n\n",
                  {t, folderOf(t)});
      } else {
        printLine(L"ERROR: %ls could not be restored yet: run this program again to finish restoring it\n\n", {t});
      }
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
    case Problem::JournalDamagedFileChanged:
      // The file needs a way back the journal can no longer give: only a copy can.
      printLine(L"ERROR: journal %ls is damaged, and %ls is not as it was before the update: both were left as "
                L"they are. Restore %ls from a copy of its original (or install it again), then run the update "
                L"again\n\n",
                {j, t, t});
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
}

void printNote(Note note, const RunNames& names) {
  switch (note) {
    case Note::AlreadyPatched:
      printLine(L"ERROR: %ls was already patched\n\n", {names.target});
      break;
    case Note::Restored:
      printLine(L"ERROR: %ls was restored to its original content\n\n", {names.target});
      break;
    case Note::FinishingInterrupted:
      printLine(L"ERROR: %ls was left half patched by an interrupted run; finishing that run\n\n", {names.target});
      break;
  }
}

}  // namespace

const ApplyLines& consoleLines() {
  progressLine();  // the run's time counts from here
  static const ApplyLines lines = {printFailure, printNote, printProgress};
  return lines;
}

void endProgress() { progressLine().remove(); }
