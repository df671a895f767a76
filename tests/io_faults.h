#pragma once

// Counted fault injection on the file seam: an IoFaults object offers a file table
// (files()) over the system's, to hand to what a test builds. Every call through it is
// counted and logged, and one chosen call can be made to fail, or one chosen read to
// come back short. A failed call records its reason as the system would
// (platform::lastFileError()).

#include <cerrno>
#include <cstddef>
#include <vector>

#include "platform/file.h"

class IoFaults {
 public:
  enum class Kind {
    Open, CreateScratch, Read, Write, Length, AllocatedSize, SetLength, Sync, Close, Remove, SyncFolder, Lock, FreeSpace,
    ShareAccess, Identity, Allocate
  };
  enum class Mode {
    None,       // count only
    FailOne,    // the Nth call of any kind fails
    FailFrom,   // the Nth call and every later one fail
    ShortRead,  // the Nth read delivers half of what the file holds there
  };

  struct Call {
    Kind kind;
    platform::FileHandle file;  // kNoFile for an allocation and for calls given a path
    bool writable;              // the file was opened for writing
    bool scratch;               // the file is a scratch file
    size_t size;                // bytes asked for by a read, write or allocation
    bool injected;              // this call was made to fail or come back short
  };

  // Starts counting afresh. An injected failure gives `error` as its reason: EIO, or
  // what a test wants to see reported, such as ENOSPC or EFBIG. The table's calls share
  // the process's state: one IoFaults object at a time.
  IoFaults(Mode mode = Mode::None, int n = 0, int error = EIO);
  ~IoFaults();

  // The counting table; it stays valid (and passes calls on to the system) after the
  // object is gone, for files still open through it.
  static const platform::FileOps& files();
  IoFaults(const IoFaults&) = delete;
  IoFaults& operator=(const IoFaults&) = delete;

  const std::vector<Call>& calls() const;
  // Files opened through the table and not closed yet.
  int openFiles() const;
};

const char* kindName(IoFaults::Kind kind);
