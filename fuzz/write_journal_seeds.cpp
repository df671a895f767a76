// Writes the seed corpus of the journal fuzzer into the folder given: for each scenario,
// cuts spread over its run with the journal left as it is, and the same cuts with one
// edit of each kind, so that the fuzzer starts from journals that recovery reads deep.

#include <cstdio>
#include <string>

#include "fuzz/journal_input.h"
#include "fuzz/seed_corpus.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  // As many as the fuzzer makes; an index past them wraps around.
  constexpr int kScenarios = 5;
  constexpr int kCuts = 12;
  SeedCorpus corpus(argv[1]);
  for (int scenario = 0; scenario < kScenarios; ++scenario) {
    for (int cut = 1; cut < kCuts; ++cut) {
      const std::string head = journalInput(static_cast<uint8_t>(scenario), static_cast<uint16_t>(cut * 65536 / kCuts));
      std::string inputs[] = {head, head, head, head};
      // A Begin's step count or an undo record's position, then a record written twice.
      inputs[1] += journalEdit({EditKind::Nudge, static_cast<uint8_t>(cut), 1, 1});
      inputs[2] += journalEdit({EditKind::Repeat, static_cast<uint8_t>(cut), 0, 0});
      // Several edits at once, so that the fuzzer works with long inputs from the start.
      for (int i = 0; i < 6; ++i) {
        inputs[3] += journalEdit({static_cast<EditKind>(i), static_cast<uint8_t>(cut + i), static_cast<uint8_t>(i), 0});
      }
      for (const std::string& input : inputs) {
        if (!corpus.add(input)) return 1;
      }
    }
  }
  return corpus.finish();
}
