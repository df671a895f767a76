#pragma once

// Positioned file I/O, the only way the program touches files. Every operation goes
// through one table of plain functions so that tests can make any single call fail
// (or a read come back short) without the callers knowing.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using FileHandle = int;
constexpr FileHandle kNoFile = -1;

enum class FileAccess {
  Read,       // an existing file, read only
  ReadWrite,  // an existing file, read and write; never created or truncated
};

struct FileOps {
  // Opens without locking other openers out. kNoFile on failure.
  FileHandle (*open)(const std::wstring& path, FileAccess access);
  // Reads up to `size` bytes at `position`: the count read, 0 at the end of the file,
  // -1 on error. Retries interrupted calls; a short count means the end was reached.
  int64_t (*readAt)(FileHandle file, void* buffer, size_t size, int64_t position);
  // Writes all `size` bytes at `position`, growing the file as needed.
  bool (*writeAt)(FileHandle file, const void* buffer, size_t size, int64_t position);
  // The file's length, or -1 on error.
  int64_t (*length)(FileHandle file);
  bool (*setLength)(FileHandle file, int64_t length);
  // Makes the file's data durable on the storage device.
  bool (*sync)(FileHandle file);
  bool (*close)(FileHandle file);
  // Large work buffers come from here too, so that running out of memory can be tested.
  void* (*allocate)(size_t size);
  void (*release)(void* block);
};

// The operating system's implementation.
const FileOps& systemFileOps();

// The table in use, the system's unless a test replaced entries.
FileOps& fileOps();

}  // namespace platform
