#include "platform/file.h"

#include <cstdlib>

#include "platform/file_backend.h"

namespace platform {
namespace {

void* allocate(size_t size) { return std::malloc(size); }
void release(void* block) { std::free(block); }

}  // namespace

const FileOps& systemFileOps() {
  static const FileOps ops = {backend::openFile, backend::readAt,    backend::writeAt, backend::length,
                              backend::setLength, backend::sync,     backend::closeFile, allocate,
                              release};
  return ops;
}

FileOps& fileOps() {
  static FileOps ops = systemFileOps();
  return ops;
}

}  // namespace platform
