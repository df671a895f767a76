#pragma once

// The maker's command line:
//   selfpatch-make OLD NEW -o OUT [-f] [--stub STUB] [--patch-only] [--no-verify]
//                  [--format 1.0|2.0|2.1] [--save-commands FILE] [--name TEXT] [--old-name TEXT]
//   selfpatch-make inspect FILE [--list]
//   selfpatch-make --help | --version

#include <string>
#include <vector>

struct CliOptions {
  enum class Action { Make, Inspect, Help, Version };
  Action action = Action::Make;
  std::string oldPath;
  std::string newPath;
  std::string outPath;
  std::string stubPath;  // empty: the selfpatch beside the maker
  bool force = false;    // replace an existing OUT; take a stub of the other kind
  bool patchOnly = false;
  bool verify = true;
  bool compressed = true;  // patch format 2.x; false: 1.0
  bool sha256 = false;     // 2.0 (SHA-256) rather than 2.1 (XXH3-128)
  std::string commandsCopyPath;
  std::string name;     // the update's label, shown by the program; 2.0 only
  std::string oldName;  // the label of the version it is for
  bool inPlaceCost = false;
  std::string inspectPath;
  bool list = false;
};

// Exit codes of the maker.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Parses the arguments after the program's name. On wrong usage returns false with the
// reason in `error`.
bool parseCli(const std::vector<std::string>& arguments, CliOptions& options, std::string& error);

extern const char kUsageText[];
extern const char kVersionText[];
