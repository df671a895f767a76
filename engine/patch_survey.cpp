#include "engine/patch_survey.h"

#include <algorithm>

#include "common/saturated.h"
#include "engine/journal.h"
#include "engine/stash_area.h"

int64_t spaceNeeded(const PatchNeeds& needs, int64_t length, int64_t allocated) {
  const int64_t holes = allocated < 0 ? 0 : std::clamp<int64_t>(length - allocated, 0, std::max<int64_t>(needs.work, 0));
  return saturatedAdd(saturatedAdd(needs.journalBytes, needs.growth), holes);
}

bool surveyPatch(PatchSteps& steps, const StepPoint& start, int64_t length, PatchNeeds& needs, Failure& failure,
                 WorkMeter* meter) {
  const int64_t originalLength = length;
  int64_t longest = length;
  int64_t largestSelfStash = 0;  // the longest step that stashes its own range
  int64_t largestPairStash = 0;  // the most two steps of one move stash together
  needs = PatchNeeds{};
  int64_t streamAt = start.streamOffset;  // how far the meter has been told
  if (!steps.start(start)) return passOn(failure, streamFailure(steps.failure(), steps.failedOp(), steps.failedError()));
  for (;;) {
    Step whole;
    int64_t count = 0;
    PatchSteps::Status status = steps.nextCommand(whole, count);
    if (status == PatchSteps::Status::End) break;
    if (status == PatchSteps::Status::Failed) return passOn(failure, streamFailure(steps.failure(), steps.failedOp(), steps.failedError()));
    int64_t saved = destroyedBytes(whole, length);
    length = lengthAfter(whole, length);
    // A move's step overwrites its own source where the move shifts by less than the
    // step: that overlap is stashed, in one piece. The step after it (of this move, or
    // of the next piece of it) stashes its own overlap and what it overwrites of this
    // step's source, the shift.
    if (whole.kind == StepKind::Copy) {
      int64_t shift = whole.destination > whole.source ? whole.destination - whole.source : whole.source - whole.destination;
      int64_t step = std::min(whole.length, moveStepSize(whole.source, whole.destination));
      if (shift < step) {
        largestSelfStash = std::max(largestSelfStash, step - shift);
        largestPairStash = std::max(largestPairStash, 2 * step - shift);
      }
    }
    needs.steps = saturatedAdd(needs.steps, count);
    if (whole.kind != StepKind::SetLength) needs.work = saturatedAdd(needs.work, whole.length);
    if (meter != nullptr) {
      const int64_t walked = steps.point().streamOffset;
      meter->advance(static_cast<uint64_t>(std::max<int64_t>(walked - streamAt, 0)));
      streamAt = std::max(streamAt, walked);
    }
    needs.destroyed = saturatedAdd(needs.destroyed, saved);
    longest = std::max(longest, length);
  }
  needs.growth = longest - originalLength;
  needs.stashSize = StashArea::sizeFor(longest, largestSelfStash, largestPairStash);
  needs.journalBytes = journalBytesFor(needs.destroyed, needs.steps, needs.stashSize);
  return true;
}
