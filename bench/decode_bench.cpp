// Decoder throughput: yEnc lines in memory (typical data, and data where
// every byte is escaped), CRC-32 against zlib's, and whole articles decoded
// file to file (a 768,000-byte part and a joined file of 1 GiB). Rates are
// bytes of encoded input per second for the yEnc figures and of data for
// the CRC.
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "binaries/crc32.h"
#include "binaries/decode.h"
#include "binaries/yenc.h"
#include "foundation/settings.h"
#include "platform/files.h"

namespace {

// Raw bytes in one yEnc part: each in-memory decode test works on this much data, and FileCase
// writes this many decoded bytes per part.
constexpr size_t kPart = 768000;

// Fills the string four bytes at a time from a seeded Mersenne Twister, so the same seed always
// gives the same bytes; any tail past the last multiple of 4 stays zero, though kPart and 1 << 20
// leave none.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = rng();
    std::memcpy(&s[i], &v, 4);
  }
  return s;
}

// yEnc lines of 128 with CR LF, escaping as yEnc 1.3 asks.
std::string Encode(const std::string& data) {
  std::string out;
  // Room for about 3% escapes plus two CR LF bytes per 128 input bytes, so the string need not
  // grow for random data.
  out.reserve(data.size() * 103 / 100 + data.size() / 64);
  size_t col = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // The yEnc shift: byte plus 42, wrapping at 256, so 214 becomes 0 and 227 becomes 13.
    unsigned char e = static_cast<unsigned char>(static_cast<unsigned char>(data[i]) + 42);
    // Tabs and spaces are escaped only at a line's first or last column or on the final byte;
    // inside a line they go out as they are.
    bool edge = col == 0 || col + 1 >= 128 || i + 1 == data.size();
    if (e == 0 || e == '\n' || e == '\r' || e == '=' || ((e == '\t' || e == ' ') && edge) || (e == '.' && col == 0)) {
      out += '=';
      // The escaped form is the shifted byte plus 64, wrapping: a shifted 0 goes out as "=@" and a
      // shifted "=" as "=}".
      out += static_cast<char>(e + 64);
      col += 2;
    } else {
      out += static_cast<char>(e);
      ++col;
    }
    // col counts output characters, so an escape that starts at column 127 makes a line of 129
    // characters before the break.
    if (col >= 128) {
      out += "\r\n";
      col = 0;
    }
  }
  // Ends a last, shorter line as well, so every line of the output ends in CR LF.
  if (col) out += "\r\n";
  return out;
}

// Line by line, as the decoder meets the data.
size_t DecodeLines(const std::string& text, std::vector<uint8_t>& out) {
  size_t o = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl : end;
    size_t n = static_cast<size_t>(stop - p);
    // Drops the CR so YencDecode sees the line's content only.
    if (n && p[n - 1] == '\r') --n;
    // Escape state starts fresh on each line, which holds because Encode never splits an escape
    // across a line break.
    bool escape = false;
    o += YencDecode(std::string_view(p, n), out.data() + o, escape);
    // With no newline left, stop is end and p moves past it, which ends the loop.
    p = stop + 1;
  }
  return o;
}

