// Expiry on real files: article files by age, count, volume and keep mark,
// data files, local overviews, header stores, and the index rebuilds with a
// process killed at each step of the swap.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/text.h"
#include "store/expire.h"
#include "store/index_lookup.h"
#include "store/verify.h"
#include "store_fixture.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

class Expiry : public brisel_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    iDsp = 0;
    expire_days = expire_hours = expire_max = 0;
    expire_volume = 0;
    expire_hdays = expire_hmax = 0;
    can_expire = 0;
    expire_history = 0;
  }
  // A group whose first article gets number 1.
  int NewGroup(const std::string& name, bool data_store = false) {
    int n = AddGroup(name, data_store);
    grp_tab[static_cast<size_t>(n)].grp_min = 1;
    grp_tab[static_cast<size_t>(n)].grp_max = 0;
    return n;
  }
  // Stores an article with `body` in `group`; its article number.
  long Store(const std::string& group, const std::string& id, const std::string& body = "body\r\n") {
    EXPECT_EQ(XmanAddArticle(group, Article(id, body), id), 0) << id;
    return Group(group).grp_max;
  }
  static void SetAge(const std::string& path, double hours) {
    time_t t = time(nullptr) - static_cast<time_t>(hours * 3600);
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  }
  // The article numbers whose file is still in the group directory.
  std::set<long> Files(const std::string& group) {
    std::set<long> out;
    for (const std::string& name : ListDir(GroupDir(group), "*.ntx")) out.insert(strtol(name.c_str(), nullptr, 10));
    return out;
  }
  // The numbers of the live lines of a numbered list.
  std::set<long> Lines(const std::string& group, const char* file) {
    std::set<long> out;
    std::string text = Slurp(PathJoin(GroupDir(group), file));
    for (std::string_view l : SplitLines(text))
      if (!l.empty() && l[0] != '*') out.insert(strtol(std::string(l).c_str(), nullptr, 10));
    return out;
  }
  std::string ExpiredDir(const std::string& group) { return PathJoin(InStart("expired.ntx"), group); }
};

// ---------------------------------------------------------------------------
// Article files

struct LimitCase {
  const char* name;
  int days, hours, max;
  long volume_mb;
  std::vector<double> ages;     // hours, one per article (numbers 1..n)
  size_t body;                  // bytes of each body
  int keep_nr;                  // an article with the keep mark (0: none)
  int keepignore;
  std::set<long> stays;
};

