#pragma once

// The maker's whole run: read OLD and NEW, find the matches, plan the in-place order,
// encode the commands into OUT, prove the patch by replaying it, and only then put OUT
// in place.

#include <string>

#include "platform/digest.h"

struct MakeOptions {
  std::string oldPath;
  std::string newPath;
  std::string outPath;
  std::string stubPath;  // empty: a bare patch
  bool replaceExisting = false;  // an OUT that exists is replaced (-f), not refused
  bool verify = true;
  bool progress = false;
  bool compressed = true;        // format 2.x; false: 1.0.0
  // The digest a compressed patch states its files and commands by: XXH3-128 (2.1.0,
  // the default), or SHA-256 (2.0.0, for appliers that know no later version).
  platform::DigestKind digest = platform::DigestKind::Xxh3;
  std::string commandsCopyPath;  // where to copy a 2.0 patch's uncompressed commands; empty: nowhere
  // The shipper's labels a 2.0 patch carries for the program's lines: the update's name
  // (also the outcome box's caption) and the version it is for; empty: none.
  std::string name;
  std::string oldName;
  // Also make the patch of the same matches without the in-place order, and print both
  // sizes: what running in place costs.
  bool inPlaceCost = false;
};

// False, with the reason printed to standard error, when no patch was written.
bool makePatch(const MakeOptions& options);
