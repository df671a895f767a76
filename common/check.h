#pragma once

// SELFPATCH_ASSERT states an invariant of the engine where it must hold. Test, sanitizer
// and fuzz builds check it (SELFPATCH_CHECKS) and end the process at once when it does
// not, naming the invariant: a broken rule found where it breaks, not later as a bad
// file. The shipped program compiles it out; its behaviour never depends on a check.

#if SELFPATCH_CHECKS
#define SELFPATCH_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::invariantBroken(#condition, __FILE__, __LINE__))
#else
#define SELFPATCH_ASSERT(condition) static_cast<void>(sizeof(static_cast<bool>(condition)))
#endif

// Prints the broken invariant and where it is stated, then aborts.
[[noreturn]] void invariantBroken(const char* condition, const char* file, int line);
