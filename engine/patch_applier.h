#pragma once

#include <cstdint>
#include <string>

#include "engine/command_reader.h"
#include "engine/file_stream.h"
#include "engine/patch_format.h"
#include "engine/target_operations.h"

// Every Write's literal passes through one static buffer of this size, the largest
// literal the format can express; so only one apply may run at a time in a process.
constexpr size_t kLiteralBufferSize = kMaxLiteralSize;

// Opens `path` as a stream: mode "rb" reads an existing file, "rb+" reads and writes
// one. On failure prints the open error line when `report` is set.
bool openFile(const std::wstring& path, const std::wstring& mode, bool report, FileStream& stream);

// Applies the patch carried at the end of the patch source to the target, in place.
// Every failure is reported by one "ERROR: " line on standard output where it is found.
class PatchApplier {
 public:
  PatchApplier();

  void setTargetPath(const std::wstring& path) { targetPath = path; }
  void setPatchSourcePath(const std::wstring& path) { patchSourcePath = path; }

  // True when the target has been brought to the patched state, or was there already.
  // A malformed patch is found before the target is changed and leaves it as it was.
  bool apply();

  void computeVersionCode();

  // The target operations, one per command, on the open target. Each reports its own
  // failure and returns false.
  bool moveBlock(int64_t sourceOffset, int64_t destinationOffset, int64_t length);
  bool fillBlock(int64_t offset, int64_t count, uint8_t value);
  bool resizeTarget(int64_t newLength);
  bool writeAt(bool absolute, int64_t position, uint32_t count, const uint8_t* data);

 private:
  enum class CheckOutcome { NoChecks, AllMatch, Mismatch, Failed };
  enum class RegionOutcome { Match, Mismatch, Failed };

  bool locatePatch(int64_t& streamBegin, int64_t& streamEnd);
  // The whole apply of a compressed patch, whose preamble and stream lie in [begin, end).
  bool applyCompressed(int64_t streamBegin, int64_t streamEnd);
  CheckOutcome checkPass(CommandReader& reader);
  RegionOutcome checkRegion(const Command& check);
  // Reads the stream from its first command to End. Without `executeCommands` it only
  // validates every command; with it, it runs them on the target.
  bool runStream(CommandReader& reader, bool executeCommands, bool& changed);
  bool execute(const Command& command);
  bool closeFiles(bool result);

  bool reportStream(CommandReader::Status status, uint8_t op);
  bool reportTargetStatus(IoStatus status);

  std::wstring targetPath;
  std::wstring patchSourcePath;
  FileStream targetFile;
  FileStream patchSourceFile;
  PatchHeader header;
  uint32_t versionCode;
};
