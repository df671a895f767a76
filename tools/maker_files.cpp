#include "tools/maker_files.h"

#include <chrono>
#include <cstdio>

#include "platform/native_text.h"
#include "platform/process.h"
#include "tools/maker_system.h"
#include "tools/signal_cleanup.h"

bool reportFileError(const char* what, const std::string& path, int error) {
  std::fprintf(stderr, "cannot %s %s: %s\n", what, path.c_str(), maker_system::describeError(error).c_str());
  return false;
}

namespace {
const platform::FileOps* currentFiles = &platform::systemFileOps();
}  // namespace

const platform::FileOps& makerFiles() { return *currentFiles; }

void useMakerFiles(const platform::FileOps& table) { currentFiles = &table; }

namespace {

// Where the name of the file begins: past the last separator ('/', and on Windows also
// '\\' and a drive's ':'). The separators are ASCII, which no byte of a longer character
// is in UTF-8 or in any locale's character set where '/' is the only separator.
size_t nameStart(const std::string& path) {
  size_t end = platform::kBackslashIsSeparator ? path.find_last_of("/\\:") : path.rfind('/');
  return end == std::string::npos ? 0 : end + 1;
}

}  // namespace

std::string folderOf(const std::string& path) {
  size_t start = nameStart(path);
  if (start == 0) return ".";
  // The separator goes, unless it is all there is of the folder: the root ("/", "C:\\")
  // or a drive's current folder ("C:").
  size_t end = start - 1;
  bool drive = platform::kBackslashIsSeparator && (path[end] == ':' || path[end - 1] == ':');
  bool keep = end == 0 || drive;
  return path.substr(0, keep ? start : end);
}

bool sameFile(const std::string& a, const std::string& b) {
  uint64_t x[2] = {}, y[2] = {};
  return maker_system::identityOf(a, x) && maker_system::identityOf(b, y) && x[0] == y[0] && x[1] == y[1];
}

std::string pathBeside(const std::string& path, const std::string& name) {
  return path.substr(0, nameStart(path)) + name;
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
  uint64_t bits = ticks ^ (maker_system::processNumber() << 40) ^ (static_cast<uint64_t>(attempt) << 56);
  bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9ull;
  bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBull;
  bits ^= bits >> 31;
  size_t start = nameStart(destination);
  std::string name = destination.substr(0, start) + "." + destination.substr(start) + ".selfpatch-" +
                     (role.empty() ? "" : role + "-");
  for (int i = 0; i < 6; ++i, bits /= sizeof kLetters - 1) name.push_back(kLetters[bits % (sizeof kLetters - 1)]);
  return name;
}

constexpr int kNameAttempts = 100;

// The maker reads its inputs at any place and more than once, which only a regular file
// allows. A folder keeps the system's own words ("Is a directory"); for a device, a FIFO
// or a socket the system has none that fit ("Invalid argument").
bool reportNotRegularFile(const std::string& path, int error) {
  using maker_system::PathKind;
  PathKind kind = PathKind::Missing;
  const std::string what = maker_system::pathKind(path, kind) && kind == PathKind::Folder
                               ? maker_system::describeError(error) + ", not a regular file"
                               : "not a regular file";
  std::fprintf(stderr, "cannot read %s: %s; give the path of a regular file, not of a folder, device, pipe or socket\n",
               path.c_str(), what.c_str());
  return false;
}

}  // namespace

