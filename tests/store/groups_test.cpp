// The group list on real files: loading, rebuilding and upgrading, the
// group codes, adding (and refusing) groups, deletion and the catalogue.
#include "store/groups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "../foundation/start_dir_fixture.h"
#include "foundation/question.h"
#include "platform/loop.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

// Fixture for the group tests. Each test gets a fresh server directory and temp directory under
// the start directory, and the global group table is reset before and after. Slot 0 of grp_tab
// stays an unused default entry, so groups are numbered from 1 to group_anz.
class Groups : public brisel_test::StartDirTest {
 protected:
  void SetUp() override {
    StartDirTest::SetUp();
    serverdir = InStart("server");
    // The server directory must exist for the group functions to work. A missing temp directory is
    // tolerated, so its result is not asserted.
    ASSERT_TRUE(MakeDir(serverdir));
    MakeDir(tempdir);
    group_anz = 0;
    grp_tab.assign(1, GroupEntry{});
    grp_reco.clear();
    // Cached name-to-code pairs are dropped, so one test's code file cannot leak codes into the
    // next test.
    GroupCodesForget();
  }
  void TearDown() override {
    // The same globals are cleared again before the base teardown, so suites that run after these
    // see an empty table.
    group_anz = 0;
    grp_tab.assign(1, GroupEntry{});
    grp_reco.clear();
    GroupCodesForget();
    StartDirTest::TearDown();
  }
  // A group directory as the system writes it.
  void MakeGroupDir(const std::string& name, const std::string& data_name) {
    ASSERT_TRUE(MakeDir(GroupDir(name)));
    // The name inside the data file may differ from the directory name, which lets a test build a
    // mismatched group. The artmin=5 and artmax=9 values let a test check that the counters were
    // read.
    Spit(PathJoin(GroupDir(name), "!data.txt"), "[data]\r\nname=" + data_name + "\r\nartmin=5\r\nartmax=9\r\n");
  }
  // Returns the names in table order, from slot 1 to group_anz, skipping the unused slot 0.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (int n = 1; n <= group_anz; ++n) out.push_back(grp_tab[static_cast<size_t>(n)].grp_name);
    return out;
  }
};

