#include "tools/made_summary.h"

#include <cstdio>

#include "tools/maker_files.h"

std::string groupedDigits(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string madeSummary(const std::string& outPath, const MadeSizes& sizes) {
  const uint64_t patch = sizes.output - sizes.program;
  // Appended piece by piece: GCC 12 warns of overlaps that cannot happen in a chain of
  // `"text" + std::string` (GCC bug 105651).
  std::string line = "made ";
  line.append(outPath).append(": patch ").append(groupedDigits(patch)).append(" bytes, ");
  if (sizes.newFile == 0) {
    line.append("NEW is empty");
  } else {
    char share[32];
    std::snprintf(share, sizeof share, "%.2f%%", 100.0 * static_cast<double>(patch) / static_cast<double>(sizes.newFile));
    line.append(share).append(" of NEW (").append(groupedDigits(sizes.newFile)).append(" bytes)");
  }
  if (sizes.program > 0) line.append("; program ").append(groupedDigits(sizes.program)).append(" bytes");
  return line;
}

bool printMadeSummary(const std::string& outPath, const std::string& stubPath, const std::string& newPath) {
  InputFile out, stub, newFile;
  if (!out.open(outPath) || !newFile.open(newPath) || (!stubPath.empty() && !stub.open(stubPath))) return false;
  MadeSizes sizes{out.size(), stubPath.empty() ? 0 : stub.size(), newFile.size()};
  std::printf("%s\n", madeSummary(outPath, sizes).c_str());
  return true;
}
