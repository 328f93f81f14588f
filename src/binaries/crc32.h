// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320), as yEnc and the
// known-file tags use it.
//
// Two forms that agree bit for bit:
// - the running CRC of the decoder and the encoder: CrcInit, then CrcAdd per
//   byte or CrcAddBlock per block; crc_val holds the register (not inverted
//   at the end), crc_anz the bytes added; CrcFinal gives the CRC.
// - the stateless Crc32Update(register, data) for callers that keep their
//   own register (one per yEnc part), with Crc32Combine to join the CRCs of
//   two pieces without reading them again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace crc_detail {
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
}  // namespace crc_detail

inline constexpr std::array<uint32_t, 256> crc_tab = crc_detail::MakeTable();
extern uint32_t crc_val;
extern int64_t crc_anz;

constexpr uint32_t kCrcInitial = 0xFFFFFFFFu;

inline void CrcInit() {
  crc_val = kCrcInitial;
  crc_anz = 0;
}
inline void CrcAdd(unsigned char c) {
  crc_val = crc_tab[(c ^ crc_val) & 255] ^ (crc_val >> 8);
  ++crc_anz;
}
void CrcAddBlock(std::span<const uint8_t> data);
inline uint32_t CrcFinal() { return crc_val ^ 0xFFFFFFFFu; }

// Register in, register out: start with kCrcInitial, finish with ^ 0xFFFFFFFF.
uint32_t Crc32Update(uint32_t reg, const void* data, size_t n);
// The table method alone (16 bytes per step); Crc32Update uses carry-less
// multiplication instead where the processor has it.
uint32_t Crc32UpdateSlicing(uint32_t reg, const void* data, size_t n);
// The finished CRC of one buffer.
inline uint32_t Crc32(const void* data, size_t n) { return Crc32Update(kCrcInitial, data, n) ^ 0xFFFFFFFFu; }
// The finished CRC of A followed by B, from the finished CRCs of A and B and
// the length of B.
uint32_t Crc32Combine(uint32_t crc_a, uint32_t crc_b, uint64_t len_b);
