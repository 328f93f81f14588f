#include "binaries/yenc.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "encoders.h"

namespace {

// Random text over the characters that matter ("=" and its partners, with
// "==" and "=" at piece ends) and plain encoded data: the fast form must agree
// with the bytewise one at every length, alignment and carried escape.
TEST(YencDecode, FastFormAgreesWithBytewiseForm) {
  std::mt19937 rng(3);
  const std::string alphabet = "==\x01\xff\t .\r\nA}";
  std::string text(4096 + 64, '\0');
  for (char& c : text) c = (rng() % 3 == 0) ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
  const std::string encoded = brisel_test::YencLines(brisel_test::RandomBytes(4096, 5), 4096 * 2);
  for (const std::string* src : {static_cast<const std::string*>(&text), &encoded})
    for (size_t n = 0; n <= 300; ++n)
      for (size_t align = 0; align < 16; ++align)
        for (bool carry : {false, true}) {
          std::string_view in(src->data() + align, n);
          std::vector<uint8_t> a(n + 1), b(n + 1);
          bool ea = carry, eb = carry;
          size_t na = YencDecode(in, a.data(), ea);
          size_t nb = YencDecodeBytewise(in, b.data(), eb);
          ASSERT_EQ(na, nb) << n << " " << align << " " << carry;
          ASSERT_EQ(ea, eb);
          ASSERT_TRUE(std::equal(a.begin(), a.begin() + static_cast<long>(na), b.begin()));
        }
}

TEST(YencDecode, EscapesAndPlainBytes) {
  struct Case {
    std::string in;
    bool carry_in;
    std::string out;
    bool carry_out;
  };
  const Case cases[] = {
      {"*+", false, std::string("\x00\x01", 2), false},
      {"=@=J=M=}", false, "\xd6\xe0\xe3\x13", false},  // the partners of NUL, LF, CR, "="
      {"==", false, "\xd3", false},  // a "=" taken as the partner of one
      {"A=", false, "\x17", true},
      {"@", true, "\xd6", false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.in.size());
    bool esc = c.carry_in;
    size_t n = YencDecode(c.in, out.data(), esc);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(n)), c.out) << c.in;
    EXPECT_EQ(esc, c.carry_out) << c.in;
  }
}

}  // namespace
