#include "tools/compressed_patch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "LzmaEnc.h"
#include "common/little_endian.h"
#include "platform/file.h"
#include "platform/native_text.h"
#include "tools/maker_files.h"
#include "tools/maker_system.h"
#include "tools/signal_cleanup.h"

namespace {

// The LZMA library allocates through these two callbacks and passes the allocator itself as the
// first argument, which is not needed here.
void* allocateBlock(void*, size_t size) { return std::malloc(size); }
void releaseBlock(void*, void* block) { std::free(block); }
ISzAlloc allocator = {allocateBlock, releaseBlock};

// LZMA's levels up to 4 parse greedily over hash chains, in a fraction of level 9's
// time; levels 1 and 4 chose the same covers over the 21 pairs of bench/corpus_bench.sh.
constexpr int kQuickLevel = 4;
constexpr uint64_t kExactEstimateSize = 1 << 20;

// How LZMA models literals and positions: lc literal context bits, lp literal position
// bits, pb position bits.
struct LzmaLayout {
  int lc, lp, pb;
};
// Commands have no alignment for the position bits to follow: pb 0 (LZMA's default is 2)
// made 20 of 21 pairs of every kind smaller, by 0.7% on average; lc 3 and lp 0 stay the
// defaults, best summed over the corpus.
constexpr LzmaLayout kDefaultLayout{3, 0, 0};
// A spool this short is compressed under each of these too, in some hundredths of a
// second, and the smallest kept: on the corpus's short patches lc 0 to 2 did better by 1
// to 4% of their compressed commands. None needs more probability tables than lc 3.
constexpr uint64_t kLayoutTrialSize = 64 << 10;
constexpr LzmaLayout kTrialLayouts[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 1, 0}, {0, 2, 1}, {3, 0, 2}};

void putDigest(std::string& out, const uint8_t (&digest)[kDigestSize]) {
  out.append(reinterpret_cast<const char*>(digest), kDigestSize);
}

// The encoder pulls the spooled commands and pushes compressed bytes through these; the
// interface is first in each so that the encoder's pointer leads to the whole.
struct SpoolInput {
  ISeqInStream stream;
  CommandSpool* spool;
  bool failed;
};

// On entry size holds the room in the buffer, on return the bytes delivered. Fewer than asked for
// is fine, but zero together with SZ_OK tells the encoder that the input has ended, so an error
// needs its own code.
SRes readSpool(void* p, void* buffer, size_t* size) {
  auto* input = static_cast<SpoolInput*>(p);
  int64_t got = input->spool->read(buffer, *size);
  if (got < 0) {
    // Remembered so that compressBody does not print a second message for a failure the spool has
    // already reported.
    input->failed = true;
    *size = 0;
    return SZ_ERROR_READ;
  }
  *size = static_cast<size_t>(got);
  return SZ_OK;
}

struct PatchOutput {
  ISeqOutStream stream;
  const std::function<bool(std::string_view)>* append;
  uint64_t written;
  bool failed;
};

// Returning fewer bytes than given is how this interface signals a write error, which makes the
// encoder stop.
size_t writePatch(void* p, const void* data, size_t size) {
  auto* output = static_cast<PatchOutput*>(p);
  if (!(*output->append)(std::string_view(static_cast<const char*>(data), size))) {
    output->failed = true;
    return 0;
  }
  output->written += size;
  return size;
}

}  // namespace

CommandSpool::~CommandSpool() {
  if (file_ != platform::kNoFile) makerFiles().close(file_);
}

bool CommandSpool::failed(const char* what, const std::string& reason) {
  std::fprintf(stderr, "cannot %s the scratch file in %s: %s\n", what, folder_.c_str(), reason.c_str());
  return false;
}

bool CommandSpool::failedCall(const char* what) {
  return failed(what, maker_system::describeError(platform::lastFileError()));
}

bool CommandSpool::create(platform::DigestKind digestKind) {
  std::error_code error;
  folder_ = platform::encodeNative(std::filesystem::temp_directory_path(error).wstring());
  {
    // Where the system has no files without a name, the scratch file has one until it
    // is removed right after its creation; a stop meanwhile would leave it in the
    // temporary folder, where the cleanup does not know it.
    signal_cleanup::StopsHeld held;
    file_ = makerFiles().createScratch(platform::decodeNative(folder_ + "/commands"));
  }
  if (file_ == platform::kNoFile) return failedCall("create");
  sha_.emplace(digestKind);
  return true;
}

