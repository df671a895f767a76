#include <vector>

#include "platform/process.h"
#include "shell/out_of_memory.h"
#include "shell/patcher.h"

int main(int argc, char** argv) {
  // First of all, before the locale's files or the target are opened: a run started
  // with a standard stream closed would otherwise write its lines into the target.
  // Without the null device no file is opened at all.
  if (!platform::openMissingStandardStreams()) return 1;
  platform::useEnvironmentLocale();
  platform::ignoreFileSizeSignal();
  platform::ignoreBrokenPipeSignal();
  std::vector<std::wstring> arguments;
  // Splitting the command line fails only for want of memory (Windows splits it itself).
  if (!platform::commandLineArguments(argc, argv, arguments)) exitOutOfMemory();
  if (arguments.size() == 2) prepareOutOfMemoryReport(arguments[1]);
  std::vector<const wchar_t*> pointers;
  for (const std::wstring& argument : arguments) pointers.push_back(argument.c_str());
  return runPatcher(static_cast<int>(pointers.size()), pointers.data(), platform::systemFileOps());
}
