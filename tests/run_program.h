#pragma once

#include <string>
#include <vector>

// Helpers for tests that run built programs and look at files.

struct ProgramResult {
  int exitCode = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `arguments` (the name is added first), no standard input, and
// the given extra environment entries ("NAME=value").
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment = {});

std::string readFile(const std::string& path);
// Deterministic bytes that differ from position to position; another seed, other bytes.
std::string pattern(size_t size, unsigned seed = 1);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);
// The wide form of an ASCII path, as the program's own layers take it.
inline std::wstring toWidePath(const std::string& path) { return std::wstring(path.begin(), path.end()); }

// A fresh folder under the system's temporary folder, removed with everything in it
// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