bool CommandSpool::append(std::string_view bytes) {
  if (!sha_->update(bytes.data(), bytes.size())) return failed("hash", "the digest could not be computed");
  if (!makerFiles().writeAt(file_, bytes.data(), bytes.size(), static_cast<int64_t>(length_))) {
    return failedCall("write");
  }
  length_ += bytes.size();
  return true;
}

bool CommandSpool::finish(uint8_t (&digest)[kDigestSize]) {
  readPosition_ = 0;
  if (!finished_) {
    if (!sha_->finish(digest_)) return failed("hash", "the digest could not be computed");
    finished_ = true;
  }
  std::copy(digest_, digest_ + kDigestSize, digest);
  return true;
}

int64_t CommandSpool::readAt(uint64_t position, void* buffer, size_t size) {
  int64_t got = makerFiles().readAt(file_, buffer, size, static_cast<int64_t>(position));
  if (got < 0) failedCall("read");
  return got;
}

int64_t CommandSpool::read(void* buffer, size_t size) {
  int64_t got = readAt(readPosition_, buffer, size);
  if (got > 0) readPosition_ += static_cast<uint64_t>(got);
  return got;
}

bool CommandSpool::copyTo(const std::string& path) {
  OutputFile copy;
  if (!copy.create(path)) return false;
  std::vector<char> buffer(1 << 20);
  for (uint64_t done = 0; done < length_;) {
    int64_t got = readAt(done, buffer.data(), static_cast<size_t>(std::min<uint64_t>(buffer.size(), length_ - done)));
    if (got < 0) return false;
    if (got == 0) return failed("read", "it is shorter than what was written to it");
    if (!copy.writeAt(done, buffer.data(), static_cast<size_t>(got))) return false;
    done += static_cast<uint64_t>(got);
  }
  return copy.commit(0666);
}

std::string preambleBytes(const PatchPreamble& p) {
  std::string out;
  little_endian::append(out, p.original.length, 8);
  putDigest(out, p.original.digest);
  little_endian::append(out, p.patched.length, 8);
  putDigest(out, p.patched.digest);
  little_endian::append(out, p.commandsLength, 8);
  putDigest(out, p.commandsDigest);
  out.append(reinterpret_cast<const char*>(p.lzmaProperties), kLzmaPropertiesSize);
  return out;
}

