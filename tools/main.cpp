#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "platform/native_text.h"
#include "platform/process.h"
#include "tools/cli_options.h"
#include "tools/inspect.h"
#include "tools/made_summary.h"
#include "tools/maker.h"
#include "tools/maker_system.h"
#include "tools/progress.h"
#include "tools/signal_cleanup.h"
#include "tools/stub_choice.h"

namespace {

// This program's own path, where the default stubs are looked for; empty when the
// system cannot tell (they are then looked for in the current folder).
std::string makerPath() {
  std::wstring buffer(32768, L'\0');
  size_t length = platform::executablePath(buffer.data(), buffer.size());
  if (length == 0 || length >= buffer.size()) return std::string();
  buffer.resize(length);
  return platform::encodeNative(buffer);
}

}  // namespace

int main(int argc, char** argv) {
  // Memory that cannot be had ends the run with a line that says so and no file left,
  // wherever it is asked for.
  std::set_new_handler([] { signal_cleanup::endOutOfMemory(); });
  // Before any file is made: a stop from here on removes the maker's files.
  signal_cleanup::installStops();
  platform::useEnvironmentLocale();
  maker_system::prepareConsole();
  // Paths are kept in their narrow form (platform/native_text.h): on Windows from the
  // wide command line, which has every character that the runtime's narrow one lost.
  std::vector<std::wstring> wide;
  if (!platform::commandLineArguments(argc, argv, wide) || wide.empty()) {
    std::fprintf(stderr, "selfpatch-make: cannot read the command line\n");
    return kExitFailed;
  }
  std::vector<std::string> arguments;
  for (size_t i = 1; i < wide.size(); ++i) arguments.push_back(platform::encodeNative(wide[i]));
  CliOptions cli;
  std::string error;
  if (!parseCli(arguments, cli, error)) {
    std::fprintf(stderr, "selfpatch-make: %s\nTry 'selfpatch-make --help'.\n", error.c_str());
    return kExitUsage;
  }
  switch (cli.action) {
    case CliOptions::Action::Help:
      std::fputs(kUsageText, stdout);
      return kExitOk;
    case CliOptions::Action::Version:
      std::fputs(kVersionText, stdout);
      return kExitOk;
    case CliOptions::Action::Inspect:
      return inspectPatch(cli.inspectPath, cli.list, stdout) ? kExitOk : kExitFailed;
    case CliOptions::Action::Make:
      break;
  }
  MakeOptions options;
  options.oldPath = cli.oldPath;
  options.newPath = cli.newPath;
  options.outPath = cli.outPath;
  if (!cli.patchOnly && !chooseStub(cli.stubPath, makerPath(), cli.outPath, cli.force, options.stubPath)) {
    return kExitFailed;
  }
  options.replaceExisting = cli.force;
  options.verify = cli.verify;
  options.compressed = cli.compressed;
  options.digest = cli.sha256 ? platform::DigestKind::Sha256 : platform::DigestKind::Xxh3;
  options.commandsCopyPath = cli.commandsCopyPath;
  options.name = cli.name;
  options.oldName = cli.oldName;
  options.inPlaceCost = cli.inPlaceCost;
  options.progress = Progress::wanted();
  if (!makePatch(options)) return kExitFailed;
  // OUT is made: a size that cannot be read for the line changes nothing about that.
  printMadeSummary(options.outPath, options.stubPath, options.newPath);
  return kExitOk;
}
