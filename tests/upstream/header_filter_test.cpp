// Download decisions on headers: filter lines and their matching, the
// letters-only subject, the good-author lists and the watch file.
#include "upstream/header_filter.h"

#include <chrono>
#include <thread>

#include "../store/store_fixture.h"
#include "store/article.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

// Each test writes its filter or good-list files into the store fixture's data directory. TearDown
// frees the loaded rules before the store is torn down, so rules read in one test cannot decide
// headers in the next.
class HeaderFilters : public brisel_test::StoreTest {
 protected:
  void TearDown() override {
    FilterFree();
    StoreTest::TearDown();
  }
  // The action for a header with these fields.
  char Check(const std::string& subject, const std::string& from, const std::string& msgid,
             const std::string& refs, long lines) {
    // Builds an overview line from the fields: article number 7, subject, author, a fixed date,
    // message-id, references, 1000 bytes and the line count. It scans that line and asks the
    // loaded rules, and the result is the action character of the deciding rule, or 0 when no rule
    // matches.
    line_ = "7\t" + subject + "\t" + from + "\t01 Jan 2026 10:00:00 +0000\t" + msgid + "\t" + refs + "\t1000\t" +
            std::to_string(lines) + "\t";
    XoverFields fx;
    EXPECT_EQ(ScanXover(line_, &fx), 0);
    return FilterCheck(fx);
  }
  std::string line_;
};

TEST_F(HeaderFilters, FirstMatchingRuleDecidesByField) {
  // Lines that start with ';' or a space, and empty lines, are comments. A rule is a field letter,
  // an action character, a space and the text, which gives the nine rules counted below.
  Spit(PathJoin(datadir, "filters.txt"),
       "; comment\r\n"
       "\r\n"
       " s- indented lines are comments too\r\n"
       "Sx SPAM\r\n"
       "s- boring\r\n"
       "u+ bigfilerar\r\n"
       "a+ friend@\r\n"
       "A- Loud@\r\n"
       "m- @junk.example\r\n"
       "M+ <Keep@\r\n"
       "R+ <thread@\r\n"
       "l- 5000\r\n");
  EXPECT_EQ(FilterRead("alt.test", false, true), 9);
  // Lower-case field letters match without regard to case and upper-case ones keep it. 'u' is
  // tried against the letters-only subject, so "Big-File_.RAR (1/5)" becomes "bigfilerar". The 'l'
  // rule matches 5000 lines but not 4999. When two rules match, the earlier line in the file wins.
  struct Case {
    const char* subject;
    const char* from;
    const char* msgid;
    const char* refs;
    long lines;
    char action;
  } const cases[] = {
      {"SPAM offer", "x@y", "<1@a>", "", 10, 'x'},
      {"spam offer", "x@y", "<1@a>", "", 10, 0},  // 'S' keeps case
      {"A BORING talk", "x@y", "<1@a>", "", 10, '-'},
      {"Big-File_.RAR (1/5)", "x@y", "<1@a>", "", 10, '+'},
      {"hello", "My FRIEND@home", "<1@a>", "", 10, '+'},
      {"hello", "loud@home", "<1@a>", "", 10, 0},  // 'A' keeps case
      {"hello", "Loud@home", "<1@a>", "", 10, '-'},
      {"hello", "x@y", "<1@JUNK.example>", "", 10, '-'},
      {"hello", "x@y", "<keep@a>", "", 10, 0},
      {"hello", "x@y", "<Keep@a>", "", 10, '+'},
      {"hello", "x@y", "<1@a>", "<thread@a>", 10, '+'},
      {"hello", "x@y", "<1@a>", "", 5000, '-'},
      {"hello", "x@y", "<1@a>", "", 4999, 0},
      {"SPAM and boring", "x@y", "<1@a>", "", 10, 'x'},  // order decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject + std::string(" / ") + c.from + " / " + c.msgid);
    EXPECT_EQ(Check(c.subject, c.from, c.msgid, c.refs, c.lines), c.action);
  }
}

