/*
 * Checks the file helpers against real files in the fixture's throw-away start directory: sorted
 * listings with case-insensitive masks, a move that refuses to overwrite, atomic writes that keep
 * a file's mode, one spelling per known directory name, and path joining. The fixture tests make
 * files with Spit and read them with Slurp; the last two tests use plain TEST and need no
 * directory.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "../foundation/start_dir_fixture.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;
using FilesTest = brisel_test::StartDirTest;

TEST_F(FilesTest, ListingIsSortedAndMasksIgnoreCase) {
  for (const char* n : {"c.TXT", "a.txt", "b.txt", "d.log"}) Spit(InStart(n), n);
  ASSERT_TRUE(MakeDir(InStart("e.txt")));
  // e.txt matches *.TXT but is a directory, so ListDir without the third argument lists files
  // only; with true, directories are listed too.
  EXPECT_EQ(ListDir(root_, "*.TXT"), (std::vector<std::string>{"a.txt", "b.txt", "c.TXT"}));
  EXPECT_EQ(ListDir(root_, "?.Log"), (std::vector<std::string>{"d.log"}));
  const std::vector<std::string> dirs = ListDir(root_, "*", true);
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "e.txt"), dirs.end());
  // A directory that does not exist gives an empty list.
  EXPECT_TRUE(ListDir(InStart("nowhere")).empty());

  struct Case {
    const char* mask;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.TXT", "a.txt", true},     {"a?c", "ABC", true},    {"a?c", "ac", false},
      {"*.txt", "a.txt.bak", false}, {"*a*b", "xxAyyB", true}, {"A*", "ba", false},
      {"*", "", true},               {"", "a", false},
  };
  // A mask must cover the whole name: "*.txt" rejects "a.txt.bak", "*" accepts the empty name, and
  // the empty mask accepts no non-empty name.
  for (const Case& c : cases) EXPECT_EQ(MaskMatch(c.mask, c.name), c.match) << c.mask << " " << c.name;
}

TEST_F(FilesTest, MoveNeverReplacesAnExistingFile) {
  std::string from = InStart("from"), to = InStart("to");
  Spit(from, "moving");
  Spit(to, "already here");
  errno = 0;
  // Refused with EEXIST, and both files keep their contents.
  EXPECT_FALSE(MoveNoReplace(from, to));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(Slurp(from), "moving");
  EXPECT_EQ(Slurp(to), "already here");

  RemoveFile(to);
  EXPECT_TRUE(MoveNoReplace(from, to));
  EXPECT_FALSE(FileExists(from));
  EXPECT_EQ(Slurp(to), "moving");
}

TEST_F(FilesTest, AtomicWriteReplacesContentAndKeepsTheMode) {
  std::string file = InStart("f.txt");
  ASSERT_TRUE(WriteFileAtomic(file, "first version, long", 0640));
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The mode is changed between writes; the second write, given no mode, keeps 0600, and the
  // listing afterwards shows no temporary file left beside f.txt.
  chmod(file.c_str(), 0600);
  ASSERT_TRUE(WriteFileAtomic(file, "second"));
  EXPECT_EQ(Slurp(file), "second");
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ListDir(root_), std::vector<std::string>{"f.txt"});
}

TEST(DirNameTest, OneSpellingPerDirectory) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"jobs", "Jobs"},         {"AUTOPOST", "AutoPost"}, {"baginput", "BagInput"},
                        {"PicSort", "PicSort"},   {"job", "job"},           {"Jobs2", "Jobs2"}};
  // Known names map to one spelling in any input case; "job" and "Jobs2" are not known and pass
  // through unchanged.
  for (const Case& c : cases) EXPECT_EQ(DirName(c.in), c.out) << c.in;
}

TEST(PathJoinTest, OneSeparator) {
  EXPECT_EQ(PathJoin("/a", "b"), "/a/b");
  EXPECT_EQ(PathJoin("/a/", "b"), "/a/b");
  // A separator at the end of the first part or the start of the second is not doubled.
  EXPECT_EQ(PathJoin("/a", "/b"), "/a/b");
}

}  // namespace
