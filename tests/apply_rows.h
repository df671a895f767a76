#pragma once

// The rows of the end-to-end table: each a target, a patch appended to the program, and
// what the run must print and leave. The fuzzer's seed corpus is made from them too.

#include <string>
#include <vector>

struct Row {
  std::string name;
  std::string before;  // the target's content
  std::string patch;   // appended to the program
  int exitCode;
  std::string out;    // standard output; {target} and {exe} stand for the paths
  std::string after;  // the target's content afterwards
  std::vector<std::string> args = {"{target}"};
  std::string targetName = "target.bin";
  bool createTarget = true;
};

std::vector<Row> applyRows();
