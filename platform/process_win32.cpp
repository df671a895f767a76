#include "platform/process.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <clocale>

#include "platform/windows_api.h"

#include <shellapi.h>

namespace platform {

const bool kBackslashIsSeparator = true;

void useEnvironmentLocale() { std::setlocale(LC_ALL, ""); }

void ignoreFileSizeSignal() {}

// A write to a pipe nobody reads fails with a reason here (ERROR_NO_DATA); no signal.
void ignoreBrokenPipeSignal() {}

// Windows numbers no handle after the lowest free one, and the C runtime keeps its
// descriptors 0 to 2 for the standard streams whether or not a handle stands behind
// them: a stream the program was started without (GetStdHandle gives null or
// INVALID_HANDLE_VALUE) takes no file's place, and what is written to it fails and is
// ignored, so the lines go nowhere. The danger is a handle that was closed before the
// program started (a parent that passed one it had closed or not made inheritable):
// the system may give its value to the next file opened, the target, and output through
// it would land in that file. Such a handle is replaced, for the runtime's descriptor
// and the system's standard handle alike, by the null device.
bool openMissingStandardStreams() {
  const DWORD streams[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd < 3; ++fd) {
    HANDLE handle = GetStdHandle(streams[fd]);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    SetLastError(NO_ERROR);
    if (GetFileType(handle) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR) continue;
    int null = -1;
    if (_wsopen_s(&null, L"NUL", _O_RDWR | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0 || null < 0) return false;
    const bool moved = _dup2(null, fd) == 0;
    _close(null);
    if (!moved || !SetStdHandle(streams[fd], reinterpret_cast<HANDLE>(_get_osfhandle(fd)))) return false;
  }
  return true;
}

bool commandLineArguments(int, char**, std::vector<std::wstring>& arguments) {
  // The runtime's narrow arguments have lost every character outside the ANSI code
  // page; the wide command line has them all.
  arguments.clear();
  int count = 0;
  LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
  if (list == nullptr) return false;
  for (int i = 0; i < count; ++i) arguments.emplace_back(list[i]);
  LocalFree(list);
  return true;
}

size_t executablePath(wchar_t* buffer, size_t capacity) {
  if (capacity == 0 || capacity > MAXDWORD) return 0;
  // Returns the capacity itself when the path was cut.
  return GetModuleFileNameW(nullptr, buffer, static_cast<DWORD>(capacity));
}

void showMessageBox(const wchar_t* text, const wchar_t* caption) {
  // No owner window, one OK button and no icon; returns when dismissed.
  MessageBoxW(nullptr, text, caption, MB_OK);
}

}  // namespace platform
