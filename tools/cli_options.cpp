#include "tools/cli_options.h"

#include "engine/patch_labels.h"

const char kUsageText[] =
    "Usage: selfpatch-make OLD NEW -o OUT [-f] [--stub STUB] [--patch-only] [--no-verify]\n"
    "                      [--format 1.0|2.0] [--save-commands FILE] [--in-place-cost]\n"
    "                      [--name TEXT] [--old-name TEXT]\n"
    "       selfpatch-make inspect FILE [--list]\n"
    "\n"
    "Makes OUT, a copy of the selfpatch program with a patch appended that turns a file\n"
    "equal to OLD into NEW, in place, when run with that file's path. A file that is\n"
    "already NEW is reported as already patched.\n"
    "\n"
    "  -o, --output OUT  the executable (or, with --patch-only, the patch) to write;\n"
    "                    an OUT named *.exe is a Windows program, any other a program\n"
    "                    of this system\n"
    "  -f, --force       replace an existing OUT, and take a stub of the other kind\n"
    "                    than OUT's name asks for\n"
    "  --stub STUB       the selfpatch program to append the patch to (default: the\n"
    "                    one beside this program, selfpatch.exe for an OUT named *.exe)\n"
    "  --patch-only      write only the patch (header, commands, trailer), to be\n"
    "                    appended to a stub later\n"
    "  --no-verify       skip the proof that replaying the patch on a copy of OLD\n"
    "                    gives NEW\n"
    "  --format VERSION  the patch format: 2.1 (default) states the original and the\n"
    "                    patched file by XXH3-128 and compresses the commands with\n"
    "                    LZMA; 2.0 is the same by SHA-256, for appliers before 2.1;\n"
    "                    1.0 is the plain format of earlier appliers\n"
    "  --in-place-cost   also measure the patch of the same matches without the order\n"
    "                    that running in place needs, and print both sizes\n"
    "  --save-commands FILE  also write the uncompressed commands of a 2.0 patch to\n"
    "                    FILE, for measuring them\n"
    "  --name TEXT       the update's name (\"Example 1.3\"), which the program shows\n"
    "                    in its lines and as the caption of its outcome box\n"
    "  --old-name TEXT   the name of the version the update is for (\"Example 1.2\"),\n"
    "                    which the program names when given another file\n"
    "  inspect FILE      show the version, check records and commands of a patched\n"
    "                    executable or a bare patch; --list shows every command\n"
    "  -h, --help        show this text\n"
    "  --version         show the version\n"
    "\n"
    "Exit codes: 0 success, 1 failure, 2 wrong usage.\n";

const char kVersionText[] = "selfpatch-make 2.0.0 (writes patch format 2.0.0, or 1.0.0 with --format 1.0)\n";

bool parseCli(const std::vector<std::string>& arguments, CliOptions& options, std::string& error) {
  options = CliOptions{};
  std::vector<std::string> positional;
  bool inspect = !arguments.empty() && arguments[0] == "inspect";
  for (size_t i = inspect ? 1 : 0; i < arguments.size(); ++i) {
    // "--name=value" is taken as "--name value".
    std::string a = arguments[i];
    std::string attached;
    bool hasAttached = false;
    if (size_t equals = a.find('='); a.rfind("--", 0) == 0 && equals != std::string::npos) {
      attached = a.substr(equals + 1);
      a.resize(equals);
      hasAttached = true;
      if (a != "--output" && a != "--stub" && a != "--name" && a != "--old-name") {
        error = "unknown option " + arguments[i];
        return false;
      }
    }
    auto value = [&](std::string& into) {
      if (hasAttached) {
        into = attached;
        return true;
      }
      if (i + 1 >= arguments.size()) {
        error = "option " + a + " needs a value";
        return false;
      }
      into = arguments[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      options.action = CliOptions::Action::Help;
      return true;
    } else if (a == "--version") {
      options.action = CliOptions::Action::Version;
      return true;
    } else if (!inspect && (a == "-o" || a == "--output")) {
      if (!value(options.outPath)) return false;
    } else if (!inspect && a == "--stub") {
      if (!value(options.stubPath)) return false;
    } else if (!inspect && (a == "-f" || a == "--force")) {
      options.force = true;
    } else if (!inspect && a == "--patch-only") {
      options.patchOnly = true;
    } else if (!inspect && a == "--no-verify") {
      options.verify = false;
    } else if (!inspect && a == "--format") {
      std::string format;
      if (!value(format)) return false;
      if (format != "1.0" && format != "2.0" && format != "2.1") {
        error = "unknown patch format " + format + " (1.0, 2.0 or 2.1)";
        return false;
      }
      options.compressed = format != "1.0";
      options.sha256 = format == "2.0";
    } else if (!inspect && a == "--in-place-cost") {
      options.inPlaceCost = true;
    } else if (!inspect && a == "--save-commands") {
      if (!value(options.commandsCopyPath)) return false;
    } else if (!inspect && a == "--name") {
      if (!value(options.name)) return false;
    } else if (!inspect && a == "--old-name") {
      if (!value(options.oldName)) return false;
    } else if (inspect && a == "--list") {
      options.list = true;
    } else if (a == "--") {
      positional.insert(positional.end(), arguments.begin() + static_cast<long>(i) + 1, arguments.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') {
      error = "unknown option " + a;
      return false;
    } else {
      positional.push_back(a);
    }
  }
  if (inspect) {
    options.action = CliOptions::Action::Inspect;
    if (positional.size() != 1) {
      error = "inspect takes one file";
      return false;
    }
    options.inspectPath = positional[0];
    return true;
  }
  if (positional.size() != 2) {
    error = "expected OLD and NEW";
    return false;
  }
  if (options.outPath.empty()) {
    error = "no output file given (-o OUT)";
    return false;
  }
  if (options.patchOnly && !options.stubPath.empty()) {
    error = "--patch-only and --stub exclude each other";
    return false;
  }
  if (!options.compressed && !options.commandsCopyPath.empty()) {
    error = "--save-commands needs --format 2.0";
    return false;
  }
  if (!options.compressed && !(options.name.empty() && options.oldName.empty())) {
    error = "--name and --old-name need --format 2.0";
    return false;
  }
  for (const std::string* label : {&options.name, &options.oldName}) {
    if (!patchLabelFits(*label)) {
      error = "a name must be UTF-8 text of at most " + std::to_string(kMaxLabelBytes) +
              " bytes without control characters: " + *label;
      return false;
    }
  }
  options.oldPath = positional[0];
  options.newPath = positional[1];
  return true;
}
