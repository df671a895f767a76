#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Takes the process locale from the user's environment, for every category.
void useEnvironmentLocale();

// Makes a write past the file-size limit (ulimit -f) fail with a reason (EFBIG) instead
// of ending the process, so that the program can report it and undo its changes.
// Nothing to do where there is no such signal.
void ignoreFileSizeSignal();

// Makes a write to a pipe that nobody reads fail with a reason (EPIPE) instead of
// ending the process (SIGPIPE): `update FILE | head` must not stop an update midway,
// and the exit code must still tell its outcome. Nothing to do where there is no such
// signal.
void ignoreBrokenPipeSignal();

// Gives every standard stream that the program was started without (input, output,
// error) the null device, before any file is opened: the system hands a new file the
// lowest free descriptor, and a target opened as descriptor 1 would take the program's
// own lines. False when a stream is missing and the null device cannot be had; then no
// file may be opened.
[[nodiscard]] bool openMissingStandardStreams();

// The program's arguments as wide text, the program's name first. `argc` and `argv`
// are what the C runtime passed to main; a platform with a wide command line of its own
// ignores them. Returns false when the command line cannot be split.
[[nodiscard]] bool commandLineArguments(int argc, char** argv, std::vector<std::wstring>& arguments);

// Writes the full path of the running executable into `buffer`, which holds `capacity`
// characters. Returns the path's length without terminator, `capacity` when the path
// did not fit (the buffer then holds the path cut off), or 0 on failure.
size_t executablePath(wchar_t* buffer, size_t capacity);

// True where a backslash separates path components; elsewhere it is an ordinary
// character of file names and must be left alone.
extern const bool kBackslashIsSeparator;

// Shows `text`, ended by a zero, to the user under `caption` (none when empty) and
// returns once the user has seen it. Allocates nothing, so that the outcome still shows
// when memory has run out.
void showMessageBox(const wchar_t* text, const wchar_t* caption = L"");

}  // namespace platform