TEST_F(Expiry, ArticleFilesByAgeCountVolumeAndKeep) {
  const LimitCase cases[] = {
      {"days replace hours (2 days = 48 hours)", 2, 5, 0, 0, {72, 48.02, 47.98, 1}, 10, 0, 0, {3, 4}},
      {"hours alone", 0, 5, 0, 0, {6, 5.01, 4.99}, 10, 0, 0, {3}},
      {"count keeps the highest numbers, whatever the age", 0, 0, 2, 0, {1, 2, 3, 4, 5}, 10, 0, 0, {4, 5}},
      {"count and age together", 0, 10, 3, 0, {20, 1, 20, 1, 1}, 10, 0, 0, {4, 5}},
      {"volume: the lowest go until the rest fits", 0, 0, 100, 1, {1, 1, 1}, 600000, 0, 0, {3}},
      {"the keep mark protects an old article", 1, 0, 0, 0, {30, 30, 1}, 10, 1, 0, {1, 3}},
      {"exp_keepignore overrides the keep mark", 1, 0, 0, 0, {30, 30, 1}, 10, 1, 1, {3}},
      {"no age and no count limit: nothing to do", 0, 0, 0, 5, {900, 900}, 10, 0, 0, {1, 2}},
      {"all expired", 0, 1, 0, 0, {2, 2}, 10, 0, 0, {}},
      {"an empty group with a volume limit", 0, 1, 0, 1, {}, 10, 0, 0, {}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string group = "alt.t" + std::to_string(&c - cases);
    NewGroup(group);
    std::vector<std::string> ids;
    for (size_t i = 0; i < c.ages.size(); ++i) {
      ids.push_back("<" + std::to_string(i + 1) + "." + group + "@x>");
      long nr = Store(group, ids.back(), std::string(c.body, 'b') + "\r\n");
      ASSERT_EQ(nr, static_cast<long>(i + 1));
      SetAge(ArticlePath(group, nr), c.ages[i]);
    }
    if (c.keep_nr) {
      tree_nr = 1;
      const std::string& id = ids[static_cast<size_t>(c.keep_nr - 1)];
      ASSERT_EQ(TreeUpdatePos(id, Record(id)[0] | kMsgKeep, kRecFlags), 0);
    }
    expire_days = c.days, expire_hours = c.hours, expire_max = c.max, expire_volume = c.volume_mb;
    exp_keepignore = c.keepignore;
    ASSERT_EQ(Expire(GetGroupNumber(group), 0), 0);
    EXPECT_EQ(Files(group), c.stays);
    EXPECT_EQ(Lines(group, "!xoverloc.txt"), c.stays) << "the local overview names what stays";
    EXPECT_EQ(Lines(group, "!index.txt"), c.stays);
    for (size_t i = 0; i < ids.size(); ++i) {
      long nr = static_cast<long>(i + 1);
      bool stays = c.stays.count(nr) > 0;
      EXPECT_EQ((Record(ids[i])[0] & kMsgExpired) != 0, !stays) << ids[i];
      EXPECT_EQ(FileExists(PathJoin(ExpiredDir(group), ArticlePath(group, nr).substr(GroupDir(group).size() + 1))),
                !stays && c.ages.size() > 0)
          << "an expired file moves below expired.ntx";
    }
    const GroupEntry& g = Group(group);
    EXPECT_EQ(g.grp_anz, static_cast<long>(c.stays.size()));
    EXPECT_EQ(g.grp_max, static_cast<long>(c.ages.size())) << "the highest number never goes back";
    EXPECT_EQ(g.grp_min, c.stays.empty() ? g.grp_max + 1 : *c.stays.begin());
  }
}

// Names of article files are eight digits only up to 99,999,999: past that
// the name order is not the number order, and the count limit must still
// remove the lowest numbers.
TEST_F(Expiry, CountLimitGoesByNumberNotByName) {
  NewGroup("alt.big");
  Group("alt.big").grp_max = 99999997;
  Group("alt.big").grp_min = 99999998;
  for (int i = 0; i < 4; ++i) Store("alt.big", "<big" + std::to_string(i) + "@x>");
  ASSERT_EQ(Files("alt.big"), (std::set<long>{99999998, 99999999, 100000000, 100000001}));
  expire_max = 2;
  ASSERT_EQ(Expire(GetGroupNumber("alt.big"), 0), 0);
  EXPECT_EQ(Files("alt.big"), (std::set<long>{100000000, 100000001}));
  EXPECT_EQ(Group("alt.big").grp_min, 100000000);
}

// "expired.ntx" on another file system (a link to tmpfs): the move copies
// and deletes instead of failing and keeping every article for ever.
TEST_F(Expiry, MoveToExpiredCrossesFileSystems) {
  struct statfs here, shm;
  if (statfs(root_.c_str(), &here) != 0 || statfs("/dev/shm", &shm) != 0 || here.f_type == shm.f_type)
    GTEST_SKIP() << "no second file system at /dev/shm";
  char tmpl[] = "/dev/shm/brisel_expired_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string other = tmpl;
  ASSERT_EQ(symlink(other.c_str(), InStart("expired.ntx").c_str()), 0);
  NewGroup("alt.far");
  Store("alt.far", "<f1@x>", "first\r\n");
  Store("alt.far", "<f2@x>");
  SetAge(ArticlePath("alt.far", 1), 10);
  expire_hours = 5;
  ASSERT_EQ(Expire(GetGroupNumber("alt.far"), 0), 0);
  EXPECT_EQ(Files("alt.far"), (std::set<long>{2}));
  std::string moved = Slurp(PathJoin(PathJoin(other, "alt.far"), "00000001.ntx"));
  EXPECT_NE(moved.find("first"), std::string::npos) << "the whole article arrived on the other file system";
  EXPECT_TRUE(Record("<f1@x>")[0] & kMsgExpired);
  std::filesystem::remove_all(other);
}

// A move that fails keeps the article whole: its file, its overview line
// and its record.
TEST_F(Expiry, AFailedMoveKeepsTheArticleAndItsLine) {
  NewGroup("alt.stuck");
  Store("alt.stuck", "<s1@x>");
  Store("alt.stuck", "<s2@x>");
  SetAge(ArticlePath("alt.stuck", 1), 10);
  MakeDir(InStart("expired.ntx"));
  Spit(ExpiredDir("alt.stuck"), "a file where the directory should be");
  expire_hours = 5;
  ASSERT_EQ(Expire(GetGroupNumber("alt.stuck"), 0), 0);
  EXPECT_EQ(Files("alt.stuck"), (std::set<long>{1, 2}));
  EXPECT_EQ(Lines("alt.stuck", "!xoverloc.txt"), (std::set<long>{1, 2}));
  EXPECT_FALSE(Record("<s1@x>")[0] & kMsgExpired);
  EXPECT_EQ(Group("alt.stuck").grp_anz, 2);
}

// Stopped in the middle, a group is left consistent: every article file
// that is gone has lost its overview and index line, every one still there
// has kept them.
TEST_F(Expiry, AStoppedRunLeavesFilesAndLinesAgreeing) {
  constexpr long kCount = 6000;
  NewGroup("alt.stop");
  std::string dir = GroupDir("alt.stop"), idx, xov;
  const long code = Group("alt.stop").grp_code;
  tree_nr = 1;
  for (long n = 1; n <= kCount; ++n) {
    std::string id = "<p" + std::to_string(n) + "@x>";
    Spit(ArticlePath("alt.stop", n), "Subject: s\r\nMessage-ID: " + id + "\r\n\r\nbody\r\n");
    SetAge(ArticlePath("alt.stop", n), 50);
    char num[32];
    snprintf(num, sizeof num, "%08ld,", n);
    idx += num + id + "\r\n";
    xov += std::to_string(n) + "\ts\ta\tdate\t" + id + "\t\t10\t1\t\r\n";
    uint8_t rec[kRecordSize];
    MsgRecord(rec, kMsgGroupFile | kMsgHeader, static_cast<int32_t>(code), static_cast<int32_t>(n), 0);
    ASSERT_EQ(TreeAddRecord(id, rec), 0);
  }
  Spit(PathJoin(dir, "!index.txt"), idx);
  Spit(PathJoin(dir, "!xoverloc.txt"), xov);
  GroupEntry& g = Group("alt.stop");
  g.grp_min = 1, g.grp_max = kCount, g.grp_anz = kCount;
  LoopInit();
  int ticks = 0;
  std::string status;
  // The loop runs once files are being moved; its handler reads the status
  // and asks the run to stop, as the operator's command would.
  long_job_turn_hook = [&] {
    if (ticks || FileExists(ArticlePath("alt.stop", 1))) return false;
    SetCallbackTimer(0, [&] {
      ++ticks;
      status = ExpireStatus();
      exp_stop = 1;
    });
    return true;
  };
  expire_hours = 24;
  ASSERT_EQ(Expire(GetGroupNumber("alt.stop"), 0), 0);
  long_job_turn_hook = nullptr;
  LoopReset();
  ASSERT_EQ(ticks, 1) << "the run never let the loop run";
  EXPECT_EQ(status.rfind("articles alt.stop, ", 0), 0u) << status;
  EXPECT_NE(status.find(" of 6000 done)"), std::string::npos) << "the articles and headers to do: " << status;
  EXPECT_EQ(ExpireStatus(), "") << "no run, no status";
  std::set<long> files = Files("alt.stop");
  ASSERT_GT(files.size(), 0u) << "the run was not stopped";
  ASSERT_LT(files.size(), static_cast<size_t>(kCount)) << "the run stopped before moving anything";
  EXPECT_EQ(Lines("alt.stop", "!xoverloc.txt"), files);
  EXPECT_EQ(Lines("alt.stop", "!index.txt"), files);
  for (long n : {1L, kCount / 2, kCount})
    EXPECT_EQ((Record("<p" + std::to_string(n) + "@x>")[0] & kMsgExpired) != 0, files.count(n) == 0) << n;
  EXPECT_EQ(exp_stop, 0) << "the stop request ends with the run";
}

// Killed while it moves files, a run leaves no live overview line for a
// file that is gone, and the base opens again.
TEST_F(Expiry, KilledWhileMovingNoLineNamesAGoneFile) {
  constexpr long kCount = 8000;
  NewGroup("alt.kill");
  std::string dir = GroupDir("alt.kill"), xov;
  const long code = Group("alt.kill").grp_code;
  tree_nr = 1;
  for (long n = 1; n <= kCount; ++n) {
    std::string id = "<q" + std::to_string(n) + "@x>";
    Spit(ArticlePath("alt.kill", n), "Subject: s\r\nMessage-ID: " + id + "\r\n\r\nbody\r\n");
    SetAge(ArticlePath("alt.kill", n), 50);
    xov += std::to_string(n) + "\ts\ta\tdate\t" + id + "\t\t10\t1\t\r\n";
    uint8_t rec[kRecordSize];
    MsgRecord(rec, kMsgGroupFile | kMsgHeader, static_cast<int32_t>(code), static_cast<int32_t>(n), 0);
    ASSERT_EQ(TreeAddRecord(id, rec), 0);
  }
  Spit(PathJoin(dir, "!xoverloc.txt"), xov);
  Group("alt.kill").grp_min = 1, Group("alt.kill").grp_max = kCount, Group("alt.kill").grp_anz = kCount;
  GroupDataWrite(GetGroupNumber("alt.kill"));
  expire_hours = 24;
  pid_t pid = fork();
  if (pid == 0) {
    // Killed at the first step after a quarter of the files is gone.
    long_job_turn_hook = [&] {
      if (!FileExists(ArticlePath("alt.kill", kCount / 4))) raise(SIGKILL);
      return false;
    };
    Expire(GetGroupNumber("alt.kill"), 0);
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(FileExists(ArticlePath("alt.kill", kCount))) << "the child finished before it was killed";
  TreeStop();
  ASSERT_EQ(ReadGroupList(), 0);
  ASSERT_EQ(TreeStart(0), 0);
  BaseRecover();
  std::set<long> files = Files("alt.kill");
  for (long n : Lines("alt.kill", "!xoverloc.txt")) ASSERT_TRUE(files.count(n)) << "a live line for a gone file: " << n;
  // The next run finishes the work.
  ASSERT_EQ(Expire(GetGroupNumber("alt.kill"), 0), 0);
  EXPECT_TRUE(Files("alt.kill").empty());
  EXPECT_TRUE(Lines("alt.kill", "!xoverloc.txt").empty());
}

struct ModeCase {
  const char* name;
  int exmode;
  int singlemode;
  bool options_file;
  bool expired;
};

TEST_F(Expiry, GroupModesAndSingleMode) {
  const ModeCase cases[] = {
      {"mode 0: the settings", 0, 0, false, true},
      {"mode 2: never, headers included", 2, 0, false, false},
      {"mode 2 with singlemode: the settings", 2, 1, false, true},
      {"mode 1: the group's own values (none to expire)", 1, 0, true, false},
      {"mode 1 without an options file: the settings", 1, 0, false, true},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string group = "alt.m" + std::to_string(&c - cases);
    int n = NewGroup(group);
    long first = Store(group, "<m1." + group + "@x>");
    Store(group, "<m2." + group + "@x>");
    SetAge(ArticlePath(group, first), 100);
    Group(group).grp_exmode = c.exmode;
    std::string options = PathJoin(GroupDir(group), "!options.ini");
    if (c.options_file)
      Spit(options, "[expire]\r\nexpire_days=30\r\nexpire_max=0\r\nexpire_hmax=0\r\n");
    else
      RemoveFile(options);
    ProfileFlushCache();
    expire_hours = 24;
    expire_hmax = 1;
    ASSERT_EQ(Expire(n, c.singlemode), 0);
    EXPECT_EQ(Files(group).count(first) == 0, c.expired);
    EXPECT_EQ(Group(group).grp_headanz, c.expired ? 1 : 2) << "the header limits go with the article limits";
  }
}

// ---------------------------------------------------------------------------
// Data files

class DataExpiry : public Expiry {
 protected:
  // Sets the time of record `id` in its data file `hours` back.
  void AgeRecord(const std::string& id, double hours) {
    auto rec = Record(id);
    ASSERT_TRUE(rec[0] & kMsgDataFile) << id;
    std::string path = DataFileName(-rec[1]);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    char t[16];
    snprintf(t, sizeof t, "%010ld", static_cast<long>(time(nullptr) - static_cast<time_t>(hours * 3600)));
    ASSERT_EQ(pwrite(fd, t, 10, -rec[2] + 9), 10);
    close(fd);
  }
  // The next record starts a new data file.
  void NextDataFile() { data_actlen = data_maxlen; }
};

TEST_F(DataExpiry, AFullyExpiredFileBecomesOldButNotTheFileBeingFilled) {
  NewGroup("alt.data", true);
  Store("alt.data", "<d1@x>");
  Store("alt.data", "<d2@x>");
  NextDataFile();
  Store("alt.data", "<d3@x>");
  Store("alt.data", "<d4@x>");
  long first = -Record("<d1@x>")[1], current = -Record("<d4@x>")[1];
  ASSERT_NE(first, current);
  for (const char* id : {"<d1@x>", "<d2@x>", "<d3@x>"}) AgeRecord(id, 30);
  expire_hours = 24;
  ASSERT_EQ(Expire(0, 0), 0);
  EXPECT_FALSE(FileExists(DataFileName(first)));
  char old[32];
  snprintf(old, sizeof old, "b%07ld.old", first);
  EXPECT_TRUE(FileExists(PathJoin(basedir, old)));
  EXPECT_TRUE(FileExists(DataFileName(current))) << "the file being filled stays";
  for (const char* id : {"<d1@x>", "<d2@x>", "<d3@x>"}) EXPECT_TRUE(Record(id)[0] & kMsgExpired) << id;
  EXPECT_FALSE(Record("<d4@x>")[0] & kMsgExpired);
  EXPECT_NE(Fetch("<d4@x>", "alt.data").find("body"), std::string::npos);
  EXPECT_EQ(Lines("alt.data", "!xoverloc.txt"), (std::set<long>{4})) << "expired records leave the local overview";
  EXPECT_EQ(Group("alt.data").grp_min, 4);
}

// A record whose frame is damaged ends the walk of its file: the records
// after it were never looked at and may be live, so the file stays.
TEST_F(DataExpiry, ADamagedRecordKeepsItsFile) {
  NewGroup("alt.data", true);
  for (const char* id : {"<c1@x>", "<c2@x>", "<c3@x>"}) Store("alt.data", id);
  NextDataFile();
  Store("alt.data", "<c4@x>");
  AgeRecord("<c1@x>", 30);
  AgeRecord("<c2@x>", 30);
  auto rec = Record("<c2@x>");
  long file = -rec[1];
  int fd = open(DataFileName(file).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "#! rhXad", 8, -rec[2]), 8);
  close(fd);
  expire_hours = 24;
  ASSERT_EQ(Expire(0, 0), 0);
  EXPECT_TRUE(FileExists(DataFileName(file))) << "the file with a live article after the damage stays";
  EXPECT_NE(Fetch("<c3@x>", "alt.data").find("body"), std::string::npos);
  EXPECT_NE(EventLog().find("File kept"), std::string::npos);
}

// Without an age limit the data files are not expired at all (a limit of
// 0 seconds would take every record).
TEST_F(DataExpiry, NoAgeLimitKeepsEveryRecord) {
  NewGroup("alt.data", true);
  Store("alt.data", "<n1@x>");
  NextDataFile();
  Store("alt.data", "<n2@x>");
  AgeRecord("<n1@x>", 5000);
  expire_max = 100;
  ASSERT_EQ(Expire(0, 0), 0);
  EXPECT_FALSE(Record("<n1@x>")[0] & kMsgExpired);
  EXPECT_NE(Fetch("<n1@x>", "alt.data").find("body"), std::string::npos);
}

// A data-file record whose message-ID record names another copy (stored
// again elsewhere) is dead: it counts as expired and the record, which is
// the other copy's, stays as it is.
TEST_F(DataExpiry, ARecordOfAnotherCopyLeavesTheIndexAlone) {
  NewGroup("alt.data", true);
  Store("alt.data", "<a1@x>");
  Store("alt.data", "<a2@x>");
  NextDataFile();
  Store("alt.data", "<a3@x>");
  AgeRecord("<a1@x>", 30);
  AgeRecord("<a2@x>", 30);
  auto before = Record("<a1@x>");
  tree_nr = 1;
  ASSERT_EQ(TreeUpdatePos("<a1@x>", before[2] - 1000, kRecNumber), 0);
  expire_hours = 24;
  ASSERT_EQ(Expire(0, 0), 0);
  auto after = Record("<a1@x>");
  EXPECT_EQ(after[0], before[0]) << "the other copy is not marked expired";
  EXPECT_EQ(after[2], before[2] - 1000);
  EXPECT_TRUE(Record("<a2@x>")[0] & kMsgExpired);
}

// The header of an expired data-file article is found by its Message-ID:
// article numbers and header numbers differ once headers came first.
TEST_F(DataExpiry, TheExpiredArticlesHeaderIsMarked) {
  NewGroup("alt.data", true);
  FileNewHeaders(Xov("alt.data", "h.xov",
                 "1\tother 1\ta\tdate\t<o1@x>\t\t10\t1\t\r\n2\tother 2\ta\tdate\t<o2@x>\t\t10\t1\t\r\n"),
             0);
  long art = Store("alt.data", "<x1@x>");
  ASSERT_EQ(art, 1);
  ASSERT_EQ(MarkHeaderDeleted("alt.data", art), 0);
  std::string head = Slurp(PathJoin(GroupDir("alt.data"), "x-head.dat"));
  for (std::string_view l : SplitLines(head)) {
    bool deleted = l.size() > 2 && (l[2] & 8);
    EXPECT_EQ(deleted, l.find("<x1@x>") != std::string_view::npos) << l;
  }
}

// ---------------------------------------------------------------------------
// Header stores

struct HeaderCase {
  const char* name;
  std::vector<long> numbers;
  std::vector<int> days_old;      // one per header (negative: in the future)
  std::vector<std::string> info;  // info fields ("" = "+000000000")
  long hdays, hmax;
  int expire_deleted;
  std::vector<long> stays;
  long lowest;
  bool fetchable;  // an upstream group with a server to fetch bodies from
};

TEST_F(Expiry, HeaderStoreByAgeCountAndMarks) {
  const std::string kept = "+000200000", deleted = "+080000000";
  const HeaderCase cases[] = {
      {"hmax 4 of headers 2..11 keeps 8..11", {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, {}, 0, 4, 0, {8, 9, 10, 11}, 8, true},
      {"older than hdays", {1, 2, 3, 4}, {10, 6, 4, 0}, {}, 5, 0, 0, {3, 4}, 3, true},
      {"more than 30 days ahead", {1, 2, 3}, {0, -31, -29}, {}, 5, 0, 0, {1, 3}, 1, true},
      {"deleted lines go with expire_deleted: a gap of -1", {1, 2, 3, 4}, {}, {"", deleted, "", ""}, 0, 0, 1, {1, 3, 4}, 1,
       true},
      {"deleted lines stay without it", {1, 2, 3}, {}, {"", deleted, ""}, 0, 0, 0, {1, 2, 3}, 1, true},
      // Their articles cannot be had: a reader must not be offered them.
      {"deleted lines go when nothing can fetch them", {1, 2, 3}, {}, {"", deleted, ""}, 0, 0, 0, {1, 3}, 1, false},
      {"a kept line outlives hmax", {1, 2, 3, 4}, {}, {kept, "", "", ""}, 0, 2, 0, {1, 4}, 1, true},
      {"a number that goes back is dropped", {1, 2, 5, 4, 6}, {}, {}, 0, 0, 0, {1, 2, 5, 6}, 1, true},
      {"everything expires: lowest is highest + 1", {3, 4}, {9, 9}, {}, 1, 0, 0, {}, 5, true},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string group = "alt.h" + std::to_string(&c - cases);
    NewGroup(group);
    std::string dir = GroupDir(group), head, idx;
    for (size_t i = 0; i < c.numbers.size(); ++i) {
      time_t t = time(nullptr) - (i < c.days_old.size() ? c.days_old[i] : 0) * 86400L;
      char date[64];
      tm g{};
      gmtime_r(&t, &g);
      strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &g);
      std::string info = i < c.info.size() && !c.info[i].empty() ? c.info[i] : "+000000000";
      uint8_t e[4];
      PutLe32(e, static_cast<uint32_t>(head.size()));
      idx.append(reinterpret_cast<char*>(e), 4);
      long nr = c.numbers[i];
      head += info + "\t" + std::to_string(nr) + "\tsubject\tauthor\t" + date + "\t<h" + std::to_string(nr) + "." +
              std::to_string(i) + "@x>\t\t10\t1\t\r\n";
    }
    Spit(PathJoin(dir, "x-head.dat"), head);
    Spit(PathJoin(dir, "x-idx.dat"), idx);
    GroupEntry& g = Group(group);
    g.grp_headmin = c.numbers.front();
    g.grp_headmax = *std::max_element(c.numbers.begin(), c.numbers.end());
    g.grp_headanz = static_cast<long>(c.numbers.size());
    expire_deleted = c.expire_deleted;
    g.grp_usenet = 1;
    store_links.can_fetch = c.fetchable ? +[] { return true; } : nullptr;
    int r = ThinHeaderStore(group, c.hdays, c.hmax);
    store_links.can_fetch = nullptr;
    ASSERT_EQ(r, 0);
    const GroupEntry& after = Group(group);
    EXPECT_EQ(after.grp_headmin, c.lowest);
    EXPECT_EQ(after.grp_headanz, static_cast<long>(c.stays.size()));
    EXPECT_EQ(after.grp_headmax, *std::max_element(c.numbers.begin(), c.numbers.end()))
        << "the highest header number never goes back";
    // Every number of the range reads as its own line, or as none.
    std::string newidx = Slurp(PathJoin(dir, "x-idx.dat"));
    long entries = after.grp_headmax >= after.grp_headmin ? after.grp_headmax - after.grp_headmin + 1 : 0;
    EXPECT_EQ(static_cast<long>(newidx.size()), entries * 4);
    for (long nr = after.grp_headmin; nr <= after.grp_headmax; ++nr) {
      bool stays = std::find(c.stays.begin(), c.stays.end(), nr) != c.stays.end();
      int32_t pos = static_cast<int32_t>(
          GetLe32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(newidx.data()) + (nr - after.grp_headmin) * 4, 4)));
      if (!stays) {
        EXPECT_EQ(pos, -1) << "number " << nr << ": a gap is -1, never a position";
      }
      int got = XmanGetMsgId(group, nr);
      EXPECT_EQ(got, stays ? 0 : 1) << "number " << nr;
      if (stays) {
        EXPECT_EQ(res_msgid.substr(0, 2 + std::to_string(nr).size()), "<h" + std::to_string(nr));
      }
    }
  }
}

