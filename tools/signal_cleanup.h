#pragma once

// The maker's files in progress must not outlive it: a run ended by SIGINT, SIGTERM or
// SIGHUP removes every temporary file it created before it dies of the signal, and an
// input that shrinks under its mapping (SIGBUS on a page past the new end) ends the run
// with a clear line and exit code 1 instead of a crash. The handlers only call what is
// safe in a signal handler: they read a fixed table filled in advance.

#include <cstddef>
#include <string>

namespace signal_cleanup {

// Installs the handlers once; later calls do nothing. SIGXFSZ is ignored, so that a
// write past the file size limit fails with a message like any other write.
void install();

// Remembers `path` as a file to remove if the process is ended by a signal. Returns a
// slot for forget(), or -1 when the table is full (the caller then fails: a file that
// could be left behind is not created).
int remember(const std::string& path);
void forget(int slot);

// Remembers the mapping [begin, begin + size) of the input `path`; a fault inside it
// means the file was cut short while the maker read it.
int rememberMapping(const void* begin, size_t size, const std::string& path);
void forgetMapping(int slot);

}  // namespace signal_cleanup