bool canReplace(const std::string& destination, bool replaceExisting) {
  using maker_system::PathKind;
  PathKind kind = PathKind::Missing;
  if (!maker_system::pathKind(destination, kind)) return reportLastFileError("create", destination);
  const char* what = kind == PathKind::Folder ? "it is a folder"
                     : kind == PathKind::Link ? "it is a symbolic link, which the maker neither replaces nor writes through"
                     : kind == PathKind::Other ? "it exists and is not a regular file (a device, pipe or socket)"
                     : kind == PathKind::Regular && !replaceExisting ? "it exists (give -f to replace it)"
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
  // The table refuses anything but a regular file without waiting (a FIFO's open waits
  // for a writer otherwise, forever where none comes).
  fd_ = files().open(platform::decodeNative(path), platform::FileAccess::Read);
  if (fd_ == platform::kNoFile && platform::isNotRegularFileError(platform::lastFileError())) {
    return reportNotRegularFile(path, platform::lastFileError());
  }
  if (fd_ == platform::kNoFile) return reportLastFileError("read", path);
  // The table has no call for the room a file takes nor for when it last changed.
  return maker_system::stampOf(fd_, stamp_) || reportLastFileError("read", path);
}

bool InputFile::readAt(uint64_t position, void* buffer, size_t size) const {
  int64_t got = files().readAt(fd_, buffer, size, static_cast<int64_t>(position));
  if (got < 0) return reportLastFileError("read", path_);
  // A read comes back short only at the end of the file, which was not there before.
  return static_cast<size_t>(got) == size || reportChanged(path_);
}

bool InputFile::unchanged() const {
  maker_system::FileStamp now;
  if (!maker_system::stampOf(fd_, now)) return reportLastFileError("read", path_);
  return now.sameVersion(stamp_) || reportChanged(path_);
}

OutputFile::~OutputFile() { removeTemporary(); }

void OutputFile::removeTemporary() {
  if (fd_ != platform::kNoFile) files().close(fd_);
  fd_ = platform::kNoFile;
  if (path_.empty()) return;
  // Forgotten first, so that no stop removes a file that someone else has since created
  // under the same name; and with stops held, so that one arriving in between waits for
  // the removal instead of leaving the file behind.
  signal_cleanup::StopsHeld held;
  signal_cleanup::forget(cleanupSlot_);
  cleanupSlot_ = -1;
  files().remove(platform::decodeNative(path_));
  path_.clear();
}

bool OutputFile::create(const std::string& destination, const std::string& role, bool replaceExisting) {
  destination_ = destination;
  replaceExisting_ = replaceExisting;
  if (!canReplace(destination, replaceExisting_)) return false;
  signal_cleanup::install();
  // A stop waits until the new file is in the cleanup table, so that none can leave it
  // behind.
  signal_cleanup::StopsHeld held;
  int error = 0;
  for (int attempt = 0; fd_ == platform::kNoFile && attempt < kNameAttempts; ++attempt) {
    std::string name = temporaryName(destination, role, attempt);
    // A new file only: nothing that exists is opened or followed, a link included.
    fd_ = files().open(platform::decodeNative(name), platform::FileAccess::CreateNew);
    error = platform::lastFileError();
    if (fd_ == platform::kNoFile) {
      if (!maker_system::isExistsError(error)) break;
      continue;
    }
    path_ = name;
    cleanupSlot_ = signal_cleanup::remember(name, fd_);
    if (cleanupSlot_ < 0) {
      removeTemporary();
      error = maker_system::kTooManyFilesError;
      break;
    }
  }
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
  if (!maker_system::setMode(fd_, mode)) return reportLastFileError("set the mode of", path_);
  if (!files().sync(fd_)) return reportLastFileError("sync", path_);
  bool closed = files().close(fd_);
  fd_ = platform::kNoFile;
  if (!closed) return reportLastFileError("write", path_);
  // Checked again at the last moment: whatever was put there meanwhile is left alone.
  if (!canReplace(destination_, replaceExisting_)) return false;
  if (!maker_system::renameOver(path_, destination_)) return reportLastFileError("write", destination_);
  signal_cleanup::forget(cleanupSlot_);
  cleanupSlot_ = -1;
  path_.clear();
  if (!files().syncFolder(platform::decodeNative(destination_))) {
    return reportLastFileError("sync the folder", folderOf(destination_));
  }
  return true;
}
