// Writes the seed corpus of the applier's fuzzer into the folder given: one input per
// row of the end-to-end table that patches a target, each its target (cut to a size the
// fuzzer works with) and its patch.

#include <cstdio>
#include <fstream>
#include <string>

#include "fuzz/apply_input.h"
#include "tests/apply_rows.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  // Big targets are cut: their patches still run, on a target too short for them.
  constexpr size_t kSeedTarget = 4096;
  int written = 0;
  for (const Row& row : applyRows()) {
    if (!row.createTarget) continue;
    std::string path = std::string(argv[1]) + "/row-" + std::to_string(written);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string input = joinApplyInput(std::string_view(row.before).substr(0, kSeedTarget), row.patch);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    out.close();
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    ++written;
  }
  std::printf("%d seeds written to %s\n", written, argv[1]);
  return 0;
}
