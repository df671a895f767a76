#include "tools/command_encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "common/check.h"
#include "engine/patch_steps.h"
#include "engine/target_operations.h"

namespace {

// Equal bytes between two differing ones are written along with them when they cost less
// than the opcode, position and length of a Write of their own.
constexpr int64_t kMaxBridgedGap = 3;
// In an Add the equal bytes between two differing ones are zeros; an Add of its own
// costs more than this many of them once compressed (measured on libc and libnode:
// 4 is best; 16 costs 30% more).
constexpr int64_t kMaxBridgedDifferenceGap = 4;
// A run in which at least this share of the bytes differ is new content rather than a
// fix-up: NEW's own bytes compress better than their differences to unrelated bytes
// (a fifth smaller patches on libc).
constexpr int64_t kMinDenseRun = 4;
constexpr int64_t kDenseShareNumerator = 3, kDenseShareDenominator = 4;
// A run of one value at least this long is a Fill (18 bytes) rather than literal bytes.
constexpr int64_t kMinFillRun = 24;
// The writer is drained once it holds this much.
constexpr size_t kDrainSize = 1 << 20;

class Encoder {
 public:
  Encoder(const EncodeInput& in, PatchWriter& writer, const std::function<bool()>& drain,
          const std::function<void(uint64_t, uint64_t)>& spend)
      : in_(in), writer_(writer), drain_(drain), spend_(spend),
        old_(in.oldBytes.data), oldSize_(static_cast<int64_t>(in.oldBytes.size)),
        new_(in.newBytes.data), newSize_(static_cast<int64_t>(in.newBytes.size)) {}

  EncodeResult run();

 private:
  bool drainIfFull() { return writer_.streamSize() < kDrainSize || drain_(); }
  void move(const MoveStep& m);
  // Compares NEW's [p, end) with `expected` (null: zero bytes) and records differences.
  void comparePiece(int64_t p, int64_t end, const uint8_t* expected);
  void differs(int64_t from, int64_t to);
  void flushLiteral();
  void emitLiteral(int64_t from, int64_t to);
  // Writes NEW's [from, to), or with `add` its differences against the piece's bytes.
  void emitWrites(int64_t from, int64_t to, bool add = false);
  void emitFill(int64_t at, int64_t count, uint8_t value);
  void flushFill();
  bool isDense(int64_t from, int64_t to) const;
  // Compares NEW's [from, to) with what the target holds there once the Moves have run
  // and records the differences, but for the moved segments marked `done`.
  void fixUp(int64_t from, int64_t to, const std::vector<bool>* done = nullptr);
  // A long move in pieces, each the step the applier takes of it, in the order it takes
  // them, each followed by its fix-ups: every Move that reads those bytes has run before
  // this one, so they are final, and the applier changes them while they are fresh, in
  // the same batch, instead of writing them again after all the moves.
  void moveInPieces(const MoveStep& m, const Segment& segment);

  const EncodeInput& in_;
  PatchWriter& writer_;
  const std::function<bool()>& drain_;
  const std::function<void(uint64_t, uint64_t)>& spend_;
  const uint8_t* old_;
  int64_t oldSize_;
  const uint8_t* new_;
  int64_t newSize_;

