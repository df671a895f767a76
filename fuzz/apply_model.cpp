#include "fuzz/apply_model.h"

#define XXH_INLINE_ALL
#include <xxhash.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/little_endian.h"

namespace {

constexpr uint64_t kMaxPosition = 0x7FFFFFFFFFFFFFFFull;  // positions are signed 64-bit
constexpr uint64_t kChunk = 1 << 20;                      // moves copy in blocks of this size

enum Opcode : uint8_t { kEnd = 0x00, kCheck = 0x01, kMove = 0x02, kFill = 0x03, kResize = 0x04 };

// One command as the stream spells it. For a Check `bytes` is the digest, for a Write
// the literal; a, b and c are the 64-bit operands in the order they are stored.
struct Cmd {
  uint8_t op = kEnd;
  uint64_t a = 0, b = 0, c = 0;
  uint8_t value = 0;
  std::string_view bytes;
};

enum class Parsed { Ok, Truncated, Unknown };

class Stream {
 public:
  explicit Stream(std::string_view bytes) : bytes_(bytes) {}

  Parsed opcode(uint8_t& op) {
    std::string_view b;
    if (!take(1, b)) return Parsed::Truncated;
    op = static_cast<uint8_t>(b[0]);
    return Parsed::Ok;
  }

  Parsed operands(Cmd& c) {
    std::string_view f1, f2, f3;
    switch (c.op) {
      case kEnd:
        return Parsed::Ok;
      case kCheck:
        if (!take(8, f1) || !take(8, f2) || !take(32, c.bytes)) return Parsed::Truncated;
        c.a = little_endian::load(f1);
        c.b = little_endian::load(f2);
        return Parsed::Ok;
      case kMove:
        if (!take(8, f1) || !take(8, f2) || !take(8, f3)) return Parsed::Truncated;
        c.a = little_endian::load(f1);
        c.b = little_endian::load(f2);
        c.c = little_endian::load(f3);
        return Parsed::Ok;
      case kFill:
        if (!take(8, f1) || !take(8, f2) || !take(1, f3)) return Parsed::Truncated;
        c.a = little_endian::load(f1);
        c.b = little_endian::load(f2);
        c.value = static_cast<uint8_t>(f3[0]);
        return Parsed::Ok;
      case kResize:
        if (!take(8, f1)) return Parsed::Truncated;
        c.a = little_endian::load(f1);
        return Parsed::Ok;
      default:
        break;
    }
    if ((c.op & 0xF0) != 0x10) return Parsed::Unknown;
    // 0x10..0x1F: bit 3 relative, bits 2..1 the position's width, bit 0 the length's.
    size_t positionWidth = size_t{1} << ((c.op >> 1) & 3);
    size_t lengthWidth = size_t{1} << (c.op & 1);
    if (!take(positionWidth, f1) || !take(lengthWidth, f2)) return Parsed::Truncated;
    c.a = little_endian::load(f1);
    return take(little_endian::load(f2) + 1, c.bytes) ? Parsed::Ok : Parsed::Truncated;
  }

  Parsed next(Cmd& c) {
    c = Cmd{};
    Parsed p = opcode(c.op);
    return p == Parsed::Ok ? operands(c) : p;
  }

  bool atEnd() const { return at_ == bytes_.size(); }

 private:
  bool take(uint64_t n, std::string_view& out) {
    if (n > bytes_.size() - at_) return false;
    out = bytes_.substr(at_, n);
    at_ += n;
    return true;
  }

  std::string_view bytes_;
  size_t at_ = 0;
};

bool rangeFits(uint64_t start, uint64_t length) {
  return start <= kMaxPosition && length <= kMaxPosition && start <= kMaxPosition - length;
}

bool inRange(const Cmd& c) {
  switch (c.op) {
    case kCheck:
    case kFill:
      return rangeFits(c.a, c.b);
    case kMove:
      return rangeFits(c.a, c.c) && rangeFits(c.b, c.c);
    case kResize:
    default:
      return c.a <= kMaxPosition;
  }
}

// Whether the region of a Check record holds its digest in `content`, and where a read
// of the region leaves the target's position: past the bytes that could be read.
bool regionMatches(const std::string& content, const Cmd& check, uint64_t& position) {
  if (!inRange(check)) return false;
  uint64_t size = content.size();
  uint64_t readable = check.a >= size ? 0 : std::min(check.b, size - check.a);
  position = check.a + readable;
  if (readable < check.b) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()) + check.a, readable, digest);
  return std::memcmp(digest, check.bytes.data(), sizeof digest) == 0;
}

