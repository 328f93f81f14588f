// The decoder's helpers: name cleaning, file names in subjects, hex values
// and file comparison.
#include <gtest/gtest.h>

#include <string>

#include "binaries/decode.h"
#include "decode_fixture.h"

namespace {

using brisel_test::Spit;
using DecodeHelpers = brisel_test::DecodeTest;

// Only the last component survives across both '/' and '\\'. Blanks and '@', '*', ';', ',', '_'
// are trimmed from the ends, and ':', '?', '*', '|', '"' and a tab inside become '_'. A leading
// multi-byte sequence is dropped, while one in the middle stays. ".." and "/" leave nothing, and a
// leading '.' is kept.
TEST_F(DecodeHelpers, CleanFilenameMakesNamesSafe) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain.jpg", "plain.jpg"},
      {"dir\\sub/file.gif", "file.gif"},
      {"../../etc/passwd", "passwd"},
      {"  @*name.zip;,_ ", "name.zip"},
      {"a:b?c*d|e\"f.png", "a_b_c_d_e_f.png"},
      {"tab\there.txt", "tab_here.txt"},
      {"\xc3\xa4rger.jpg", "rger.jpg"},
      {"mitte\xc3\xa4.jpg", "mitte\xc3\xa4.jpg"},
      {"..", ""},
      {"/", ""},
      {".hidden", ".hidden"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    CleanFilename(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

// An unquoted name is lowercased and begins after the last blank or '/'. A quoted or
// angle-bracketed name keeps its case and blanks. The extension must be a known type, a "re:"
// subject gives none, and so does a bare extension after a blank.
TEST_F(DecodeHelpers, FileNamesInSubjects) {
  struct Case {
    const char* subject;
    const char* found;  // nullptr: none
  };
  const Case cases[] = {
      {"holiday pictures - beach.jpg (1/1)", "beach.jpg"},
      {"Subject: Holiday Pictures - Beach.JPG (1/1)", "beach.jpg"},
      {"\"my holiday (2).jpg\" yEnc", "my holiday (2).jpg"},
      {"<a b.gif> and more", "a b.gif"},
      {"path/to/file.zip", "file.zip"},
      {"re: beach.jpg", nullptr},
      {"no known type.xyz", nullptr},
      {"no dot at all", nullptr},
      {"only after a blank .jpg", nullptr},
  };
  for (const Case& c : cases) {
    // Cleared before each case, so a name left by an earlier case cannot pass for this one.
    found_filename.clear();
    int r = CheckForFilenames(0, c.subject);
    EXPECT_EQ(r, c.found ? 1 : 0) << c.subject;
    if (c.found) {
      EXPECT_EQ(found_filename, c.found) << c.subject;
    }
  }
  // A 1005-character candidate is rejected even with a known extension.
  EXPECT_EQ(CheckForFilenames(0, std::string(1001, 'a') + ".jpg"), 0);
}

// Parsing stops at the first non-hex character, so "x12" gives 0. A null pointer gives all 32 bits
// set.
TEST(HexToUlong, ReadsDigitsUpToTheFirstOther) {
  EXPECT_EQ(hex_to_ulong("CBF43926"), 0xCBF43926ul);
  EXPECT_EQ(hex_to_ulong("cbf43926 rest"), 0xCBF43926ul);
  EXPECT_EQ(hex_to_ulong("x12"), 0ul);
  EXPECT_EQ(hex_to_ulong(nullptr), 0xFFFFFFFFul);
}

// FileCompare returns 0 for equal files, 1 when the sizes differ, 2 for the same size with
// different bytes, and -1 or -2 when the first or second file is missing. The 100000-byte files
// make the comparison go beyond a single small read.
TEST_F(DecodeHelpers, FileCompareResults) {
  Spit(InStart("a"), std::string(100000, 'a'));
  Spit(InStart("b"), std::string(100000, 'a'));
  Spit(InStart("c"), std::string(99999, 'a') + "b");
  Spit(InStart("d"), "short");
  struct Case {
    const char* f1;
    const char* f2;
    int result;
  };
  const Case cases[] = {{"a", "b", 0}, {"a", "d", 1}, {"a", "c", 2}, {"none", "a", -1}, {"a", "none", -2}};
  for (const Case& c : cases) EXPECT_EQ(FileCompare(InStart(c.f1), InStart(c.f2)), c.result) << c.f1 << c.f2;
  // Ichar logs the tag, the byte as two hex digits, then the character: printable ones as
  // themselves, like '!' (0x21), and control ones as the decimal number between dashes, like 7
  // giving "-7-".
  Ichar("UU1", 7);
  Ichar("MM2", '!');
  EXPECT_NE(EventLog().find("UU1[07](-7-)"), std::string::npos);
  EXPECT_NE(EventLog().find("MM2[21](!)"), std::string::npos);
}

}  // namespace
