#pragma once

// The one way the maker reads and writes files: positioned reads and writes through the
// platform's file table (platform/file.h), as the applier's, so that the tests' fault
// injection reaches the maker too; only what the table has no call for (a file's mode,
// allocation and modification time, the rename, a mapping, a clone) goes to the system
// through maker_system.h. Every call is checked and reported as "cannot WHAT PATH: reason" on standard
// error. Inputs are regular files whose size and modification time must not change
// while the maker works from them. Outputs are written to a temporary file created
// exclusively beside the destination, which replaces the destination only once it is
// complete and durable; until then the temporary file is removed on failure and on
// a signal that ends the process (signal_cleanup.h), and nothing at the destination is
// touched.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file.h"
#include "tools/maker_system.h"

// The table the maker's file calls go through, and the engine's that it runs (the replay,
// inspect): the system's, unless a test set its own (the fault injection's) for a run.
const platform::FileOps& makerFiles();
void useMakerFiles(const platform::FileOps& files);

// Prints "cannot WHAT PATH: reason", the system's text for the table's code `error`, and
// returns false.
bool reportFileError(const char* what, const std::string& path, int error);

class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens a regular file for reading.
  bool open(const std::string& path);
  // Reads exactly `size` bytes at `position`; a file that ends sooner was changed while
  // it was read, which is reported as such.
  bool readAt(uint64_t position, void* buffer, size_t size) const;
  // False, with the reason printed, when the file's size or modification time differ
  // from what open() saw: what was read from it may be a mix of two versions.
  bool unchanged() const;

  // For the calls the table lacks (maker_system.h): the runtime's descriptor.
  int descriptor() const { return fd_; }
  uint64_t size() const { return stamp_.size; }
  // Bytes the file takes on its device: less than size() when it has holes.
  uint64_t allocated() const { return stamp_.allocated; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  platform::FileHandle fd_ = platform::kNoFile;
  maker_system::FileStamp stamp_;
};

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // removes the temporary file unless it was committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Refuses a destination that canReplace() refuses, then creates an empty temporary
  // file with a unique name in the destination's folder: ".NAME.selfpatch-XXXXXX".
  // `role`, when given, goes into the name, so that a message about the file tells
  // what it was for. Without `replaceExisting` a file at the destination is refused,
  // now and when commit() would put this one in its place.
  bool create(const std::string& destination, const std::string& role = "", bool replaceExisting = true);
  bool writeAt(uint64_t position, const void* data, size_t size);
  // Cuts the file to `length` bytes or extends it with zeros.
  bool setLength(uint64_t length);
  // Makes the file durable, gives it `mode` less the umask and renames it to the
  // destination, then makes the rename durable by syncing the folder.
  bool commit(mode_t mode);

  int descriptor() const { return fd_; }
  // The temporary file, until commit().
  const std::string& path() const { return path_; }
  const std::string& destination() const { return destination_; }

 private:
  void removeTemporary();

  std::string destination_;
  std::string path_;
  platform::FileHandle fd_ = platform::kNoFile;
  int cleanupSlot_ = -1;
  bool replaceExisting_ = true;
};

// True when `destination` does not exist, or is a regular file and `replaceExisting`
// allows replacing it; otherwise says why it is refused. Symbolic links are refused
// rather than followed or replaced.
bool canReplace(const std::string& destination, bool replaceExisting = true);

// True when both paths name one existing file, however they name it.
bool sameFile(const std::string& a, const std::string& b);

// The folder a path lies in, "." for a bare name.
std::string folderOf(const std::string& path);
// The path of the file `name` in the folder that holds `path`.
std::string pathBeside(const std::string& path, const std::string& name);