void YencInMemory(benchmark::State& state, const std::string& data) {
  const std::string text = Encode(data);
  // Sized to the encoded length, an upper bound, since every decoded byte takes at least one input
  // character.
  std::vector<uint8_t> out(text.size());
  for (auto _ : state) {
    size_t n = DecodeLines(text, out);
    benchmark::DoNotOptimize(out.data());
    // The length is checked every iteration; the bytes are compared only once, after the loop, to
    // keep the comparison out of the timing.
    if (n != data.size()) state.SkipWithError("wrong length");
  }
  if (std::memcmp(out.data(), data.data(), data.size()) != 0) state.SkipWithError("wrong bytes");
  // The rate is of encoded input, which is larger than the data.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_YencDecodeTypical(benchmark::State& state) { YencInMemory(state, Random(kPart, 1)); }
BENCHMARK(BM_YencDecodeTypical);

void BM_YencDecodeAllEscaped(benchmark::State& state) {
  const unsigned char critical[] = {214, 224, 227, 19};  // NUL, LF, CR and "=" after the shift
  std::string data(kPart, '\0');
  // Every byte here needs an escape, so the text is about twice the data and each line holds 64
  // data bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(critical[i % 4]);
  YencInMemory(state, data);
}
BENCHMARK(BM_YencDecodeAllEscaped);

void BM_YencDecodeBytewise(benchmark::State& state) {
  const std::string data = Random(kPart, 1);
  const std::string text = Encode(data);
  std::vector<uint8_t> out(text.size());
  for (auto _ : state) {
    bool escape = false;
    size_t o = 0;
    const char* p = text.data();
    for (const char* end = p + text.size(); p < end;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      // Assumes every line ends in CR LF, which Encode guarantees; the escape flag carries across
      // lines here.
      o += YencDecodeBytewise(std::string_view(p, static_cast<size_t>(nl - p - 1)), out.data() + o, escape);
      p = nl + 1;
    }
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_YencDecodeBytewise);

const std::string& CrcData() {
  // Built once and shared by the three CRC benchmarks.
  static const std::string d = Random(1 << 20, 2);
  return d;
}

void CrcRate(benchmark::State& state, uint32_t (*update)(uint32_t, const void*, size_t)) {
  const std::string& d = CrcData();
  uint32_t reg = kCrcInitial;
  // Each call continues from the previous register, so the work cannot be lifted out of the loop.
  for (auto _ : state) benchmark::DoNotOptimize(reg = update(reg, d.data(), d.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
void BM_Crc32(benchmark::State& state) { CrcRate(state, Crc32Update); }
BENCHMARK(BM_Crc32);
void BM_Crc32Slicing(benchmark::State& state) { CrcRate(state, Crc32UpdateSlicing); }
BENCHMARK(BM_Crc32Slicing);

void BM_Crc32Zlib(benchmark::State& state) {
  const std::string& d = CrcData();
  uLong crc = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(crc = crc32(crc, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())));
  // Agreement with zlib is checked once, on a fresh CRC of the whole buffer.
  if (crc32(0, reinterpret_cast<const Bytef*>(d.data()), static_cast<uInt>(d.size())) != Crc32(d.data(), d.size()))
    state.SkipWithError("zlib disagrees");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}
BENCHMARK(BM_Crc32Zlib);

// A working directory with one article of `parts` yEnc parts of 768,000
// bytes (the same data in each part), decoded into out/.
struct FileCase {
  std::string dir, article, out;
  int64_t size = 0;

  explicit FileCase(size_t parts) {
    char tmpl[] = "/tmp/brisel_bench_XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    article = PathJoin(dir, "in.ntx");
    out = PathJoin(dir, "out");
    const std::string data = Random(kPart, 3);
    const std::string lines = Encode(data);
    char crc[16];
    // One CRC serves every part because each part repeats the same data: it goes in as pcrc32 for
    // a multipart article and as crc32 for a single part.
    snprintf(crc, sizeof crc, "%08x", Crc32(data.data(), data.size()));
    FILE* f = fopen(article.c_str(), "wb");
    if (!f) return;
    const size_t total = kPart * parts;
    for (size_t p = 1; p <= parts; ++p) {
      std::string head = "Subject: bench.bin yEnc\r\n\r\n=ybegin ";
      if (parts > 1) head += "part=" + std::to_string(p) + " total=" + std::to_string(parts) + " ";
      head += "line=128 size=" + std::to_string(total) + " name=bench.bin\r\n";
      if (parts > 1)
        head += "=ypart begin=" + std::to_string((p - 1) * kPart + 1) + " end=" + std::to_string(p * kPart) + "\r\n";
      std::string tail = "=yend size=" + std::to_string(kPart) +
                         (parts > 1 ? " part=" + std::to_string(p) + " pcrc32=" + crc : " crc32=" + std::string(crc)) +
                         "\r\n";
      fwrite(head.data(), 1, head.size(), f);
      fwrite(lines.data(), 1, lines.size(), f);
      fwrite(tail.data(), 1, tail.size(), f);
    }
    fclose(f);
    // The article's file size, headers included, is the byte count the file benchmarks report.
    size = FileSize(article);
  }
  ~FileCase() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void DecodeFile(benchmark::State& state, size_t parts) {
  FileCase c(parts);
  ad_despath = c.out;
  aDsp = 0;
  iDsp = 0;
  for (auto _ : state) {
    ad_errflag = 0;
    // A run counts only if the decoder returns 0, sets no error and reports the full joined
    // length.
    if (AutoDecodeFile(c.article) != 0 || ad_errflag || ad_reslen != static_cast<int64_t>(kPart * parts)) {
      state.SkipWithError("decoding failed");
      break;
    }
    state.PauseTiming();
    // The decoded file is removed outside the timing, so each iteration starts with no output
    // file.
    RemoveFile(ad_desname);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * c.size);
}

void BM_DecodeFilePart(benchmark::State& state) { DecodeFile(state, 1); }
BENCHMARK(BM_DecodeFilePart)->Unit(benchmark::kMillisecond);

// 1,399 parts: 1,074,432,000 bytes, just over 1 GiB.
void BM_DecodeFileJoined1GiB(benchmark::State& state) { DecodeFile(state, 1399); }
BENCHMARK(BM_DecodeFileJoined1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor for the file figures: the same input copied to a new file in
// the pieces the decoder reads and writes, with no decoding at all.
void BM_DecodeFloorCopy1GiB(benchmark::State& state) {
  FileCase c(1399);
  const std::string to = PathJoin(c.dir, "copy");
  std::vector<char> buf(128 * 1024);
  for (auto _ : state) {
    FILE* in = fopen(c.article.c_str(), "rb");
    FILE* out = fopen(to.c_str(), "wb");
    if (!in || !out) {
      state.SkipWithError("cannot open");
      if (in) fclose(in);
      if (out) fclose(out);
      break;
    }
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
      // Each read goes out as two writes of half its bytes.
      fwrite(buf.data(), 1, n / 2, out);
      fwrite(buf.data() + n / 2, 1, n - n / 2, out);
    }
    fclose(in);
    fclose(out);
    state.PauseTiming();
    RemoveFile(to);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * c.size);
}
BENCHMARK(BM_DecodeFloorCopy1GiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
