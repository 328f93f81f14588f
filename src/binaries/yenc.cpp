#include "binaries/yenc.h"

#include <array>

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define BRISEL_YENC_SIMD 1
#endif

namespace {

size_t Bytewise(const uint8_t* in, size_t n, uint8_t* out, bool& escape) {
  size_t o = 0;
  bool esc = escape;
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = in[i];
    if (esc) {
      out[o++] = static_cast<uint8_t>(b - 106);
      esc = false;
    } else if (b == '=') {
      esc = true;
    } else {
      out[o++] = static_cast<uint8_t>(b - 42);
    }
  }
  escape = esc;
  return o;
}

#ifdef BRISEL_YENC_SIMD
// For each 8-bit mask of bytes to keep: the shuffle that packs them to the
// front (0x80 clears the rest), for the low and the high half of a vector.
struct PackTables {
  uint64_t lo[256], hi[256];
  uint8_t count[256];
};
constexpr PackTables MakePack() {
  PackTables t{};
  for (int m = 0; m < 256; ++m) {
    uint64_t lo = 0, hi = 0;
    int k = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (m & (1 << bit)) {
        lo |= static_cast<uint64_t>(bit) << (8 * k);
        hi |= static_cast<uint64_t>(bit + 8) << (8 * k);
        ++k;
      }
    for (int j = k; j < 8; ++j) {
      lo |= uint64_t{0x80} << (8 * j);
      hi |= uint64_t{0x80} << (8 * j);
    }
    t.lo[m] = lo;
    t.hi[m] = hi;
    t.count[m] = static_cast<uint8_t>(k);
  }
  return t;
}
constexpr PackTables kPack = MakePack();

// Sixteen bytes a step. Every output byte comes from a distinct input byte,
// so the full-width stores never pass the end of an output sized like the
// input.
__attribute__((target("ssse3"))) size_t Ssse3(const uint8_t* in, size_t n, uint8_t* out, bool& escape) {
  const __m128i kEq = _mm_set1_epi8('='), k42 = _mm_set1_epi8(42), k64 = _mm_set1_epi8(64);
  size_t i = 0, o = 0;
  unsigned carry = escape ? 1 : 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    __m128i eqv = _mm_cmpeq_epi8(v, kEq);
    unsigned eq = static_cast<unsigned>(_mm_movemask_epi8(eqv));
    if ((eq | carry) == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), _mm_sub_epi8(v, k42));
      o += 16;
      continue;
    }
    unsigned escaped = ((eq << 1) | carry) & 0xFFFF;
    if (eq & escaped) {
      // "==": the second one is data; rare enough for the plain loop.
      bool e = carry != 0;
      o += Bytewise(in + i, 16, out + o, e);
      carry = e ? 1 : 0;
      continue;
    }
    __m128i escv = _mm_slli_si128(eqv, 1);
    if (carry) escv = _mm_or_si128(escv, _mm_cvtsi32_si128(0xFF));
    __m128i val = _mm_sub_epi8(_mm_sub_epi8(v, k42), _mm_and_si128(escv, k64));
    unsigned keep = ~eq & 0xFFFF;
    __m128i ctrl = _mm_set_epi64x(static_cast<long long>(kPack.hi[keep >> 8]),
                                  static_cast<long long>(kPack.lo[keep & 255]));
    __m128i packed = _mm_shuffle_epi8(val, ctrl);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + o), packed);
    o += kPack.count[keep & 255];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + o), _mm_unpackhi_epi64(packed, packed));
    o += kPack.count[keep >> 8];
    carry = eq >> 15;
  }
  bool e = carry != 0;
  o += Bytewise(in + i, n - i, out + o, e);
  escape = e;
  return o;
}

bool HaveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

size_t YencDecodeBytewise(std::string_view in, uint8_t* out, bool& escape) {
  return Bytewise(Bytes(in), in.size(), out, escape);
}

size_t YencDecode(std::string_view in, uint8_t* out, bool& escape) {
#ifdef BRISEL_YENC_SIMD
  if (in.size() >= 16 && HaveSsse3()) return Ssse3(Bytes(in), in.size(), out, escape);
#endif
  return Bytewise(Bytes(in), in.size(), out, escape);
}
