#include "tools/maker.h"

#include <cstdio>
#include <iterator>
#include <optional>
#include <span>

#include "platform/sha256.h"
#include "tools/block_index.h"
#include "tools/command_encoder.h"
#include "tools/compressed_patch.h"
#include "tools/inplace_order.h"
#include "tools/maker_files.h"
#include "tools/maker_system.h"
#include "tools/mapped_file.h"
#include "tools/matcher.h"
#include "tools/patch_writer.h"
#include "tools/progress.h"
#include "tools/replay_verifier.h"
#include "tools/suffix_array.h"
#include "tools/suffix_matcher.h"

namespace {

// The block index may take this much plus a share of the inputs' size; with the pages
// of the inputs kept bounded too, the maker stays well inside 64 MiB + 10% of them.
constexpr uint64_t kIndexBaseBudget = 32ull << 20;
constexpr uint64_t kIndexShareDivisor = 25;  // 4% of OLD + NEW

// A way of covering NEW with stretches of OLD: how the matcher weighs them, and the
// smallest block its index may use (the budget may ask for larger ones); or, instead of
// the index, OLD's suffix array.
struct Cover {
  const MatchPolicy& policy;
  uint32_t smallestBlock;
  bool bySuffixes = false;
};

// The suffix array takes 4 bytes per byte of OLD, and OLD's pages stay resident while
// it is searched: up to this size of OLD, the maker takes that much more memory.
constexpr uint64_t kSuffixArrayMaxOld = 64ull << 20;

// Which cover gives the smallest 2.0 patch depends on the file, so the maker makes one
// of each and keeps the smallest. Over the 21 pairs of bench/corpus_bench.sh each won
// somewhere: the first on libc and the Go and Rust binaries' neighbours, the second on
// libcrypto, ICU data and most containers, the third on text and small data files, the
// suffix array on 11 of the 21, docker's Go binary by a quarter and rsvg-convert by 16%.
constexpr Cover kDifferenceCovers[] = {
    {kDifferenceFixes, BlockIndex::kMinBlockSize},
    {kStrictDifferenceFixes, BlockIndex::kMinBlockSize},
    {kStrictDifferenceFixes, BlockIndex::kFineBlockSize},
    {kDifferenceFixes, 0, true},
};

bool digestOfFile(const MappedFile& file, platform::DigestKind kind, ResidentBudget& budget, Progress& progress,
                  uint8_t (&digest)[kDigestSize]) {
  platform::Digest sha(kind);
  progress.begin("hashing", file.size());
  constexpr uint64_t kPiece = 1 << 20;
  for (uint64_t at = 0; at < file.size(); at += kPiece) {
    uint64_t size = std::min(kPiece, file.size() - at);
    if (!sha.update(file.data() + at, size)) return false;
    budget.spend(size);
    progress.update(at + size);
  }
  progress.end();
  uint8_t out[platform::Digest::kSize];
  if (!sha.finish(out)) return false;
  std::copy(out, out + kDigestSize, digest);
  return true;
}

// Dense fix-ups bridge the equal bytes between a region's differences, which makes their
// spool longer than the sparse one's: 3.6 to 9.5 times over pairs of our own builds,
// where either may come out smaller once compressed (dense by 6% on postgres). Where a
// change falls in every 64 KiB of a 1 GiB pair, they bridge nearly all of it, a spool
// 4,700 times the sparse one's and 79% larger estimated, whose estimate and compression
// took most of the maker's time (200 of 245 s). Past this many times the sparse spool,
// dense fix-ups are neither estimated nor compressed.
constexpr uint64_t kDenseSpoolMaxRatio = 32;

bool denseWorthCompressing(uint64_t sparseSpool, uint64_t denseSpool) {
  return denseSpool / kDenseSpoolMaxRatio <= sparseSpool;
}

// True when OUT would replace one of the files the patch is made from: the rename at the
// end would destroy an input the user still needs.
bool outputReplacesInput(const MakeOptions& options) {
  for (const std::string* input : {&options.oldPath, &options.newPath, &options.stubPath}) {
    if (!input->empty() && sameFile(*input, options.outPath)) {
      std::fprintf(stderr, "refusing to write %s: it is the input %s\n", options.outPath.c_str(), input->c_str());
      return true;
    }
  }
  return false;
}

}  // namespace