// Headers filed by handlers while the thinning lets the loop run are
// carried over into the new store, at their own numbers. The hook files
// one header at every 10,000th line, whatever the machine's speed.
TEST_F(Expiry, HeaderStoreKeepsHeadersAddedWhileItRuns) {
  constexpr long kHeaders = 120000, kMax = 60000;
  int n = NewGroup("alt.busy");
  std::string head, idx;
  for (long nr = 1; nr <= kHeaders; ++nr) {
    uint8_t e[4];
    PutLe32(e, static_cast<uint32_t>(head.size()));
    idx.append(reinterpret_cast<char*>(e), 4);
    head += "+000000000\t" + std::to_string(nr) + "\tsubject\tauthor\tdate\t<b" + std::to_string(nr) +
            "@x>\t\t10\t1\t\r\n";
  }
  Spit(PathJoin(GroupDir("alt.busy"), "x-head.dat"), head);
  Spit(PathJoin(GroupDir("alt.busy"), "x-idx.dat"), idx);
  GroupEntry& g = Group("alt.busy");
  g.grp_headmin = 1, g.grp_headmax = kHeaders, g.grp_headanz = kHeaders;
  LoopInit();
  long added = 0, steps = 0;
  long_job_turn_hook = [&] {
    if (++steps % 10000 != 0) return false;
    std::string fields = "\tnew\tauthor\tdate\t<late" + std::to_string(added) + "@x>\t\t10\t1\t";
    if (XmanAppendHeader(n, fields, nullptr) == 0) ++added;
    return true;
  };
  ASSERT_EQ(ThinHeaderStore("alt.busy", 0, kMax), 0);
  long_job_turn_hook = nullptr;
  LoopReset();
  ASSERT_EQ(added, kHeaders / 10000) << "the thinning did not stop at every step";
  ASSERT_GT(added, 0) << "the thinning never let the loop run";
  const GroupEntry& after = Group("alt.busy");
  EXPECT_EQ(after.grp_headmin, kHeaders - kMax + 1);
  EXPECT_EQ(after.grp_headmax, kHeaders + added);
  EXPECT_EQ(after.grp_headanz, kMax + added);
  for (long i = 0; i < added; ++i) {
    ASSERT_EQ(XmanGetMsgId("alt.busy", kHeaders + 1 + i), 0) << i;
    EXPECT_EQ(res_msgid, "<late" + std::to_string(i) + "@x>");
  }
  ASSERT_EQ(XmanGetMsgId("alt.busy", kHeaders), 0);
  EXPECT_EQ(res_msgid, "<b" + std::to_string(kHeaders) + "@x>");
  EXPECT_EQ(XmanGetMsgId("alt.busy", kHeaders - kMax), 1);
}