TEST_F(Groups, LoadingRebuildsFromDirectoriesOrCreatesTheAnnounceGroup) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> dirs;  // directory, name in its data file
    bool no_serverdir;
    int result;
    std::vector<std::string> groups;
  };
  // Each case gives the directories to create with the name in each data file, the expected return
  // value and the resulting list. A directory whose data file names another group (alt.c holding
  // alt.x) is left out. With no groups at all, the announce group is created. Without a server
  // directory the result is 1 and the list is empty.
  const Case cases[] = {
      {"two directories", {{"alt.a", "alt.a"}, {"alt.b", "alt.b"}}, false, 0, {"alt.a", "alt.b"}},
      {"nothing at all", {}, false, 0, {"brisel.announce"}},
      {"no server directory", {}, true, 1, {}},
      {"wrong name in the data file", {{"alt.a", "alt.a"}, {"alt.c", "alt.x"}}, false, 0, {"alt.a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from scratch, with no server directory contents and no grp-list.dat, so
    // ReadGroupList must rebuild the list from directories alone.
    std::filesystem::remove_all(serverdir);
    RemoveFile(PathJoin(datadir, "grp-list.dat"));
    if (!c.no_serverdir) MakeDir(serverdir);
    for (const auto& [dir, name] : c.dirs) MakeGroupDir(dir, name);
    EXPECT_EQ(ReadGroupList(), c.result);
    EXPECT_EQ(Names(), c.groups);
    // The second read must come from the list file written by the first read. The failed case has
    // nothing written, so it is skipped.
    if (!c.groups.empty()) {
      // The list is on disk and reads back the same.
      ReadGroupList();
      EXPECT_EQ(Names(), c.groups);
    }
  }
  // After the loop the last case's alt.a sits in slot 1, and its data file's artmin=5 and artmax=9
  // become grp_min and grp_max.
  EXPECT_EQ(grp_tab[1].grp_min, 5);
  EXPECT_EQ(grp_tab[1].grp_max, 9);
}

TEST_F(Groups, CodesComeFromTheCodeFileAndOnlyGrow) {
  std::string tree = PathJoin(datadir, "grp-tree.dat");
  // No file: the comment line comes first.
  EXPECT_EQ(GetGroupCode("alt.first"), 1);
  EXPECT_EQ(Slurp(tree), "# NEVER REMOVE LINES FROM THIS FILE !\r\n1,alt.first\r\n");
  struct Case {
    std::string file;
    std::string name;
    long code;
  };
  // Worked numbers: in the first case the largest code is 4 and there are 3 lines, so the new code
  // is 4+1=5. In the third case the ';' line and the line starting with a blank are skipped, so
  // the largest code is 7 and the new code is 8. In the fourth case the codes 1,2,3,1 have a
  // largest of 3, but the 4 lines give 4+1=5.
  const Case cases[] = {
      {"# NEVER\r\n1,a\r\n2,b\r\n4,c\r\n", "d", 5},    // largest code + 1, not count + 1
      {"# NEVER\r\n1,a\r\n2,b\r\n4,c\r\n", "b", 2},    // known name
      {"7,a\r\n; note\r\n 9,x\r\n1,b\r\n2,c\r\n", "z", 8},  // comments do not count
      {"1,a\r\n2,b\r\n3,c\r\n1,d\r\n", "e", 5},         // count + 1 when larger
      {"1,x,y\r\n", "x,y", 1},                          // the name runs from the first comma
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.name);
    Spit(tree, c.file);
    EXPECT_EQ(GetGroupCode(c.name), c.code);
    // The first call appended the new name, so the second call must find it and return the same
    // code.
    EXPECT_EQ(GetGroupCode(c.name), c.code) << "the same code on the second call";
  }
  // "x,y" was already in the last file, so nothing was appended.
  EXPECT_EQ(Slurp(tree), "1,x,y\r\n");
  // Bad names give distinct negative results: -2 for null, -3 for empty and -4 for a name holding
  // a tab.
  EXPECT_EQ(GetGroupCode(static_cast<const char*>(nullptr)), -2);
  EXPECT_EQ(GetGroupCode(""), -3);
  EXPECT_EQ(GetGroupCode("a\tb"), -4);
}

TEST_F(Groups, RefusedNamesCreateNothingAnywhere) {
  // A snapshot of the whole start tree, compared afterwards. This proves that paths climbing out
  // with ".." created nothing outside the server directory either.
  std::vector<std::string> before = ListDir(root_, "*", true);
  // The names cover climbing out, absolute paths, leading '.' and '~', a doubled dot, blanks,
  // backslash, a control character, the empty name, one character over kMaxGroupName, a wildcard,
  // and a comma, which separates code from name in grp-tree.dat.
  const std::string bad[] = {"../x",  "a/../../b", "..",  ".hidden", "~user", "a..b", "a b", "a\\b",
                             "a\x01z", "",          "/abs", std::string(kMaxGroupName + 1, 'a'), "a*b", "a,b"};
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AddNewGroup(name, 1, 1, 0), -2);
  }
  EXPECT_EQ(group_anz, 0);
  EXPECT_TRUE(ListDir(serverdir, "*", true).empty());
  EXPECT_EQ(ListDir(root_, "*", true), before);
  EXPECT_FALSE(FileExists(PathJoin(datadir, "grp-tree.dat")));
  EXPECT_FALSE(FileExists(PathJoin(datadir, "grp-list.dat")));
  EXPECT_FALSE(FileExists(PathJoin(root_, "x")));
  // A bad line in the list is not read either.
  Spit(PathJoin(datadir, "grp-list.dat"), "../x\r\nalt.ok\r\n");
  MakeGroupDir("alt.ok", "alt.ok");
  EXPECT_EQ(ReadGroupList(), 0);
  EXPECT_EQ(Names(), std::vector<std::string>{"alt.ok"});
}

