#include "binaries/crc32.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define BRISEL_CRC_CLMUL 1
#endif

uint32_t crc_val = kCrcInitial;
int64_t crc_anz = 0;

namespace {

constexpr uint32_t kPoly = 0xEDB88320u;

// Sixteen tables: table k advances a byte that still has k bytes after it.
struct Slices {
  uint32_t t[16][256];
};
constexpr Slices MakeSlices() {
  Slices s{};
  for (int i = 0; i < 256; ++i) s.t[0][i] = crc_tab[static_cast<size_t>(i)];
  for (int k = 1; k < 16; ++k)
    for (int i = 0; i < 256; ++i) s.t[k][i] = (s.t[k - 1][i] >> 8) ^ s.t[0][s.t[k - 1][i] & 255];
  return s;
}
constexpr Slices kSlices = MakeSlices();

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint32_t Bytewise(uint32_t reg, const uint8_t* p, size_t n) {
  while (n--) reg = crc_tab[(reg ^ *p++) & 255] ^ (reg >> 8);
  return reg;
}

// Polynomials mod P in the reflected form: bit 31 is x^0.
uint32_t MulModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return product;
}

// x^n mod P.
uint32_t XPow(uint64_t n) {
  uint32_t result = 1u << 31, square = 1u << 30;  // x^0, x^1
  for (; n; n >>= 1) {
    if (n & 1) result = MulModP(square, result);
    square = MulModP(square, square);
  }
  return result;
}

#ifdef BRISEL_CRC_CLMUL
// A 128-bit lane stands for 16 message bytes; folding it d bytes forward
// multiplies its two halves by x^(8d+64) and x^(8d) mod P. The carry-less
// product of two reflected values comes out one degree low, so the
// constants are those powers divided by x, in the 64-bit reflected form.
struct FoldConstants {
  uint64_t by4_lo, by4_hi, by1_lo, by1_hi;
};
FoldConstants MakeFold() {
  auto k = [](uint64_t bytes) { return static_cast<uint64_t>(XPow(8 * bytes - 1)) << 32; };
  return {k(64 + 8), k(64), k(16 + 8), k(16)};
}

__attribute__((target("pclmul"))) inline __m128i Fold(__m128i v, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(v, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(v, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// n >= 64. Returns the register after the whole multiple of 16 bytes it
// consumed; *used tells how many.
__attribute__((target("pclmul"))) uint32_t Clmul(uint32_t reg, const uint8_t* p, size_t n, size_t* used) {
  static const FoldConstants kc = MakeFold();
  const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kc.by4_hi), static_cast<long long>(kc.by4_lo));
  const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kc.by1_hi), static_cast<long long>(kc.by1_lo));
  auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  __m128i a = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i b = load(p + 16), c = load(p + 32), d = load(p + 48);
  size_t i = 64;
  for (; i + 64 <= n; i += 64) {
    a = Fold(a, k4, load(p + i));
    b = Fold(b, k4, load(p + i + 16));
    c = Fold(c, k4, load(p + i + 32));
    d = Fold(d, k4, load(p + i + 48));
  }
  a = Fold(a, k1, b);
  a = Fold(a, k1, c);
  a = Fold(a, k1, d);
  for (; i + 16 <= n; i += 16) a = Fold(a, k1, load(p + i));
  alignas(16) uint8_t rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), a);
  *used = i;
  return Bytewise(0, rest, 16);
}

bool HaveClmul() {
  static const bool have = __builtin_cpu_supports("pclmul");
  return have;
}
#endif

}  // namespace

uint32_t Crc32UpdateSlicing(uint32_t reg, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if constexpr (std::endian::native == std::endian::little) {
    const auto& t = kSlices.t;
    for (; n >= 16; p += 16, n -= 16) {
      uint32_t a = Load32(p) ^ reg, b = Load32(p + 4), c = Load32(p + 8), d = Load32(p + 12);
      reg = t[15][a & 255] ^ t[14][(a >> 8) & 255] ^ t[13][(a >> 16) & 255] ^ t[12][a >> 24] ^
            t[11][b & 255] ^ t[10][(b >> 8) & 255] ^ t[9][(b >> 16) & 255] ^ t[8][b >> 24] ^
            t[7][c & 255] ^ t[6][(c >> 8) & 255] ^ t[5][(c >> 16) & 255] ^ t[4][c >> 24] ^
            t[3][d & 255] ^ t[2][(d >> 8) & 255] ^ t[1][(d >> 16) & 255] ^ t[0][d >> 24];
    }
  }
  return Bytewise(reg, p, n);
}

uint32_t Crc32Update(uint32_t reg, const void* data, size_t n) {
#ifdef BRISEL_CRC_CLMUL
  if (n >= 128 && HaveClmul()) {
    size_t used = 0;
    reg = Clmul(reg, static_cast<const uint8_t*>(data), n, &used);
    return Bytewise(reg, static_cast<const uint8_t*>(data) + used, n - used);
  }
#endif
  return Crc32UpdateSlicing(reg, data, n);
}

void CrcAddBlock(std::span<const uint8_t> data) {
  crc_val = Crc32Update(crc_val, data.data(), data.size());
  crc_anz += static_cast<int64_t>(data.size());
}

uint32_t Crc32Combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b) {
  return MulModP(XPow(8 * len_b), crc_a) ^ crc_b;
}
