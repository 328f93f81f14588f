/*
 * Checks the CRC-32 routines four ways: against the standard check value, the byte-at-a-time form
 * against the block and slicing forms, the one-shot Crc32 against an independent bit-by-bit CRC,
 * and Crc32Combine against the CRC of the joined data.
 */
#include "binaries/crc32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoders.h"

namespace {

using brisel_test::BitCrc;
using brisel_test::RandomBytes;

TEST(Crc32, CheckValueOfTheStandard) {
  const std::string s = "123456789";
  CrcInit();
  for (unsigned char c : s) CrcAdd(c);
  // 0xCBF43926 is the CRC-32 check value of "123456789"; crc_anz counts the bytes added since
  // CrcInit.
  EXPECT_EQ(CrcFinal(), 0xCBF43926u);
  EXPECT_EQ(crc_anz, 9);
  EXPECT_EQ(Crc32(s.data(), s.size()), 0xCBF43926u);
  // A zero length gives 0, the CRC of no data.
  EXPECT_EQ(Crc32(s.data(), 0), 0u);
}

// Every length up to past the carry-less threshold and a few long ones, at
// every alignment, continuing from a register that is not the initial one.
TEST(Crc32, BlockFormsAgreeWithTheBytewiseForm) {
  const std::string data = RandomBytes(70000, 7);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
  for (size_t n : {1023, 1024, 4096 + 17, 65536, 69900}) lengths.push_back(n);
  for (size_t n : lengths)
    for (size_t align = 0; align < 16 && align + n <= data.size(); ++align) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + align;
      CrcInit();
      CrcAdd(0x5a);
      for (size_t i = 0; i < n; ++i) CrcAdd(p[i]);
      const uint32_t bytewise = crc_val;
      CrcInit();
      CrcAdd(0x5a);
      CrcAddBlock({p, n});
      ASSERT_EQ(crc_val, bytewise) << "length " << n << " alignment " << align;
      ASSERT_EQ(crc_anz, static_cast<int64_t>(n) + 1);
      // Rebuilds by hand the register that CrcAdd(0x5a) leaves, so the slicing form starts from
      // the same non-initial state.
      uint32_t start = crc_tab[0x5a ^ 0xFF] ^ (kCrcInitial >> 8);
      ASSERT_EQ(Crc32UpdateSlicing(start, p, n), bytewise) << "length " << n << " alignment " << align;
    }
  EXPECT_EQ(Crc32(data.data(), data.size()), BitCrc(data));
}

TEST(Crc32, CombinedCrcIsTheCrcOfTheJoinedData) {
  const std::string data = RandomBytes(5000, 11);
  for (size_t cut : {0, 1, 127, 2500, 4999, 5000}) {
    uint32_t a = Crc32(data.data(), cut), b = Crc32(data.data() + cut, data.size() - cut);
    // Cuts 0 and 5000 leave one piece empty; the length passed is that of the second piece.
    EXPECT_EQ(Crc32Combine(a, b, data.size() - cut), BitCrc(data)) << cut;
  }
}

}  // namespace