bool makePatch(const MakeOptions& options) {
  maker_system::returnLargeBlocks();
  // Refused before any work, and again when OUT is put in place.
  if (outputReplacesInput(options) || !canReplace(options.outPath, options.replaceExisting)) return false;
  Progress progress(options.progress);
  MappedFile oldFile, newFile;
  if (!oldFile.open(options.oldPath) || !newFile.open(options.newPath)) return false;
  ResidentBudget budget(oldFile, newFile);
  ByteView oldBytes{oldFile.data(), oldFile.size()}, newBytes{newFile.data(), newFile.size()};

  EncodeInput input;
  input.oldBytes = oldBytes;
  input.newBytes = newBytes;
  // The compressed version states both files whole in its preamble instead of a Check.
  input.withCheck = !options.compressed && canCheck(oldBytes, newBytes);
  input.differences = options.compressed;
  PatchPreamble preamble;
  preamble.digestKind = options.digest;
  // A 1.0 Check is SHA-256 whatever the compressed version's digest.
  const platform::DigestKind newDigest = options.compressed ? options.digest : platform::DigestKind::Sha256;
  preamble.original.length = oldFile.size();
  preamble.patched.length = newFile.size();
  setPatchLabel(preamble.labels.name, options.name);
  setPatchLabel(preamble.labels.oldName, options.oldName);
  if ((input.withCheck || options.compressed) && !digestOfFile(newFile, newDigest, budget, progress, input.digest)) {
    std::fprintf(stderr, "cannot compute the digest of %s\n", options.newPath.c_str());
    return false;
  }
  std::copy(input.digest, input.digest + kDigestSize, preamble.patched.digest);
  if (options.compressed && !digestOfFile(oldFile, options.digest, budget, progress, preamble.original.digest)) {
    std::fprintf(stderr, "cannot compute the digest of %s\n", options.oldPath.c_str());
    return false;
  }

  auto spend = [&](uint64_t spent, uint64_t position) {
    budget.spend(spent);
    progress.update(position);
  };
  // One way of covering NEW and fixing it up: for 1.0 the whole program, for 2.0 the
  // commands in a spool, compressed once the candidate is chosen. Each cover is made
  // from scratch, its index gone before its commands are encoded, so that several take
  // no more memory than one.
  struct Candidate {
    PatchedExecutableFile out;
    CommandSpool spool;
    EncodeResult encoded;
    uint64_t stubBytes = 0;  // of `out`, before the patch
    uint64_t estimate = 0;   // 2.0: the commands' size under quick compression
  };
  const uint64_t indexBudget = kIndexBaseBudget + (oldFile.size() + newFile.size()) / kIndexShareDivisor;
  auto blockSizeOf = [&](const Cover& cover) {
    return BlockIndex::blockSizeFor(oldFile.size(), indexBudget, cover.smallestBlock);
  };
  auto createOut = [&](Candidate& c, bool inPlace) {
    if (!c.out.create(inPlace ? options.stubPath : std::string(), options.outPath, options.replaceExisting)) return false;
    c.stubBytes = c.out.size();
    return true;
  };
  // 2.0: the program, with the candidate's commands compressed.
  auto compress = [&](Candidate& c, bool inPlace) {
    // The encoder's memory takes the place of the inputs' pages.
    oldFile.release();
    newFile.release();
    if (!createOut(c, inPlace)) return false;
    progress.begin("compressing", 0);
    bool written = writeCompressedPatch(preamble, c.spool, c.out);
    progress.end();
    return written;
  };
  // The matches of one way of covering NEW, and the order they run in.
  struct Matches {
    std::vector<Segment> segments;
    InPlacePlan plan;
    bool skipped = false;  // this cover could not be made
  };
  auto match = [&](const Cover& cover, Matches& m) {
    if (cover.bySuffixes) {
      SuffixArray suffixes;
      progress.begin("sorting", 0);
      // A way of matching worth its memory, not one the patch needs: where the system
      // cannot give that memory, the other covers make the patch.
      if (!suffixes.build(oldFile.data(), oldFile.size())) {
        progress.end();
        std::fprintf(stderr, "note: not enough memory to sort %s; the patch is made without that search\n",
                     options.oldPath.c_str());
        m.skipped = true;
        return true;
      }
      budget.spend(oldFile.size());
      progress.begin("matching", newFile.size());
      m.segments = findSegmentsBySuffixArray(oldBytes, newBytes, suffixes, spend, cover.policy);
    } else {
      BlockIndex index;
      progress.begin("indexing", oldFile.size());
      uint64_t indexed = 0;
      index.build(oldFile.data(), oldFile.size(), blockSizeOf(cover),
                  [&](uint64_t done) {
                    budget.spend(done - indexed);
                    indexed = done;
                    progress.update(done);
                  });
      progress.begin("matching", newFile.size());
      m.segments = findSegments(oldBytes, newBytes, index, spend, cover.policy);
    }
    m.plan = planInPlace(m.segments, oldFile.size(), newFile.size());
    return true;
  };
  // The commands of `m`, with the fix-ups `dense` or sparse (2.0).
  std::optional<bool> quickEstimates;  // one way for the whole run, so that they compare
  auto encode = [&](const Matches& m, bool dense, bool inPlace, Candidate& c) {
    input.segments = &m.segments;
    input.plan = &m.plan;
    input.denseDifferences = dense;
    PatchWriter writer;
    if (options.compressed) {
      if (!c.spool.create(options.digest)) return false;
      progress.begin("encoding", newFile.size());
      c.encoded = encodeCommands(input, writer, [&] { return c.spool.append(writer.takeStream()); }, spend);
      progress.end();
      // The patch is made from what was read; inputs changed meanwhile give no valid patch.
      if (!c.encoded.ok || !oldFile.unchanged() || !newFile.unchanged()) return false;
      // Dense fix-ups are ranked by their compressed patch alone.
      if (dense) return true;
      if (!quickEstimates.has_value()) quickEstimates = quickEstimateFits(c.spool);
      progress.begin("estimating", 0);
      bool estimated = estimateCompressedSize(c.spool, *quickEstimates, c.estimate);
      progress.end();
      return estimated;
    }
    if (!createOut(c, inPlace)) return false;
    uint64_t headerAt = c.out.size();
    uint64_t streamSize = 0;
    if (!c.out.append(writer.header(0))) return false;
    auto drain = [&] {
      std::string piece = writer.takeStream();
      streamSize += piece.size();
      return c.out.append(piece);
    };
    progress.begin("encoding", newFile.size());
    c.encoded = encodeCommands(input, writer, drain, spend);
    progress.end();
    if (!c.encoded.ok || !c.out.append(PatchWriter::trailer(streamSize)) ||
        !c.out.rewrite(headerAt, writer.header(streamSize)) || !oldFile.unchanged() || !newFile.unchanged()) {
      return false;
    }
    oldFile.release();
    newFile.release();
    return true;
  };
  // 2.0: each way of covering NEW with differences and sparse fix-ups, ranked by a quick
  // parse, which ranks them as the patch's own compression does. The best one's matches
  // are then encoded with dense fix-ups too, and both are compressed, the smaller kept:
  // the quick parse cannot tell dense from sparse (it rates the long runs of zeros too
  // high: on postgres it put dense 3% above sparse, where compressed they come out 6%
  // below). Dense fix-ups for the other covers were never better over the 21 corpus
  // pairs, and cost a third more time. Two spools exist at a time, and two patches.
  const Cover plain[] = {{kLiteralFixes, BlockIndex::kMinBlockSize}};
  const std::span<const Cover> covers = options.compressed ? std::span<const Cover>(kDifferenceCovers) : plain;
  std::optional<Candidate> slots[2];
  int sparse = -1, dense = -1;  // the slots of the best sparse candidate and of its dense one
  Matches bestMatches;
  for (size_t i = 0; i < covers.size(); ++i) {
    // Past the size where the index's budget asks for larger blocks, a finer cover is
    // the one before it again.
    if (i > 0 && &covers[i].policy == &covers[i - 1].policy && !covers[i].bySuffixes &&
        blockSizeOf(covers[i]) == blockSizeOf(covers[i - 1])) {
      continue;
    }
    if (covers[i].bySuffixes && oldFile.size() > kSuffixArrayMaxOld) continue;
    Matches m;
    if (!match(covers[i], m)) return false;
    if (m.skipped) continue;
    const int trial = sparse == 0 ? 1 : 0;
    slots[trial].emplace();
    if (!encode(m, false, true, *slots[trial])) return false;
    if (sparse < 0 || slots[trial]->estimate < slots[sparse]->estimate) {
      if (sparse >= 0) slots[sparse].reset();
      sparse = trial;
      bestMatches = std::move(m);
    } else {
      slots[trial].reset();
    }
    // A patch that changes nothing is as small as any.
    if (!slots[sparse]->encoded.changesTarget) break;
  }
  if (options.compressed && slots[sparse]->encoded.changesTarget) {
    dense = sparse == 0 ? 1 : 0;
    slots[dense].emplace();
    if (!encode(bestMatches, true, true, *slots[dense])) return false;
    if (denseWorthCompressing(slots[sparse]->spool.length(), slots[dense]->spool.length())) {
      if (!compress(*slots[dense], true)) return false;
    } else {
      slots[dense].reset();
      dense = -1;
    }
  }
  if (options.compressed && !compress(*slots[sparse], true)) return false;
  const bool denseChosen = dense >= 0 && slots[dense]->out.size() < slots[sparse]->out.size();
  if (dense >= 0) slots[denseChosen ? sparse : dense].reset();
  Candidate& chosen = *slots[denseChosen ? dense : sparse];
  PatchedExecutableFile& out = chosen.out;
  const EncodeResult encoded = chosen.encoded;
  if (!options.commandsCopyPath.empty() && !chosen.spool.copyTo(options.commandsCopyPath)) return false;
  if (options.inPlaceCost) {
    // The same matches, as an applier that reads a pristine OLD would run them.
    Candidate unconstrained;
    Matches m{std::move(bestMatches.segments), {}};
    m.plan = unconstrainedPlan(m.segments);
    if (!encode(m, denseChosen, false, unconstrained) ||
        (options.compressed && !compress(unconstrained, false))) {
      return false;
    }
    const uint64_t inPlace = chosen.out.size() - chosen.stubBytes, free = unconstrained.out.size();
    std::printf("in place: patch %llu bytes; the same matches without the in-place order: %llu bytes (%+.2f%%)\n",
                static_cast<unsigned long long>(inPlace), static_cast<unsigned long long>(free),
                free == 0 ? 0.0 : 100.0 * (static_cast<double>(inPlace) - static_cast<double>(free)) / static_cast<double>(free));
  }

  if (!encoded.changesTarget) {
    std::fprintf(stderr, "warning: %s and %s are equal: the update changes nothing\n", options.oldPath.c_str(),
                 options.newPath.c_str());
  }
  // The replay then runs the program as it is put in place.
  if (!out.padForSigning()) return false;
  // A patch that changes nothing finds OLD already patched; there is nothing to replay.
  if (options.verify && encoded.changesTarget &&
      !replayRebuildsNew(options.oldPath, options.newPath, out.pendingPath(), options.outPath, progress)) {
    std::fprintf(stderr, "no patch written to %s\n", options.outPath.c_str());
    return false;
  }
  return oldFile.unchanged() && newFile.unchanged() && out.commit();
}
