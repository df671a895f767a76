#pragma once

// The undo journal: a file beside the target that holds, before the target changes, what
// the change would otherwise destroy, so that an interrupted or failed patch can always
// be undone (or finished, after a crash). Its removal is the commit.
//
//   header (128) | stash area | log of records ...
//
// The log is appended to and never rewritten; every record carries its length at both
// ends and a checksum over its offset and content, so a record torn by a crash is seen
// as the end of the log, and the log can be walked backwards. A whole record that says
// what no run writes makes the journal damaged: it is never taken for the end. Records:
//   InvData, InvCopy, InvSetLength  the undo of each step, written before the step; a
//   InvPieces                       rollback runs them from the last to the first
//                                   (InvPieces: the undo bytes of a run of small steps
//                                   of one batch in one record, restored in any order,
//                                   placed by walking the patch again from the run's
//                                   start)
//   Begin                           a batch of steps starts: where the batch starts, and
//                                   the stash that lets it be done again after a crash
// A batch's undo records precede its Begin; undo records after the last Begin belong to
// a batch that never started and are ignored.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/file_stream.h"
#include "engine/fingerprint.h"
#include "engine/patch_format.h"
#include "engine/patch_steps.h"

constexpr int64_t kJournalHeaderSize = 128;
// A forward step's undo bytes up to this many share a pieces record with those of other
// steps: which steps a pieces record holds depends on it, so the header records it.
constexpr int64_t kSmallUndo = 4096;

// A fast checksum for telling a complete record from a torn one; not a defence against
// a deliberate forgery, which a journal beside the user's own file need not resist.
// The value depends only on the bytes added, not on how they were split.
class JournalChecksum {
 public:
  explicit JournalChecksum(uint64_t seed) : hash_{seed, ~seed, seed ^ 0x5555555555555555ull, seed + 1} {}
  void add(const void* data, size_t size);
  uint64_t value() const;

 private:
  static constexpr int kLanes = 4;
  static constexpr uint64_t kBlock = 8 * kLanes;
  uint64_t hash_[kLanes];
  uint64_t total_ = 0;
  uint8_t pending_[kBlock] = {};
};
uint64_t journalChecksum(uint64_t seed, const void* data, size_t size);

// The journal lies beside its target, named as the target with this added.
inline constexpr wchar_t kJournalSuffix[] = L".selfpatch-journal";
std::wstring journalPathFor(const std::wstring& targetPath);

// The most a journal grows to for a run of `steps` steps that destroy `undoBytes` of the
// target, with a stash area of `stashSize`: the bound the free space is held to before
// the target changes. Saturates at 2^63 - 1.
int64_t journalBytesFor(int64_t undoBytes, int64_t steps, int64_t stashSize);

struct JournalHeader {
  uint8_t patchDigest[kDigestSize] = {};
  uint64_t targetIdentity[2] = {};
  int64_t originalLength = 0;
  int64_t stashSize = 0;
  // What the target held before the run, whole: a file that holds it again (copied back
  // by hand, or restored by the undoing) is the original, whatever the journal says.
  uint8_t originalDigest[kDigestSize] = {};
};

enum class RecordType : uint8_t { InvData = 1, InvCopy = 2, InvSetLength = 3, Begin = 4, InvPieces = 5 };

// Undo bytes of one small step inside an InvPieces record: `length` bytes to restore at
// `position`, kept in the journal at `dataOffset`.
struct UndoPiece {
  int64_t position = 0;
  int64_t length = 0;
  int64_t dataOffset = 0;
};
constexpr int64_t kMaxUndoPieces = 16384;
// The most stash extents one batch records.
constexpr size_t kMaxStashExtents = 16384;
constexpr int64_t kMaxUndoPieceBytes = 64 * 1024;

