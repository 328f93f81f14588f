// Lookups by number in the sorted lists of a group, on files with the flaws
// real ones have: deleted lines, a line cut short by a crash, lines longer
// than one read, and numbers far apart.
#include <string>
#include <vector>

#include "store/index_lookup.h"
#include "store_fixture.h"

namespace {

using brisel_test::Spit;

// Each test starts with the group alt.test added. Index() names that group's article index, and
// Ids() lists a number range of one of its lists.
class Lookup : public brisel_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    AddGroup("alt.test");
  }
  std::string Index() { return PathJoin(GroupDir("alt.test"), "!index.txt"); }
  std::string Ids(long first, long last, ListKind kind = ListKind::kArticleIndex) {
    ListCursor c;
    if (!c.Open("alt.test", kind, first, last)) return "<none>";
    std::string out;
    long n;
    std::string_view t;
    while (c.Next(&n, &t)) out += std::to_string(n) + "=" + std::string(ListLineMessageId(kind, t)) + " ";
    return out;
  }
};

TEST_F(Lookup, FindAndStepInAFlawedIndex) {
  // 1, 2 deleted, 3, 7 with a long Message-ID, 9 deleted, 10, then every
  // tenth number up to 5000 and a last line without its line end.
  std::string text = "00000001,<1@x>\r\n*0000002,<2@x>\r\n00000003,<3@x>\r\n00000007,<" + std::string(9000, 'q') +
                     "@x>\r\n*0000009,<9@x>\r\n00000010,<10@x>\r\n";
  // This adds 499 lines, every tenth number from 20 to 5000, so the gaps between numbers are wide.
  for (long n = 20; n <= 5000; n += 10) {
    char b[64];
    snprintf(b, sizeof b, "%08ld,<%ld@x>\r\n", n, n);
    text += b;
  }
  // The last line is left without its CRLF, like a write cut short. Number 5003 must still be
  // found.
  text += "00005003,<5003@x>";
  Spit(Index(), text);
  struct Case {
    long number;
    int result;
    std::string id;
  } const finds[] = {{1, 0, "<1@x>"},   {2, -2, ""},      {3, 0, "<3@x>"},      {4, -2, ""},
                     {9, -2, ""},       {10, 0, "<10@x>"}, {2500, 0, "<2500@x>"}, {2505, -2, ""},
                     {5000, 0, "<5000@x>"}, {5003, 0, "<5003@x>"}, {5004, -2, ""}, {0, -2, ""}};
  // Result 0 means a live line was found. Result -2 means a deleted line (2, 9), a gap (4, 2505),
  // or a number outside the file (0, 5004).
  for (const Case& c : finds) {
    std::string line;
    EXPECT_EQ(FindListLine("alt.test", ListKind::kArticleIndex, c.number, &line), c.result) << c.number;
    if (c.result == 0) {
      EXPECT_EQ(ListLineMessageId(ListKind::kArticleIndex, line), c.id) << c.number;
    }
  }
  std::string line;
  EXPECT_EQ(FindListLine("alt.test", ListKind::kArticleIndex, 7, &line), 0);
  // The size is 9000 'q' characters plus the 4 characters of "<" and "@x>", giving 9004.
  EXPECT_EQ(ListLineMessageId(ListKind::kArticleIndex, line).size(), 9000u + 4u);
  // GetArticleId answers from the same search.
  EXPECT_EQ(GetArticleId("alt.test", 2500), 0);
  EXPECT_EQ(fBuf, "<2500@x>");
  EXPECT_EQ(GetArticleId("alt.test", 2), -2);

  struct Step {
    long from;
    int dir;
    int result;
    long found;
  } const steps[] = {{1, 1, 0, 3},     {3, 1, 0, 7},      {7, 1, 0, 10},   {10, -1, 0, 7},   {3, -1, 0, 1},
                     {1, -1, -2, 0},   {2, -1, 0, 1},     {25, 1, 0, 30},  {25, -1, 0, 20},  {5000, 1, 0, 5003},
                     {5003, 1, -2, 0}, {9999, -1, 0, 5003}, {0, 1, 0, 1}};
  for (const Step& s : steps) {
    long found = 0;
    // Stepping skips deleted lines: from 1 forward gives 3, and from 7 forward gives 10. A start
    // that is itself deleted or absent still works: 2 backward gives 1, 0 forward gives 1, and
    // 9999 backward gives 5003.
    EXPECT_EQ(StepListLine("alt.test", ListKind::kArticleIndex, s.from, s.dir, 0, 1L << 30, &found, &line), s.result)
        << s.from << " " << s.dir;
    if (s.result == 0) {
      EXPECT_EQ(found, s.found) << s.from << " " << s.dir;
    }
  }
  long found = 0;
  // With the upper bound set to 5, the next live line after 3 is 7, which lies outside the bound,
  // so the result is -2.
  EXPECT_EQ(StepListLine("alt.test", ListKind::kArticleIndex, 3, 1, 0, 5, &found, &line), -2) << "past the highest";

  EXPECT_EQ(Ids(2, 10), "3=<3@x> 7=<" + std::string(9000, 'q') + "@x> 10=<10@x> ");
  EXPECT_EQ(Ids(4990, 9000), "4990=<4990@x> 5000=<5000@x> 5003=<5003@x> ");
  EXPECT_EQ(Ids(11, 19), "");
  EXPECT_EQ(Ids(6000, 7000), "");
  // A first number above the last one yields no lines.
  EXPECT_EQ(Ids(5, 4), "");
  RemoveFile(Index());
  EXPECT_EQ(Ids(1, 5), "<none>");
  // A missing file gives -1, which is not the -2 returned for a missing number.
  EXPECT_EQ(FindListLine("alt.test", ListKind::kArticleIndex, 1, &line), -1);
  EXPECT_EQ(GetArticleId("alt.test", 1), -1);
}

TEST_F(Lookup, LocalOverviewRanges) {
  std::string text;
  for (long n = 100; n <= 3000; n += 3) {
    text += std::to_string(n) + "\tsubject " + std::to_string(n) + "\tauthor\tdate\t<" + std::to_string(n) +
            "@x>\t\t10\t1\t\r\n";
    if (n == 400) text += "*01\tdeleted\r\n";
  }
  Spit(PathJoin(GroupDir("alt.test"), "!xoverloc.txt"), text);
  EXPECT_EQ(Ids(395, 405, ListKind::kLocalOverview), "397=<397@x> 400=<400@x> 403=<403@x> ");
  EXPECT_EQ(Ids(1, 101, ListKind::kLocalOverview), "100=<100@x> ");
  // Numbers run 100 + 3k, so the last one not above 3000 is 2998.
  EXPECT_EQ(Ids(2998, 5000, ListKind::kLocalOverview), "2998=<2998@x> ");
  std::string line;
  ASSERT_EQ(FindListLine("alt.test", ListKind::kLocalOverview, 1000, &line), 0);
  EXPECT_EQ(OverviewField(line, 1), "subject 1000");
  // Fields are counted from 0 at the number, so field 7 is the "1" after "10". Field 20 lies past
  // the end and reads as empty.
  EXPECT_EQ(OverviewField(line, 7), "1");
  EXPECT_EQ(OverviewField(line, 20), "");
}

}  // namespace
