#include "tools/maker_system.h"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/native_text.h"

namespace maker_system {
namespace {

bool failed() {
  platform::setLastFileError(errno);
  return false;
}

void* runThread(void* thread) {
  Thread& t = *static_cast<Thread*>(thread);
  t.run(t.argument);
  return nullptr;
}

}  // namespace

const int kTooManyFilesError = EMFILE;
const char kNativeStubName[] = "selfpatch";

bool pathKind(const std::string& path, PathKind& kind) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return failed();
    kind = PathKind::Missing;
    return true;
  }
  kind = S_ISDIR(st.st_mode)   ? PathKind::Folder
         : S_ISLNK(st.st_mode) ? PathKind::Link
         : S_ISREG(st.st_mode) ? PathKind::Regular
                               : PathKind::Other;
  return true;
}

bool identityOf(const std::string& path, uint64_t (&identity)[2]) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return failed();
  identity[0] = static_cast<uint64_t>(st.st_dev);
  identity[1] = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool stampOf(platform::FileHandle file, FileStamp& stamp) {
  struct stat st;
  if (fstat(file, &st) != 0) return failed();
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.allocated = std::min(stamp.size, static_cast<uint64_t>(st.st_blocks) * 512);
  stamp.modified[0] = st.st_mtim.tv_sec;
  stamp.modified[1] = st.st_mtim.tv_nsec;
  return true;
}

bool setMode(platform::FileHandle file, unsigned mode) {
  mode_t mask = umask(0);
  umask(mask);
  return fchmod(file, static_cast<mode_t>(mode) & ~mask) == 0 || failed();
}

bool renameOver(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 || failed();
}

bool cloneInto(platform::FileHandle to, platform::FileHandle from) { return ioctl(to, FICLONE, from) == 0; }

uint64_t processNumber() { return static_cast<uint64_t>(getpid()); }

bool isExistsError(int code) { return code == EEXIST; }

void prepareConsole() {}

void returnLargeBlocks() {
  // A fixed threshold also turns off glibc's raising of it after each such free.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

bool startThread(Thread& thread, void (*run)(void*), void* argument) {
  static_assert(sizeof(pthread_t) <= sizeof(thread.handle), "a thread's id fits");
  thread.run = run;
  thread.argument = argument;
  pthread_t id;
  if (pthread_create(&id, nullptr, runThread, &thread) != 0) return false;
  thread.handle = static_cast<uintptr_t>(id);
  thread.started = true;
  return true;
}

void joinThread(Thread& thread) {
  if (!thread.started) return;
  pthread_join(static_cast<pthread_t>(thread.handle), nullptr);
  thread.started = false;
}

std::string describeError(int code) { return platform::encodeNative(platform::describeFileError(code)); }

}  // namespace maker_system
