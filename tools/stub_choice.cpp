#include "tools/stub_choice.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "shell/stub_marker.h"
#include "tools/maker_files.h"
#include "tools/maker_system.h"

namespace {

constexpr char kWindowsStubName[] = "selfpatch.exe";

bool endsWithExe(const std::string& path) {
  static const std::string kSuffix = ".exe";
  if (path.size() < kSuffix.size()) return false;
  return std::equal(kSuffix.begin(), kSuffix.end(), path.end() - static_cast<std::ptrdiff_t>(kSuffix.size()),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

const char* describeKind(ProgramKind kind) {
  switch (kind) {
    case ProgramKind::Linux:
      return "a Linux program (ELF)";
    case ProgramKind::Windows:
      return "a Windows program (PE)";
    case ProgramKind::Unknown:
      break;
  }
  return "neither a Linux nor a Windows program";
}

// Joined here, at run time, so that the maker's file never holds the whole marker.
std::string stubMarker() {
  std::string marker = SELFPATCH_STUB_MARKER_HEAD;
  const char* tail = SELFPATCH_STUB_MARKER_TAIL;
  marker.append(tail);
  return marker;
}

// Reads the stub once: its first bytes, and whether the marker is anywhere in it.
bool readStub(const std::string& path, std::string& head, bool& marked) {
  InputFile file;
  if (!file.open(path)) return false;
  const std::string marker = stubMarker();
  constexpr size_t kPiece = 1 << 20;
  std::string window;  // the end of the previous piece, for a marker split across two
  marked = false;
  for (uint64_t at = 0; at < file.size() && !marked;) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(kPiece, file.size() - at));
    std::string bytes(piece, '\0');
    if (!file.readAt(at, bytes.data(), piece)) return false;
    if (at == 0) head = bytes.substr(0, 4);
    window += bytes;
    marked = window.find(marker) != std::string::npos;
    window.erase(0, window.size() - std::min(window.size(), marker.size() - 1));
    at += piece;
  }
  return file.unchanged();
}

}  // namespace

ProgramKind kindForOutput(const std::string& outPath) {
  if (endsWithExe(outPath)) return ProgramKind::Windows;
  return std::string(maker_system::kNativeStubName) == kWindowsStubName ? ProgramKind::Windows : ProgramKind::Linux;
}

ProgramKind kindOfProgram(const std::string& firstBytes) {
  if (firstBytes.rfind("\x7f" "ELF", 0) == 0) return ProgramKind::Linux;
  if (firstBytes.rfind("MZ", 0) == 0) return ProgramKind::Windows;
  return ProgramKind::Unknown;
}

bool chooseStub(const std::string& given, const std::string& makerPath, const std::string& outPath, bool force,
                std::string& stub) {
  const ProgramKind wanted = kindForOutput(outPath);
  stub = given;
  if (stub.empty()) {
    const bool windows = wanted == ProgramKind::Windows;
    stub = pathBeside(makerPath, windows ? kWindowsStubName : maker_system::kNativeStubName);
    maker_system::PathKind kind = maker_system::PathKind::Missing;
    if (maker_system::pathKind(stub, kind) && kind == maker_system::PathKind::Missing) {
      std::fprintf(stderr, "cannot find the %s program %s beside the maker: %s, or name a selfpatch program with --stub FILE\n",
                   windows ? "Windows" : "selfpatch", stub.c_str(),
                   windows ? "build it with the mingw-w64 cross build (cmake/mingw-w64-x86_64.cmake) and put it there"
                           : "build the selfpatch program beside it");
      return false;
    }
  }
  std::string head;
  bool marked = false;
  if (!readStub(stub, head, marked)) return false;
  if (!marked) {
    std::fprintf(stderr, "refusing to use %s: it is not a selfpatch program\n", stub.c_str());
    return false;
  }
  const ProgramKind kind = kindOfProgram(head);
  if (kind != wanted && !force) {
    std::fprintf(stderr, "refusing to use %s for %s: it is %s, and an output whose name %s needs %s; give -f to use it anyway\n",
                 stub.c_str(), outPath.c_str(), describeKind(kind), endsWithExe(outPath) ? "ends in .exe" : "does not end in .exe",
                 describeKind(wanted));
    return false;
  }
  return true;
}
