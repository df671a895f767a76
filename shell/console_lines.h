#pragma once

// The words of every line the applier tells, written to the console as the program's
// "ERROR: " lines. People and scripts read them, so their texts stay as they are.

#include "engine/apply_report.h"

const ApplyLines& consoleLines();

// What takes the progress line ("\rpatching: 100%") off a terminal line.
constexpr wchar_t kWipeProgress[] = L"\r               \r";

// Removes the progress line of a long apply, if one shows, so that what follows starts
// on a clean line.
void endProgress();
