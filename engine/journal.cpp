#include "engine/journal.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>

#include "common/little_endian.h"
#include "common/saturated.h"
#include "platform/file.h"

namespace {

constexpr uint8_t kJournalMagic[4] = {'3', 'P', 'S', 'J'};
constexpr uint32_t kJournalVersion = 5;
constexpr int64_t kRecordHead = 8;   // type, 3 reserved, payload length
constexpr int64_t kRecordTail = 12;  // payload length, checksum
// A record's payload is never larger than a chunk plus its fields, nor a Begin with
// its extents; anything longer is a torn or foreign record.
constexpr int64_t kMaxPayload = kChunkSize + 64 * 1024 * 1024;
constexpr size_t kBeginFields = 96 + 16 + 16 * Fingerprint::kMaxWindows;
constexpr size_t kExtentSize = 40;
// No run numbers its batches anywhere near this: a batch after the last can be counted.
constexpr int64_t kMaxBatch = int64_t{1} << 62;

// Whether [start, start + length) lies within the positions a file can have. Every
// position and count in a record was written so; a record whose checksum holds but whose
// numbers do not was not written by this program.
bool inSignedRange(int64_t start, int64_t length) {
  // The sum start + length is never formed, because signed overflow is undefined. With length
  // known to be non-negative the subtraction cannot overflow either: a start at the largest
  // int64_t passes with length 0 and is refused with length 1.
  return start >= 0 && length >= 0 && start <= std::numeric_limits<int64_t>::max() - length;
}
bool allNonNegative(std::initializer_list<int64_t> values) {
  return std::all_of(values.begin(), values.end(), [](int64_t v) { return v >= 0; });
}

using little_endian::load32;
using little_endian::load64;
using little_endian::store32;
using little_endian::store64;

// Both xor-shifts and the multiplication by an odd number can be undone, so two different words
// never mix to the same value. Zero stays zero.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

// The log checksum of a record: its offset, head, payload and tail length.
class RecordSum {
 public:
  // The offset goes in first, so a whole record's bytes found at any other place in the file do
  // not pass as a record there.
  explicit RecordSum(int64_t offset) : sum_(0x3053504A) { sum_.add(&offset, sizeof offset); }
  void add(const void* data, size_t size) { sum_.add(data, size); }
  uint64_t value() const { return sum_.value(); }

 private:
  JournalChecksum sum_;
};

}  // namespace

namespace {

uint64_t absorb(uint64_t hash, uint64_t word) {
  // The rotation by 29 (29 + 35 = 64) brings the high bits, which a multiplication stirs best,
  // down to where the next one spreads them again. The result depends on the order of the words.
  hash = (hash ^ mix(word)) * 0x9E3779B97F4A7C15ull;
  return (hash << 29) | (hash >> 35);
}

}  // namespace

// Four independent lanes over 32-byte blocks: the multiplications of one lane wait for
// the one before, so a single lane would leave the processor idle most of the time.
void JournalChecksum::add(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t i = 0;
  auto absorbBlock = [this](const uint8_t* block) {
    for (int lane = 0; lane < kLanes; ++lane) {
      uint64_t w;
      // A block may start at any address in the caller's data, so the word is copied out and not
      // read through a cast pointer.
      std::memcpy(&w, block + 8 * lane, 8);
      hash_[lane] = absorb(hash_[lane], w);
    }
  };
  // Fills up the block left over by the call before, so the sum does not depend on how the data is
  // split between calls. Example: after 8 bytes, a call with 40 takes 24 here to complete a block
  // of 32, and the other 16 wait in pending_.
  while (i < size && total_ % kBlock != 0) {
    pending_[total_++ % kBlock] = p[i++];
    if (total_ % kBlock == 0) absorbBlock(pending_);
  }
  for (; i + kBlock <= size; i += kBlock, total_ += kBlock) absorbBlock(p + i);
  // Here either nothing is left or total_ is a multiple of the block size, so the rest starts at
  // the front of pending_ and never fills it.
  for (; i < size; ++i) pending_[total_++ % kBlock] = p[i];
}