TEST_F(Groups, ANewGroupHasEmptyRangesAndExactFiles) {
  base_default = 1;
  // The name is stored in lower case, so adding "alt.test" after "Alt.Test" finds the existing
  // group and returns 1 without adding a second entry.
  EXPECT_EQ(AddNewGroup("Alt.Test", 1, 0, 1), 0);
  EXPECT_EQ(AddNewGroup("alt.test", 1, 0, 1), 1);
  ASSERT_EQ(group_anz, 1);
  const GroupEntry& g = grp_tab[1];
  EXPECT_EQ(g.grp_name, "alt.test");
  EXPECT_EQ(g.grp_code, 1);
  EXPECT_EQ(GroupByCode(1), 1);
  EXPECT_EQ(g.grp_base, 1);
  EXPECT_EQ(g.grp_downmode, 1);
  EXPECT_EQ(Slurp(PathJoin(datadir, "grp-list.dat")), "alt.test\r\n");
  // Each range is written with its minimum one above its maximum (min 2, max 1), which marks it as
  // holding no articles.
  EXPECT_EQ(Slurp(PathJoin(GroupDir("alt.test"), "!data.txt")),
            "[data]\r\nname=alt.test\r\nartmin=2\r\nartmax=1\r\nartctr=0\r\nhdmin=2\r\nhdmax=1\r\nhdctr=0\r\n"
            "new=0\r\nunread=0\r\nbytes=0.000000e+00\r\noutbytes=0.000000e+00\r\noutanz=0\r\n");
  std::string opts = Slurp(PathJoin(GroupDir("alt.test"), "!options.ini"));
  // An rfind at position 0 returning 0 means the options file starts with exactly this settings
  // block.
  EXPECT_EQ(opts.rfind("[settings]\r\nname=alt.test\r\ncode=1\r\nbrisel=0\r\nusenet=1\r\nvisible=1\r\n", 0), 0u)
      << opts;
  // These sections only have to appear somewhere, because the creation date changes from run to
  // run.
  for (const char* part : {"[default]\r\n", "[expire]\r\n", "[post]\r\nmail=\r\n", "[creation]\r\ndate=",
                           "ownfilename=!files.dat\r\n"})
    EXPECT_NE(opts.find(part), std::string::npos) << part;
  time_t now = time(nullptr);
  struct tm u;
  gmtime_r(&now, &u);
  // The creation date is packed as YYMMDD counted from the year 2000, in UTC, and held in a long,
  // so leading zeros vanish.
  EXPECT_EQ(g.grp_crdate, (u.tm_year - 100) * 10000L + (u.tm_mon + 1) * 100 + u.tm_mday);
  // 18 December 2002, UTC.
  struct tm d = {};
  d.tm_year = 102;
  d.tm_mon = 11;
  d.tm_mday = 18;
  d.tm_hour = 23;
  d.tm_min = 5;
  d.tm_sec = 9;
  // Worked numbers: tm_year 102 gives (102-100)*10000 = 20000. December is tm_mon 11, so it counts
  // as month 12 and adds 1200, and the day adds 18, for 21218. The time 23:05:09 becomes 230509.
  SetGroupCreation(1, timegm(&d));
  EXPECT_EQ(grp_tab[1].grp_crdate, 21218);
  EXPECT_EQ(grp_tab[1].grp_crtime, 230509);
}

TEST_F(Groups, AFailingCodeRefusesTheGroup) {
  // A directory where the code file should be: it cannot be appended to.
  ASSERT_TRUE(MakeDir(PathJoin(datadir, "grp-tree.dat")));
  EXPECT_EQ(AddNewGroup("alt.nocode", 1, 1, 0), -3);
  EXPECT_EQ(group_anz, 0);
  EXPECT_FALSE(DirExists(GroupDir("alt.nocode")));
}

