#pragma once

// The rows of the end-to-end table: each a target, a patch appended to the program, and
// what the run must print and leave. The fuzzer's seed corpus is made from them too.

#include <vector>

#include "tests/end_to_end.h"

using Row = EndToEndRow;

std::vector<Row> applyRows();