// The target as the command pass changes it. Every operation returns false when it would
// make the file longer than the limit or leave the signed 64-bit range.
class Target {
 public:
  Target(std::string content, uint64_t limit, uint64_t position)
      : content_(std::move(content)), limit_(limit), position_(position) {}

  bool execute(const Cmd& c) {
    longest_ = std::max<uint64_t>(longest_, content_.size());
    bool ok = run(c);
    longest_ = std::max<uint64_t>(longest_, content_.size());
    return ok;
  }

  // The most an undo journal of this run can hold: the bytes each command overwrites
  // inside the file (a move's only outside its source), and room for the bookkeeping.
  uint64_t journalBound() const {
    uint64_t stash = 2 * std::min<uint64_t>((std::max<uint64_t>(longest_, 1) + 4095) / 4096 * 4096, 2 * kChunk);
    return 128 + stash + saved_ + 400 * steps_;
  }

  const std::string& content() const { return content_; }

 private:
  void save(uint64_t start, uint64_t end, uint64_t keptStart, uint64_t keptEnd) {
    end = std::min<uint64_t>(end, content_.size());
    for (uint64_t a = start; a < end;) {
      uint64_t b = a < keptStart ? std::min(end, keptStart) : end;
      if (a >= keptStart && a < keptEnd) a = std::min(end, keptEnd);
      else {
        saved_ += b - a;
        a = b;
      }
    }
  }

  bool run(const Cmd& c) {
    steps_ += 1 + (c.op == kMove ? c.c : c.op == kFill ? c.b : 0) / kChunk;
    switch (c.op) {
      case kMove:
        return move(c.a, c.b, c.c);
      case kFill:
        position_ = c.a;
        if (c.b != 0 && fits(c.a, c.b)) save(c.a, c.a + c.b, 0, 0);
        return c.b == 0 || (fits(c.a, c.b) && put(c.a, std::string(c.b, static_cast<char>(c.value))));
      case kResize:
        if (c.a > limit_) return false;
        if (c.a < content_.size()) saved_ += content_.size() - c.a;
        content_.resize(c.a, '\0');
        return true;
      default: {  // Write
        bool relative = (c.op & 0x08) != 0;
        uint64_t start = relative ? position_ + c.a : c.a;
        if (fits(start, c.bytes.size())) save(start, start + c.bytes.size(), 0, 0);
        return put(start, c.bytes);
      }
    }
  }

  bool fits(uint64_t start, uint64_t length) const { return start <= limit_ && length <= limit_ - start; }

  bool put(uint64_t start, std::string_view bytes) {
    if (!fits(start, bytes.size())) return false;
    if (start + bytes.size() > content_.size()) content_.resize(start + bytes.size(), '\0');
    content_.replace(start, bytes.size(), bytes);
    position_ = start + bytes.size();
    return true;
  }

  bool move(uint64_t source, uint64_t destination, uint64_t length) {
    if (length == 0 || source == destination) return true;
    if (!fits(destination, length)) return false;
    save(destination, destination + length, source, source + length);
    std::string bytes(length, '\0');  // past the end of the file the source reads as zero bytes
    if (source < content_.size()) {
      uint64_t n = std::min<uint64_t>(length, content_.size() - source);
      bytes.replace(0, n, content_, source, n);
    }
    put(destination, bytes);
    // Toward the start the copy ends at the top of the range; toward the end it runs from
    // the top down and ends past its lowest block, which is short unless the length is a
    // whole number of blocks.
    if (destination > source) position_ = destination + (length - 1) % kChunk + 1;
    return true;
  }

  std::string content_;
  uint64_t limit_;
  uint64_t position_;
  uint64_t longest_ = 0;
  uint64_t saved_ = 0;
  uint64_t steps_ = 0;
};