TEST_F(Groups, CountersAndOptionsSurviveARestartAndWrongCodesAreMended) {
  ASSERT_EQ(AddNewGroup("alt.one", 1, 1, 0), 0);
  ASSERT_EQ(AddNewGroup("alt.two", 0, 0, 1), 0);
  grp_tab[2].grp_max = 1234;
  grp_tab[2].grp_bytes = 1.5e9;
  grp_tab[2].grp_dirty = 1;
  // Writing the data files clears grp_dirty on the written entry, and its counters must come back
  // after the re-read below.
  GroupDataWriteAll(1);
  EXPECT_EQ(grp_tab[2].grp_dirty, 0);
  // The group's own options and a wrong stored code.
  std::string opts = PathJoin(GroupDir("alt.two"), "!options.ini");
  // The stored code 99 disagrees with grp-tree.dat, which maps alt.two to 2. Reading the list must
  // put 2 back in both the entry and the file.
  ASSERT_TRUE(ProfileSet(opts, "settings", "code", "99"));
  ASSERT_TRUE(ProfileSet(opts, "default", "xmax", "77"));
  // A value already in the global g_xmax must not replace the group's own xmax=77 when the options
  // file is rewritten with the mended code.
  g_xmax = 5;  // left over from some other group
  ASSERT_EQ(ReadGroupList(), 0);
  ASSERT_EQ(Names(), (std::vector<std::string>{"alt.one", "alt.two"}));
  EXPECT_EQ(grp_tab[2].grp_max, 1234);
  EXPECT_DOUBLE_EQ(grp_tab[2].grp_bytes, 1.5e9);
  EXPECT_EQ(grp_tab[2].grp_code, 2);
  EXPECT_EQ(ProfileGet(opts, "settings", "code"), "2");
  EXPECT_EQ(ProfileGet(opts, "default", "xmax"), "77") << "mending the code keeps the group's options";
  // After loading, gpp_name points at the options file of the last group read.
  EXPECT_EQ(gpp_name, PathJoin(GroupDir("alt.two"), "!options.ini"));
  // Group codes far beyond the table size still map back.
  Spit(PathJoin(datadir, "grp-tree.dat"), "1,alt.one\r\n2,alt.two\r\n20000,alt.far\r\n");
  // The cached codes are dropped so that the rewritten code file is read again.
  GroupCodesForget();
  EXPECT_EQ(AddNewGroup("alt.far", 1, 1, 0), 0);
  EXPECT_EQ(GroupByCode(20000), 3);
}

