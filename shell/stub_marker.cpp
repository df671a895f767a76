#include "shell/stub_marker.h"

// Nothing reads it: `used` keeps it from the compiler's and the linker's clean-ups, and
// stripping symbols (-s) leaves data alone.
extern "C" __attribute__((used)) const char selfpatch_stub_marker[] =
    SELFPATCH_STUB_MARKER_HEAD SELFPATCH_STUB_MARKER_TAIL;
