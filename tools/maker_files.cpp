/*
 * Reads the maker's inputs and puts its output in place in one step. An InputFile remembers size
 * and modification time at opening, so that a change during the run is noticed. An OutputFile goes
 * through create, writeAt and commit: the data collects in a hidden temporary file beside the
 * destination, which a rename then puts in place. Until that rename the temporary is also in the
 * signal cleanup table, and the destructor removes it if commit was not reached or failed before
 * it. Failures are printed to standard error and returned as false.
 */
#include "tools/maker_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/signal_cleanup.h"

// Takes the error as an argument because errno may be overwritten before the report, as by the
// close in commit.
bool reportFileError(const char* what, const std::string& path, int error) {
  std::fprintf(stderr, "cannot %s %s: %s\n", what, path.c_str(), std::strerror(error));
  return false;
}

// "out" gives ".", "/out" gives "/" and "/a/out" gives "/a".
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

// The unique, hidden name of a temporary file for `destination`, as mkstemp wants it.
std::string temporaryTemplate(const std::string& destination, const std::string& role) {
  // The same folder as the destination, because rename cannot cross file systems. "/tmp/out" with
  // the role "x" gives "/tmp/.out.selfpatch-x-XXXXXX"; the root folder is dropped so that the name
  // does not start with two slashes.
  std::string folder = folderOf(destination);
  std::string name = destination.substr(destination.rfind('/') == std::string::npos ? 0 : destination.rfind('/') + 1);
  return (folder == "/" ? "" : folder) + "/." + name + ".selfpatch-" + (role.empty() ? "" : role + "-") + "XXXXXX";
}

// POSIX offers no plain read of the mask: it is replaced by 0 and put back at once. The mask
// belongs to the whole process, not to one thread.
mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

bool canReplace(const std::string& destination) {
  struct stat st;
  // lstat looks at a symbolic link itself, even one that leads nowhere. A destination that does
  // not exist yet is fine.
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
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::open(const std::string& path) {
  path_ = path;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return reportFileError("read", path, errno);
  struct stat st;
  // Asks the open descriptor, not the path, so the answers concern the very file that will be
  // read. After a failure the destructor closes it.
  if (fstat(fd_, &st) != 0) return reportFileError("read", path, errno);
  // Needed because opening a folder read-only succeeds.
  if (S_ISDIR(st.st_mode)) return reportFileError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "cannot read %s: not a regular file\n", path.c_str());
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  // st_blocks counts units of 512 bytes. A sparse file occupies less than its size; a small one
  // occupies more, so 100 bytes in 8 blocks count as 100, not 4096.
  allocated_ = std::min(size_, static_cast<uint64_t>(st.st_blocks) * 512);
  modified_ = st.st_mtim;
  return true;
}

// Fills the whole buffer or fails, as pread may return less than asked. Reaching the end early is
// reported as a changed file, so callers must stay within the size found at opening.
bool InputFile::readAt(uint64_t position, void* buffer, size_t size) const {
  auto* to = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    ssize_t got = ::pread(fd_, to, size, static_cast<off_t>(position));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return reportFileError("read", path_, errno);
    if (got == 0) return reportChanged(path_);
    to += got;
    size -= static_cast<size_t>(got);
    position += static_cast<uint64_t>(got);
  }
  return true;
}

bool InputFile::unchanged() const {
  struct stat st;
  if (fstat(fd_, &st) != 0) return reportFileError("read", path_, errno);
  // The time is compared too, since a rewrite of equal length leaves the size as it was.
  if (static_cast<uint64_t>(st.st_size) != size_ || st.st_mtim.tv_sec != modified_.tv_sec ||
      st.st_mtim.tv_nsec != modified_.tv_nsec) {
    return reportChanged(path_);
  }
  return true;
}

OutputFile::~OutputFile() { removeTemporary(); }

// Can be called repeatedly: an empty path_ means there is no temporary file left to remove, as
// after a successful rename.
void OutputFile::removeTemporary() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (path_.empty()) return;
  // Forgotten first: a signal arriving in between must not remove a file that someone
  // else has since created under the same name.
  signal_cleanup::forget(cleanupSlot_);
  cleanupSlot_ = -1;
  ::unlink(path_.c_str());
  path_.clear();
}

bool OutputFile::create(const std::string& destination, const std::string& role) {
  destination_ = destination;
  if (!canReplace(destination)) return false;
  signal_cleanup::install();
  std::string name = temporaryTemplate(destination, role);
  // Stopping signals wait until the new file is in the cleanup table, so that none can
  // leave it behind.
  sigset_t stops, previous;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  // mkostemp opens with O_CREAT | O_EXCL: it never opens or follows anything that exists.
  fd_ = mkostemp(name.data(), O_CLOEXEC);
  // Saved now, because the calls below may change errno before the report.
  int error = errno;
  if (fd_ >= 0) {
    path_ = name;
    cleanupSlot_ = signal_cleanup::remember(name);
    // Without a slot a signal would leave the file behind, so it is given up. removeTemporary sets
    // fd_ to -1, which sends this case to the report below too.
    if (cleanupSlot_ < 0) {
      removeTemporary();
      error = EMFILE;
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd_ < 0) return reportFileError("create", destination, error);
  return true;
}

bool OutputFile::writeAt(uint64_t position, const void* data, size_t size) {
  const auto* from = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd_, from, size, static_cast<off_t>(position));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return reportFileError("write", path_, errno);
    from += n;
    size -= static_cast<size_t>(n);
    position += static_cast<uint64_t>(n);
  }
  return true;
}

// The order matters: the data is synced before the rename, so that after a crash the destination
// does not name a half-written file. A mode of 0777 under a umask of 022 becomes 0755.
bool OutputFile::commit(mode_t mode) {
  if (fchmod(fd_, mode & ~currentUmask()) != 0) return reportFileError("set the mode of", path_, errno);
  if (fsync(fd_) != 0) return reportFileError("sync", path_, errno);
  if (::close(fd_) != 0) {
    // Cleared even though closing failed, or the destructor would close a number that may by then
    // belong to another file. path_ stays set, so the temporary is still removed.
    fd_ = -1;
    return reportFileError("write", path_, errno);
  }
  fd_ = -1;
  // Checked again at the last moment: whatever was put there meanwhile is left alone.
  if (!canReplace(destination_)) return false;
  if (::rename(path_.c_str(), destination_.c_str()) != 0) return reportFileError("write", destination_, errno);
  // The temporary name no longer exists; slot and path are dropped so that neither a signal nor
  // the destructor unlinks whatever may later bear it.
  signal_cleanup::forget(cleanupSlot_);
  cleanupSlot_ = -1;
  path_.clear();
  // The rename is an entry in the folder and lasts through a crash only once the folder is synced.
  // A failure from here on returns false with the new file already in place.
  std::string folder = folderOf(destination_);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return reportFileError("sync the folder", folder, errno);
  bool synced = fsync(dir) == 0;
  int error = errno;
  ::close(dir);
  if (!synced) return reportFileError("sync the folder", folder, error);
  return true;
}
