#include "tools/maker.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/sha256.h"
#include "tools/block_index.h"
#include "tools/command_encoder.h"
#include "tools/compressed_patch.h"
#include "tools/inplace_order.h"
#include "tools/maker_files.h"
#include "tools/maker_stages.h"
#include "tools/maker_system.h"
#include "tools/mapped_file.h"
#include "tools/matcher.h"
#include "tools/patch_writer.h"
#include "tools/progress.h"
#include "tools/replay_verifier.h"
#include "tools/suffix_array.h"
#include "tools/suffix_matcher.h"

namespace {

[[nodiscard]] bool digestOfFile(const MappedFile& file, platform::DigestKind kind, ResidentBudget& budget, Progress& progress,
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

// What every stage reads: the options, the mapped inputs, the budget their pages are
// kept within, and the progress line.
struct Inputs {
  const MakeOptions& options;
  MappedFile& oldFile;
  MappedFile& newFile;
  ResidentBudget& budget;
  Progress& progress;

  ByteView oldBytes() const { return {oldFile.data(), oldFile.size()}; }
  ByteView newBytes() const { return {newFile.data(), newFile.size()}; }
  // The patch is made from what was read; inputs changed meanwhile give no valid patch.
  bool unchanged() const { return oldFile.unchanged() && newFile.unchanged(); }
  // The encoder's memory, or the replay's, takes the place of the inputs' pages.
  void release() const {
    oldFile.release();
    newFile.release();
  }
  void spend(uint64_t spent, uint64_t position) const {
    budget.spend(spent);
    progress.update(position);
  }
};

// Stage 1, the files' states: the preamble that states OLD and NEW (2.x), and the
// encoder's settings with NEW's digest for a 1.0 Check.
[[nodiscard]] bool stateFiles(const Inputs& in, EncodeInput& encode, PatchPreamble& preamble) {
  const MakeOptions& options = in.options;
  encode.oldBytes = in.oldBytes();
  encode.newBytes = in.newBytes();
  // The compressed version states both files whole in its preamble instead of a Check.
  encode.withCheck = !options.compressed && canCheck(encode.oldBytes, encode.newBytes);
  encode.differences = options.compressed;
  preamble.digestKind = options.digest;
  // A 1.0 Check is SHA-256 whatever the compressed version's digest.
  const platform::DigestKind newDigest = options.compressed ? options.digest : platform::DigestKind::Sha256;
  preamble.original.length = in.oldFile.size();
  preamble.patched.length = in.newFile.size();
  setPatchLabel(preamble.labels.name, options.name);
  setPatchLabel(preamble.labels.oldName, options.oldName);
  if ((encode.withCheck || options.compressed) &&
      !digestOfFile(in.newFile, newDigest, in.budget, in.progress, encode.digest)) {
    std::fprintf(stderr, "cannot compute the digest of %s\n", options.newPath.c_str());
    return false;
  }
  std::copy(encode.digest, encode.digest + kDigestSize, preamble.patched.digest);
  if (options.compressed &&
      !digestOfFile(in.oldFile, options.digest, in.budget, in.progress, preamble.original.digest)) {
    std::fprintf(stderr, "cannot compute the digest of %s\n", options.oldPath.c_str());
    return false;
  }
  return true;
}

// The matches of one way of covering NEW, and the order they run in.
struct Matches {
  std::vector<Segment> segments;
  InPlacePlan plan;
};

enum class Search { Found, Skipped };

// Stage 2, one cover searched: NEW's matches in OLD by the cover's index or suffix
// array, which is gone again before the commands are encoded, so that several covers
// take no more memory than one. Skipped when the suffix array's memory cannot be had.
[[nodiscard]] Search findMatches(const Inputs& in, const Cover& cover, Matches& m) {
  auto spend = [&in](uint64_t spent, uint64_t position) { in.spend(spent, position); };
  if (cover.bySuffixes) {
    SuffixArray suffixes;
    in.progress.begin("sorting", 0);
    // A way of matching worth its memory, not one the patch needs: where the system
    // cannot give that memory, the other covers make the patch.
    if (!suffixes.build(in.oldFile.data(), in.oldFile.size())) {
      in.progress.end();
      std::fprintf(stderr, "note: not enough memory to sort %s; the patch is made without that search\n",
                   in.options.oldPath.c_str());
      return Search::Skipped;
    }
    in.budget.spend(in.oldFile.size());
    in.progress.begin("matching", in.newFile.size());
    m.segments = findSegmentsBySuffixArray(in.oldBytes(), in.newBytes(), suffixes, spend, *cover.policy);
  } else {
    BlockIndex index;
    in.progress.begin("indexing", in.oldFile.size());
    uint64_t indexed = 0;
    index.build(in.oldFile.data(), in.oldFile.size(), cover.blockSize, [&](uint64_t done) {
      in.budget.spend(done - indexed);
      indexed = done;
      in.progress.update(done);
    });
    in.progress.begin("matching", in.newFile.size());
    m.segments = findSegments(in.oldBytes(), in.newBytes(), index, spend, *cover.policy);
  }
  m.plan = planInPlace(m.segments, in.oldFile.size(), in.newFile.size());
  return Search::Found;
}

// One way of covering NEW and fixing it up: for 1.0 the whole program, for 2.x the
// commands in a spool, compressed once the candidate is chosen.
struct Candidate {
  PatchedExecutableFile out;
  CommandSpool spool;
  EncodeResult encoded;
  uint64_t stubBytes = 0;  // of `out`, before the patch
  uint64_t estimate = 0;   // 2.x: the commands' size compressed, to rank covers by
};

// Starts the candidate's output: the program (in place), or nothing (the same matches
// measured without the in-place order).
[[nodiscard]] bool createOut(const MakeOptions& options, Candidate& c, bool inPlace) {
  if (!c.out.create(inPlace ? options.stubPath : std::string(), options.outPath, options.replaceExisting)) return false;
  c.stubBytes = c.out.size();
  return true;
}

// Stage 3, the encoding: the commands of `m` into the candidate, with the fix-ups
// `dense` or sparse (2.x, into its spool), or whole into its program (1.0).
[[nodiscard]] bool encodeMatches(const Inputs& in, EncodeInput encode, const Matches& m, bool dense, bool inPlace, Candidate& c) {
  auto spend = [&in](uint64_t spent, uint64_t position) { in.spend(spent, position); };
  encode.segments = &m.segments;
  encode.plan = &m.plan;
  encode.denseDifferences = dense;
  PatchWriter writer;
  if (in.options.compressed) {
    if (!c.spool.create(in.options.digest)) return false;
    in.progress.begin("encoding", in.newFile.size());
    c.encoded = encodeCommands(encode, writer, [&] { return c.spool.append(writer.takeStream()); }, spend);
    in.progress.end();
    return c.encoded.ok && in.unchanged();
  }
  if (!createOut(in.options, c, inPlace)) return false;
  uint64_t headerAt = c.out.size();
  uint64_t streamSize = 0;
  if (!c.out.append(writer.header(0))) return false;
  auto drain = [&] {
    std::string piece = writer.takeStream();
    streamSize += piece.size();
    return c.out.append(piece);
  };
  in.progress.begin("encoding", in.newFile.size());
  c.encoded = encodeCommands(encode, writer, drain, spend);
  in.progress.end();
  if (!c.encoded.ok || !c.out.append(PatchWriter::trailer(streamSize)) ||
      !c.out.rewrite(headerAt, writer.header(streamSize)) || !in.unchanged()) {
    return false;
  }
  in.release();
  return true;
}

// Stage 4, the packaging (2.x): the program, with the candidate's commands compressed
// behind the preamble.
[[nodiscard]] bool compressCandidate(const Inputs& in, const PatchPreamble& preamble, Candidate& c, bool inPlace) {
  in.release();
  if (!createOut(in.options, c, inPlace)) return false;
  in.progress.begin("compressing", 0);
  bool written = writeCompressedPatch(preamble, c.spool, c.out);
  in.progress.end();
  return written;
}

// Two candidates at a time at most, and so two spools and two patches: the best so far
// and the one being tried.
class CandidateSlots {
 public:
  Candidate& startTrial() {
    trial_ = best_ == 0 ? 1 : 0;
    slots_[trial_].emplace();
    return *slots_[trial_];
  }
  void keepTrial() {
    if (best_ >= 0) slots_[best_].reset();
    best_ = trial_;
  }
  void dropTrial() { slots_[trial_].reset(); }
  bool hasBest() const { return best_ >= 0; }
  Candidate& best() { return *slots_[best_]; }
  Candidate& trial() { return *slots_[trial_]; }

 private:
  std::optional<Candidate> slots_[2];
  int best_ = -1;
  int trial_ = -1;
};

// Whether two spools hold the same commands, and so make the same patch.
[[nodiscard]] bool sameCommands(CommandSpool& a, CommandSpool& b, bool& same) {
  uint8_t x[kDigestSize], y[kDigestSize];
  if (!a.finish(x) || !b.finish(y)) return false;
  same = a.length() == b.length() && std::equal(x, x + kDigestSize, y);
  return true;
}

// Stage 2 and 3 over every cover: each way of covering NEW with sparse fix-ups, encoded
// and (2.x) ranked by its compressed size, the smallest kept in `slots` with its matches
// in `best`. The estimates are quick or exact for the whole run, so that they compare.
[[nodiscard]] bool searchCovers(const Inputs& in, const EncodeInput& encode, CandidateSlots& slots, Matches& best) {
  const MakeOptions& options = in.options;
  std::optional<bool> quickEstimates;
  for (const Cover& cover : coversToTry(options.compressed, in.oldFile.size(), in.newFile.size())) {
    Matches m;
    if (findMatches(in, cover, m) == Search::Skipped) continue;
    Candidate& trial = slots.startTrial();
    if (!encodeMatches(in, encode, m, false, true, trial)) return false;
    if (options.compressed) {
      if (!quickEstimates.has_value()) quickEstimates = quickEstimateFits(trial.spool);
      in.progress.begin("estimating", 0);
      bool estimated = estimateCompressedSize(trial.spool, *quickEstimates, trial.estimate);
      in.progress.end();
      if (!estimated) return false;
    }
    if (!slots.hasBest() || trial.estimate < slots.best().estimate) {
      slots.keepTrial();
      best = std::move(m);
    } else {
      slots.dropTrial();
    }
    // A patch that changes nothing is as small as any.
    if (!slots.best().encoded.changesTarget) break;
  }
  return true;
}

// Stage 4 over the best cover (2.x): its matches encoded with dense fix-ups too, and both
// compressed, the smaller kept in `slots` as the best. The quick parse cannot tell dense
// from sparse (it rates the long runs of zeros too high: on postgres it put dense 3%
// above sparse, where compressed they come out 6% below). Dense fix-ups for the other
// covers were never better over the 21 corpus pairs, and cost a third more time. Sets
// `denseChosen` when the dense one is kept.
[[nodiscard]] bool packageBest(const Inputs& in, const EncodeInput& encode, const PatchPreamble& preamble, const Matches& best,
                 CandidateSlots& slots, bool& denseChosen) {
  denseChosen = false;
  bool withDense = false;
  if (slots.best().encoded.changesTarget) {
    Candidate& dense = slots.startTrial();
    if (!encodeMatches(in, encode, best, true, true, dense)) return false;
    // Where no two differences are near enough to bridge, the dense commands are the
    // sparse ones, and a patch of the same size is not chosen.
    bool same = false;
    if (!sameCommands(dense.spool, slots.best().spool, same)) return false;
    withDense = !same && denseWorthCompressing(slots.best().spool.length(), dense.spool.length());
    if (withDense) {
      if (!compressCandidate(in, preamble, dense, true)) return false;
    } else {
      slots.dropTrial();
    }
  }
  if (!compressCandidate(in, preamble, slots.best(), true)) return false;
  if (!withDense) return true;
  denseChosen = slots.trial().out.size() < slots.best().out.size();
  if (denseChosen) {
    slots.keepTrial();
  } else {
    slots.dropTrial();
  }
  return true;
}

// What running in place costs: the chosen patch's size against the same matches as an
// applier that reads a pristine OLD would run them.
[[nodiscard]] bool printInPlaceCost(const Inputs& in, const EncodeInput& encode, const PatchPreamble& preamble, Matches best,
                      bool dense, const Candidate& chosen) {
  Candidate unconstrained;
  Matches m{std::move(best.segments), {}};
  m.plan = unconstrainedPlan(m.segments);
  if (!encodeMatches(in, encode, m, dense, false, unconstrained) ||
      (in.options.compressed && !compressCandidate(in, preamble, unconstrained, false))) {
    return false;
  }
  const uint64_t inPlace = chosen.out.size() - chosen.stubBytes, free = unconstrained.out.size();
  std::printf("in place: patch %llu bytes; the same matches without the in-place order: %llu bytes (%+.2f%%)\n",
              static_cast<unsigned long long>(inPlace), static_cast<unsigned long long>(free),
              free == 0 ? 0.0 : 100.0 * (static_cast<double>(inPlace) - static_cast<double>(free)) / static_cast<double>(free));
  return true;
}

// Stage 5, the proof: the program as it is put in place, replayed on a copy of OLD,
// must rebuild NEW before it takes OUT's name.
[[nodiscard]] bool proveAndCommit(const Inputs& in, Candidate& chosen) {
  const MakeOptions& options = in.options;
  if (!chosen.encoded.changesTarget) {
    std::fprintf(stderr, "warning: %s and %s are equal: the update changes nothing\n", options.oldPath.c_str(),
                 options.newPath.c_str());
  }
  if (!chosen.out.padForSigning()) return false;
  // A patch that changes nothing finds OLD already patched; there is nothing to replay.
  if (options.verify && chosen.encoded.changesTarget &&
      !replayRebuildsNew(options.oldPath, options.newPath, chosen.out.pendingPath(), options.outPath, in.progress)) {
    std::fprintf(stderr, "no patch written to %s\n", options.outPath.c_str());
    return false;
  }
  return in.unchanged() && chosen.out.commit();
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
  const Inputs in{options, oldFile, newFile, budget, progress};

  EncodeInput encode;
  PatchPreamble preamble;
  if (!stateFiles(in, encode, preamble)) return false;
  CandidateSlots slots;
  Matches best;
  bool dense = false;
  if (!searchCovers(in, encode, slots, best) ||
      (options.compressed && !packageBest(in, encode, preamble, best, slots, dense))) {
    return false;
  }
  Candidate& chosen = slots.best();
  if (!options.commandsCopyPath.empty() && !chosen.spool.copyTo(options.commandsCopyPath)) return false;
  if (options.inPlaceCost && !printInPlaceCost(in, encode, preamble, std::move(best), dense, chosen)) return false;
  return proveAndCommit(in, chosen);
}
