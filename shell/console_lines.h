#pragma once

// The words of every line the applier tells, written to the console as the program's
// "ERROR: " lines. People and scripts read them, so their texts stay as they are.

#include "engine/apply_report.h"

const ApplyLines& consoleLines();
