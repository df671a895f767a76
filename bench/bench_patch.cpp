// Writes the patches that the applier benchmark runs (the appended part only).
//
//   bench_patch check FILE OUT             one Check record over the whole of FILE
//   bench_patch move SOURCE DEST LENGTH OUT
//   bench_patch fill OFFSET COUNT VALUE OUT
//   bench_patch scattered COUNT STRIDE OUT COUNT relative 1-byte writes, STRIDE apart

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tools/patch_writer.h"
#include "platform/sha256.h"

namespace {

// Base 0 lets the text pick its own notation, so 4096 and 0x1000 give the same value, and a
// leading 0 means octal. Text without a number gives 0.
uint64_t number(const char* text) { return std::strtoull(text, nullptr, 0); }

bool save(const PatchWriter& writer, const char* path) {
  std::string patch = writer.finish();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(patch.data(), static_cast<std::streamsize>(patch.size()));
  if (!out.good()) std::fprintf(stderr, "bench_patch: cannot write %s\n", path);
  return out.good();
}

bool digestFile(const char* path, uint64_t& size, uint8_t (&digest)[kDigestSize]) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "bench_patch: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  platform::Sha256 sha;
  std::vector<char> buffer(1 << 20);
  size = 0;
  bool hashed = true;
  for (size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0; size += n) {
    hashed = sha.update(buffer.data(), n) && hashed;
  }
  bool ok = hashed && !std::ferror(f);
  std::fclose(f);
  uint8_t out[platform::Sha256::kDigestSize];
  ok = ok && sha.finish(out);
  std::memcpy(digest, out, kDigestSize);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // The argument count includes the program name and must match the mode exactly. A wrong count
  // falls through to the usage text and exit code 2, while a file that cannot be read or written
  // gives 1.
  std::string mode = argc > 1 ? argv[1] : "";
  PatchWriter writer;
  if (mode == "check" && argc == 4) {
    uint64_t size = 0;
    uint8_t digest[kDigestSize];
    if (!digestFile(argv[2], size, digest)) return 1;
    writer.checkDigest(0, size, digest).write(false, 0, "x").end();
    return save(writer, argv[3]) ? 0 : 1;
  }
  if (mode == "move" && argc == 6) {
    writer.move(number(argv[2]), number(argv[3]), number(argv[4])).end();
    return save(writer, argv[5]) ? 0 : 1;
  }
  if (mode == "fill" && argc == 6) {
    writer.fill(number(argv[2]), number(argv[3]), static_cast<uint8_t>(number(argv[4]))).end();
    return save(writer, argv[5]) ? 0 : 1;
  }
  if (mode == "scattered" && argc == 5) {
    uint64_t count = number(argv[2]);
    uint64_t stride = number(argv[3]);
    for (uint64_t i = 0; i < count; ++i) {
      // The factor is odd, so the byte values run through all 256 before one repeats: 7, 138, 13
      // and so on, modulo 256.
      char byte = static_cast<char>(i * 131 + 7);
      // A relative offset counts from the end of the previous write, which has already moved on by
      // one byte. With a stride of 4096 the offsets are 0, 4095, 4095, and the bytes land at 0,
      // 4096 and 8192.
      writer.write(true, i == 0 ? 0 : stride - 1, std::string_view(&byte, 1));
    }
    writer.end();
    return save(writer, argv[4]) ? 0 : 1;
  }
  std::fprintf(stderr,
               "usage: bench_patch check FILE OUT | move SOURCE DEST LENGTH OUT | fill OFFSET COUNT VALUE OUT |"
               " scattered COUNT STRIDE OUT\n");
  return 2;
}
