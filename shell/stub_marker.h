#pragma once

// The bytes that mark an executable as a selfpatch program, so that the maker appends a
// patch only to one (a patch appended to any other program would never be applied).
// They are given in two pieces: the program holds them joined (stub_marker.cpp), while
// the maker joins them only when it runs, so that its own file does not pass for a
// stub.
#define SELFPATCH_STUB_MARKER_HEAD "selfpatch-program:"
#define SELFPATCH_STUB_MARKER_TAIL "applies the patch appended to this file"
