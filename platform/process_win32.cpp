#include "platform/process.h"

#include <clocale>

#include "platform/windows_api.h"

#include <shellapi.h>

namespace platform {

const bool kBackslashIsSeparator = true;

void useEnvironmentLocale() { std::setlocale(LC_ALL, ""); }

void ignoreFileSizeSignal() {}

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