// An options file written by hand may hold only what its writer changed:
// a missing key takes what a new group gets, the code the one its name has.
// A file that cannot be read as written is reported, run with defaults
// where it fails, and never written over.
TEST_F(Groups, HandWrittenOptionsTakeDefaultsAndDamagedOnesAreReportedNotRewritten) {
  // Each case gives a hand-written options file, the settings expected after loading, and the
  // fault text expected (empty when the file is sound).
  struct Case {
    const char* name;
    const char* file;
    int usenet, downmode, visible, autoload;
    const char* fault;  // "" when the file is sound
  } const cases[] = {
      {"only the download mode", "[settings]\r\ndownmode=2\r\n", 1, 2, 1, 1, ""},
      {"an empty settings section", "[settings]\r\n", 1, 1, 1, 1, ""},
      {"keys set to what they are not by default", "[settings]\r\nusenet=0\r\nvisible=0\r\nbrisel=0\r\n", 0, 1, 0,
       0, ""},
      {"a word for a number", "[settings]\r\ndownmode=two\r\nusenet=0\r\n", 0, 1, 1, 1,
       "downmode=two is no number"},
      {"a wrong code in a damaged file", "[settings]\r\ncode=99\r\nvisible=yes\r\n", 1, 1, 1, 1,
       "visible=yes is no number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    group_anz = 0;
    grp_tab.assign(1, GroupEntry{});
    // Each case uses its own group name, built from its index in cases (alt.hand0, alt.hand1, and
    // so on), so its directory and code are new.
    std::string name = "alt.hand" + std::to_string(&c - cases);
    ASSERT_EQ(AddNewGroup(name, 1, 1, 1), 0);
    const long code = grp_tab[1].grp_code;
    const std::string opts = PathJoin(GroupDir(name), "!options.ini");
    Spit(opts, c.file);
    // The profile cache is flushed so the hand-written file is read instead of the copy cached
    // when the group was added.
    ProfileFlushCache();
    // Only the console output from this point on is checked, so messages from earlier cases do not
    // count.
    const size_t from = Console().size();
    ASSERT_EQ(ReadGroupList(), 0);
    int n = GetGroupNumber(name);
    ASSERT_GT(n, 0);
    const GroupEntry& g = grp_tab[static_cast<size_t>(n)];
    EXPECT_EQ(g.grp_code, code);
    EXPECT_EQ(g.grp_usenet, c.usenet);
    EXPECT_EQ(g.grp_downmode, c.downmode);
    EXPECT_EQ(g.grp_visible, c.visible);
    EXPECT_EQ(g.grp_autoload, c.autoload);
    // The file must stay byte for byte as written, whether it is sound or damaged.
    EXPECT_EQ(Slurp(opts), c.file) << "the file was rewritten";
    std::string log = Console().substr(from);
    EXPECT_EQ(log.find("defective"), std::string::npos) << log;
    std::vector<std::string> faults = GroupOptionFaults();
    if (*c.fault) {
      ASSERT_EQ(faults.size(), 1u);
      // A fault is reported as "group name: fault text", and the same text appears in the console
      // message.
      EXPECT_EQ(faults[0], name + ": " + c.fault);
      EXPECT_NE(log.find("the options file is damaged (" + std::string(c.fault) + ")"), std::string::npos) << log;
    } else {
      // gtest builds the failure message only when the check fails, and then faults is not empty,
      // so faults[0] is in range.
      EXPECT_TRUE(faults.empty()) << faults[0];
      EXPECT_EQ(log.find("options file"), std::string::npos) << log;
    }
  }
}

// The catalogue is looked up by bisecting it: every name is found, names
// between and beyond are not, and a pattern takes the names it matches.
TEST_F(Groups, TheCatalogueIsSearchedByNameAndByPattern) {
  // No grp-sum.dat exists yet, so no name is found and no pattern matches anything.
  EXPECT_FALSE(CatalogueHas("alt.any")) << "no catalogue yet";
  EXPECT_TRUE(CatalogueMatches("alt.*", 10).empty());
  std::string sum;
  std::vector<std::string> names;
  // 10000 names from the even numbers 0 to 19998: a multiple of 3 gets "alt.text", any other gets
  // "alt.bin". The bare "alt.bin" is added and the whole list is sorted, since bisection needs
  // sorted lines.
  for (int i = 0; i < 20000; i += 2) {
    char name[48];
    snprintf(name, sizeof name, "%s.g%05d", i % 3 ? "alt.bin" : "alt.text", i);
    names.push_back(name);
  }
  names.push_back("alt.bin");
  std::sort(names.begin(), names.end());
  // Each line is "name flag". Only names[5] gets the moderated flag m; every other name gets y.
  for (const std::string& n : names) sum += n + (n == names[5] ? " m\r\n" : " y\r\n");
  Spit(PathJoin(datadir, "grp-sum.dat"), sum);
  // Every 97th name is sampled, plus both ends, so the bisection is tested across the whole file.
  for (size_t i = 0; i < names.size(); i += 97) EXPECT_TRUE(CatalogueHas(names[i])) << names[i];
  EXPECT_TRUE(CatalogueHas(names.front()));
  EXPECT_TRUE(CatalogueHas(names.back()));
  EXPECT_TRUE(CatalogueHas(names[5])) << "a moderated group";
  // None of these is in the file: alt.bin.g00001 is odd, "a" sorts before the first line, "zzz"
  // after the last, "alt.bin.g" is only a prefix of names, and "alt.bin.g000020" is longer than
  // any name.
  for (const char* absent : {"alt.bin.g00001", "a", "zzz", "alt.bin.g", "alt.bin.g000020", ""})
    EXPECT_FALSE(CatalogueHas(absent)) << absent;
  // The bare "alt.bin" does not match "alt.bin.*", and the count_if prefix "alt.bin." leaves it
  // out as well.
  std::vector<std::string> bin = CatalogueMatches("alt.bin.*", 100000);
  EXPECT_EQ(bin.size(), static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
              return n.rfind("alt.bin.", 0) == 0;
            })));
  EXPECT_TRUE(std::is_sorted(bin.begin(), bin.end()));
  // '?' takes one character, giving the even numbers 0 to 8. Only 0 and 6 are multiples of 3 and
  // so carry the "alt.text" prefix.
  EXPECT_EQ(CatalogueMatches("alt.text.g0000?", 100), (std::vector<std::string>{"alt.text.g00000", "alt.text.g00006"}));
  // Of 19990 to 19998, only 19992 and 19998 are divisible by 3, so they are "alt.text" and the
  // rest are "alt.bin". The results come back sorted by name.
  EXPECT_EQ(CatalogueMatches("*.g1999[0-9]", 100),
            (std::vector<std::string>{"alt.bin.g19990", "alt.bin.g19994", "alt.bin.g19996", "alt.text.g19992",
                                      "alt.text.g19998"}));
  // With a limit of 3 the search returns 4 names, and the extra one tells the caller there are
  // more.
  EXPECT_EQ(CatalogueMatches("alt.*", 3).size(), 4u) << "one more than asked tells there are more";
  EXPECT_TRUE(CatalogueMatches("comp.*", 10).empty());
}

