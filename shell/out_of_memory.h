#pragma once

// The end of a run that memory ran out on. The program never throws, so an allocation
// that cannot be made where the code has no way round it ends the process, the way the
// undo journal is made for: as a crash would, so that the next run finishes or undoes
// what this one began, but with the reason printed and 失败 shown first.

#include <string>

// Encodes, while memory is still there, the lines printed when it runs out during the
// run on `target`. Until this is done the lines name no file: none has been touched.
void prepareOutOfMemoryReport(const std::wstring& target);

// Prints the prepared lines, shows 失败 and ends the process with exit code 1 at once,
// allocating nothing on the way.
[[noreturn]] void exitOutOfMemory();