// A kill anywhere in the swap of the two header-store files: the start
// after it (BaseRecover) finishes the swap with its counters, and every
// header number reads its own line or none.
TEST_F(Expiry, HeaderSwapCutByAKillIsFinishedAtStart) {
  for (int kill_at = 1; kill_at <= 5; ++kill_at) {
    SCOPED_TRACE("killed at hook call " + std::to_string(kill_at));
    std::string group = "alt.cut" + std::to_string(kill_at);
    NewGroup(group);
    FileNewHeaders(Xov(group, "h.xov",
                   [&] {
                     std::string l;
                     for (int i = 1; i <= 10; ++i)
                       l += std::to_string(i) + "\ts\ta\tdate\t<c" + std::to_string(i) + "." + group + "@x>\t\t1\t1\t\r\n";
                     return l;
                   }()),
               0);
    const long last = Group(group).grp_headmax, first = Group(group).grp_headmin;
    ASSERT_EQ(last - first + 1, 10);
    pid_t pid = fork();
    if (pid == 0) {
      static int calls, at;
      calls = 0, at = kill_at;
      expire_step_hook = [](int) {
        if (++calls == at) raise(SIGKILL);
      };
      ThinHeaderStore(group, 0, 4);
      _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    bool finished = !WIFSIGNALED(status);
    // What a start finds: the group data on disk, then the recovery.
    TreeStop();
    ASSERT_EQ(ReadGroupList(), 0);
    ASSERT_EQ(TreeStart(0), 0);
    BaseRecover();
    EXPECT_FALSE(FileExists(PathJoin(GroupDir(group), "!hswap.txt")));
    const GroupEntry& g = Group(group);
    EXPECT_EQ(g.grp_headmin, last - 3) << (finished ? "ran to its end" : "the swap is finished");
    for (long nr = first; nr <= last; ++nr) {
      int r = XmanGetMsgId(group, nr);
      EXPECT_EQ(r, nr > last - 4 ? 0 : 1) << nr;
      if (r == 0) {
        EXPECT_EQ(res_msgid, "<c" + std::to_string(nr - first + 1) + "." + group + "@x>") << nr;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The message-ID index

struct TreeCase {
  const char* id;
  uint32_t flags;
  int code_of;  // 1: alt.range's code, 2: a code of no group
  int32_t number;
  bool stays;
};

TEST_F(Expiry, MainTreeDropsDeadEntriesOnly) {
  NewGroup("alt.range");
  GroupEntry& g = Group("alt.range");
  g.grp_min = 10, g.grp_max = 20, g.grp_anz = 11;
  g.grp_headmin = 100, g.grp_headmax = 200, g.grp_headanz = 101;
  const long code = g.grp_code;
  const TreeCase cases[] = {
      {"<expired@x>", kMsgGroupFile | kMsgExpired, 1, 15, false},
      {"<data@x>", kMsgDataFile | kMsgHeader, 0, 0, true},
      {"<art-in@x>", kMsgGroupFile | kMsgHeader, 1, 15, true},
      {"<art-below@x>", kMsgGroupFile, 1, 9, false},
      {"<art-above@x>", kMsgGroupFile, 1, 21, true},
      {"<art-gone-group@x>", kMsgGroupFile, 2, 15, false},
      {"<head-in@x>", kMsgHeader, 1, 150, true},
      {"<head-below@x>", kMsgHeader, 1, 99, false},
      {"<head-gone-group@x>", kMsgHeader, 2, 150, false},
      {"<never-fetch@x>", kMsgHeaderOnly, 0, 0, false},
  };
  tree_nr = 1;
  for (const TreeCase& c : cases) {
    uint8_t rec[kRecordSize];
    MsgRecord(rec, c.flags, c.code_of == 1 ? static_cast<int32_t>(code) : c.code_of == 2 ? 987654 : -3,
              c.number, 5);
    ASSERT_EQ(TreeAddRecord(c.id, rec), 0);
  }
  // Enough filler to need many blocks.
  for (int i = 0; i < 3000; ++i) {
    uint8_t rec[kRecordSize];
    MsgRecord(rec, kMsgHeader, static_cast<int32_t>(code), 100 + i % 100, 0);
    ASSERT_EQ(TreeAddRecord("<fill" + std::to_string(i) + "@x>", rec), 0);
  }
  ASSERT_EQ(ExpireMainTree(), 0);
  EXPECT_TRUE(FileExists(PathJoin(datadir, "msg-tree.old")));
  tree_nr = 1;
  EXPECT_EQ(TreeCheck(), "");
  for (const TreeCase& c : cases) {
    auto r = Record(c.id);
    EXPECT_EQ(r[0] != -1, c.stays) << c.id;
    if (c.stays) {
      EXPECT_EQ(r[0], static_cast<long>(c.flags)) << "fields unchanged: " << c.id;
      EXPECT_EQ(r[3], 5) << c.id;
    }
  }
  EXPECT_NE(Record("<fill2999@x>")[0], -1);
}

// Records written by handlers while the rebuild lets the loop run reach the
// new index.
TEST_F(Expiry, MainTreeKeepsRecordsWrittenWhileItRuns) {
  NewGroup("alt.busy");
  const long code = Group("alt.busy").grp_code;
  Group("alt.busy").grp_headmin = 1, Group("alt.busy").grp_headmax = 1000000;
  tree_nr = 1;
  for (int i = 0; i < 60000; ++i) {
    uint8_t rec[kRecordSize];
    MsgRecord(rec, kMsgHeader, static_cast<int32_t>(code), 1 + i, 0);
    ASSERT_EQ(TreeAddRecord("<old" + std::to_string(i) + "@x>", rec), 0);
  }
  LoopInit();
  int added = 0;
  long steps = 0;
  // Every 100th step the loop runs, and a handler files 20 records.
  long_job_turn_hook = [&] {
    if (++steps % 100 != 0) return false;
    SetCallbackTimer(0, [&] {
      tree_nr = 1;
      for (int k = 0; k < 20 && added < 4000; ++k, ++added) {
        uint8_t rec[kRecordSize];
        MsgRecord(rec, kMsgHeader, static_cast<int32_t>(code), 7, 0);
        TreeAddRecord("<new" + std::to_string(added) + "@x>", rec);
        // Updates in place of entries scanned already.
        TreeUpdatePos("<old" + std::to_string(added) + "@x>", 42, kRecServers);
      }
    });
    return true;
  };
  ASSERT_EQ(ExpireMainTree(), 0);
  long_job_turn_hook = nullptr;
  LoopReset();
  ASSERT_GT(added, 0) << "the rebuild never let the loop run";
  for (int i = 0; i < added; ++i) {
    EXPECT_NE(Record("<new" + std::to_string(i) + "@x>")[0], -1) << i;
    EXPECT_EQ(Record("<old" + std::to_string(i) + "@x>")[3], 42) << i;
  }
  tree_nr = 1;
  long keys = 0;
  EXPECT_EQ(TreeCheck(&keys), "");
  EXPECT_EQ(keys, 60000 + added);
}

// A kill at any step of the swap leaves "msg-tree.dat" in place, old or
// new, and the next start opens it: it never starts over empty.
TEST_F(Expiry, MainTreeSwapSurvivesAKillAtEveryStep) {
  NewGroup("alt.kill");
  const long code = Group("alt.kill").grp_code;
  Group("alt.kill").grp_headmin = 50, Group("alt.kill").grp_headmax = 100;
  for (int step = 0; step <= 3; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    tree_nr = 1;
    for (int i = 0; i < 2000; ++i) {
      uint8_t rec[kRecordSize];
      MsgRecord(rec, kMsgHeader, static_cast<int32_t>(code), i % 2 ? 60 : 10, 0);
      TreeAddRecord("<k" + std::to_string(step) + "." + std::to_string(i) + "@x>", rec);
    }
    pid_t pid = fork();
    if (pid == 0) {
      static int kill_at;
      kill_at = step;
      expire_step_hook = [](int s) {
        if (s == kill_at) raise(SIGKILL);
      };
      ExpireMainTree();
      _exit(step == 0 ? 0 : 3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (step > 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "the child ran past its step";
    }
    TreeStop();
    ASSERT_TRUE(FileExists(PathJoin(datadir, "msg-tree.dat")));
    ASSERT_EQ(TreeStart(0), 0);
    tree_nr = 1;
    long keys = 0;
    ASSERT_EQ(TreeCheck(&keys), "");
    // Old: every entry; new: the ones in the header range.
    EXPECT_NE(Record("<k" + std::to_string(step) + ".1@x>")[0], -1) << "a live entry is lost";
    bool rebuilt = Record("<k" + std::to_string(step) + ".0@x>")[0] == -1;
    EXPECT_EQ(rebuilt, step >= 3 || step == 0);
  }
}

// Killed at any moment of the build, the index in use is untouched.
TEST_F(Expiry, MainTreeKilledMidBuildKeepsTheOldIndex) {
  NewGroup("alt.mid");
  const long code = Group("alt.mid").grp_code;
  Group("alt.mid").grp_headmin = 50, Group("alt.mid").grp_headmax = 1000000;
  tree_nr = 1;
  for (int i = 0; i < 60000; ++i) {
    uint8_t rec[kRecordSize];
    MsgRecord(rec, kMsgHeader, static_cast<int32_t>(code), i % 2 ? 60 : 10, 0);
    ASSERT_EQ(TreeAddRecord("<m" + std::to_string(i) + "@x>", rec), 0);
  }
  const std::string fresh = PathJoin(datadir, "msg-tree.new");
  pid_t pid = fork();
  if (pid == 0) {
    long_job_turn_hook = [&] {
      if (FileSize(fresh) >= 400000) raise(SIGKILL);
      return false;
    };
    ExpireMainTree();
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(FileExists(fresh)) << "the child finished before it was killed";
  TreeStop();
  ASSERT_EQ(TreeStart(0), 0);
  tree_nr = 1;
  long keys = 0;
  ASSERT_EQ(TreeCheck(&keys), "");
  EXPECT_EQ(keys, 60000);
  // A later rebuild starts over.
  ASSERT_EQ(ExpireMainTree(), 0);
  EXPECT_EQ(Record("<m0@x>")[0], -1);
  EXPECT_NE(Record("<m1@x>")[0], -1);
}

TEST_F(Expiry, CancelTreeDropsOldCancels) {
  tree_nr = 5;
  ASSERT_EQ(TreeAdd("<old-cancel@x>", static_cast<long>(time(nullptr) - 200 * 3600)), 0);
  ASSERT_EQ(TreeAdd("<new-cancel@x>", static_cast<long>(time(nullptr) - 100 * 3600)), 0);
  tree_nr = 1;
  can_expire = 168;
  ASSERT_EQ(ExpireCancelTree(), 0);
  tree_nr = 5;
  EXPECT_EQ(TreeFind("<old-cancel@x>"), 0);
  EXPECT_GT(TreeFind("<new-cancel@x>"), 0);
  tree_nr = 1;
}

TEST_F(Expiry, BoxFilesKeepWhatIsMarkedOrNotDeleted) {
  std::string box = PathJoin(datadir, "watch.txt");
  Spit(box, "+000000000\tplain\r\n+080000000\tdeleted\r\n+090000000\tdeleted but marked\r\n"
            "+080200000\tdeleted but kept\r\nno info field\r\n");
  ASSERT_EQ(ExpireBoxes(box), 0);
  EXPECT_EQ(Slurp(box), "+000000000\tplain\r\n+090000000\tdeleted but marked\r\n+080200000\tdeleted but kept\r\n");
  EXPECT_TRUE(FileExists(box + ".old"));
  EXPECT_EQ(ExpireBoxes(PathJoin(datadir, "none.txt")), 1);
}

}  // namespace
