#include "tools/inplace_order.h"

#include <algorithm>

namespace {

// Parked: its source is saved in the scratch space. ReadsCopy: it reads its source where
// another segment's Move places it. Either way it no longer reads its own source, and
// its Move reads from `readFrom_`.
enum class State : uint8_t { Waiting, Parked, ReadsCopy, Done, Literal };
constexpr size_t kNone = SIZE_MAX;

class Planner {
 public:
  Planner(const std::vector<Segment>& segments, uint64_t scratchBase)
      : segments_(segments), scratchCursor_(scratchBase), state_(segments.size(), State::Waiting),
        readFrom_(segments.size(), 0), stamp_(segments.size(), 0), firstReader_(segments.size(), kNone),
        nextReader_(segments.size(), kNone) {}

  InPlacePlan run();

 private:
  void buildGraph();
  void emit(size_t v);
  void release(size_t v);  // drops v's outgoing conflicts
  void breakCycle();
  // A segment whose source holds all of v's, and whose Move v may read from instead;
  // kNone when there is none.
  size_t holderOf(size_t v) const;
  void readCopy(size_t v, size_t holder);
  // A predecessor of v that still reads bytes v will write.
  size_t activePredecessor(size_t v);
  bool reads(size_t v) const { return state_[v] == State::Waiting; }
  uint64_t end(size_t v) const { return segments_[v].src + segments_[v].length; }

  const std::vector<Segment>& segments_;
  uint64_t scratchCursor_;
  std::vector<State> state_;
  std::vector<uint64_t> readFrom_;
  std::vector<uint32_t> stamp_;
  // The segments that may hold another's source, by source, with the farthest source end
  // of each prefix: those that never become literals and are never given in pieces.
  std::vector<size_t> bySource_, farthest_;
  // The segments waiting for v's Move to read its copy: a list through nextReader_.
  std::vector<size_t> firstReader_, nextReader_;
  uint32_t walk_ = 0;