  bool ok_ = true;
  bool changes_ = false;
  int64_t position_ = -1;  // where the target stream stands; -1 while it depends on the check pass
  int64_t literalStart_ = -1, literalEnd_ = -1;
  // The piece being compared: what its bytes hold before the fix-ups (null: zeros).
  int64_t pieceStart_ = 0;
  const uint8_t* pieceExpected_ = nullptr;
  std::string differences_;
  int64_t compared_ = 0;  // NEW's bytes compared so far, in whatever order
  int64_t fillStart_ = -1, fillCount_ = 0;
  uint8_t fillValue_ = 0;
};

void Encoder::move(const MoveStep& m) {
  writer_.move(m.src, m.dst, m.length);
  ok_ = ok_ && drainIfFull();
  changes_ = true;
  // A forward move ends past its range; a backward one past its lowest chunk, which it
  // writes last.
  int64_t dst = static_cast<int64_t>(m.dst), length = static_cast<int64_t>(m.length);
  position_ = m.dst < m.src ? dst + length : dst + (length - 1) % kChunkSize + 1;
}

void Encoder::flushFill() {
  if (fillStart_ < 0) return;
  writer_.fill(static_cast<uint64_t>(fillStart_), static_cast<uint64_t>(fillCount_), fillValue_);
  ok_ = ok_ && drainIfFull();
  position_ = fillStart_ + fillCount_;
  fillStart_ = -1;
}

void Encoder::emitFill(int64_t at, int64_t count, uint8_t value) {
  if (fillStart_ >= 0 && fillStart_ + fillCount_ == at && fillValue_ == value) {
    fillCount_ += count;
    return;
  }
  flushFill();
  fillStart_ = at;
  fillCount_ = count;
  fillValue_ = value;
}

void Encoder::emitWrites(int64_t from, int64_t to, bool add) {
  if (from >= to) return;
  flushFill();
  for (int64_t at = from; at < to && ok_;) {
    int64_t size = std::min<int64_t>(to - at, kMaxLiteralSize);
    std::string_view literal(reinterpret_cast<const char*>(new_ + at), static_cast<size_t>(size));
    if (add) {
      differences_.resize(static_cast<size_t>(size));
      const uint8_t* expected = pieceExpected_ + (at - pieceStart_);
      for (int64_t i = 0; i < size; ++i) differences_[static_cast<size_t>(i)] = static_cast<char>(new_[at + i] - expected[i]);
      literal = differences_;
    }
    uint64_t absolute = static_cast<uint64_t>(at);
    int absoluteWidth = writePositionWidth(shortestWriteOpcode(false, absolute, literal.size()));
    bool relative = position_ >= 0 && at >= position_ &&
                    writePositionWidth(shortestWriteOpcode(true, static_cast<uint64_t>(at - position_),
                                                           literal.size())) <= absoluteWidth;
    uint64_t position = relative ? static_cast<uint64_t>(at - position_) : absolute;
    uint8_t opcode = shortestWriteOpcode(relative, position, literal.size());
    writer_.writeWithOpcode(add ? addOpcodeFor(opcode) : opcode, position, literal);
    ok_ = ok_ && drainIfFull();
    at += size;
    position_ = at;
  }
}

void Encoder::emitLiteral(int64_t from, int64_t to) {
  changes_ = true;
  int64_t pending = from;
  for (int64_t i = from; i < to;) {
    int64_t run = 1;
    while (i + run < to && new_[i + run] == new_[i]) ++run;
    if (run >= kMinFillRun) {
      emitWrites(pending, i);
      emitFill(i, run, new_[i]);
      pending = i + run;
    }
    i += run;
  }
  emitWrites(pending, to);
}

bool Encoder::isDense(int64_t from, int64_t to) const {
  if (to - from < kMinDenseRun) return false;
  int64_t differing = 0;
  for (int64_t i = from; i < to; ++i) differing += new_[i] != pieceExpected_[i - pieceStart_] ? 1 : 0;
  return differing * kDenseShareDenominator >= (to - from) * kDenseShareNumerator;
}

void Encoder::flushLiteral() {
  if (literalStart_ < 0) return;
  if (in_.differences && pieceExpected_ != nullptr && !isDense(literalStart_, literalEnd_)) {
    changes_ = true;
    emitWrites(literalStart_, literalEnd_, true);
  } else {
    emitLiteral(literalStart_, literalEnd_);
  }
  literalStart_ = -1;
}

void Encoder::differs(int64_t from, int64_t to) {
  int64_t gap = kMaxBridgedGap;
  if (in_.differences && pieceExpected_ != nullptr) gap = in_.denseDifferences ? INT64_MAX : kMaxBridgedDifferenceGap;
  if (literalStart_ >= 0 && from - literalEnd_ <= gap) {
    literalEnd_ = to;
    return;
  }
  flushLiteral();
  literalStart_ = from;
  literalEnd_ = to;
}

void Encoder::comparePiece(int64_t p, int64_t end, const uint8_t* expected) {
  static const uint8_t zeros[8] = {};
  int64_t start = p;
  if (in_.differences) {
    // Differences are taken against one piece's bytes, so no run crosses into the next.
    flushLiteral();
    pieceStart_ = p;
    pieceExpected_ = expected;
  }
  auto expectedAt = [&](int64_t i) { return expected != nullptr ? expected[i - start] : uint8_t{0}; };
  while (p < end && ok_) {
    // Skip agreeing bytes a word at a time.
    while (p + 8 <= end) {
      uint64_t a, b;
      std::memcpy(&a, new_ + p, 8);
      std::memcpy(&b, expected != nullptr ? expected + (p - start) : zeros, 8);
      if (a != b) {
        p += std::countr_zero(a ^ b) / 8;
        break;
      }
      p += 8;
    }
    while (p < end && new_[p] == expectedAt(p)) ++p;
    if (p >= end) break;
    int64_t q = p + 1;
    while (q < end && new_[q] != expectedAt(q)) ++q;
    differs(p, q);
    p = q;
  }
  compared_ += end - start;
  spend_(static_cast<uint64_t>(end - start), static_cast<uint64_t>(compared_));
}

void Encoder::fixUp(int64_t from, int64_t to, const std::vector<bool>* done) {
  // Walk NEW in pieces that each have one kind of expected content.
  constexpr int64_t kPiece = 1 << 20;
  const std::vector<Segment>& segments = *in_.segments;
  auto next = std::partition_point(segments.begin(), segments.end(),
                                   [from](const Segment& s) { return static_cast<int64_t>(s.dst + s.length) <= from; });
  for (int64_t p = from; p < to && ok_;) {
    while (next != segments.end() &&
           (in_.plan->literal[static_cast<size_t>(next - segments.begin())] ||
            static_cast<int64_t>(next->dst + next->length) <= p)) {
      ++next;
    }
    int64_t end = std::min(to, p + kPiece);
    const uint8_t* expected = nullptr;
    if (next != segments.end() && static_cast<int64_t>(next->dst) <= p) {
      end = std::min<int64_t>(end, static_cast<int64_t>(next->dst + next->length));
      if (done != nullptr && (*done)[static_cast<size_t>(next - segments.begin())]) {
        p = end;
        continue;
      }
      expected = old_ + next->src + (static_cast<uint64_t>(p) - next->dst);
    } else {
      if (next != segments.end()) end = std::min<int64_t>(end, static_cast<int64_t>(next->dst));
      if (p < oldSize_) {
        end = std::min(end, oldSize_);
        expected = old_ + p;
      }
    }
    comparePiece(p, end, expected);
    p = end;
  }
}

void Encoder::moveInPieces(const MoveStep& m, const Segment& segment) {
  const int64_t length = static_cast<int64_t>(m.length);
  const int64_t step = moveStepSize(static_cast<int64_t>(m.src), static_cast<int64_t>(m.dst));
  const bool upward = m.dst < m.src;  // the applier's steps run from the start, else from the end
  // Pieces with nothing to fix up go together, as one Move.
  int64_t pendingFrom = 0, pendingSize = 0;
  auto movePending = [&] {
    if (pendingSize > 0) {
      move({m.src + static_cast<uint64_t>(pendingFrom), m.dst + static_cast<uint64_t>(pendingFrom),
            static_cast<uint64_t>(pendingSize)});
    }
    pendingSize = 0;
  };
  for (int64_t done = 0; done < length && ok_; done += step) {
    int64_t size = std::min(step, length - done);
    int64_t from = upward ? done : length - done - size;
    int64_t at = static_cast<int64_t>(m.dst) + from;
    // A parked segment's Move reads the scratch space; what it places is still OLD's.
    if (std::memcmp(new_ + at, old_ + segment.src + from, static_cast<size_t>(size)) == 0) {
      if (pendingSize == 0 || !upward) pendingFrom = from;
      pendingSize += size;
      compared_ += size;
      spend_(static_cast<uint64_t>(size), static_cast<uint64_t>(compared_));
      continue;
    }
    movePending();
    move({m.src + static_cast<uint64_t>(from), static_cast<uint64_t>(at), static_cast<uint64_t>(size)});
    fixUp(at, at + size);
    flushLiteral();
    flushFill();
  }
  movePending();
}

EncodeResult Encoder::run() {
  if (in_.withCheck) writer_.checkDigest(0, static_cast<uint64_t>(newSize_), in_.digest);
  if (newSize_ > oldSize_) {
    writer_.resize(static_cast<uint64_t>(newSize_));
    changes_ = true;
  }
  const std::vector<Segment>& segments = *in_.segments;
  std::vector<bool> fixedUp(segments.size(), false);
  for (const MoveStep& m : in_.plan->moves) {
    auto s = std::partition_point(segments.begin(), segments.end(), [&](const Segment& x) { return x.dst < m.dst; });
    bool last = s != segments.end() && s->dst == m.dst && s->length == m.length;
    // A Move whose bytes a later one reads is shorter: they stay OLD's until the Moves end.
    SELFPATCH_ASSERT(!last || m.length < kMinPiecedMove ||
                     !in_.plan->readBack[static_cast<size_t>(s - segments.begin())]);
    if (!in_.differences || !last || m.length < kMinPiecedMove) {
      move(m);
      continue;
    }
    fixedUp[static_cast<size_t>(s - segments.begin())] = true;
    moveInPieces(m, *s);
  }
  fixUp(0, newSize_, &fixedUp);
  flushLiteral();
  flushFill();
  if (newSize_ < oldSize_ || in_.plan->scratchEnd > 0) {
    writer_.resize(static_cast<uint64_t>(newSize_));
    changes_ = true;
  }
  writer_.end();
  return {ok_ && drain_(), changes_};
}

}  // namespace

bool canCheck(ByteView oldBytes, ByteView newBytes) {
  if (newBytes.size == 0) return oldBytes.size == 0;
  return oldBytes.size <= newBytes.size || std::memcmp(oldBytes.data, newBytes.data, newBytes.size) != 0;
}

EncodeResult encodeCommands(const EncodeInput& input, PatchWriter& writer, const std::function<bool()>& drain,
                            const std::function<void(uint64_t, uint64_t)>& spend) {
  return Encoder(input, writer, drain, spend).run();
}