namespace {

// The encoder's settings. `quick`: a greedy parse, for an estimate of the size.
bool setUpEncoder(CLzmaEncHandle encoder, uint64_t length, bool quick, LzmaLayout layout,
                  uint8_t (&properties)[kLzmaPropertiesSize]) {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.level = quick ? kQuickLevel : 9;
  props.dictSize = kLzmaDictionarySize;
  props.reduceSize = length;
  // The end mark lets the applier check that the compressed data ends where the patch
  // does: otherwise its last few bytes are never needed, and damage there goes unseen.
  props.writeEndMark = 1;
  props.lc = layout.lc;
  props.lp = layout.lp;
  props.pb = layout.pb;
  // The longest matches LZMA has: dense fix-ups are long runs of zeros, which the
  // default of 64 at level 9 parses into needless pieces (the Go binary's dense patch
  // 900 KB against 727 KB); on sparse ones it changed nothing.
  if (!quick) props.fb = 273;
  props.numThreads = 1;
  SizeT propertiesSize = kLzmaPropertiesSize;
  bool ok = LzmaEnc_SetProps(encoder, &props) == SZ_OK &&
            LzmaEnc_WriteProperties(encoder, properties, &propertiesSize) == SZ_OK &&
            propertiesSize == kLzmaPropertiesSize;
  if (!ok) std::fprintf(stderr, "cannot set up the LZMA encoder\n");
  return ok;
}

// Compresses the spooled commands, handing the bytes to `append`; `written` receives
// how many there were. `before` is called once the encoder is set up, with its
// properties, and may append what goes first.
bool encodeSpool(CommandSpool& spool, bool quick, LzmaLayout layout,
                 const std::function<bool(std::string_view)>& append,
                 const std::function<bool(const uint8_t (&)[kLzmaPropertiesSize])>& before, uint64_t& written) {
  CLzmaEncHandle encoder = LzmaEnc_Create(&allocator);
  if (encoder == nullptr) return std::fprintf(stderr, "not enough memory for the LZMA encoder\n"), false;
  uint8_t properties[kLzmaPropertiesSize] = {};
  bool ok = setUpEncoder(encoder, spool.length(), quick, layout, properties) && before(properties);
  SpoolInput input{{readSpool}, &spool, false};
  PatchOutput output{{writePatch}, &append, 0, false};
  if (ok) {
    SRes result = LzmaEnc_Encode(encoder, &output.stream, &input.stream, nullptr, &allocator, &allocator);
    // The spool and the sink report their own failures.
    if (result != SZ_OK && !input.failed && !output.failed) {
      std::fprintf(stderr, "LZMA encoding failed (error %d)\n", static_cast<int>(result));
    }
    ok = result == SZ_OK;
  }
  LzmaEnc_Destroy(encoder, &allocator, &allocator);
  written = output.written;
  return ok;
}

// A spool up to this length has its compressions under the patch's own settings kept
// in memory (at most the spool's length, and two spools exist at a time): each is then
// made once. Longer spools are estimated quickly and compressed once anyway.
constexpr uint64_t kKeptCompressionMax = kExactEstimateSize;

bool isKept(CommandSpool& spool, LzmaLayout layout) {
  const CommandSpool::Compression& kept = spool.kept();
  return kept.lc == layout.lc && kept.lp == layout.lp && kept.pb == layout.pb;
}

// The compressed size of the whole spool, which is ended and read from its first byte.
// Under the patch's own settings a short spool's compression is kept when it is the
// smallest so far, and one already kept is not made again.
bool compressedSize(CommandSpool& spool, bool quick, LzmaLayout layout, uint64_t& size) {
  uint8_t digest[kDigestSize];
  if (!spool.finish(digest)) return false;
  auto nothing = [](const uint8_t (&)[kLzmaPropertiesSize]) { return true; };
  if (quick || spool.length() > kKeptCompressionMax) {
    auto count = [](std::string_view) { return true; };
    return encodeSpool(spool, quick, layout, count, nothing, size);
  }
  CommandSpool::Compression& kept = spool.kept();
  if (isKept(spool, layout)) return size = kept.bytes.size(), true;
  CommandSpool::Compression made{layout.lc, layout.lp, layout.pb, {}, {}};
  auto collect = [&made](std::string_view bytes) { return made.bytes.append(bytes), true; };
  auto properties = [&made](const uint8_t (&p)[kLzmaPropertiesSize]) {
    std::copy(p, p + kLzmaPropertiesSize, made.properties);
    return true;
  };
  if (!encodeSpool(spool, false, layout, collect, properties, size)) return false;
  if (kept.lc < 0 || made.bytes.size() < kept.bytes.size()) kept = std::move(made);
  return true;
}

// The layout that compresses a short spool smallest; the default for a longer one.
bool layoutFor(CommandSpool& spool, LzmaLayout& layout) {
  layout = kDefaultLayout;
  if (spool.length() > kLayoutTrialSize) return true;
  uint64_t best = 0;
  if (!compressedSize(spool, false, layout, best)) return false;
  for (LzmaLayout trial : kTrialLayouts) {
    uint64_t size = 0;
    if (!compressedSize(spool, false, trial, size)) return false;
    if (size < best) {
      best = size;
      layout = trial;
    }
  }
  return true;
}

// Where a patch's body goes: bytes appended, and a cut back to the first `length` bytes
// of the body, so that commands LZMA did not shrink can be stored in their place.
struct BodySink {
  std::function<bool(std::string_view)> append;
  std::function<bool(uint64_t length)> cutTo;
};

// The preamble, the labels and the spooled commands as they are; `bodySize` receives how
// many bytes that was.
bool storeBody(PatchPreamble& preamble, CommandSpool& spool, const BodySink& sink, uint64_t& bodySize) {
  preamble.stored = true;
  std::fill(preamble.lzmaProperties, preamble.lzmaProperties + kLzmaPropertiesSize, uint8_t{0});
  std::string text = preambleBytes(preamble) + labelBytes(preamble.labels);
  if (!spool.finish(preamble.commandsDigest) || !sink.append(text)) return false;
  std::vector<char> buffer(static_cast<size_t>(std::min<uint64_t>(spool.length(), 1 << 20)));
  uint64_t copied = 0;
  for (int64_t got = 0; copied < spool.length(); copied += static_cast<uint64_t>(got)) {
    got = spool.read(buffer.data(), buffer.size());
    if (got <= 0 || !sink.append(std::string_view(buffer.data(), static_cast<size_t>(got)))) return false;
  }
  bodySize = text.size() + copied;
  return true;
}

// Compresses the spooled commands behind the preamble into `sink`, or, in 2.1, stores
// them when LZMA makes them no smaller; `bodySize` receives how many bytes there were,
// and `preamble` the stored flag and the commands' length and digest.
bool compressBody(PatchPreamble& preamble, CommandSpool& spool, const BodySink& sink, uint64_t& bodySize) {
  LzmaLayout layout;
  if (!layoutFor(spool, layout) || !spool.finish(preamble.commandsDigest)) return false;
  preamble.commandsLength = spool.length();
  preamble.stored = false;
  const bool storable = preamble.digestKind == platform::DigestKind::Xxh3;
  uint64_t preambleSize = 0, written = 0;
  auto putPreamble = [&](const uint8_t (&properties)[kLzmaPropertiesSize]) {
    std::copy(properties, properties + kLzmaPropertiesSize, preamble.lzmaProperties);
    std::string text = preambleBytes(preamble) + labelBytes(preamble.labels);
    preambleSize = text.size();
    return sink.append(text);
  };
  if (isKept(spool, layout)) {
    const CommandSpool::Compression& kept = spool.kept();
    if (storable && spool.length() <= kept.bytes.size()) return storeBody(preamble, spool, sink, bodySize);
    if (!putPreamble(kept.properties) || !sink.append(kept.bytes)) return false;
    bodySize = preambleSize + kept.bytes.size();
    return true;
  }
  // Whether LZMA shrinks a long spool is known once it has compressed it: the stored
  // commands then replace what it wrote.
  bool ok = encodeSpool(spool, false, layout, sink.append, putPreamble, written);
  bodySize = preambleSize + written;
  if (!ok || !storable || spool.length() > written) return ok;
  return sink.cutTo(0) && storeBody(preamble, spool, sink, bodySize);
}

}  // namespace