// A pattern that starts with a wildcard reads the whole catalogue: the loop
// runs between its steps, and the search still finds every match.
TEST_F(Groups, AWholeCatalogueSearchLetsTheLoopRun) {
  std::string sum;
  for (int i = 0; i < 20000; ++i) {
    char line[48];
    // 20000 names, alt.g00000 to alt.g19999, so a full scan takes many steps.
    snprintf(line, sizeof line, "alt.g%05d y\r\n", i);
    sum += line;
  }
  Spit(PathJoin(datadir, "grp-sum.dat"), sum);
  LoopInit();
  int turns = 0, ticks = 0;
  // The hook is called on each turn the search offers and returns true to continue. On the first
  // turn it sets a zero-delay timer, and ticks==1 proves the loop ran that timer before the search
  // ended.
  long_job_turn_hook = [&] {
    if (++turns == 1) SetCallbackTimer(0, [&] { ++ticks; });
    return true;
  };
  // The leading '*' forces a full read, and "1999?" matches the ten names alt.g19990 to
  // alt.g19999.
  std::vector<std::string> found = CatalogueMatches("*1999?", 100);
  // The hook and the loop are reset before any ASSERT can return early, so a failure does not
  // leave them set.
  long_job_turn_hook = nullptr;
  LoopReset();
  EXPECT_GT(turns, 1) << "the search never asked to let the loop run";
  EXPECT_EQ(ticks, 1) << "the loop did not run during the search";
  ASSERT_EQ(found.size(), 10u);
  EXPECT_EQ(found.front(), "alt.g19990");
  EXPECT_EQ(found.back(), "alt.g19999");
}

TEST_F(Groups, GroupDataIsReplacedNotRewrittenInPlace) {
  ASSERT_EQ(AddNewGroup("alt.safe", 1, 1, 0), 0);
  std::string data = PathJoin(GroupDir("alt.safe"), "!data.txt");
  std::string before = Slurp(data);
  std::string link = InStart("old-data");
  // The hard link keeps the old file's contents reachable. If the write replaces the file with a
  // new one, the link still reads the old bytes.
  ASSERT_EQ(::link(data.c_str(), link.c_str()), 0);
  grp_tab[1].grp_anz = 3;
  ASSERT_EQ(GroupDataWrite(1), 0);
  EXPECT_EQ(Slurp(link), before) << "a reader of the old file never sees a torn one";
  EXPECT_NE(Slurp(data).find("artctr=3\r\n"), std::string::npos);
  // Only the two group files remain, so no temporary file is left behind.
  EXPECT_EQ(ListDir(GroupDir("alt.safe")), (std::vector<std::string>{"!data.txt", "!options.ini"}));
}

