// Writes the seed corpus of the inspect fuzzer into the folder given: the patch of every
// row of the end-to-end table, bare and behind a few bytes standing for a program.

#include <cstdio>
#include <string>

#include "fuzz/seed_corpus.h"
#include "tests/apply_rows.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  SeedCorpus corpus(argv[1]);
  for (const Row& row : applyRows()) {
    for (const std::string& seed : {row.patch, std::string("\x7F" "ELF host") + row.patch}) {
      if (!corpus.add(seed)) return 1;
    }
  }
  return corpus.finish();
}