// Stash bytes of a batch: the target's bytes at `position`, which a step of the batch
// (`clobberStep`, counted from 0) overwrites while an earlier step, or the step itself,
// still reads them. They are kept at `stashOffset` in the stash area, unless `inUndo`:
// then the clobbering step's own undo record holds them already (bytes it destroys).
struct StashExtent {
  int64_t position = 0;
  int64_t length = 0;
  int64_t stashOffset = 0;
  int64_t clobberStep = 0;
  bool inUndo = false;
};

enum class BatchPhase : uint8_t { Forward = 0, Rollback = 1 };

struct BatchBegin {
  BatchPhase phase = BatchPhase::Forward;
  int64_t batch = 0;
  int64_t stepCount = 0;
  int64_t lengthAtStart = 0;
  // Forward: where the patch walk starts. Rollback: `point.streamOffset` is the end of
  // the undo record the walk is in (all before it remain to be run), and
  // `point.subStep` how many of that record's pieces remain (-1: all of them).
  StepPoint point;
  int64_t stashLength = 0;
  uint64_t stashChecksum = 0;
  // Forward: where the batch's undo records start in the log (they end at its Begin).
  // They hold what the batch's Adds found before them, which a redo adds to again.
  int64_t undoStart = 0;
  std::vector<StashExtent> extents;
  // The target was not made durable after the batch before: a crash redoes this batch
  // only after that one (and whatever that one joined). A joining batch stashes nothing.
  bool joined = false;
  // The first batch of a group (one that joins none): the target as the group began,
  // where no batch of the group writes. Empty in a joining batch.
  Fingerprint fingerprint;
};

// An InvPieces record holds the undo bytes of `count` small steps that run one after
// another from `point` on a target `length` bytes long. Where each goes is not stored:
// walking the patch again from `point` tells, so a piece costs the journal its bytes
// and nothing more.
struct PiecesHead {
  StepPoint point;
  int64_t length = 0;
  int64_t count = 0;
  // The steps change bytes that a copy of their own batch placed (the fix-ups that follow
  // a move): their undo bytes are what that copy placed, not what the batch found there.
  bool overCopy = false;
};

// One record read back from the log. For InvData and InvPieces the bytes stay in the
// file at `dataOffset`.
struct JournalRecord {
  RecordType type = RecordType::InvData;
  int64_t offset = 0;  // of the record's first byte
  int64_t end = 0;     // one past its last byte
  int64_t position = 0;         // InvData: where its bytes go back
  int64_t copySource = 0;       // InvCopy: the undoing copy's source...
  int64_t copyDestination = 0;  // ... and destination
  int64_t newLength = 0;        // InvSetLength: the length the undoing gives the file
  int64_t length = 0;           // InvData, InvPieces, InvCopy: byte count
  int64_t dataOffset = 0;
  PiecesHead piecesHead;  // InvPieces, whose bytes are `length` long
  BatchBegin begin;    // Begin
};

class Journal {
 public:
  // Foreign: a journal of another version of this program, whose records may mean
  // something else.
  enum class OpenStatus { Missing, Incomplete, Damaged, Foreign, Ok, Failed };

  // Its file is reached through `files`, which must outlive it.
  explicit Journal(const platform::FileOps& files) : file_(files) {}

  // Creates the journal (it must not exist) and makes its header durable, with the
  // folder entry. It holds the target's bytes, so it is readable by no one the target
  // (`target`, or its owner alone for kNoFile) is not readable by.
  [[nodiscard]] bool create(const std::wstring& path, const JournalHeader& header, platform::FileHandle target);
  // Opens an existing journal and reads its header.
  [[nodiscard]] OpenStatus open(const std::wstring& path, JournalHeader& header);
  // Whether a journal that open() found Incomplete could be the start of the one create()
  // writes for `header`: its bytes agree with that header's as far as they go, but for
  // the fields a remount or the run's later steps set (the volume's number, the stash
  // size, the checksum). An empty journal could be.
  [[nodiscard]] bool startsLike(const JournalHeader& header);
  [[nodiscard]] bool close();
  // Closes a journal that stays for the next run. Its result is not needed: the journal
  // is left as a crash would leave it, and what a failed close did not write, a crash
  // could have lost as well; recovery reads the log up to its first record not whole.
  void leave() { (void)close(); }
  // Closes and deletes the journal, durably.
  [[nodiscard]] bool remove();

