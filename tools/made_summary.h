#pragma once

// The one line the maker prints on standard output when it has made OUT:
//   made OUT: patch 12,345 bytes, 1.23% of NEW (1,000,000 bytes); program 385,593 bytes
// where the patch is what was appended to the program (its padding included), and a bare
// patch has no program part.

#include <cstdint>
#include <string>

struct MadeSizes {
  uint64_t output = 0;   // OUT as written
  uint64_t program = 0;  // the stub's bytes at its start; 0 for a bare patch
  uint64_t newFile = 0;
};

std::string madeSummary(const std::string& outPath, const MadeSizes& sizes);

// "1,234,567".
std::string groupedDigits(uint64_t value);

// Reads the sizes of the files a run made and used, then prints the line; false, with
// the reason printed, when one of them cannot be read.
bool printMadeSummary(const std::string& outPath, const std::string& stubPath, const std::string& newPath);