TEST_F(Groups, DeletionMovesBelowDeletedGrpWithASuffixAndKeepsTheCode) {
  ASSERT_EQ(AddNewGroup("a.b", 1, 1, 0), 0);
  ASSERT_EQ(AddNewGroup("c.d", 1, 1, 0), 0);
  // The deleted-groups directory already holds "a.b", so the moved directory must get the suffix
  // "_1".
  std::string bin = InStart("deleted.grp");
  ASSERT_TRUE(MakeDir(bin));
  ASSERT_TRUE(MakeDir(PathJoin(bin, "a.b")));
  // Without confirmation, deletion returns 2 and leaves the group in place.
  EXPECT_EQ(DeleteGroup("a.b"), 2) << "not confirmed";
  UiCaptureBegin(true);
  // With capture begun with true, the deletion goes ahead. An unknown group gives 4.
  EXPECT_EQ(DeleteGroup("a.b"), 0);
  EXPECT_EQ(DeleteGroup("x.y"), 4);
  UiCaptureEnd();
  EXPECT_TRUE(FileExists(PathJoin(PathJoin(bin, "a.b_1"), "!data.txt")));
  EXPECT_FALSE(DirExists(GroupDir("a.b")));
  EXPECT_EQ(Names(), std::vector<std::string>{"c.d"});
  // c.d moves to slot 1 but keeps its code 2.
  EXPECT_EQ(GroupByCode(2), 1);
  EXPECT_EQ(Slurp(PathJoin(datadir, "grp-list.dat")), "c.d\r\n");
  ASSERT_EQ(AddNewGroup("a.b", 1, 1, 0), 0);
  // grp-tree.dat still maps a.b to 1, so adding it again brings back code 1.
  EXPECT_EQ(grp_tab[2].grp_code, 1) << "the old code comes back";
}

