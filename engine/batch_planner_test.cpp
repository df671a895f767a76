// The batch planner's rules, each shown on a short list of steps: where batches are cut,
// what each stashes (s: in the stash area, u: held by the step's own undo), and which
// batches join the ones before them. Each row names the rule it guards.

#include "engine/batch_planner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kLength = 10000;  // the target's length before the steps

struct S {
  S(char k, int64_t x, int64_t y = 0, int64_t z = 0) : kind(k), a(x), b(y), c(z) {}
  char kind;  // C copy, W write, A add, F fill, L length change
  int64_t a, b, c;  // C: source, destination, length; W A F: destination, length; L: new length
};

Step toStep(const S& s) {
  Step step;
  switch (s.kind) {
    case 'C':
      step.kind = StepKind::Copy;
      step.source = s.a;
      step.destination = s.b;
      step.length = s.c;
      break;
    case 'L':
      step.kind = StepKind::SetLength;
      step.length = s.a;
      break;
    default:
      step.kind = s.kind == 'W' ? StepKind::Write : s.kind == 'A' ? StepKind::Add : StepKind::Fill;
      step.destination = s.a;
      step.length = s.b;
  }
  return step;
}

// Plans the steps as a run does, the target's sync always pending between batches (so
// that every batch the rules allow joins), and describes the batches: "0-1 s500+500 |
// 2 joined". `window`: a fingerprint window of the first batch, when >= 0.
std::string plan(const std::vector<S>& steps, int64_t stashSize, int64_t window = -1) {
  BatchPlanner planner(stashSize);
  std::string out;
  BatchBegin begin;
  int64_t length = kLength, first = 0, batches = 0;
  auto close = [&](int64_t next) {
    begin.joined = batches > 0 && planner.mayJoin(begin);
    if (!begin.joined && window >= 0 && batches == 0) {
      begin.fingerprint.count = 1;
      begin.fingerprint.position[0] = window;
      begin.fingerprint.length[0] = Fingerprint::kWindowSize;
    }
    if (!out.empty()) out += " | ";
    out += std::to_string(first);
    if (next - 1 > first) {
      out += '-';
      out += std::to_string(next - 1);
    }
    for (const StashExtent& e : begin.extents) {
      out += e.inUndo ? " u" : " s";
      out += std::to_string(e.position);
      out += '+';
      out += std::to_string(e.length);
    }
    if (begin.joined) out += " joined";
    planner.began(begin);
    planner.startBatch();
    begin = BatchBegin{};
    first = next;
    ++batches;
  };
  planner.startBatch();
  for (size_t i = 0; i < steps.size(); ++i) {
    Step step = toStep(steps[i]);
    std::array<ByteRange, 2> saved = destroyedRanges(step, length);
    if (!planner.admit(step, saved, begin)) {
      std::string unfit = "step ";
      unfit += std::to_string(i);
      unfit += " fits no batch";
      if (begin.stepCount == 0) return unfit;
      close(static_cast<int64_t>(i));
      if (!planner.admit(step, saved, begin)) return unfit;
    }
    ++begin.stepCount;
    length = lengthAfter(step, length);
    // A length change ends its batch too.
    if (step.kind == StepKind::SetLength) close(static_cast<int64_t>(i) + 1);
  }
  if (begin.stepCount > 0) close(static_cast<int64_t>(steps.size()));
  return out;
}

TEST(BatchPlanner, Rules) {
  struct Row {
    const char* rule;
    std::vector<S> steps;
    int64_t stashSize;
    std::string batches;
    int64_t window = -1;
  } rows[] = {
      {"1: steps that write disjoint bytes share a batch", {{'W', 0, 10}, {'W', 20, 10}, {'F', 40, 5}}, 4096, "0-2"},
      {"1: a second write to the same bytes starts a batch (it reads nothing the first wrote, so it joins)",
       {{'W', 0, 10}, {'W', 5, 10}}, 4096, "0 | 1 joined"},
      {"1: fix-ups over bytes a copy placed stay in its batch, in ascending order",
       {{'C', 0, 5000, 100}, {'W', 5010, 4}, {'A', 5020, 4}, {'F', 5030, 4}}, 4096, "0-3"},
      {"1: a fix-up below the one before starts a batch", {{'C', 0, 5000, 100}, {'W', 5050, 4}, {'W', 5010, 4}}, 4096,
       "0-1 | 2 joined"},
      {"1: a large write over a copy's bytes starts a batch", {{'C', 0, 5000, 4200}, {'W', 5010, 4097}}, 4096,
       "0 | 1 joined"},
      {"2: a move overwrites part of its own source: stashed, the rest of what it destroys is in its undo",
       {{'C', 0, 500, 1000}}, 4096, "0 s500+500"},
      {"2: a move down over its own source stashes that overlap too", {{'C', 500, 0, 1000}}, 4096, "0 s500+500"},
      {"2: a write over bytes a copy of the batch read: its own undo holds them",
       {{'C', 0, 2000, 100}, {'W', 50, 10}}, 4096, "0-1 u50+10"},
      {"2: a copy over bytes an earlier copy read: stashed where its own undo does not hold them",
       {{'C', 0, 2000, 100}, {'C', 40, 60, 40}}, 4096, "0-1 s60+20 u80+20"},
      {"2: a stash that does not fit the area cuts the batch", {{'C', 0, 500, 1000}, {'C', 2000, 2400, 1000}}, 600,
       "0 s500+500 | 1 s2400+600"},
      {"3: a length change is a batch of its own", {{'W', 0, 10}, {'L', 20000}, {'W', 30, 10}}, 4096,
       "0 | 1 joined | 2 joined"},
      {"3: what a length change cuts off counts as written", {{'C', 9000, 0, 100}, {'L', 9050}}, 4096,
       "0 | 1"},
      {"5: a batch that writes what the batches since the sync read does not join them",
       {{'C', 0, 5000, 100}, {'L', 20000}, {'W', 50, 10}}, 4096, "0 | 1 joined | 2"},
      {"5: a batch that stashes does not join", {{'W', 600, 10}, {'C', 0, 500, 1000}}, 4096, "0 | 1 s500+500"},
      {"5: a batch that writes a window of the group's fingerprint does not join",
       {{'W', 0, 10}, {'W', 5, 10}, {'W', 7010, 4}}, 4096, "0 | 1-2", 7000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(plan(row.steps, row.stashSize, row.window), row.batches) << row.rule;
  }
}

// Rule 4: a batch holds at most kMaxBatchSteps steps, however small.
TEST(BatchPlanner, ABatchHoldsABoundedNumberOfSteps) {
  std::vector<S> steps;
  for (int64_t i = 0; i <= BatchPlanner::kMaxBatchSteps; ++i) steps.push_back({'W', 2 * i, 1});
  std::string expected = "0-";
  expected += std::to_string(BatchPlanner::kMaxBatchSteps - 1);
  expected += " | ";
  expected += std::to_string(BatchPlanner::kMaxBatchSteps);
  expected += " joined";
  EXPECT_EQ(plan(steps, 4096), expected);
}

}  // namespace
