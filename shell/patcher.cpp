#include "shell/patcher.h"

#include <algorithm>

#include "engine/patch_applier.h"
#include "platform/console.h"
#include "shell/console_lines.h"
#include "platform/process.h"

const std::wstring& ownExecutablePath() {
  static std::wstring path;
  // An empty path counts as not yet known, so a failed query is repeated on the next call.
  if (!path.empty()) return path;
  std::wstring buffer(kPathCapacity, L'\0');
  buffer.resize(platform::executablePath(buffer.data(), kPathCapacity));
  if (platform::kBackslashIsSeparator) std::replace(buffer.begin(), buffer.end(), L'\\', L'/');
  path = buffer;
  return path;
}

int runPatcher(int count, const wchar_t* const* arguments, const platform::FileOps& files) {
  if (count != 2) {
    // Double-clicked, or several files dropped at once: say how it is meant to be used.
    platform::writeConsole(
        L"ERROR: usage: give the path of the file to patch as the one argument, or drop the file onto this "
        L"program\n\n");
    platform::showMessageBox(kFailedText);
    return 1;
  }
  PatchApplier applier(files, consoleLines());
  applier.setTargetPath(std::wstring(arguments[1]));
  applier.setPatchSourcePath(ownExecutablePath());
  bool result = applier.apply();
  endProgress();
  // A patch the shipper named is shown under that name.
  const std::wstring caption = labelText(applier.labels().name);
  platform::showMessageBox(result ? kDoneText : kFailedText, caption.c_str());
  return result ? 0 : 1;
}
