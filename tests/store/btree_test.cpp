// The disk B-tree: file format, collation, splits, updates, hostile input,
// and a long randomized run against an ordered map.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "store/btree.h"

namespace {

// Reads a little-endian 32-bit value at byte `at`; the top byte is widened to unsigned before the
// shift by 24 so that a byte of 0x80 or more does not land in the sign bit of an int.
int32_t Le32(const std::string& s, size_t at) {
  return static_cast<int32_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
                              static_cast<uint8_t>(s[at + 2]) << 16 |
                              static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}

// Returns the whole file as bytes; a file that does not exist reads as empty, which EventLog
// depends on after the log was unlinked.
std::string Slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Overwrites four bytes in place: O_WRONLY without O_TRUNC keeps the rest of the file, and the
// value is written in the host's byte order.
void Poke32(const std::string& path, long pos, int32_t v) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, &v, 4, pos), 4);
  close(fd);
}

class Tree : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, and slot 3 is made current before TreeInit, so the
  // tests work in slot 3.
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-tree-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/t.dat";
    ConsoleSetStream(nullptr);
    saved_start_ = startdir;
    startdir = dir_;  // the event log of defective-tree lines lands here
    tree_nr = 3;
    TreeInit();
  }
  void TearDown() override {
    // Closes every slot that still has an open file (TreeInfoLen nonzero) and then goes back to
    // slot 1, so no open tree carries over into the next test.
    for (int s = 0; s < kTreeSlots; ++s) {
      tree_nr = s;
      if (TreeInfoLen()) TreeClose();
    }
    tree_nr = 1;
    startdir = saved_start_;
    std::system(("rm -rf '" + dir_ + "'").c_str());
    ConsoleSetStream(stdout);
  }
  std::string EventLog() { return Slurp(dir_ + "/!event.log"); }
  std::string dir_, path_, saved_start_;
};

// With 16-byte info the fresh file is a header block and an empty root block of 1024 bytes each:
// the root position is 1024, 16 sits at offset 8, and the rest is zeros.
TEST_F(Tree, NewFileAndFirstEntryHaveTheirExactBytes) {
  ASSERT_EQ(TreeNew2(path_, 16), 0);
  std::string f = Slurp(path_);
  ASSERT_EQ(f.size(), 2048u);
  EXPECT_EQ(Le32(f, 0), 1024);
  EXPECT_EQ(Le32(f, 4), 1024);
  EXPECT_EQ(Le32(f, 8), 16);
  EXPECT_EQ(f.find_first_not_of('\0', 12), std::string::npos);
  EXPECT_EQ(TreeFind("<a@b>"), 0);
  ASSERT_EQ(TreeAdd("<a@b>", 0x100), 0);
  f = Slurp(path_);
  // The first entry makes the root's used length 34: 4 bytes of used length, a 4-byte left
  // pointer, 16 of info, 6 for "<a@b>" and its NUL, and a 4-byte final pointer. The key starts at
  // 1048 = 1032 + 16, and the final pointer follows at 1054.
  EXPECT_EQ(Le32(f, 1024), 5 + 16 + 13);
  EXPECT_EQ(Le32(f, 1028), 0);
  EXPECT_EQ(Le32(f, 1032), 0x100);
  EXPECT_EQ(f.substr(1048, 6), std::string("<a@b>\0", 6));
  EXPECT_EQ(Le32(f, 1054), 0);
}

