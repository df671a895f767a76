#pragma once

// The file operations that each back end (file_posix.cpp, file_win32.cpp) implements;
// systemFileOps() puts them in the table. Their contracts are those of FileOps.

#include "platform/file.h"

namespace platform::backend {

FileHandle openFile(const std::wstring& path, FileAccess access);
int64_t readAt(FileHandle file, void* buffer, size_t size, int64_t position);
bool writeAt(FileHandle file, const void* buffer, size_t size, int64_t position);
int64_t length(FileHandle file);
bool setLength(FileHandle file, int64_t newLength);
bool sync(FileHandle file);
bool closeFile(FileHandle file);

}  // namespace platform::backend