uint64_t JournalChecksum::value() const {
  // The total length goes in first, so data that differs only in zero bytes at its end gives
  // another sum. Nothing in the object changes, so more data can be added after asking for the
  // value.
  uint64_t h = mix(total_ * 0x9E3779B97F4A7C15ull);
  for (int lane = 0; lane < kLanes; ++lane) h = absorb(h, hash_[lane]);
  for (uint64_t k = 0; k < total_ % kBlock; ++k) h = absorb(h, pending_[k]);
  return mix(h);
}

uint64_t journalChecksum(uint64_t seed, const void* data, size_t size) {
  JournalChecksum sum(seed);
  sum.add(data, size);
  return sum.value();
}

std::wstring journalPathFor(const std::wstring& targetPath) { return targetPath + kJournalSuffix; }

int64_t journalBytesFor(int64_t undoBytes, int64_t steps, int64_t stashSize) {
  // Per step: its undo bytes, three records' frames, the fields of an undo record (a
  // copy's three numbers, 24 bytes) and a share of its batch's bookkeeping (64 bytes).
  // A bound for the free space to be held to, not a count.
  constexpr int64_t kStepOverhead = 3 * (kRecordHead + kRecordTail) + 24 + 64;
  int64_t log = saturatedAdd(undoBytes, saturatedMultiply(kStepOverhead, steps));
  return saturatedAdd(log, kJournalHeaderSize + stashSize);
}

namespace {

// The header's bytes for `header`, as create writes them.
void encodeHeader(const JournalHeader& header, uint8_t (&bytes)[kJournalHeaderSize]) {
  std::memset(bytes, 0, sizeof bytes);
  std::memcpy(bytes, kJournalMagic, 4);
  store32(bytes + 4, kJournalVersion);
  std::memcpy(bytes + 8, header.patchDigest, kDigestSize);
  store64(bytes + 40, header.targetIdentity[0]);
  store64(bytes + 48, header.targetIdentity[1]);
  store64(bytes + 56, static_cast<uint64_t>(header.originalLength));
  store64(bytes + 64, static_cast<uint64_t>(header.stashSize));
  store64(bytes + 72, static_cast<uint64_t>(kChunkSize));
  store64(bytes + 80, static_cast<uint64_t>(kSmallUndo));
  std::memcpy(bytes + 88, header.originalDigest, kDigestSize);
  store64(bytes + 120, journalChecksum(0, bytes, 120));
}

}  // namespace

bool Journal::create(const std::wstring& path, const JournalHeader& header, platform::FileHandle target) {
  path_ = path;
  nameError_ = 0;
  if (!file_.open(path, platform::FileAccess::CreateNew)) return false;
  uint8_t bytes[kJournalHeaderSize];
  encodeHeader(header, bytes);
  stashSize_ = header.stashSize;
  end_ = logStart();
  handedOver_ = end_;
  // The journal must exist, whole, before the target changes: its content and then its
  // name in the folder are made durable. One that could not be made so is of no use,
  // and nothing has changed yet. It holds the target's bytes: no one who may not read
  // the target may read it, from the first byte on.
  // The reason of the call that failed: the stream's, taken by the stream itself, or that
  // of a call on the file table, taken right after it.
  int error = 0;
  if (target != platform::kNoFile && !file_.files().shareAccess(file_.handle(), target)) {
    error = platform::lastFileError();
  } else if (!file_.write(bytes, sizeof bytes) || !file_.sync()) {
    error = file_.error();
  } else if (!file_.files().syncFolder(path)) {
    error = platform::lastFileError();
  } else {
    return true;
  }
  // The journal is given up: the failure before is the one to tell, not how it went.
  (void)file_.close();
  file_.files().remove(path);
  platform::setLastFileError(error);
  nameError_ = error;
  return false;
}