  // Conflicts in compressed rows: successors of v (they write where v reads) and
  // predecessors of v (they read where v writes).
  std::vector<size_t> succStart_, succ_, predStart_, pred_, predNext_;
  std::vector<size_t> inDegree_;
  std::vector<size_t> ready_;
  size_t resolved_ = 0;
  size_t scan_ = 0;
  InPlacePlan plan_;
};

void Planner::buildGraph() {
  size_t n = segments_.size();
  // For each segment, the segments whose destinations overlap its source; destinations
  // are sorted and disjoint, so they are found by binary search.
  std::vector<std::pair<size_t, size_t>> edges;
  for (size_t a = 0; a < n; ++a) {
    uint64_t from = segments_[a].src, to = segments_[a].src + segments_[a].length;
    auto first = std::partition_point(segments_.begin(), segments_.end(),
                                      [from](const Segment& s) { return s.dst + s.length <= from; });
    for (auto it = first; it != segments_.end() && it->dst < to; ++it) {
      size_t b = static_cast<size_t>(it - segments_.begin());
      if (b != a) edges.emplace_back(a, b);
    }
  }
  succStart_.assign(n + 1, 0);
  predStart_.assign(n + 1, 0);
  for (auto [a, b] : edges) {
    ++succStart_[a + 1];
    ++predStart_[b + 1];
  }
  for (size_t i = 0; i < n; ++i) {
    succStart_[i + 1] += succStart_[i];
    predStart_[i + 1] += predStart_[i];
  }
  succ_.resize(edges.size());
  pred_.resize(edges.size());
  std::vector<size_t> s(succStart_.begin(), succStart_.end() - 1), p(predStart_.begin(), predStart_.end() - 1);
  for (auto [a, b] : edges) {
    succ_[s[a]++] = b;
    pred_[p[b]++] = a;
  }
  inDegree_.assign(n, 0);
  for (size_t v = 0; v < n; ++v) inDegree_[v] = predStart_[v + 1] - predStart_[v];
  predNext_.assign(predStart_.begin(), predStart_.end() - 1);
  for (size_t v = 0; v < n; ++v) {
    uint64_t length = segments_[v].length;
    if (length > static_cast<uint64_t>(kMoveCost) && length < kMinPiecedMove) bySource_.push_back(v);
  }
  std::sort(bySource_.begin(), bySource_.end(),
            [this](size_t a, size_t b) { return segments_[a].src < segments_[b].src; });
  farthest_.resize(bySource_.size());
  for (size_t i = 0; i < bySource_.size(); ++i) {
    farthest_[i] = bySource_[i];
    if (i > 0 && end(farthest_[i - 1]) > end(bySource_[i])) farthest_[i] = farthest_[i - 1];
  }
}

size_t Planner::holderOf(size_t v) const {
  const Segment& s = segments_[v];
  auto after = std::partition_point(bySource_.begin(), bySource_.end(),
                                    [&](size_t w) { return segments_[w].src <= s.src; });
  if (after == bySource_.begin()) return kNone;
  size_t h = farthest_[static_cast<size_t>(after - bySource_.begin()) - 1];
  if (h == v || end(h) < end(v)) return kNone;
  // One that has yet to run must be longer, so that no two wait for each other.
  if (state_[h] != State::Done && segments_[h].length <= s.length) return kNone;
  return h;
}

void Planner::readCopy(size_t v, size_t holder) {
  readFrom_[v] = segments_[holder].dst + (segments_[v].src - segments_[holder].src);
  state_[v] = State::ReadsCopy;
  plan_.readBack[holder] = true;
  if (state_[holder] != State::Done) {
    ++inDegree_[v];
    nextReader_[v] = firstReader_[holder];
    firstReader_[holder] = v;
  }
}

void Planner::release(size_t v) {
  for (size_t i = succStart_[v]; i < succStart_[v + 1]; ++i) {
    size_t w = succ_[i];
    if (--inDegree_[w] == 0 && state_[w] != State::Literal) ready_.push_back(w);
  }
}

void Planner::emit(size_t v) {
  const Segment& s = segments_[v];
  bool elsewhere = state_[v] == State::Parked || state_[v] == State::ReadsCopy;
  plan_.moves.push_back({elsewhere ? readFrom_[v] : s.src, s.dst, s.length});
  state_[v] = State::Done;
  ++resolved_;
  if (!elsewhere) release(v);
  for (size_t r = firstReader_[v]; r != kNone; r = nextReader_[r]) {
    if (--inDegree_[r] == 0) ready_.push_back(r);
  }
}

size_t Planner::activePredecessor(size_t v) {
  size_t& i = predNext_[v];
  while (!reads(pred_[i])) ++i;  // one exists: v's in-degree is not 0
  return pred_[i];
}

void Planner::breakCycle() {
  // Every unresolved segment still waits for one that reads its destination; walking
  // back along those must close a cycle.
  // (Not one that reads a copy: it may wait for its holder alone.)
  while (state_[scan_] != State::Waiting && state_[scan_] != State::Parked) ++scan_;
  ++walk_;
  std::vector<size_t> path;
  size_t v = scan_;
  while (state_[v] == State::Parked) v = activePredecessor(v);  // a parked one reads nothing
  while (stamp_[v] != walk_) {
    stamp_[v] = walk_;
    path.push_back(v);
    v = activePredecessor(v);
  }
  auto cycleStart = std::find(path.begin(), path.end(), v);
  // Any copy of the cycle that can read another's copy breaks it for free.
  size_t reader = kNone, holder = kNone;
  for (auto it = cycleStart; it != path.end(); ++it) {
    size_t h = holderOf(*it);
    if (h != kNone && (reader == kNone || segments_[*it].length < segments_[reader].length)) {
      reader = *it;
      holder = h;
    }
  }
  if (reader != kNone) {
    readCopy(reader, holder);
    release(reader);
    return;
  }
  // Else break at the cheapest copy: the shortest, which costs least as literal bytes and
  // needs least scratch space.
  size_t cheapest = *std::min_element(cycleStart, path.end(), [this](size_t a, size_t b) {
    return segments_[a].length < segments_[b].length;
  });
  const Segment& s = segments_[cheapest];
  if (s.length <= static_cast<uint64_t>(kMoveCost)) {
    state_[cheapest] = State::Literal;
    plan_.literal[cheapest] = true;
    ++resolved_;
  } else {
    plan_.moves.push_back({s.src, scratchCursor_, s.length});
    readFrom_[cheapest] = scratchCursor_;
    scratchCursor_ += s.length;
    plan_.scratchEnd = scratchCursor_;
    state_[cheapest] = State::Parked;
  }
  release(cheapest);
}

InPlacePlan Planner::run() {
  size_t n = segments_.size();
  plan_.literal.assign(n, false);
  plan_.readBack.assign(n, false);
  buildGraph();
  for (size_t v = 0; v < n; ++v) {
    if (inDegree_[v] == 0) ready_.push_back(v);
  }
  while (resolved_ < n) {
    while (!ready_.empty()) {
      size_t v = ready_.back();
      ready_.pop_back();
      emit(v);
    }
    if (resolved_ < n) breakCycle();
  }
  return std::move(plan_);
}

}  // namespace

InPlacePlan planInPlace(const std::vector<Segment>& segments, uint64_t oldSize, uint64_t newSize) {
  return Planner(segments, std::max(oldSize, newSize)).run();
}

InPlacePlan unconstrainedPlan(const std::vector<Segment>& segments) {
  InPlacePlan plan;
  for (const Segment& s : segments) plan.moves.push_back({s.src, s.dst, s.length});
  plan.literal.assign(segments.size(), false);
  plan.readBack.assign(segments.size(), false);
  return plan;
}
