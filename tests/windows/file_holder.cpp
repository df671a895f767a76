// Test helper for the Windows back end under Wine: holds a file open without sharing
// it, as a program that has the file open for its own use does.
//
//   file_holder FILE
//
// Creates FILE.held once it holds the file, and lets it go when FILE.release appears.
// Exits with 0, or 1 when the file cannot be opened (2 on wrong usage).

#include <string>

#include "platform/windows_api.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  const std::wstring path = argv[1];
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  HANDLE marker = CreateFileW((path + L".held").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (marker != INVALID_HANDLE_VALUE) CloseHandle(marker);
  while (GetFileAttributesW((path + L".release").c_str()) == INVALID_FILE_ATTRIBUTES) Sleep(20);
  CloseHandle(held);
  return 0;
}
