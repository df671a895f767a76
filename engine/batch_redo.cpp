#include "engine/batch_redo.h"

#include <algorithm>
#include <cstring>

#include "engine/undo_steps.h"

namespace {

RunFailure unread(const Journal& journal, Journal::Read read) {
  return read == Journal::Read::Failed ? RunFailure::journal(IoStatus::ReadFailed, journal.error()) : RunFailure::damaged();
}

}  // namespace

bool BatchRedo::readBegin(int64_t offset, JournalRecord& record, RunFailure& failure) {
  Journal::Read read = journal_.readRecord(offset, record);
  if (read == Journal::Read::Record && record.type == RecordType::Begin) return true;
  failure = unread(journal_, read);
  return false;
}

bool BatchRedo::recordsLead(const BatchBegin& begin, int64_t beginOffset, RunFailure& failure) {
  if (begin.phase != BatchPhase::Forward) return true;
  int64_t at = begin.undoStart;
  if (at < journal_.logStart() || at > beginOffset) {
    failure = RunFailure::damaged();
    return false;
  }
  while (at < beginOffset) {
    Journal::Read read = journal_.recordEnd(at, at);
    if (read != Journal::Read::Record) {
      failure = unread(journal_, read);
      return false;
    }
  }
  if (at == beginOffset) return true;
  failure = RunFailure::damaged();
  return false;
}

bool BatchRedo::load(const BatchBegin& begin, int64_t beginOffset, RunFailure& failure) {
  undo_.clear();
  found_.clear();
  if (begin.phase != BatchPhase::Forward) return true;
  for (int64_t at = begin.undoStart; at < beginOffset;) {
    JournalRecord record;
    Journal::Read read = journal_.readRecord(at, record);
    if (read != Journal::Read::Record) {
      failure = unread(journal_, read);
      return false;
    }
    if (record.type == RecordType::InvPieces) {
      std::vector<UndoPiece> pieces;
      if (!resolvePieces(steps_, record, pieces)) {
        failure = RunFailure::damaged();
        return false;
      }
      std::vector<UndoPiece>& to = record.piecesHead.overCopy ? found_ : undo_;
      to.insert(to.end(), pieces.begin(), pieces.end());
    } else if (record.type == RecordType::InvData) {
      undo_.push_back({record.position, record.length, record.dataOffset});
    }
    at = record.end;
  }
  auto byPosition = [](const UndoPiece& x, const UndoPiece& y) { return x.position < y.position; };
  std::sort(undo_.begin(), undo_.end(), byPosition);
  std::sort(found_.begin(), found_.end(), byPosition);
  return true;
}

bool BatchRedo::readBefore(int64_t position, uint8_t* buffer, int64_t length) {
  std::memset(buffer, 0, static_cast<size_t>(length));
  auto first = std::upper_bound(undo_.begin(), undo_.end(), position,
                                [](int64_t p, const UndoPiece& piece) { return p < piece.position; });
  if (first != undo_.begin()) --first;
  for (auto piece = first; piece != undo_.end() && piece->position < position + length; ++piece) {
    int64_t a = std::max(position, piece->position), b = std::min(position + length, piece->position + piece->length);
    if (a < b && !journal_.readData(piece->dataOffset + (a - piece->position), buffer + (a - position), b - a)) {
      return false;
    }
  }
  return true;
}

bool BatchRedo::readFoundByAdd(int64_t position, uint8_t* buffer, int64_t length) {
  auto piece = std::lower_bound(found_.begin(), found_.end(), position,
                                [](const UndoPiece& p, int64_t value) { return p.position < value; });
  if (piece == found_.end() || piece->position != position || piece->length != length) {
    return readBefore(position, buffer, length);
  }
  return journal_.readData(piece->dataOffset, buffer, length);
}

bool BatchRedo::readStashed(const BatchBegin& begin, int64_t index, int64_t position, uint8_t* buffer,
                            int64_t length) {
  for (const StashExtent& e : begin.extents) {
    int64_t a = std::max(position, e.position), b = std::min(position + length, e.position + e.length);
    if (e.clobberStep < index || a >= b) continue;
    bool read = e.inUndo ? readBefore(a, buffer + (a - position), b - a) : stash_.read(e, a, buffer + (a - position), b - a);
    if (!read) return false;
  }
  return true;
}
