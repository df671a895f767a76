#include "tools/maker_files.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/native_text_posix.h"
#include "tools/signal_cleanup.h"

bool reportFileError(const char* what, const std::string& path, int error) {
  std::fprintf(stderr, "cannot %s %s: %s\n", what, path.c_str(), std::strerror(error));
  return false;
}

namespace {
const platform::FileOps* currentFiles = &platform::systemFileOps();
}  // namespace

const platform::FileOps& makerFiles() { return *currentFiles; }

void useMakerFiles(const platform::FileOps& table) { currentFiles = &table; }

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

bool reportChanged(const std::string& path) {
  std::fprintf(stderr, "cannot read %s: the file changed while it was being read\n", path.c_str());
  return false;
}

const platform::FileOps& files() { return makerFiles(); }

bool reportLastFileError(const char* what, const std::string& path) {
  return reportFileError(what, path, platform::lastFileError());
}

// A hidden name for a temporary file beside `destination`, another at each attempt. The
// file is created exclusively, so a name that another run took only costs an attempt;
// the clock and the process number make that unlikely.
std::string temporaryName(const std::string& destination, const std::string& role, int attempt) {
  static const char kLetters[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  uint64_t bits = ticks ^ (static_cast<uint64_t>(getpid()) << 40) ^ (static_cast<uint64_t>(attempt) << 56);
  bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
  bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
  bits ^= bits >> 31;
  std::string folder = folderOf(destination);
  std::string name = destination.substr(destination.rfind('/') == std::string::npos ? 0 : destination.rfind('/') + 1);
  name = (folder == "/" ? "" : folder) + "/." + name + ".selfpatch-" + (role.empty() ? "" : role + "-");
  for (int i = 0; i < 6; ++i, bits /= sizeof kLetters - 1) name.push_back(kLetters[bits % (sizeof kLetters - 1)]);
  return name;
}

constexpr int kNameAttempts = 100;

mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

bool canReplace(const std::string& destination) {
  struct stat st;
  if (lstat(destination.c_str(), &st) != 0) return errno == ENOENT || reportFileError("create", destination, errno);
  const char* what = S_ISDIR(st.st_mode)   ? "it is a folder"
                     : S_ISLNK(st.st_mode) ? "it is a symbolic link, which the maker neither replaces nor writes through"
                     : !S_ISREG(st.st_mode) ? "it exists and is not a regular file (a device, pipe or socket)"
                                             : nullptr;
  if (what == nullptr) return true;
  std::fprintf(stderr, "refusing to write %s: %s\n", destination.c_str(), what);
  return false;
}

InputFile::~InputFile() {
  if (fd_ != platform::kNoFile) files().close(fd_);
}

bool InputFile::open(const std::string& path) {
  path_ = path;
  fd_ = files().open(platform::decodeNative(path), platform::FileAccess::Read);
  // The table opens regular files only: a folder is refused with EISDIR, anything else
  // that is no regular file with EINVAL.
  if (fd_ == platform::kNoFile && platform::lastFileError() == EINVAL) {
    std::fprintf(stderr, "cannot read %s: not a regular file\n", path.c_str());
    return false;
  }
  if (fd_ == platform::kNoFile) return reportLastFileError("read", path);
  // The table has no call for the room a file takes nor for when it last changed.
  struct stat st;
  if (fstat(fd_, &st) != 0) return reportFileError("read", path, errno);
  size_ = static_cast<uint64_t>(st.st_size);
  allocated_ = std::min(size_, static_cast<uint64_t>(st.st_blocks) * 512);
  modified_ = st.st_mtim;
  return true;
}

bool InputFile::readAt(uint64_t position, void* buffer, size_t size) const {
  int64_t got = files().readAt(fd_, buffer, size, static_cast<int64_t>(position));
  if (got < 0) return reportLastFileError("read", path_);
  // A read comes back short only at the end of the file, which was not there before.
  return static_cast<size_t>(got) == size || reportChanged(path_);
}

bool InputFile::unchanged() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return reportFileError("read", path_, errno);
  if (static_cast<uint64_t>(st.st_size) != size_ || st.st_mtim.tv_sec != modified_.tv_sec ||
      st.st_mtim.tv_nsec != modified_.tv_nsec) {
    return reportChanged(path_);
  }
  return true;
}

OutputFile::~OutputFile() { removeTemporary(); }

void OutputFile::removeTemporary() {
  if (fd_ != platform::kNoFile) files().close(fd_);
  fd_ = platform::kNoFile;
  if (path_.empty()) return;
  // Forgotten first: a signal arriving in between must not remove a file that someone
  // else has since created under the same name.
  signal_cleanup::forget(cleanupSlot_);
  cleanupSlot_ = -1;
  files().remove(platform::decodeNative(path_));
  path_.clear();
}

bool OutputFile::create(const std::string& destination, const std::string& role) {
  destination_ = destination;
  if (!canReplace(destination)) return false;
  signal_cleanup::install();
  // Stopping signals wait until the new file is in the cleanup table, so that none can
  // leave it behind.
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  int error = EEXIST;
  for (int attempt = 0; fd_ == platform::kNoFile && error == EEXIST && attempt < kNameAttempts; ++attempt) {
    std::string name = temporaryName(destination, role, attempt);
    // A new file only: nothing that exists is opened or followed, a link included.
    fd_ = files().open(platform::decodeNative(name), platform::FileAccess::CreateNew);
    error = platform::lastFileError();
    if (fd_ == platform::kNoFile) continue;
    path_ = name;
    cleanupSlot_ = signal_cleanup::remember(name);
    if (cleanupSlot_ < 0) {
      removeTemporary();
      error = EMFILE;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd_ == platform::kNoFile) return reportFileError("create", destination, error);
  return true;
}

bool OutputFile::writeAt(uint64_t position, const void* data, size_t size) {
  return files().writeAt(fd_, data, size, static_cast<int64_t>(position)) || reportLastFileError("write", path_);
}

bool OutputFile::setLength(uint64_t length) {
  return files().setLength(fd_, static_cast<int64_t>(length)) || reportLastFileError("write", path_);
}

bool OutputFile::commit(mode_t mode) {
  // The table has no call for a file's mode. Its sync is a data sync; the file grew from
  // nothing, so the inode is written with the data, and with it the mode set here.
  if (fchmod(fd_, mode & ~currentUmask()) != 0) return reportFileError("set the mode of", path_, errno);
  if (!files().sync(fd_)) return reportLastFileError("sync", path_);
  bool closed = files().close(fd_);
  fd_ = platform::kNoFile;
  if (!closed) return reportLastFileError("write", path_);
  // Checked again at the last moment: whatever was put there meanwhile is left alone.
  if (!canReplace(destination_)) return false;
  if (::rename(path_.c_str(), destination_.c_str()) != 0) return reportFileError("write", destination_, errno);
  signal_cleanup::forget(cleanupSlot_);
  cleanupSlot_ = -1;
  path_.clear();
  if (!files().syncFolder(platform::decodeNative(destination_))) {
    return reportLastFileError("sync the folder", folderOf(destination_));
  }
  return true;
}
