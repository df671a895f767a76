#include "tools/inplace_order.h"

#include <algorithm>

namespace {

enum class State : uint8_t { Waiting, Parked, Done, Literal };

class Planner {
 public:
  Planner(const std::vector<Segment>& segments, uint64_t scratchBase)
      : segments_(segments), scratchCursor_(scratchBase), state_(segments.size(), State::Waiting),
        parkedAt_(segments.size(), 0), stamp_(segments.size(), 0) {}

  InPlacePlan run();

 private:
  void buildGraph();
  void emit(size_t v);
  void release(size_t v);  // drops v's outgoing conflicts
  void breakCycle();
  // A predecessor of v that still reads bytes v will write.
  size_t activePredecessor(size_t v);
  bool reads(size_t v) const { return state_[v] == State::Waiting; }

  const std::vector<Segment>& segments_;
  uint64_t scratchCursor_;
  std::vector<State> state_;
  std::vector<uint64_t> parkedAt_;
  std::vector<uint32_t> stamp_;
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
}

void Planner::release(size_t v) {
  for (size_t i = succStart_[v]; i < succStart_[v + 1]; ++i) {
    size_t w = succ_[i];
    if (--inDegree_[w] == 0 && state_[w] != State::Literal) ready_.push_back(w);
  }
}

void Planner::emit(size_t v) {
  const Segment& s = segments_[v];
  bool parked = state_[v] == State::Parked;
  plan_.moves.push_back({parked ? parkedAt_[v] : s.src, s.dst, s.length});
  state_[v] = State::Done;
  ++resolved_;
  if (!parked) release(v);
}

size_t Planner::activePredecessor(size_t v) {
  size_t& i = predNext_[v];
  while (!reads(pred_[i])) ++i;  // one exists: v's in-degree is not 0
  return pred_[i];
}

void Planner::breakCycle() {
  // Every unresolved segment still waits for one that reads its destination; walking
  // back along those must close a cycle.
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
  // Break at the cheapest copy: the shortest, which costs least as literal bytes and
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
    parkedAt_[cheapest] = scratchCursor_;
    scratchCursor_ += s.length;
    plan_.scratchEnd = scratchCursor_;
    state_[cheapest] = State::Parked;
  }
  release(cheapest);
}

InPlacePlan Planner::run() {
  size_t n = segments_.size();
  plan_.literal.assign(n, false);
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
  return plan;
}
