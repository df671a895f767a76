#include "tests/journal_image.h"

#include <algorithm>

#include "platform/file.h"

bool readJournalImage(const std::wstring& path, JournalImage& image) {
  image = JournalImage{};
  Journal journal(platform::systemFileOps());
  if (journal.open(path, image.header) != Journal::OpenStatus::Ok) return false;
  bool ok = true;
  for (int64_t at = journal.logStart();;) {
    JournalImage::Record record;
    Journal::Read read = journal.readRecord(at, record.r);
    if (read != Journal::Read::Record) {
      ok = read == Journal::Read::End;
      break;
    }
    if (record.r.type == RecordType::InvData || record.r.type == RecordType::InvPieces) {
      record.data.resize(static_cast<size_t>(record.r.length));
      ok = journal.readData(record.r.dataOffset, reinterpret_cast<uint8_t*>(record.data.data()), record.r.length);
      if (!ok) break;
    }
    at = record.r.end;
    image.records.push_back(std::move(record));
  }
  // The stash area lies before the log: once it holds a record, the area is in the file.
  if (ok && !image.records.empty()) {
    image.stash.resize(static_cast<size_t>(image.header.stashSize));
    ok = journal.readStash(0, reinterpret_cast<uint8_t*>(image.stash.data()), image.header.stashSize);
  }
  return journal.close() && ok;
}

bool writeJournalImage(const std::wstring& path, const JournalImage& image) {
  platform::systemFileOps().remove(path);
  Journal journal(platform::systemFileOps());
  if (!journal.create(path, image.header, platform::kNoFile)) return false;
  bool ok = true;
  for (const JournalImage::Record& record : image.records) {
    const JournalRecord& r = record.r;
    auto* data = reinterpret_cast<const uint8_t*>(record.data.data());
    auto size = static_cast<int64_t>(record.data.size());
    switch (r.type) {
      case RecordType::InvData:
        ok = ok && journal.appendData(r.position, data, size);
        break;
      case RecordType::InvPieces:
        ok = ok && journal.appendPieces(r.piecesHead, data, size);
        break;
      case RecordType::InvCopy:
        ok = ok && journal.appendCopy(r.copySource, r.copyDestination, r.length);
        break;
      case RecordType::InvSetLength:
        ok = ok && journal.appendSetLength(r.newLength);
        break;
      case RecordType::Begin:
        ok = ok && journal.appendBegin(r.begin);
        break;
    }
  }
  int64_t length = std::min(static_cast<int64_t>(image.stash.size()), image.header.stashSize);
  ok = ok && (length <= 0 || journal.writeStash(0, reinterpret_cast<const uint8_t*>(image.stash.data()), length));
  ok = ok && journal.sync();
  return journal.close() && ok;
}

std::vector<int64_t*> journalRecordFields(JournalRecord& r) {
  switch (r.type) {
    case RecordType::InvData:
      return {&r.position};
    case RecordType::InvSetLength:
      return {&r.newLength};
    case RecordType::InvCopy:
      return {&r.copySource, &r.copyDestination, &r.length};
    case RecordType::InvPieces: {
      PiecesHead& h = r.piecesHead;
      return {&h.point.streamOffset, &h.point.position, &h.point.subStep, &h.length, &h.count};
    }
    case RecordType::Begin: {
      BatchBegin& b = r.begin;
      std::vector<int64_t*> fields = {&b.batch, &b.stepCount, &b.lengthAtStart, &b.point.streamOffset,
                                      &b.point.position, &b.point.subStep, &b.stashLength,
                                      reinterpret_cast<int64_t*>(&b.stashChecksum), &b.undoStart};
      for (StashExtent& e : b.extents) {
        for (int64_t* f : {&e.position, &e.length, &e.stashOffset, &e.clobberStep}) fields.push_back(f);
      }
      return fields;
    }
  }
  return {};
}
