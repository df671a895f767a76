#pragma once

// What a patch will ask of the target's volume and of the undo journal, found by walking
// its steps once before anything changes: a run that could not finish for want of space
// would have to be undone, which costs the user twice the wait for nothing.

#include <cstdint>

#include "engine/apply_report.h"
#include "engine/work_meter.h"
#include "engine/patch_steps.h"

struct PatchNeeds {
  int64_t journalBytes = 0;  // the most the journal can grow to
  int64_t growth = 0;        // the most the target grows by
  int64_t stashSize = 0;     // the journal's stash area for this patch
  int64_t destroyed = 0;     // bytes of the target that only the journal keeps
  int64_t steps = 0;
  int64_t work = 0;  // the bytes the steps place (WorkMeter)
};

// The bytes of the volume a run of the patch may take: the journal, the target's growth,
// and the holes of a sparse target (`length` bytes long, `allocated` of them on the
// device; negative when that is not known) that its steps may fill, at most the bytes
// they place. A hole reads as zeros and takes no room until a step writes there.
int64_t spaceNeeded(const PatchNeeds& needs, int64_t length, int64_t allocated);

// Walks the patch from `start` over a target `length` bytes long. False, with the
// failure handed on in `failure`, when the stream cannot be read or is damaged.
// The stream walked counts on `meter`, when given, in its bytes.
[[nodiscard]] bool surveyPatch(PatchSteps& steps, const StepPoint& start, int64_t length, PatchNeeds& needs, Failure& failure,
                 WorkMeter* meter = nullptr);