Journal::OpenStatus Journal::open(const std::wstring& path, JournalHeader& header) {
  path_ = path;
  nameError_ = 0;
  if (!file_.open(path, platform::FileAccess::ReadWrite)) {
    // A name too long for the file system is one no journal can have been made under.
    int error = file_.error();
    bool none = platform::isNotFoundError(error) || platform::isNameTooLongError(error);
    return none ? OpenStatus::Missing : OpenStatus::Failed;
  }
  uint8_t bytes[kJournalHeaderSize] = {};
  int64_t length = file_.length();
  int64_t got = length < 0 || !file_.seek(0, SeekFrom::Start) ? -1 : file_.read(bytes, sizeof bytes);
  if (got < 0) return OpenStatus::Failed;
  bool ours = got == kJournalHeaderSize && std::memcmp(bytes, kJournalMagic, 4) == 0;
  bool valid = ours && load32(bytes + 4) == kJournalVersion && load64(bytes + 120) == journalChecksum(0, bytes, 120);
  // Another version's journal, or one whose steps were cut at other sizes: its records
  // would be read to mean what they did not.
  if (valid && (load64(bytes + 72) != static_cast<uint64_t>(kChunkSize) ||
                load64(bytes + 80) != static_cast<uint64_t>(kSmallUndo))) {
    return OpenStatus::Foreign;
  }
  if (ours && length > kJournalHeaderSize && load32(bytes + 4) != kJournalVersion) return OpenStatus::Foreign;
  if (!valid) {
    // The header is made durable before anything else is written, so a journal without
    // a whole one was cut off before the target could change; one with a log behind a
    // bad header is damaged.
    return length <= kJournalHeaderSize ? OpenStatus::Incomplete : OpenStatus::Damaged;
  }
  std::memcpy(header.patchDigest, bytes + 8, kDigestSize);
  header.targetIdentity[0] = load64(bytes + 40);
  header.targetIdentity[1] = load64(bytes + 48);
  header.originalLength = static_cast<int64_t>(load64(bytes + 56));
  header.stashSize = static_cast<int64_t>(load64(bytes + 64));
  std::memcpy(header.originalDigest, bytes + 88, kDigestSize);
  if (header.stashSize < 0 || header.stashSize > (int64_t{1} << 40) || header.originalLength < 0) {
    return OpenStatus::Damaged;
  }
  stashSize_ = header.stashSize;
  end_ = length;
  handedOver_ = end_;
  return OpenStatus::Ok;
}

bool Journal::startsLike(const JournalHeader& header) {
  uint8_t mine[kJournalHeaderSize];
  encodeHeader(header, mine);
  uint8_t found[kJournalHeaderSize] = {};
  int64_t length = file_.length();
  if (length < 0 || length > kJournalHeaderSize || !file_.seek(0, SeekFrom::Start)) return false;
  if (file_.read(found, static_cast<size_t>(length)) != length) return false;
  // What the run that made it may have had otherwise: the volume's number (a remount), the
  // stash size (found after this test), and the checksum over both.
  auto skipped = [](int64_t at) { return (at >= 40 && at < 48) || (at >= 64 && at < 72) || at >= 120; };
  for (int64_t at = 0; at < length; ++at) {
    if (!skipped(at) && found[at] != mine[at]) return false;
  }
  return true;
}

bool Journal::close() { return file_.close(); }

bool Journal::remove() {
  nameError_ = 0;
  if (!file_.close()) return false;  // its stream took the reason
  if (file_.files().remove(path_) && file_.files().syncFolder(path_)) return true;
  nameError_ = platform::lastFileError();
  return false;
}

bool Journal::append(RecordType type, const uint8_t* fields, size_t fieldSize, const uint8_t* data, int64_t dataSize) {
  int64_t payload = static_cast<int64_t>(fieldSize) + dataSize;
  uint8_t head[kRecordHead] = {static_cast<uint8_t>(type)};
  store32(head + 4, static_cast<uint32_t>(payload));
  uint8_t tail[kRecordTail];
  store32(tail, static_cast<uint32_t>(payload));
  RecordSum sum(end_);
  sum.add(head, sizeof head);
  sum.add(fields, fieldSize);
  sum.add(data, static_cast<size_t>(dataSize));
  sum.add(tail, 4);
  store64(tail + 4, sum.value());
  bool ok = file_.seek(end_, SeekFrom::Start) && file_.write(head, sizeof head) && file_.write(fields, fieldSize) &&
            file_.write(data, static_cast<size_t>(dataSize)) && file_.write(tail, sizeof tail);
  if (ok) end_ += kRecordHead + payload + kRecordTail;
  return ok;
}