  int64_t logStart() const { return kJournalHeaderSize + stashSize_; }
  int64_t end() const { return end_; }
  // The system's reason for the journal's last failed call: of create or remove, the call
  // that made it fail (one on the journal's name, or on its stream before it was closed);
  // otherwise its stream's (FileStream::error).
  int error() const { return nameError_ != 0 ? nameError_ : file_.error(); }
  const std::wstring& path() const { return path_; }

  [[nodiscard]] bool appendData(int64_t position, const uint8_t* data, int64_t length);
  // The bytes of `head.count` (at most kMaxUndoPieces) pieces one after another in `data`.
  [[nodiscard]] bool appendPieces(const PiecesHead& head, const uint8_t* data, int64_t dataSize);
  [[nodiscard]] bool appendCopy(int64_t source, int64_t destination, int64_t length);
  [[nodiscard]] bool appendSetLength(int64_t length);
  [[nodiscard]] bool appendBegin(const BatchBegin& begin);
  [[nodiscard]] bool writeStash(int64_t offset, const uint8_t* data, int64_t length);
  [[nodiscard]] bool readStash(int64_t offset, uint8_t* data, int64_t length);
  [[nodiscard]] bool readData(int64_t offset, uint8_t* data, int64_t length);
  [[nodiscard]] bool sync();
  // sync() in two halves (FileStream::startSync): what is appended in between is not made
  // durable by it.
  [[nodiscard]] bool startSync();
  [[nodiscard]] bool finishSync() { return file_.finishSync(); }
  bool syncRunning() const { return file_.syncRunning(); }
  // Starts writing what was appended to the device; only sync() makes it durable. Less
  // than kMinWriteback bytes since the last sync or start is left to the sync that
  // follows: starting them costs a call and saves the sync nothing.
  [[nodiscard]] bool startWriteback();
  static constexpr int64_t kMinWriteback = 64 * 1024;

  // What reading a record found.
  enum class Read {
    Record,   // a whole record
    End,      // no whole record: the end of the log, or a record a crash tore
    // A whole record (its checksum holds) with numbers no run writes: the journal was
    // changed by something other than this program, and nothing in it is to be trusted.
    Damaged,
    Failed,  // the journal could not be read
  };
  // Reads the record at `offset`.
  [[nodiscard]] Read readRecord(int64_t offset, JournalRecord& record);
  // Reads the record that ends at `end`.
  [[nodiscard]] Read readRecordBefore(int64_t end, JournalRecord& record);
  // Where the record at `offset` ends, from its length alone: for stepping over records
  // that a walk of the log has read whole already. End when that length leads past
  // the log.
  [[nodiscard]] Read recordEnd(int64_t offset, int64_t& end);
  // Where the record at `offset` ends when its two lengths agree, whatever its checksum
  // says: a record whose frame is whole but whose bytes are not can still be stepped
  // over, to see what lies after it. End when the lengths differ or lead past the log.
  [[nodiscard]] Read framedEnd(int64_t offset, int64_t& end);
  // Cuts the log after `end`, dropping what follows (a torn record, or undo records of a
  // batch that never began).
  [[nodiscard]] bool truncate(int64_t end);

 private:
  [[nodiscard]] bool append(RecordType type, const uint8_t* fields, size_t fieldSize, const uint8_t* data, int64_t dataSize);
  // Reads a record's head (8 bytes) at `offset` and the payload length it states; End
  // when the record could not lie whole inside the log.
  [[nodiscard]] Read readHead(int64_t offset, uint8_t* head, int64_t& payload);

  FileStream file_;
  // Why create or remove failed, kept past the stream's closing; 0 otherwise.
  int nameError_ = 0;
  std::wstring path_;
  int64_t stashSize_ = 0;
  int64_t end_ = 0;
  int64_t handedOver_ = 0;  // the log end at the last sync or start of writeback
};