bool quickEstimateFits(const CommandSpool& spool) { return spool.length() > kExactEstimateSize; }

bool estimateCompressedSize(CommandSpool& spool, bool quick, uint64_t& size) {
  return compressedSize(spool, quick, kDefaultLayout, size);
}

namespace {

uint8_t flagsOf(const PatchPreamble& preamble) {
  return static_cast<uint8_t>((preamble.labels.empty() ? 0 : kLabelsFlag) | (preamble.stored ? kStoredFlag : 0));
}

// The version that states its files by the preamble's kind of digest.
PatchWriter writerOf(const PatchPreamble& preamble) {
  return PatchWriter(2, preamble.digestKind == platform::DigestKind::Xxh3 ? 1 : 0, 0);
}

}  // namespace

bool writeCompressedPatch(const PatchPreamble& preamble, CommandSpool& spool, PatchedExecutableFile& out) {
  PatchWriter writer = writerOf(preamble);
  PatchPreamble written = preamble;
  written.stored = false;
  const uint64_t headerAt = out.size();
  uint64_t bodySize = 0;
  if (!out.append(writer.header(0, flagsOf(written)))) return false;
  const uint64_t bodyAt = out.size();
  BodySink sink{[&out](std::string_view bytes) { return out.append(bytes); },
                [&out, bodyAt](uint64_t length) { return out.cutTo(bodyAt + length); }};
  return compressBody(written, spool, sink, bodySize) && out.append(PatchWriter::trailer(bodySize)) &&
         out.rewrite(headerAt, writer.header(bodySize, flagsOf(written)));
}

std::string compressedPatch(const PatchPreamble& preamble, std::string_view commands) {
  CommandSpool spool;
  PatchPreamble written = preamble;
  std::string body;
  uint64_t bodySize = 0;
  BodySink sink{[&body](std::string_view bytes) { return body.append(bytes), true; },
                [&body](uint64_t length) { return body.resize(static_cast<size_t>(length)), true; }};
  if (!spool.create(preamble.digestKind) || !spool.append(commands) ||
      !compressBody(written, spool, sink, bodySize)) {
    return std::string();
  }
  return writerOf(written).header(bodySize, flagsOf(written)) + body + PatchWriter::trailer(bodySize);
}
