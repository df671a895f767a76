#include <cstdio>
#include <string>
#include <vector>

#include "common/text.h"
#include "platform/native_text_posix.h"
#include "platform/process.h"
#include "tools/cli_options.h"
#include "tools/inspect.h"
#include "tools/maker.h"
#include "tools/progress.h"

namespace {

// The selfpatch program built beside this one.
std::string defaultStub() {
  std::wstring buffer(4096, L'\0');
  size_t length = platform::executablePath(buffer.data(), buffer.size());
  if (length == 0 || length >= buffer.size()) return "selfpatch";
  buffer.resize(length);
  std::string self = platform::encodeNative(buffer);
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "selfpatch";
}

}  // namespace

int main(int argc, char** argv) {
  platform::useEnvironmentLocale();
  std::vector<std::string> arguments(argv + 1, argv + argc);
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
  options.stubPath = cli.patchOnly ? std::string() : cli.stubPath.empty() ? defaultStub() : cli.stubPath;
  options.verify = cli.verify;
  options.compressed = cli.compressed;
  options.commandsCopyPath = cli.commandsCopyPath;
  options.name = cli.name;
  options.oldName = cli.oldName;
  options.progress = Progress::wanted();
  return makePatch(options) ? kExitOk : kExitFailed;
}