// Where a command leaves the current position, without running it: false for a
// relative Write whose range would leave the signed 64-bit range, which makes the stream
// damaged at that command.
bool advancePosition(const Cmd& c, uint64_t& position) {
  constexpr uint64_t kLimit = 0x7FFFFFFFFFFFFFFFull;
  switch (c.op) {
    case kMove:
      if (c.c != 0 && c.a != c.b) position = c.b > c.a ? c.b + (c.c - 1) % kChunk + 1 : c.b + c.c;
      return true;
    case kFill:
      position = c.a + c.b;
      return true;
    case kResize:
      return true;
    default: {
      uint64_t start = (c.op & 0x08) != 0 ? position + c.a : c.a;
      if ((c.op & 0x08) != 0 && c.a > kLimit - position) return false;
      if (start > kLimit - c.bytes.size()) return false;
      position = start + c.bytes.size();
      return true;
    }
  }
}

std::string line(const char* format, const std::string& argument) {
  std::vector<char> text(std::strlen(format) + argument.size() + 1);
  std::snprintf(text.data(), text.size(), format, argument.c_str());
  return text.data();
}

// A shipper's label: UTF-8 of 1 to 4 bytes a character, shortest form, no surrogate, at
// most U+10FFFF, and no C0 or C1 control character.
bool wellFormedLabel(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    uint32_t c = b(i);
    size_t more = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : 4;
    if (more == 4 || i + more >= text.size() + (more == 0)) return false;
    c &= more == 0 ? 0x7F : 0x3F >> more;
    for (size_t k = 1; k <= more; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      c = c << 6 | (b(i + k) & 0x3F);
    }
    if ((more == 2 && c < 0x800) || (more == 3 && (c < 0x10000 || c > 0x10FFFF)) || (c >= 0xD800 && c < 0xE000) ||
        c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

// The compressed version's preamble: original length 8, digest 32, patched length 8,
// digest 32, then the commands' length, digest and LZMA properties (125 bytes in all).
// The target is told apart by its length and whole-file digest before anything else.
ModelOutcome modelCompressed(std::string_view patchSource, uint64_t trailer, const std::string& target,
                             const std::string& targetPath, const std::string& sourcePath, bool xxh3) {
  constexpr uint64_t kPreamble = 125;
  ModelOutcome o;
  o.content = target;
  const uint64_t size = patchSource.size();
  const uint64_t begin = size - trailer + 16;
  if (begin > size - 8 || size - 8 - begin < kPreamble) {
    o.out = line("ERROR: damaged patch file %s\n\n", sourcePath);
    return o;
  }
  std::string_view preamble = patchSource.substr(begin, kPreamble);
  // The header's flags: labels after the preamble (bit 0) and, in 2.1, commands stored
  // as they are (bit 1); nothing else known.
  const auto flags = static_cast<unsigned char>(patchSource[begin - 9]);
  const bool stored = xxh3 && (flags & 2u) != 0;
  if ((flags & ~(xxh3 ? 3u : 1u)) != 0) {
    o.out = line("ERROR: not support patch file %s\n\n", sourcePath);
    return o;
  }
  std::string labels[2];
  std::string_view rest = patchSource.substr(begin + kPreamble, size - 8 - begin - kPreamble);
  if ((flags & 1u) != 0) {
    for (std::string& label : labels) {
      const size_t length = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
      if (rest.empty() || rest.size() - 1 < length || length > 255 || !wellFormedLabel(rest.substr(1, length))) {
        o.out = line("ERROR: damaged patch file %s\n\n", sourcePath);
        return o;
      }
      // Shown as it is: the applier's lines are UTF-8 in the locales the model is held
      // to (the end-to-end table's, the fuzzer's).
      label = std::string(rest.substr(1, length));
      rest.remove_prefix(1 + length);
    }
  }
  // LZMA's properties (the last 5 bytes): literal/position bits below 9 * 5 * 5, and a
  // dictionary of at most 8 MiB, the applier's memory budget. The patch is refused for
  // them before the target is looked at.
  // Stored commands instead fill the rest of the patch, which is their stated length,
  // or the patch is damaged; their properties are not read.
  const auto lc = static_cast<unsigned char>(preamble[120]);
  const uint64_t dictionary = little_endian::load(preamble.substr(121, 4));
  const bool refused = stored ? rest.size() != little_endian::load(preamble.substr(80, 8))
                              : lc >= 9 * 5 * 5 || dictionary > (8u << 20);
  if (refused) {
    o.out = line("ERROR: damaged patch file %s\n\n", sourcePath);
    return o;
  }
  const uint64_t originalLength = little_endian::load(preamble.substr(0, 8));
  const uint64_t patchedLength = little_endian::load(preamble.substr(40, 8));
  const bool lengthKnown = target.size() == originalLength || target.size() == patchedLength;
  const std::string digest = !lengthKnown ? std::string() : xxh3 ? xxh3Of(target) : sha256Of(target);
  if (target.size() == patchedLength && digest == preamble.substr(48, 32)) {
    o.result = true;
    o.out = line("ERROR: %s was already patched\n\n", targetPath);
    return o;
  }
  if (target.size() != originalLength || digest != preamble.substr(8, 32)) {
    o.out = line("ERROR: %s is neither the file this patch was made for nor its patched state; it was left as it was\n\n",
                 targetPath);
    o.out += "ERROR: this update" + (labels[0].empty() ? "" : " (" + labels[0] + ")") + " is for " +
             (labels[1].empty() ? "" : labels[1] + ", ") + "a file of " + std::to_string(originalLength) +
             " bytes; run it on that version of the file\n\n";
    return o;
  }
  o.commandsModelled = false;
  o.outcomeKnown = false;
  o.patchedLength = patchedLength;
  o.patchedDigest = std::string(preamble.substr(48, 32));
  o.xxh3 = xxh3;
  return o;
}

// Where the patch ends in the program file `f`, as the format says: before a signed
// PE file's certificate table (its entry 4 of the data directory, which must end at the
// end of the file and lie past the headers: `forged` otherwise), else at the end; and
// when no trailer there leads to a patch header, before 1 to 7 zero bytes, at the one
// place whose header's body length is its trailer less 8.
uint64_t patchEndOf(std::string_view f, bool& forged) {
  forged = false;
  auto at32 = [&f](uint64_t i) { return little_endian::load(f.substr(i, 4)); };
  auto at16 = [&f](uint64_t i) { return little_endian::load(f.substr(i, 2)); };
  uint64_t end = f.size();
  if (f.size() >= 64 && f[0] == 'M' && f[1] == 'Z') {
    const uint64_t pe = at32(0x3C);
    if (pe + 26 <= f.size() && f.substr(pe, 4) == std::string_view("PE\0\0", 4)) {
      const uint64_t optional = pe + 24, optionalSize = at16(pe + 20), magic = at16(optional);
      const uint64_t count = magic == 0x10B ? 92 : magic == 0x20B ? 108 : 0;
      const uint64_t entry = count + 4 + 32;
      if (count != 0 && optionalSize >= entry + 8 && optional + entry + 8 <= f.size() && at32(optional + count) > 4) {
        const uint64_t offset = at32(optional + entry), size = at32(optional + entry + 4);
        if (offset != 0 || size != 0) {
          if (offset < optional + optionalSize || size < 8 || offset + size != f.size()) {
            forged = true;
            return end;
          }
          end = offset;
        }
      }
    }
  }
  // Whether a trailer ending at `e` leads to a patch header, and its body length and trailer.
  auto leads = [&f](uint64_t e, uint64_t& body, uint64_t& trailer) {
    if (e < 8) return false;
    trailer = little_endian::load(f.substr(e - 8, 8));
    if (trailer == 0 || trailer > e) return false;
    std::string header(f.substr(e - trailer, 16));
    header.resize(16, '\0');
    body = little_endian::load(std::string_view(header).substr(8, 8));
    return little_endian::load(std::string_view(header).substr(0, 4)) == 0x00535033;
  };
  uint64_t body = 0, trailer = 0;
  if (leads(end, body, trailer)) return end;
  uint64_t found = end;
  int places = 0;
  for (uint64_t k = 1; k <= 7 && k <= end && f[end - k] == '\0'; ++k) {
    if (leads(end - k, body, trailer) && body == trailer - 8) {
      found = end - k;
      ++places;
    }
  }
  return places == 1 ? found : end;
}

}  // namespace

std::string sha256Of(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string xxh3Of(std::string_view bytes) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.data(), bytes.size()));
  return std::string(reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest) + std::string(16, '\0');
}

