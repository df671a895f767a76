// Test helper for the Windows program under Wine: waits for a message box to be shown,
// prints what it says and presses its OK button, as a user would.
//
//   box_watcher [SECONDS]      (default 30)
//
// Prints three lines in UTF-8: "caption=...", "text=..." and "buttons=N", then exits
// with 0; exits with 2, printing nothing, when no box appeared in time. Wine creates
// the box only when a display driver is configured (the null driver will do).

#include <cstdlib>
#include <string>

#include "platform/windows_api.h"

namespace {

constexpr wchar_t kDialogClass[] = L"#32770";
constexpr int kTextControlId = 0xFFFF;  // the static control that holds a message box's text

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring windowText(HWND window) {
  wchar_t buffer[1024] = {};
  GetWindowTextW(window, buffer, 1024);
  return buffer;
}

BOOL CALLBACK countButton(HWND child, LPARAM count) {
  wchar_t name[64] = {};
  GetClassNameW(child, name, 64);
  if (lstrcmpiW(name, L"Button") == 0 && IsWindowVisible(child)) ++*reinterpret_cast<int*>(count);
  return TRUE;
}

HWND visibleBox() {
  HWND box = FindWindowW(kDialogClass, nullptr);
  return box != nullptr && IsWindowVisible(box) && GetDlgItem(box, kTextControlId) != nullptr ? box : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  HWND box = nullptr;
  for (DWORD start = GetTickCount(); box == nullptr; Sleep(20)) {
    box = visibleBox();
    if (box == nullptr && GetTickCount() - start > static_cast<DWORD>(seconds) * 1000) return 2;
  }
  int buttons = 0;
  EnumChildWindows(box, countButton, reinterpret_cast<LPARAM>(&buttons));
  std::string report = "caption=" + utf8(windowText(box)) + "\ntext=" +
                       utf8(windowText(GetDlgItem(box, kTextControlId))) + "\nbuttons=" + std::to_string(buttons) + "\n";
  // Written as bytes, so that the newlines stay single.
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
  return 0;
}