TEST_F(Tree, CollationFoldsAsciiAndTheOldCodePageLetters) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"ABC", "abc", 0},         {"abc", "abd", -1},         {"ab", "abc", -1},
      {"\x8E", "\x84", 0},       {"\x99x", "\x94X", 0},      {"\x9A", "\x81", 0},
      {"\xE1", "S", 0},          {"\x80", "a", -1},          {"z", "\xFF", 1},
      {"ab", "ab\x90", -1},      {"[", "a", -1},             {"_", "A", -1},
  };
  // Only the sign of stricmp1 counts; (r > 0) - (r < 0) maps any result to -1, 0 or 1.
  for (const auto& c : cases) {
    int r = stricmp1(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
  // Keys equal under the collation are told apart by their bytes.
  struct Order {
    std::string a, b;
    int sign;
  } order[] = {{"ABC", "abc", -1}, {"abc", "ABC", 1}, {"abc", "abc", 0}, {"B", "a", 1}, {"", "", 0}};
  // TreeKeyCompare orders by the folded comparison first and by the bytes only on a tie, so "ABC"
  // comes before "abc" while "B" still comes after "a".
  for (const auto& c : order) {
    int r = TreeKeyCompare(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

// Message-IDs are compared as they are (RFC 5536): ids that differ only in
// case are different keys, and a lookup finds only the exact one.
TEST_F(Tree, KeysDifferingInCaseAreDifferentKeys) {
  ASSERT_EQ(TreeNew(path_), 0);
  EXPECT_EQ(TreeAdd("<abc@x>", 5), 0);
  EXPECT_EQ(TreeAdd("<ABC@x>", 6), 0);
  // A second add of the exact key returns 1 and leaves its info of 5 in place.
  EXPECT_EQ(TreeAdd("<abc@x>", 7), 1);
  EXPECT_EQ(TreeFind("<abc@x>"), 5);
  EXPECT_EQ(TreeFind("<ABC@x>"), 6);
  EXPECT_EQ(TreeFind("<Abc@x>"), 0);
  EXPECT_EQ(TreeCheck(), "");
}

// A file written before keys were told apart by case holds its keys in the
// collation's order alone; with no two keys equal but for case that is the
// present order too: its keys are found as they are, their case variants are
// not, and new keys go in beside them.
TEST_F(Tree, AFileWrittenInTheFoldedOrderStillServes) {
  // Header, and a root leaf "<a@X>" < "<B@y>" < "<c@Z>" (folded order; by
  // bytes "<B@y>" would come first).
  std::string f(2048, '\0');
  // Writes v little-endian into the hand-built file image.
  auto put32 = [&f](size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) f[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put32(0, 1024);
  put32(4, 1024);
  put32(8, 4);
  // Entries start after the 4-byte used length; each one is a left pointer, 4 bytes of info (the
  // size set at offset 8) and the key with its NUL.
  size_t p = 1024 + 4;
  int32_t info = 1;
  for (const char* key : {"<a@X>", "<B@y>", "<c@Z>"}) {
    put32(p, 0);
    put32(p + 4, info++);
    std::memcpy(&f[p + 8], key, std::strlen(key) + 1);
    p += 8 + std::strlen(key) + 1;
  }
  put32(p, 0);
  // Three 14-byte entries end at 1070 and the final pointer fills 1070..1073, so the used length
  // is 1074 - 1024 = 50.
  put32(1024, static_cast<int32_t>(p + 4 - 1024));
  std::ofstream(path_, std::ios::binary) << f;
  ASSERT_EQ(TreeOpen(path_), 0);
  ASSERT_EQ(TreeCheck(), "");
  EXPECT_EQ(TreeFind("<a@X>"), 1);
  EXPECT_EQ(TreeFind("<B@y>"), 2);
  EXPECT_EQ(TreeFind("<c@Z>"), 3);
  EXPECT_EQ(TreeFind("<A@X>"), 0);
  EXPECT_EQ(TreeFind("<b@y>"), 0);
  EXPECT_EQ(TreeAdd("<b@y>", 4), 0);
  EXPECT_EQ(TreeAdd("<B@y>", 9), 1);
  // Two thousand more keys split the hand-built leaf, so the old order must survive being moved
  // into new blocks.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(TreeAdd("<K" + std::to_string(i) + "@q>", 100 + i), 0);
  EXPECT_EQ(TreeCheck(), "");
  EXPECT_EQ(TreeFind("<b@y>"), 4);
  EXPECT_EQ(TreeFind("<B@y>"), 2);
  EXPECT_EQ(TreeFind("<a@X>"), 1);
  EXPECT_EQ(TreeFind("<k7@q>"), 0);
  EXPECT_EQ(TreeFind("<K7@q>"), 107);
}

TEST_F(Tree, ZeroInfoAndUpdatesInPlace) {
  ASSERT_EQ(TreeNew2(path_, 16), 0);
  ASSERT_EQ(TreeAdd("k0", 0), 0);
  // A stored 0 reads back as 0x7FFFFFFF, not as the 0 that TreeFind gives for a missing key.
  EXPECT_EQ(TreeFind("k0"), 0x7FFFFFFF);
  EXPECT_EQ(TreeFlags(), 0u) << "the stand-in for zero carries no flags";
  ASSERT_EQ(TreeUpdate("k0", 0), 0);
  EXPECT_EQ(TreeFind("k0"), 0x7FFFFFFF);
  EXPECT_EQ(TreeInfoField(0), 0);

  uint8_t rec[16];
  for (int i = 0; i < 16; ++i) rec[i] = static_cast<uint8_t>(0x10 + i);
  ASSERT_EQ(TreeAddRecord("k1", rec), 0);
  // Writes four bytes at info offset 8 and leaves the other twelve. TreeFlags reads the first four
  // bytes as one little-endian word, so the bytes 0x10..0x13 give 0x13121110.
  ASSERT_EQ(TreeUpdatePos("k1", 0x55667788, 8), 0);
  ASSERT_GT(TreeFind("k1"), 0);
  auto info = TreeInfoBytes();
  ASSERT_EQ(info.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    if (i >= 8 && i < 12) continue;
    EXPECT_EQ(info[static_cast<size_t>(i)], 0x10 + i) << "byte " << i;
  }
  EXPECT_EQ(TreeInfoField(8), 0x55667788);
  EXPECT_EQ(TreeFlags(), 0x13121110u);

  // A missing key added by an update carries nothing of the record found last.
  ASSERT_GT(TreeFind("k1"), 0);
  ASSERT_EQ(TreeUpdatePos("k2", 7, 12), 0);
  ASSERT_EQ(TreeFind("k2"), 7);
  // At offsets 4, 8 and 12, k1 held its own bytes (0x14.., 0x55667788, 0x1C..), so a zero at each
  // shows that none of them was copied.
  for (int off : {4, 8, 12}) EXPECT_EQ(TreeInfoField(off), 0) << off;
}

TEST_F(Tree, RootSplitMovesTheRootAndKeepsEveryKey) {
  ASSERT_EQ(TreeNew2(path_, 16), 0);
  std::vector<std::string> keys;
  // 7919 shares no factor with 1000, so the 40 numbers are distinct. Entries of about 27 key bytes
  // plus 16 of info overflow one block well before 40, which forces a root split.
  for (int i = 0; i < 40; ++i) keys.push_back("<" + std::to_string(i * 7919 % 1000) + "-message@news.example>");
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(TreeAdd(keys[i], static_cast<long>(i + 1)), 0);
  std::string f = Slurp(path_);
  EXPECT_GT(f.size(), 2048u);
  int32_t root = Le32(f, 0);
  EXPECT_NE(root, 1024) << "the root moved to a block appended at the end";
  // The new root is the last block written: its position plus 1024 equals the file size.
  EXPECT_EQ(static_cast<size_t>(root) + 1024, f.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(TreeFind(keys[i]), static_cast<long>(i + 1)) << keys[i];
  EXPECT_EQ(TreeCheck(), "");
  for (size_t b = 1024; b < f.size(); b += 1024) EXPECT_LE(Le32(f, b), 1024) << "block " << b;
}

TEST_F(Tree, DefectiveBlocksAndPointersGiveMinusOne) {
  ASSERT_EQ(TreeNew(path_), 0);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(TreeAdd("key-" + std::to_string(i), i + 1), 0);
  ASSERT_EQ(TreeCheck(), "");
  std::string f = Slurp(path_);
  // root is the header's root pointer, root_used is the root block's used length, and first_child
  // is the left pointer of the root's first entry at root + 4.
  int32_t root = Le32(f, 0);
  int32_t root_used = Le32(f, static_cast<size_t>(root));
  int32_t first_child = Le32(f, static_cast<size_t>(root) + 4);
  TreeClose();

  // Each case pokes one word: the first child's used length beyond the block size; the root's
  // final pointer at root + used - 4, set out of range; the first entry's pointer, moved 10 bytes
  // off a multiple of 1024; or that pointer aimed back at the root, so that a search loops until
  // its iteration bound.
  struct Case {
    const char* what;
    long pos;
    int32_t value;
    const char* log;
  } cases[] = {
      {"used length 2000", first_child, 2000, "Illegal actlength"},
      {"pointer past 999,999,999", root + root_used - 4, 1000001536, "Illegal pointer"},
      {"pointer off the block grid", root + 4, first_child + 10, "Illegal pointer"},
      {"pointer to itself", root + 4, root, "Too many iterations"},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh copy of the sound file and an empty event log, so each
    // expected log line comes from its own defect.
    std::string copy = dir_ + "/copy.dat";
    std::ofstream(copy, std::ios::binary) << f;
    Poke32(copy, c.pos, c.value);
    unlink((dir_ + "/!event.log").c_str());
    ASSERT_EQ(TreeOpen(copy), 0) << c.what;
    long hits = 0, errors = 0;
    for (int i = 0; i < 200; ++i) {
      long r = TreeFind("key-" + std::to_string(i));
      // Lookups that miss the damage still succeed; at least one lookup must meet it and return -1
      // rather than 0.
      hits += r > 0;
      errors += r == -1;
    }
    EXPECT_GT(errors, 0) << c.what;
    EXPECT_NE(EventLog().find(c.log), std::string::npos) << c.what << ": " << EventLog();
    EXPECT_NE(TreeCheck(), "") << c.what;
    TreeClose();
  }
}

// Crafted files: blocks built byte by byte, as a damaged or hostile file
// would hold them.
struct RawEntry {
  int32_t left;
  int32_t info;
  std::string key;
};

// Lays out one block as the tree reads it: a 4-byte used length, then per entry a left pointer, 4
// bytes of info and the NUL-terminated key, then the final pointer. The used length covers all of
// these, and zeros pad the block to 1024.
std::string RawBlock(const std::vector<RawEntry>& entries, int32_t final_ptr) {
  std::string b(4, '\0');
  // Bytes are taken from the unsigned value, so a negative pointer comes out as its
  // two's-complement bytes.
  auto put = [&b](int32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>(static_cast<uint32_t>(v) >> (8 * i));
  };
  for (const RawEntry& e : entries) {
    put(e.left);
    put(e.info);
    b += e.key;
    b += '\0';
  }
  put(final_ptr);
  int32_t used = static_cast<int32_t>(b.size());
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<char>(static_cast<uint32_t>(used) >> (8 * i));
  b.resize(1024, '\0');
  return b;
}

// A two-level tree with 4-byte info: a root of 65 entries "m000".."m064"
// over the leaf at 2048 (and the one at 3072 for everything above), so that
// an insertion below "m000" lands in the leaf at 2048.
std::string RawTree(const std::vector<RawEntry>& leaf, int32_t bad_root_ptr = 0) {
  std::string f = RawBlock({}, 0);
  // Turns the zeroed first block into the file header; the blocks appended after it sit at 1024
  // (the root), 2048 and 3072.
  f.replace(0, 12, std::string("\x00\x04\x00\x00\x00\x04\x00\x00\x04\x00\x00\x00", 12));
  std::vector<RawEntry> root;
  for (int i = 0; i < 65; ++i) {
    char k[8];
    snprintf(k, sizeof k, "m%03d", i);
    // Only m000's left pointer leads to 2048; every other entry and the final pointer lead to
    // 3072, which holds "x" and "y". With bad_root_ptr set, entry m010 takes that value instead.
    root.push_back({i == 10 && bad_root_ptr ? bad_root_ptr : (i == 0 ? 2048 : 3072), i + 1, k});
  }
  f += RawBlock(root, 3072);
  f += RawBlock(leaf, 0);
  f += RawBlock({{0, 100, "x"}, {0, 101, "y"}}, 0);
  return f;
}

TEST_F(Tree, CraftedDefectsMakeInsertionsFailAndChangeNothing) {
  // With 4-byte info the longest key is 249, the same 253 bytes of key plus info as 237 with the
  // 16-byte info below.
  const std::string big(980, 'd');  // far beyond the longest key (249 here)
  struct Case {
    const char* what;
    std::string file;
    const char* find;  // a key whose search walks over the defect, or nullptr
    int add;           // 2 when the search for "b" meets the defect, -1 when the check before writing does
  } cases[] = {
      {"overlong key after the insertion place", RawTree({{0, 1, "a"}, {0, 2, "c"}, {0, 3, big}}), "e", -1},
      {"overlong key as the only entry", RawTree({{0, 3, big}}), "e", 2},
      {"leaf entry with a child pointer", RawTree({{0, 1, "a"}, {0, 2, "c"}, {3072, 3, "e"}}), nullptr, -1},
      {"inner pointer past the end of the file", RawTree({{0, 1, "a"}, {0, 2, "c"}}, 999 * 1024), nullptr, -1},
      {"inner pointer off the block grid", RawTree({{0, 1, "a"}, {0, 2, "c"}}, 3072 + 12), nullptr, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.file;
    ASSERT_EQ(TreeOpen(path_), 0);
    // "x" sorts after "m064", so its search follows the final pointer to 3072 and never touches
    // the leaf at 2048 or entry m010.
    EXPECT_EQ(TreeFind("x"), 100) << "the sound part still answers";
    if (c.find) {
      EXPECT_EQ(TreeFind(c.find), -1);
    }
    // "b" sorts below "m000" and so belongs in the leaf at 2048, the one that holds the defects of
    // the first three cases.
    EXPECT_EQ(TreeAdd("b", 7), c.add);
    // An update of a missing key inserts it and meets the same defect; where TreeAdd gives 2, the
    // update gives 3.
    EXPECT_EQ(TreeUpdate("b", 7), c.add == 2 ? 3 : c.add) << "an update that adds meets it too";
    EXPECT_NE(TreeCheck(), "");
    TreeClose();
    // The byte-for-byte comparison shows that a failed insertion left no partial split behind.
    EXPECT_EQ(Slurp(path_), c.file) << "the file is not changed";
  }
  // The same layout without the defect takes the insertion.
  std::string sound = RawTree({{0, 1, "a"}, {0, 2, "c"}});
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << sound;
  ASSERT_EQ(TreeOpen(path_), 0);
  EXPECT_EQ(TreeAdd("b", 7), 0);
  EXPECT_EQ(TreeFind("b"), 7);
}

TEST_F(Tree, OverlongKeysAreRefusedNotStored) {
  ASSERT_EQ(TreeNew2(path_, 16), 0);
  // 237 bytes is the longest key taken with 16-byte info; a key one byte longer is refused before
  // anything is written.
  std::string ok(237, 'k'), too_long(238, 'k');
  EXPECT_EQ(TreeAdd(ok, 1), 0);
  EXPECT_EQ(TreeFind(ok), 1);
  EXPECT_EQ(TreeAdd(too_long, 2), kTreeKeyTooLong);
  EXPECT_EQ(TreeUpdate(too_long, 2), kTreeKeyTooLong);
  EXPECT_EQ(TreeUpdatePos(std::string(5000, 'x'), 2, 4), kTreeKeyTooLong);
  EXPECT_EQ(TreeFind(too_long), 0);
  // An overlong key looks up as 0, not as an error, whether it is 238 bytes or 100000.
  EXPECT_EQ(TreeFind(std::string(100000, 'y')), 0);
  EXPECT_NE(EventLog().find("key too long"), std::string::npos);
  EXPECT_EQ(TreeCheck(), "");
  // Many entries of the largest size still split correctly.
  for (int i = 0; i < 100; ++i) {
    // Each key is exactly 237 bytes with a distinct numeric prefix. An entry then takes 4 + 16 +
    // 238 = 258 bytes, so a block holds three (4 + 3*258 + 4 = 782), while four would need 1040.
    std::string k = std::to_string(i) + std::string(237 - std::to_string(i).size(), 'z');
    ASSERT_EQ(TreeAdd(k, i + 1), 0);
  }
  EXPECT_EQ(TreeCheck(), "");
}

TEST_F(Tree, BlocksPastOneGigabyteStayReachable) {
  ASSERT_EQ(TreeNew(path_), 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(TreeAdd("early-" + std::to_string(i), i + 1), 0);
  TreeClose();
  // A large file without writing a gigabyte: everything past the tree is a hole.
  ASSERT_EQ(truncate(path_.c_str(), 1100L * 1024 * 1024), 0);
  ASSERT_EQ(TreeOpen(path_), 0);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(TreeAdd("late-" + std::to_string(i), i + 1), 0) << i;
  EXPECT_GT(TreeFileSize(), 1000000000LL);
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(TreeFind("late-" + std::to_string(i)), i + 1) << i;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(TreeFind("early-" + std::to_string(i)), i + 1);
  EXPECT_EQ(TreeCheck(), "");
}

TEST_F(Tree, GrowthPastThirtyTwoBitPositionsIsRefused) {
  ASSERT_EQ(TreeNew(path_), 0);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(TreeAdd("k" + std::to_string(i), i + 1), 0);
  TreeClose();
  // Leaves room for eight more 1024-byte blocks below kTreeMaxFile; splits use them up until an
  // insertion returns 3 and logs "file is full".
  ASSERT_EQ(truncate(path_.c_str(), kTreeMaxFile - 8 * 1024), 0);
  ASSERT_EQ(TreeOpen(path_), 0);
  int refused = -1;
  for (int i = 0; i < 2000 && refused < 0; ++i) {
    int r = TreeAdd("n" + std::to_string(i), i + 1);
    if (r == 3)
      refused = i;
    else
      ASSERT_EQ(r, 0);
  }
  // A value above 0 shows that some insertions still fit before the limit was reached.
  EXPECT_GT(refused, 0);
  EXPECT_LE(TreeFileSize(), kTreeMaxFile);
  EXPECT_EQ(TreeCheck(), "") << "a refused insertion leaves the tree whole";
  for (int i = 0; i < refused; ++i) EXPECT_EQ(TreeFind("n" + std::to_string(i)), i + 1);
  EXPECT_NE(EventLog().find("file is full"), std::string::npos);
}

// A fixed sequence of keys always gives the same file.
TEST_F(Tree, GoldenFile) {
  // A linear congruential sequence seeded with 12345 gives the same keys and info on every run;
  // every seventh key also gets its offset-8 field set to i.
  ASSERT_EQ(TreeNew2(path_, 16), 0);
  uint32_t x = 12345;
  for (int i = 0; i < 2000; ++i) {
    x = x * 1103515245u + 12345u;
    std::string k = "<" + std::to_string(x % 100000) + "." + std::to_string(i) + "@Golden.Example>";
    int r = TreeAdd(k, static_cast<long>(x & 0xFFFF));
    ASSERT_TRUE(r == 0 || r == 1);
    if (i % 7 == 0) TreeUpdatePos(k, i, 8);
  }
  TreeClose();
  std::string f = Slurp(path_);
  // The 64-bit FNV-1a hash covers every byte of the file, alongside its size of 140 blocks (143360
  // / 1024).
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : f) h = (h ^ c) * 1099511628211ULL;
  EXPECT_EQ(f.size(), 143360u);
  EXPECT_EQ(h, 15670968796986229184ULL) << std::hex << h;
}

// Random keys of every length up to the limit, mixed case and high bytes,
// against an ordered map with the same order; the tree is checked after every
// batch and closed and reopened in between.
TEST_F(Tree, RandomizedAgainstAnOrderedMap) {
  ASSERT_EQ(TreeNew2(path_, 16), 0);
  // The model sorts with TreeKeyCompare, so its order and its notion of equal keys match the
  // tree's.
  struct Less {
    bool operator()(const std::string& a, const std::string& b) const { return TreeKeyCompare(a, b) < 0; }
  };
  std::map<std::string, int32_t, Less> model;
  std::mt19937 rng(4711);
  const int max_key = TreeMaxKey();
  auto random_key = [&] {
    int kind = static_cast<int>(rng() % 10);
    // One key in ten is 1 to max_key bytes long, which reaches the size limit; the rest are 8 to
    // 47 bytes.
    size_t len = kind == 0 ? 1 + rng() % static_cast<unsigned>(max_key) : 8 + rng() % 40;
    std::string k;
    for (size_t i = 0; i < len; ++i) {
      unsigned r = rng() % 100;
      char c = r < 40 ? static_cast<char>('a' + rng() % 26) : r < 70 ? static_cast<char>('A' + rng() % 26)
             : r < 85 ? static_cast<char>('0' + rng() % 10) : static_cast<char>(1 + rng() % 255);
      k += c;
    }
    return k;
  };
  std::vector<std::string> known;
  const int batches = 40, per_batch = 10000;
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < per_batch; ++i) {
      unsigned op = rng() % 10;
      if (op < 6 || known.empty()) {
        std::string k = random_key();
        // (rng() & 0x7FFFFFFE) + 1 lies in 1..0x7FFFFFFF, so no stored value is the 0 that
        // TreeFind gives for a missing key.
        int32_t v = static_cast<int32_t>(rng() & 0x7FFFFFFE) + 1;
        bool exists = model.count(k) > 0;
        ASSERT_EQ(TreeAdd(k, v), exists ? 1 : 0);
        if (!exists) {
          model[k] = v;
          known.push_back(k);
        }
      } else if (op < 8) {
        const std::string& k = known[rng() % known.size()];
        std::string variant = k;
        // Lowercase letters are raised at random, so the variant may be the same key or a
        // different one; the model gives the right answer either way.
        for (char& c : variant)
          if (c >= 'a' && c <= 'z' && rng() % 2) c = static_cast<char>(c - 32);
        ASSERT_EQ(TreeFind(variant), model.count(variant) ? model[variant] : 0);
      } else if (op < 9) {
        const std::string& k = known[rng() % known.size()];
        int32_t v = static_cast<int32_t>(rng() & 0x7FFFFFFE) + 1;
        ASSERT_EQ(TreeUpdate(k, v), 0);
        model[k] = v;
      } else {
        std::string k = random_key();
        ASSERT_EQ(TreeFind(k), model.count(k) ? model[k] : 0);
      }
    }
    long keys = 0;
    int depth = 0;
    // Each batch ends with a structure check and a key count against the model, then a close and
    // reopen, so the next batch works from what is on disk.
    ASSERT_EQ(TreeCheck(&keys, &depth), "") << "batch " << b;
    ASSERT_EQ(keys, static_cast<long>(model.size()));
    TreeClose();
    ASSERT_EQ(TreeOpen(path_), 0);
  }
  // Every key the model holds is found with its last value.
  for (const auto& [k, v] : model) ASSERT_EQ(TreeFind(k), v);
}

}  // namespace
