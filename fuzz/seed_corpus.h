#pragma once

// The folder of a fuzz target's seed inputs, written one file per input by the target's
// seed writer.

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

class SeedCorpus {
 public:
  explicit SeedCorpus(std::string folder) : folder_(std::move(folder)) {}

  // False, with the reason printed, when the input cannot be written.
  bool add(std::string_view input) {
    std::string path = folder_ + "/seed-" + std::to_string(count_++);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    out.close();
    if (!out) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return static_cast<bool>(out);
  }
  // Prints how many were written; the seed writer's exit code.
  int finish() const {
    std::printf("%d seeds written to %s\n", count_, folder_.c_str());
    return 0;
  }

 private:
  std::string folder_;
  int count_ = 0;
};
