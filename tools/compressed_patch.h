#pragma once

// Writes the compressed patch version (2.0.0): the header, the preamble that states the
// original and the patched file, the command stream compressed with LZMA, the trailer.
//
// The commands are spooled to a scratch file as the encoder produces them, since the
// preamble states their length and digest before the compressed bytes; so the maker's
// memory does not grow with the patch.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/patch_preamble.h"
#include "platform/file.h"
#include "tools/patch_writer.h"
#include "platform/digest.h"

// The LZMA dictionary the maker asks for, and so the memory the applier spends on it;
// a shorter command stream gets a dictionary no larger than itself. Measured on libc
// and libnode, 4 or 8 MiB made patches no smaller (libnode: 1 MiB 873,015 bytes, 4 MiB
// 873,220, 8 MiB 873,191).
constexpr uint32_t kLzmaDictionarySize = 1u << 20;

class CommandSpool {
 public:
  CommandSpool() = default;
  ~CommandSpool();
  CommandSpool(const CommandSpool&) = delete;
  CommandSpool& operator=(const CommandSpool&) = delete;

  // Creates the scratch file in the system's temporary folder, through the file table:
  // no other program can open it by name, and it goes when the maker ends, however. The
  // commands' digest is of the kind given (that of the patch's version).
  bool create(platform::DigestKind digestKind);
  bool append(std::string_view bytes);
  // Ends the spool with its digest (again, once ended); reading starts at its first byte.
  bool finish(uint8_t (&digest)[kDigestSize]);

  uint64_t length() const { return length_; }
  // Reads up to `size` bytes; the count, 0 at the end, -1 on error (reported).
  int64_t read(void* buffer, size_t size);
  // Copies the spooled commands to `path` as the maker writes its outputs (see
  // OutputFile), for measuring them with other compressors.
  bool copyTo(const std::string& path);

  // The smallest compression of the whole spool under the patch's own settings made so
  // far, kept while the spool is short (see compressed_patch.cpp), so that the estimate
  // that ranked it, the layout trial that chose its layout and the patch's compression
  // are one run of the encoder, not three.
  struct Compression {
    int lc = -1, lp = 0, pb = 0;  // lc -1: none kept
    uint8_t properties[kLzmaPropertiesSize] = {};
    std::string bytes;
  };
  Compression& kept() { return kept_; }

 private:
  // Print "cannot WHAT the scratch file in FOLDER: REASON" and return false; failedCall
  // gives the reason of the last failed file call.
  bool failed(const char* what, const std::string& reason);
  bool failedCall(const char* what);
  int64_t readAt(uint64_t position, void* buffer, size_t size);

  std::string folder_;
  platform::FileHandle file_ = platform::kNoFile;
  uint64_t length_ = 0;
  uint64_t readPosition_ = 0;  // where read() goes on
  std::optional<platform::Digest> sha_;
  bool finished_ = false;
  uint8_t digest_[kDigestSize] = {};
  Compression kept_;
};

std::string preambleBytes(const PatchPreamble& preamble);

// The compressed size of the spooled commands, which ends the spool: with `quick`, under
// a quick setting of the encoder, close enough to the patch's own compression to tell
// which of two covers with the same kind of fix-ups gives the smaller patch, in a
// fraction of its time; else under the patch's own. Estimates compare only when made
// the same way.
bool estimateCompressedSize(CommandSpool& spool, bool quick, uint64_t& size);
// Whether estimates should be quick, judged on the first spool of a run: short spools
// cost little to compress in full, and there the covers often differ by less than the
// quick parse's error.
bool quickEstimateFits(const CommandSpool& spool);

// Appends the compressed patch to `out`: header, preamble, compressed commands, trailer.
// `preamble` holds the two file states and the kind of their digests, which chooses the
// version (2.0 SHA-256, 2.1 XXH3-128); the rest is filled in here. A 2.1 patch stores
// its commands uncompressed instead when LZMA makes them no smaller.
bool writeCompressedPatch(const PatchPreamble& preamble, CommandSpool& spool, PatchedExecutableFile& out);

// The same patch in memory, for commands given whole (tests); empty on failure.
std::string compressedPatch(const PatchPreamble& preamble, std::string_view commands);