bool Journal::appendData(int64_t position, const uint8_t* data, int64_t length) {
  uint8_t fields[8];
  store64(fields, static_cast<uint64_t>(position));
  return append(RecordType::InvData, fields, sizeof fields, data, length);
}

bool Journal::appendPieces(const PiecesHead& head, const uint8_t* data, int64_t dataSize) {
  uint8_t fields[48];
  const int64_t values[] = {head.point.streamOffset, head.point.position, head.point.subStep, head.length, head.count,
                            head.overCopy ? 1 : 0};
  for (size_t i = 0; i < std::size(values); ++i) store64(fields + 8 * i, static_cast<uint64_t>(values[i]));
  return append(RecordType::InvPieces, fields, sizeof fields, data, dataSize);
}

bool Journal::appendCopy(int64_t source, int64_t destination, int64_t length) {
  uint8_t fields[24];
  store64(fields, static_cast<uint64_t>(source));
  store64(fields + 8, static_cast<uint64_t>(destination));
  store64(fields + 16, static_cast<uint64_t>(length));
  return append(RecordType::InvCopy, fields, sizeof fields, nullptr, 0);
}

bool Journal::appendSetLength(int64_t length) {
  uint8_t fields[8];
  store64(fields, static_cast<uint64_t>(length));
  return append(RecordType::InvSetLength, fields, sizeof fields, nullptr, 0);
}

bool Journal::appendBegin(const BatchBegin& b) {
  std::vector<uint8_t> fields(kBeginFields + kExtentSize * b.extents.size());
  uint8_t* p = fields.data();
  const int64_t values[] = {static_cast<int64_t>(b.phase), b.batch, b.stepCount, b.lengthAtStart,
                            b.point.streamOffset, b.point.position, b.point.subStep, b.stashLength,
                            static_cast<int64_t>(b.stashChecksum), static_cast<int64_t>(b.extents.size()),
                            b.undoStart, b.joined ? 1 : 0};
  for (int64_t v : values) store64(p, static_cast<uint64_t>(v)), p += 8;
  const Fingerprint& f = b.fingerprint;
  store64(p, static_cast<uint64_t>(f.count));
  store64(p + 8, f.checksum);
  p += 16;
  for (int i = 0; i < Fingerprint::kMaxWindows; ++i, p += 16) {
    store64(p, static_cast<uint64_t>(f.position[i]));
    store64(p + 8, static_cast<uint64_t>(f.length[i]));
  }
  for (const StashExtent& e : b.extents) {
    store64(p, static_cast<uint64_t>(e.position));
    store64(p + 8, static_cast<uint64_t>(e.length));
    store64(p + 16, static_cast<uint64_t>(e.stashOffset));
    store64(p + 24, static_cast<uint64_t>(e.clobberStep));
    store64(p + 32, e.inUndo ? 1 : 0);
    p += kExtentSize;
  }
  return append(RecordType::Begin, fields.data(), fields.size(), nullptr, 0);
}

bool Journal::writeStash(int64_t offset, const uint8_t* data, int64_t length) {
  return file_.seek(kJournalHeaderSize + offset, SeekFrom::Start) &&
         file_.write(data, static_cast<size_t>(length));
}

bool Journal::readStash(int64_t offset, uint8_t* data, int64_t length) {
  return readData(kJournalHeaderSize + offset, data, length);
}

bool Journal::readData(int64_t offset, uint8_t* data, int64_t length) {
  // A short read counts as a failure, so callers never work on a half-filled buffer.
  return file_.seek(offset, SeekFrom::Start) && file_.read(data, static_cast<size_t>(length)) == length;
}

bool Journal::sync() {
  if (!file_.sync()) return false;
  handedOver_ = end_;
  return true;
}

bool Journal::startSync() {
  if (!file_.startSync()) return false;
  handedOver_ = end_;
  return true;
}

bool Journal::startWriteback() {
  // Small amounts are left to add up: handedOver_ does not move, so a later call sees them
  // together with what was appended since.
  if (end_ - handedOver_ < kMinWriteback) return true;
  if (!file_.startWriteback()) return false;
  handedOver_ = end_;
  return true;
}