TEST_F(HeaderFilters, BadLinesAreReportedAndSkipped) {
  Spit(PathJoin(datadir, "filters.txt"),
       "q+ field\r\n"
       "s? action\r\n"
       "s+-blank\r\n"
       "s+\r\n"
       "*+\r\n");
  // Only "*+" survives. The first character must be a field letter, the second a known action and
  // the third a space, with positions counted from 1 in the log, and a two-character line is too
  // short. The '*' rule then matches every header.
  EXPECT_EQ(FilterRead("alt.test", false, true), 1);
  std::string log = Console();
  EXPECT_NE(log.find("Filter: 1. char (q) illegal (q+ field)"), std::string::npos);
  EXPECT_NE(log.find("Filter: 2. char (?) illegal (s? action)"), std::string::npos);
  EXPECT_NE(log.find("Filter: 3. char (-) illegal (s+-blank)"), std::string::npos);
  EXPECT_NE(log.find("Filter: Illegal line too short (s+)"), std::string::npos);
  EXPECT_EQ(Check("anything", "x@y", "<1@a>", "", 1), '+');
}

TEST_F(HeaderFilters, GroupListIsTriedBeforeTheGlobalOne) {
  AddGroup("alt.test");
  Spit(PathJoin(GroupDir("alt.test"), "!filters.txt"), "s+ boring\r\n");
  Spit(PathJoin(datadir, "filters.txt"), "s- boring\r\n*-\r\n");
  // The second argument puts the group's own list ahead of the global one (1 + 2 rules), so its s+
  // decides; without it only the two global rules are read. With the third argument false the
  // global list is skipped, leaving 0 rules for a group whose file is missing.
  EXPECT_EQ(FilterRead("alt.test", true, true), 3);
  EXPECT_EQ(Check("boring", "x@y", "<1@a>", "", 1), '+');
  EXPECT_EQ(FilterRead("alt.test", false, true), 2);
  EXPECT_EQ(Check("boring", "x@y", "<1@a>", "", 1), '-');
  EXPECT_EQ(FilterRead("alt.other", true, false), 0);
  EXPECT_NE(Console().find("Filter file for group (alt.other) not found - ignored!"), std::string::npos);
}

TEST_F(HeaderFilters, LettersOnlySubject) {
  // Keeps only ASCII letters, lowered; digits, punctuation, spaces and the non-ASCII byte are
  // dropped, so a subject with no letters gives an empty string.
  EXPECT_EQ(MakeXldSubject("Big-File_01.RAR (1/5) \xe4x"), "bigfilerarx");
  EXPECT_EQ(MakeXldSubject("123 - ()"), "");
}

TEST_F(HeaderFilters, GoodListsAreCachedPerFileAndReadAgainWhenChanged) {
  AddGroup("alt.own");
  AddGroup("alt.test");
  grp_tab[static_cast<size_t>(GetGroupNumber("alt.own"))].grp_owngood = 1;
  const std::string global = PathJoin(datadir, "!good.txt");
  // The leading space is trimmed and the entry is found inside the full author text; the
  // one-character line is ignored.
  Spit(global, " trusted@example\r\nx\r\n");
  Spit(PathJoin(GroupDir("alt.own"), "!good.txt"), "local@example\r\n");
  EXPECT_EQ(CheckGood("Me <trusted@example>", "alt.test"), 1);
  EXPECT_EQ(CheckGood("x y z", "alt.test"), 0);  // one-character lines are no texts
  // A group with grp_owngood set uses only its own list, so the global entry gives 0 there.
  EXPECT_EQ(CheckGood("Me <trusted@example>", "alt.own"), 0);
  EXPECT_EQ(CheckGood("local@example", "alt.own"), 1);
  EXPECT_EQ(CheckGood("local@example", ""), 2);
  // Lookups do not read the file; a change is seen once it is looked at again.
  Spit(global, "newcomer@example\r\n");
  // Waits past a full second so the rewritten file is seen as changed. The new contents then
  // replace the old ones entirely, which drops trusted@example.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(CheckGood("newcomer@example", "alt.test"), 1);
  EXPECT_EQ(CheckGood("trusted@example", "alt.test"), 0);
}

TEST_F(HeaderFilters, WatchedHeadersAreAppended) {
  EXPECT_EQ(AddWatch("1\ta\tb"), 0);
  EXPECT_EQ(AddWatch("2\tc\td"), 0);
  // Each call appends one line, in call order: "+000000000", a tab, the given text and CRLF.
  EXPECT_EQ(Slurp(PathJoin(datadir, "watch.txt")), "+000000000\t1\ta\tb\r\n+000000000\t2\tc\td\r\n");
}

}  // namespace
