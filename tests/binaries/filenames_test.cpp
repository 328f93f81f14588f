// The known-file-name database: where a group's tree lies, what adding a
// name records, and how a subject is checked against the open tree.
#include "binaries/filenames.h"

#include <gtest/gtest.h>

#include <string>

#include "binaries/decode.h"
#include "foundation/settings.h"
#include "tests/store/store_fixture.h"

namespace {

using brisel_test::Slurp;

// Each test starts with the file types read and the group alt.pics in the store; TearDown closes
// the file tree before the store goes, so a tree opened by one test is not still open in the next.
class FileNames : public brisel_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ReadFileTypes();
    AddGroup("alt.pics");
  }
  void TearDown() override {
    CloseFileTree();
    StoreTest::TearDown();
  }
};

// A value beyond 2 (here 7) gets the same shared datadir tree as 0. With option 2, a relative name
// is placed under datadir, while an absolute name from InStart() is used as it stands.
TEST_F(FileNames, TheTreeOfAGroupFollowsItsOwnFileOption) {
  struct Case {
    int ownfile;
    std::string name;
    std::string tree;
  } cases[] = {
      {0, "", PathJoin(datadir, "!files.dat")},
      {1, "", PathJoin(GroupDir("alt.pics"), "!files.dat")},
      {2, "mine.dat", PathJoin(datadir, "mine.dat")},
      {2, InStart("elsewhere.dat"), InStart("elsewhere.dat")},
      {7, "", PathJoin(datadir, "!files.dat")},
  };
  for (const Case& c : cases) {
    // Group() hands back the stored group itself, so each case overwrites both fields and the next
    // GetFileTreeName() call sees the new setting.
    Group("alt.pics").grp_ownfile = c.ownfile;
    Group("alt.pics").grp_ownfilename = c.name;
    EXPECT_EQ(GetFileTreeName("alt.pics"), c.tree) << c.ownfile << c.name;
  }
  // An unknown group has no tree name, and both opening and adding for it fail with distinct
  // non-zero codes.
  EXPECT_EQ(GetFileTreeName("no.such.group"), "");
  EXPECT_EQ(OpenFileTree("no.such.group"), 3);
  EXPECT_EQ(AddFileName("no.such.group", "a.jpg"), 5);
}

TEST_F(FileNames, AddingRecordsANameOnceWithItsSequenceLines) {
  // A new name gives 0. A name already present when case is ignored gives 1, and the first
  // spelling is the one recorded.
  EXPECT_EQ(AddFileName("alt.pics", "Beach.JPG"), 0);
  EXPECT_EQ(AddFileName("alt.pics", "beach.jpg"), 1);
  // The path parts are stripped before the look-up, so "up.jpg" counts as a new name.
  EXPECT_EQ(AddFileName("alt.pics", "../../up.jpg"), 0);  // cleaned: "up.jpg"
  EXPECT_EQ(tree_nr, 1);
  // The default option puts the tree in datadir. rfind(..., 0) == 0 tests a prefix, so the first
  // entry written must be Beach.JPG as N:, G: and D: lines with CRLF.
  std::string seq = Slurp(PathJoin(datadir, "!files.seq"));
  EXPECT_EQ(seq.find("N: beach.jpg"), std::string::npos);
  ASSERT_EQ(seq.rfind("N: Beach.JPG\r\nG: alt.pics\r\nD: 20", 0), 0u) << seq;
  EXPECT_NE(seq.find("N: up.jpg\r\nG: alt.pics\r\n"), std::string::npos) << seq;
}

TEST_F(FileNames, ASubjectNamingAKnownFileIsFoundInTheOpenTree) {
  ASSERT_EQ(AddFileName("alt.pics", "beach.jpg"), 0);
  ASSERT_EQ(AddFileName("alt.pics", "file name.jpg"), 0);
  ASSERT_EQ(AddFileName("alt.pics", "what_.jpg"), 0);
  // Names added while the tree is closed are not found until OpenFileTree() loads them.
  EXPECT_EQ(CheckForFilenames(2, "beach.jpg (1/1)"), 0) << "a closed tree knows nothing";
  ASSERT_EQ(OpenFileTree("alt.pics"), 0);
  struct Case {
    const char* subject;
    int known;
  } cases[] = {
      {"Holiday - Beach.JPG (1/1)", 1},
      {"Re: beach.jpg", 0},
      {"other.jpg (1/1)", 0},
      {"\"file name.jpg\" yEnc (1/3)", 1},
      {"file name.jpg yEnc (1/3)", 0},  // unquoted: the name is "name.jpg"
      {"\"what?.jpg\" yEnc", 1},         // cleaned before the look-up
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckForFilenames(2, c.subject), c.known) << c.subject;
    EXPECT_EQ(tree_nr, 1);
  }
  // After a close no tree is open, so the close in TearDown finds nothing left to do.
  EXPECT_EQ(CloseFileTree(), 0);
  EXPECT_FALSE(FileTreeOpen());
}

TEST_F(FileNames, ANameFromASubjectIsCleanedBeforeUse) {
  ASSERT_EQ(CheckForFilenames(0, "Pics: \"what?.jpg\" yEnc"), 1);
  EXPECT_EQ(found_filename, "what_.jpg");
}

}  // namespace