bool Journal::truncate(int64_t end) {
  if (!file_.setLength(end)) return false;
  end_ = end;
  // Without this, a log handed over up to 500 and cut to 300 would count its next 200 bytes as
  // handed over already.
  handedOver_ = std::min(handedOver_, end_);
  return true;
}

namespace {

// Fills in the fields of the whole record `r` (type, offset and end set) from its
// `payload` bytes at `f`: false when they are not what a run of the program writes.
bool takeFields(JournalRecord& r, int64_t payload, const uint8_t* f) {
  const int64_t offset = r.offset;
  auto field = [&](int i) { return static_cast<int64_t>(load64(f + 8 * i)); };
  switch (r.type) {
    case RecordType::InvData:
      if (payload < 8) return false;
      r.position = field(0);
      r.length = payload - 8;
      r.dataOffset = offset + kRecordHead + 8;
      return inSignedRange(r.position, r.length);
    case RecordType::InvPieces: {
      if (payload < 48) return false;
      PiecesHead& head = r.piecesHead;
      head.point = {field(0), field(1), field(2)};
      head.length = field(3);
      head.count = field(4);
      int64_t overCopy = field(5);
      head.overCopy = overCopy == 1;
      r.length = payload - 48;
      r.dataOffset = offset + kRecordHead + 48;
      return allNonNegative({head.point.streamOffset, head.point.position, head.point.subStep, head.length}) &&
             head.count >= 0 && head.count <= kMaxUndoPieces && r.length <= kMaxUndoPieceBytes &&
             (overCopy == 0 || overCopy == 1);
    }
    case RecordType::InvCopy:
      if (payload != 24) return false;
      r.copySource = field(0), r.copyDestination = field(1), r.length = field(2);
      return inSignedRange(r.copySource, r.length) && inSignedRange(r.copyDestination, r.length);
    case RecordType::InvSetLength:
      if (payload != 8) return false;
      r.newLength = field(0);
      return r.newLength >= 0;
    case RecordType::Begin: {
      if (payload < static_cast<int64_t>(kBeginFields)) return false;
      BatchBegin& b = r.begin;
      int64_t phase = field(0);
      b.phase = static_cast<BatchPhase>(phase);
      b.batch = field(1), b.stepCount = field(2), b.lengthAtStart = field(3);
      b.point = {field(4), field(5), field(6)};
      b.stashLength = field(7);
      b.stashChecksum = static_cast<uint64_t>(field(8));
      int64_t count = field(9);
      b.undoStart = field(10);
      int64_t joined = field(11);
      bool flags = (phase == 0 || phase == 1) && (joined == 0 || joined == 1);
      // A rollback's point counts the pieces left of an undo record, -1 for all of them.
      bool numbers = allNonNegative({b.batch, b.stepCount, b.lengthAtStart, b.point.streamOffset, b.point.position,
                                     b.stashLength, b.undoStart}) &&
                     b.batch < kMaxBatch && b.point.subStep >= (b.phase == BatchPhase::Rollback ? -1 : 0);
      if (!flags || !numbers) return false;
      b.joined = joined == 1;
      Fingerprint& print = b.fingerprint;
      const uint8_t* w = f + 96;
      print.count = static_cast<int64_t>(load64(w));
      print.checksum = load64(w + 8);
      for (int i = 0; i < Fingerprint::kMaxWindows; ++i) {
        print.position[i] = static_cast<int64_t>(load64(w + 16 + 16 * i));
        print.length[i] = static_cast<int64_t>(load64(w + 24 + 16 * i));
      }
      if (!windowsPlausible(print, b.lengthAtStart) || (b.joined && print.count != 0)) return false;
      if (count < 0 || count > static_cast<int64_t>(kMaxStashExtents) ||
          payload != static_cast<int64_t>(kBeginFields + kExtentSize * static_cast<size_t>(count))) {
        return false;
      }
      for (int64_t i = 0; i < count; ++i) {
        const uint8_t* e = f + kBeginFields + kExtentSize * static_cast<size_t>(i);
        uint64_t inUndo = load64(e + 32);
        if (inUndo > 1) return false;
        StashExtent extent{static_cast<int64_t>(load64(e)), static_cast<int64_t>(load64(e + 8)),
                           static_cast<int64_t>(load64(e + 16)), static_cast<int64_t>(load64(e + 24)), inUndo == 1};
        if (!inSignedRange(extent.position, extent.length) || !inSignedRange(extent.stashOffset, extent.length) ||
            extent.clobberStep < 0) {
          return false;
        }
        b.extents.push_back(extent);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

Journal::Read Journal::readHead(int64_t offset, uint8_t* head, int64_t& payload) {
  if (offset < logStart() || offset + kRecordHead + kRecordTail > end_) return Read::End;
  if (!readData(offset, head, kRecordHead)) return Read::Failed;
  payload = load32(head + 4);
  return payload > kMaxPayload || offset + kRecordHead + payload + kRecordTail > end_ ? Read::End : Read::Record;
}

Journal::Read Journal::readRecord(int64_t offset, JournalRecord& r) {
  uint8_t head[kRecordHead];
  int64_t payload = 0;
  Read framed = readHead(offset, head, payload);
  if (framed != Read::Record) return framed;
  // The whole record is read once to check it; the fields are taken from its start.
  RecordSum sum(offset);
  sum.add(head, sizeof head);
  std::vector<uint8_t> fields;
  uint8_t buffer[64 * 1024];
  int64_t at = offset + kRecordHead;
  for (int64_t left = payload; left > 0;) {
    int64_t n = std::min<int64_t>(left, sizeof buffer);
    if (!readData(at, buffer, n)) return Read::Failed;
    sum.add(buffer, static_cast<size_t>(n));
    // The fields of a Begin with all its extents, or of a pieces record with its list.
    constexpr size_t kMaxFields = 128 + kExtentSize * kMaxStashExtents;
    if (fields.size() < kMaxFields) {
      fields.insert(fields.end(), buffer, buffer + std::min<size_t>(static_cast<size_t>(n), kMaxFields - fields.size()));
    }
    at += n;
    left -= n;
  }
  uint8_t tail[kRecordTail];
  if (!readData(at, tail, kRecordTail)) return Read::Failed;
  sum.add(tail, 4);
  if (load32(tail) != payload || load64(tail + 4) != sum.value()) return Read::End;
  r = JournalRecord{};
  r.type = static_cast<RecordType>(head[0]);
  r.offset = offset;
  r.end = at + kRecordTail;
  return takeFields(r, payload, fields.data()) ? Read::Record : Read::Damaged;
}

Journal::Read Journal::recordEnd(int64_t offset, int64_t& end) {
  uint8_t head[kRecordHead];
  int64_t payload = 0;
  Read framed = readHead(offset, head, payload);
  // Only the frame is checked, not the checksum, which makes this cheaper than readRecord but
  // weaker. For any other result end is left untouched.
  if (framed == Read::Record) end = offset + kRecordHead + payload + kRecordTail;
  return framed;
}

Journal::Read Journal::framedEnd(int64_t offset, int64_t& end) {
  int64_t after = 0;
  Read framed = recordEnd(offset, after);
  if (framed != Read::Record) return framed;
  uint8_t tail[kRecordTail];
  if (!readData(after - kRecordTail, tail, kRecordTail)) return Read::Failed;
  if (load32(tail) != static_cast<uint64_t>(after - offset - kRecordHead - kRecordTail)) return Read::End;
  end = after;
  return Read::Record;
}

Journal::Read Journal::readRecordBefore(int64_t end, JournalRecord& r) {
  uint8_t tail[kRecordTail];
  if (end - kRecordHead - kRecordTail < logStart()) return Read::End;
  if (!readData(end - kRecordTail, tail, kRecordTail)) return Read::Failed;
  int64_t payload = load32(tail);
  int64_t offset = end - kRecordTail - payload - kRecordHead;
  if (offset < logStart()) return Read::End;
  Read read = readRecord(offset, r);
  return read == Read::Record && r.end != end ? Read::End : read;
}
