#pragma once

// A journal read whole into memory, record by record, so that a test can change what
// the records say and write it back through the journal's own writer: every record then
// carries a valid checksum, and recovery has to judge what the records say, as it would
// for a journal forged on purpose.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/journal.h"

struct JournalImage {
  struct Record {
    JournalRecord r;
    std::string data;  // the bytes of an InvData or InvPieces record
  };
  JournalHeader header;
  std::vector<Record> records;  // up to the first that is torn or missing
  std::string stash;            // the stash area; empty when the log holds no record yet
};

// False when the journal is missing, has no whole header, or cannot be read.
bool readJournalImage(const std::wstring& path, JournalImage& image);
// Replaces the journal at `path` with `image`; false when it cannot be written whole.
bool writeJournalImage(const std::wstring& path, const JournalImage& image);
// The numbers a record holds that recovery takes from it: each may be changed.
std::vector<int64_t*> journalRecordFields(JournalRecord& r);
