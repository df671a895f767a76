// Writes the seed corpus of the inspect fuzzer into the folder given: the patch of every
// row of the end-to-end table, bare and behind a few bytes standing for a program.

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/apply_rows.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const Row& row : applyRows()) {
    for (const std::string& seed : {row.patch, std::string("\x7F" "ELF host") + row.patch}) {
      std::string path = std::string(argv[1]) + "/row-" + std::to_string(written++);
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
      out.close();
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
    }
  }
  std::printf("%d seeds written to %s\n", written, argv[1]);
  return 0;
}
