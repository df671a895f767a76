// Writes the seed corpus of the applier's fuzzer into the folder given: one input per
// row of the end-to-end table that patches a target, each its target (cut to a size the
// fuzzer works with) and its patch.

#include <cstdio>
#include <string>

#include "fuzz/apply_input.h"
#include "fuzz/seed_corpus.h"
#include "tests/apply_rows.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  // Big targets are cut: their patches still run, on a target too short for them.
  constexpr size_t kSeedTarget = 4096;
  SeedCorpus corpus(argv[1]);
  for (const Row& row : applyRows()) {
    if (!row.createTarget) continue;
    if (!corpus.add(joinApplyInput(std::string_view(row.before).substr(0, kSeedTarget), row.patch))) return 1;
  }
  return corpus.finish();
}