ModelOutcome modelApply(std::string_view programFile, const std::string& target, const std::string& targetPath,
                        const std::string& sourcePath, uint64_t sizeLimit) {
  ModelOutcome o;
  o.content = target;
  auto fail = [&o](std::string text) {
    o.out = std::move(text);
    return o;
  };
  // What follows the patch (a signature, padding) is no part of it.
  bool forged = false;
  const std::string_view patchSource = programFile.substr(0, patchEndOf(programFile, forged));
  if (forged) return fail(line("ERROR: not support patch file %s\n\n", sourcePath));

  // The trailer leads back to the header; a trailer that leads nowhere leaves a header of
  // zero bytes, which is not a patch.
  const uint64_t size = patchSource.size();
  const uint64_t trailer = size >= 8 ? little_endian::load(patchSource.substr(size - 8)) : 0;
  unsigned char header[16] = {};
  if (trailer != 0 && trailer <= size) {
    std::string_view h = patchSource.substr(size - trailer, 16);
    std::memcpy(header, h.data(), h.size());
  }
  if (little_endian::load(std::string_view(reinterpret_cast<const char*>(header), 4)) != 0x00535033) {
    return fail(line("ERROR: not support patch file %s\n\n", sourcePath));
  }
  const uint32_t version = (uint32_t{header[4]} << 16) | (uint32_t{header[5]} << 8) | header[6];
  if (version == 0x020000 || version == 0x020100) {
    return modelCompressed(patchSource, trailer, target, targetPath, sourcePath, version == 0x020100);
  }
  if (version > 0x010000) {
    char text[80];
    std::snprintf(text, sizeof text, "ERROR: not support patch file version %u.%u.%u\n\n", header[4], header[5], header[6]);
    return fail(text);
  }
  const std::string damaged = line("ERROR: damaged patch file %s\n\n", sourcePath);
  const uint64_t begin = size - trailer + 16;
  const std::string_view commands = begin <= size - 8 ? patchSource.substr(begin, size - 8 - begin) : std::string_view();

  // The leading Check records, up to the first that does not match: the target is already
  // patched when every one matches.
  bool checked = false;
  bool mismatch = false;
  uint64_t position = 0;
  for (Stream s(commands); !mismatch;) {
    Cmd c;
    if (s.opcode(c.op) != Parsed::Ok) return fail(damaged);
    if (c.op != kCheck) break;
    if (s.operands(c) != Parsed::Ok) return fail(damaged);
    checked = true;
    mismatch = !regionMatches(target, c, position);
  }
  if (checked && !mismatch) {
    o.result = true;
    return fail(line("ERROR: %s was already patched\n\n", targetPath));
  }

  // The whole stream must be well formed before anything changes; the first fault in
  // stream order is the one told. End is the stream's last byte: one with bytes after
  // it is damage.
  std::vector<Cmd> checks;  // the whole leading run
  std::vector<Cmd> program;
  uint64_t walked = position;
  for (Stream s(commands);;) {
    Cmd c;
    Parsed p = s.next(c);
    if (p == Parsed::Unknown) {
      char text[48];
      std::snprintf(text, sizeof text, "ERROR: unknown patch command %02X\n\n", c.op);
      return fail(text);
    }
    if (p != Parsed::Ok || !inRange(c)) return fail(damaged);
    if (c.op == kEnd && !s.atEnd()) return fail(damaged);
    if (c.op == kEnd) break;
    if (c.op != kCheck && !advancePosition(c, walked)) return fail(damaged);
    if (c.op != kCheck) program.push_back(c);
    if (c.op == kCheck && program.empty()) checks.push_back(c);
  }

  Target t(target, sizeLimit, position);
  for (const Cmd& c : program) {
    if (!t.execute(c)) {
      // Refused by the file-size limit: the change is undone, but whether it was the
      // target or the journal that hit the limit first is not modelled.
      o.outcomeKnown = false;
      return o;
    }
  }
  // A journal that may not fit under the limit may make the run fail and undo itself.
  o.outcomeKnown = t.journalBound() <= sizeLimit;
  o.ranThrough = true;
  o.patched = t.content();
  // The leading records describe the patched state, so the result is held to them; a
  // result that misses them is undone.
  for (const Cmd& c : checks) {
    uint64_t ignored;
    if (!regionMatches(t.content(), c, ignored)) {
      o.ranThrough = false;
      // A patch that changes nothing has nothing to undo and says no more.
      bool changes = false;
      for (const Cmd& p : program) {
        changes = changes || p.op == kResize || p.op >= 0x10 || (p.op == kFill && p.b != 0) ||
                  (p.op == kMove && p.c != 0 && p.a != p.b);
      }
      return fail(line("ERROR: %s does not match the patched state\n\n", targetPath) +
                  (changes ? line("ERROR: %s was restored to its original content\n\n", targetPath) : ""));
    }
  }
  o.result = true;
  o.content = t.content();
  return o;
}
