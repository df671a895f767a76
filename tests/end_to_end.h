#pragma once

// The tables of the end-to-end tests: each row runs a copy of the program with a patch
// appended on one target file.

#include <string>
#include <utility>
#include <vector>

struct EndToEndRow {
  std::string name;
  std::string before;  // the target's content
  std::string patch;   // appended to the program
  int exitCode;        // also tells which outcome box is expected: done for 0
  std::string out;     // standard output, with placeholders such as {target}
  std::string after;   // the target's content afterwards
  std::vector<std::string> args = {"{target}"};
  std::string targetName = "target.bin";
  bool createTarget = true;
  std::string caption = "";  // of the outcome box: the name the patch carries
};

// What the program prints, before its two line breaks, when it is not given exactly
// one file.
constexpr char kUsageLine[] =
    "ERROR: usage: give the path of the file to patch as the one argument, or drop the file onto this program";

// Placeholders and their values, replaced in this order.
using Substitutions = std::vector<std::pair<std::string, std::string>>;
std::string substitute(std::string s, const Substitutions& values);

// Writes the patched program to `exe` and, when the row asks for one, the target.
// False, with a test failure recorded, when a file cannot be written.
bool prepareRow(const EndToEndRow& row, const std::string& program, const std::string& exe, const std::string& target);

// Records a test failure unless the target is as the row expects it afterwards.
void expectTargetAfter(const EndToEndRow& row, const std::string& target);