TEST_F(Groups, LostDirectoriesJoinTheList) {
  ASSERT_EQ(AddNewGroup("alt.known", 1, 1, 0), 0);
  MakeGroupDir("alt.lost", "alt.lost");
  MakeGroupDir("alt.empty", "alt.empty");
  // The joined directories: alt.lost is taken, but alt.empty without a data file, "~tmp" and the
  // upper-case "Alt.Upper" are not.
  RemoveFile(PathJoin(GroupDir("alt.empty"), "!data.txt"));
  MakeDir(PathJoin(serverdir, "~tmp"));
  MakeDir(PathJoin(serverdir, "Alt.Upper"));
  EXPECT_EQ(FindLostGroups(), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alt.known", "alt.lost"}));
  EXPECT_EQ(Slurp(PathJoin(datadir, "grp-list.dat")), "alt.known\r\nalt.lost\r\n");
  // alt.lost was not in grp-tree.dat, so it gets the next code after alt.known's code 1.
  EXPECT_EQ(grp_tab[2].grp_code, 2);
}

TEST_F(Groups, TheOldListIsUpgradedOnce) {
  // In the old text list, a line without blanks is skipped, and a line with only a name and two
  // numbers is still upgraded.
  Spit(PathJoin(serverdir, "grp-list.txt"),
       "alt.old 3 8 6 1 2 M2 V - U 2 40 39 B F - P - - #7 x\r\n"
       "no-blank-line\r\n"
       "alt.short 2 1\r\n");
  // alt.old already has code 7 in the code file, so it keeps 7, and alt.short gets 7+1=8.
  Spit(PathJoin(datadir, "grp-tree.dat"), "7,alt.old\r\n");
  EXPECT_EQ(ReadGroupList(), 0);
  ASSERT_EQ(Names(), (std::vector<std::string>{"alt.old", "alt.short"}));
  const GroupEntry& g = grp_tab[1];
  EXPECT_EQ(g.grp_max, 8);
  EXPECT_EQ(g.grp_downmode, 2);
  EXPECT_EQ(g.grp_visible, 1);
  EXPECT_EQ(g.grp_autoload, 0);
  EXPECT_EQ(g.grp_usenet, 1);
  EXPECT_EQ(g.grp_headmax, 40);
  EXPECT_EQ(g.grp_base, 1);
  EXPECT_EQ(g.grp_friends, 1);
  EXPECT_EQ(g.grp_moderated, 0);
  EXPECT_EQ(g.grp_expost, 1);
  EXPECT_EQ(g.grp_code, 7);
  EXPECT_EQ(grp_tab[2].grp_code, 8);
  // The old list is renamed to grp-list.old, so the second read below uses the new list and does
  // not upgrade again.
  EXPECT_TRUE(FileExists(PathJoin(serverdir, "grp-list.old")));
  EXPECT_FALSE(FileExists(PathJoin(serverdir, "grp-list.txt")));
  EXPECT_EQ(ReadGroupList(), 0);
  EXPECT_EQ(Names(), (std::vector<std::string>{"alt.old", "alt.short"}));
  EXPECT_EQ(grp_tab[1].grp_headmax, 40);
}

TEST_F(Groups, TheCatalogueMergesServerLists) {
  std::string sum = PathJoin(datadir, "grp-sum.dat");
  std::string list = InStart("list.txt");
  struct Case {
    const char* what;
    std::string catalogue;  // "" none
    std::string server;
    int mode;
    std::string after;
    std::string fresh;
    std::vector<std::string> log;
  };
  // Each case gives the catalogue before the run, the server list, the mode, the catalogue after,
  // the new-groups file and the log lines expected. Server lines "name n n flag" become "name
  // flag" in the catalogue. A differing moderation flag keeps the old flag and is logged. Mode 1
  // leaves the catalogue untouched but still writes the new groups.
  const Case cases[] = {
      {"moderation flag differs", "alt.x y\r\n", "alt.x 10 1 m\r\n", 2, "alt.x y\r\n", "",
       {"Modflag error in (alt.x). Old: y, New: m", "Moderation flag errors: 1"}},
      {"unsorted list, initial run", "", "comp.b 1 1 y\r\nalt.a 1 1 n\r\n", 0, "alt.a n\r\ncomp.b y\r\n",
       "alt.a n\r\ncomp.b y\r\n", {"Sorting the group list by name", "initial run"}},
      {"new big-8 group is suspicious", "alt.a n\r\nzz.z y\r\n", "alt.a 1 1 n\r\nsci.new 1 1 y\r\n", 2,
       "alt.a n\r\nsci.new y\r\nzz.z y\r\n", "sci.new y\r\n", {"Bogus BIG-8 group: (sci.new)", "Added  groups: 1"}},
      {"test only", "alt.a n\r\n", "alt.b 1 1 y\r\n", 1, "alt.a n\r\n", "alt.b y\r\n",
       {"Grouplist NOT updated"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveFile(sum);
    if (!c.catalogue.empty()) Spit(sum, c.catalogue);
    Spit(list, c.server);
    // Console() is read once before the console file is cut to empty, so out holds only this
    // case's messages.
    Console();
    fseek(console_, 0, SEEK_SET);
    ASSERT_EQ(ftruncate(fileno(console_), 0), 0);
    EXPECT_EQ(UpdateGroupList(list, c.mode), 0);
    EXPECT_EQ(Slurp(sum), c.after);
    EXPECT_EQ(Slurp(PathJoin(tempdir, "grp-new.txt")), c.fresh);
    std::string out = Console();
    for (const std::string& l : c.log) EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
  }
  // A server list that does not exist gives -1.
  EXPECT_EQ(UpdateGroupList(InStart("missing.txt"), 0), -1);
}

}  // namespace
