// Repair of the article base on real files: a populated base (article files,
// data-file records, a group code above 1,000, cross-posts) is damaged in
// one way at a time, repaired, and every lookup is compared with what it
// gave before; a process killed at each step of a rebuild leaves whole
// files behind.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <span>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "big_group.h"
#include "foundation/settings.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "store/article.h"
#include "store/expire.h"
#include "store/index_lookup.h"
#include "store/verify.h"
#include "store/xover.h"
#include "store_fixture.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

// Everything a reader can look up.
struct Snapshot {
  std::map<std::string, std::map<long, std::string>> by_number;  // group -> number -> article text
  std::map<std::string, std::set<long>> overview;                // group -> numbers with an overview line
  std::map<std::string, std::map<long, std::string>> headers;    // group -> header number -> Message-ID
  std::map<std::string, std::string> by_id;                      // Message-ID -> article text
  std::map<std::string, long> max, headmax;
};

class Repairs : public brisel_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    MyName = "news.test";
    iDsp = aDsp = 0;
    database_corrupt = 0;
  }
  void TearDown() override {
    repair_step_hook = nullptr;
    expire_step_hook = nullptr;
    StoreTest::TearDown();
  }
  int NewGroup(const std::string& name, bool data_store = false) {
    int n = AddGroup(name, data_store);
    grp_tab[static_cast<size_t>(n)].grp_min = 1;
    grp_tab[static_cast<size_t>(n)].grp_max = 0;
    return n;
  }
  static std::string Text(const std::string& id, const std::string& groups, int i) {
    return "From: a@b.example\r\nSubject: article " + std::to_string(i) + "\r\nNewsgroups: " + groups +
           "\r\nDate: Mon, 14 Dec 2026 04:00:00 GMT\r\nMessage-ID: " + id + "\r\nLines: 1\r\n\r\nbody " +
           std::to_string(i) + " " + std::string(static_cast<size_t>(i % 7) * 40, 'x') + "\r\n";
  }
  // Posts an article to `groups` (the first holds it).
  void Post(const std::vector<std::string>& groups, const std::string& id, int i) {
    std::vector<int> nrs;
    std::string names;
    for (const std::string& g : groups) {
      nrs.push_back(GetGroupNumber(g));
      names += (names.empty() ? "" : ",") + g;
    }
    ASSERT_EQ(StorePosting(nrs, Text(id, names, i), id, ""), 0) << id;
    ids_.push_back(id);
  }
  // Files a fetched article the way downloads do.
  void Fetched(const std::string& group, const std::string& id, int i) {
    std::string path = PathJoin(tempdir, "f" + std::to_string(i) + ".ntx");
    Spit(path, Text(id, group, i));
    ASSERT_EQ(XmanAddArticle(group, path, id), 0) << id;
    ids_.push_back(id);
  }
  // Groups of files and of data-file records, one with a code above 1,000,
  // single articles and cross-posts among all of them.
  void Populate() {
    // Codes grow with every group ever made: this base has seen 1,500.
    Spit(PathJoin(datadir, "grp-tree.dat"), "# NEVER REMOVE LINES FROM THIS FILE !\r\n1500,old.gone\r\n");
    GroupCodesForget();
    NewGroup("alt.files");
    NewGroup("alt.data", true);
    NewGroup("alt.high", true);
    NewGroup("alt.other");
    ASSERT_GT(Group("alt.high").grp_code, 1000);
    int i = 0;
    for (int k = 0; k < 6; ++k) {
      Post({"alt.files"}, "<f" + std::to_string(k) + "@r>", ++i);
      Post({"alt.data"}, "<d" + std::to_string(k) + "@r>", ++i);
      Post({"alt.high"}, "<h" + std::to_string(k) + "@r>", ++i);
      Fetched("alt.other", "<o" + std::to_string(k) + "@r>", ++i);
    }
    Post({"alt.files", "alt.data", "alt.other"}, "<x1@r>", ++i);
    Post({"alt.data", "alt.high", "alt.files"}, "<x2@r>", ++i);
    Post({"alt.high", "alt.other"}, "<x3@r>", ++i);
    for (int k = 6; k < 9; ++k) {
      Post({"alt.data"}, "<d" + std::to_string(k) + "@r>", ++i);
      Post({"alt.files"}, "<f" + std::to_string(k) + "@r>", ++i);
    }
    GroupDataFlush();
    GroupDataWriteAll(0);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (int n = 1; n <= group_anz; ++n) out.push_back(grp_tab[static_cast<size_t>(n)].grp_name);
    return out;
  }
  Snapshot Take() {
    Snapshot s;
    for (const std::string& g : Names()) {
      const GroupEntry& e = Group(g);
      s.max[g] = e.grp_max;
      s.headmax[g] = e.grp_headmax;
      for (long nr = 1; nr <= e.grp_max + 2; ++nr) {
        if (GetArticleId(g, nr) == 0) {
          std::string id = fBuf;
          std::string text = Fetch(id, g);
          if (text != "<none>") s.by_number[g][nr] = text;
        }
        std::string line;
        if (FindListLine(g, ListKind::kLocalOverview, nr, &line) == 0) s.overview[g].insert(nr);
      }
      for (long nr = 1; nr <= e.grp_headmax + 2; ++nr)
        if (XmanGetMsgId(g, nr) == 0) s.headers[g][nr] = res_msgid;
    }
    for (const std::string& id : ids_) {
      std::string text = Fetch(id, "alt.files");
      if (text != "<none>") s.by_id[id] = text;
    }
    return s;
  }
  // What a start finds: the group data and the index read again from disk.
  void Restart() {
    GroupDataFlush();
    BaseShutdown();
    TreeStop();
    ASSERT_EQ(ReadGroupList(), 0);
    ASSERT_EQ(TreeStart(0), 0);
    BaseInit();
    tree_nr = 1;
  }
  // Everything `before` found is found again alike, except the articles of
  // `lost`; no number went back.
  void ExpectKept(const Snapshot& before, const Snapshot& after, const std::set<std::string>& lost) {
    for (const auto& [g, m] : before.by_number)
      for (const auto& [nr, text] : m) {
        if (lost.count(ArticleId(text))) continue;
        auto it = after.by_number.find(g);
        ASSERT_TRUE(it != after.by_number.end() && it->second.count(nr)) << g << " " << nr << " is lost";
        EXPECT_EQ(it->second.at(nr), text) << g << " " << nr;
        EXPECT_TRUE(after.overview.count(g) && after.overview.at(g).count(nr)) << g << " " << nr << " has no overview";
      }
    for (const auto& [id, text] : before.by_id) {
      if (lost.count(id)) continue;
      ASSERT_TRUE(after.by_id.count(id)) << id << " is lost";
      EXPECT_EQ(after.by_id.at(id), text) << id;
    }
    for (const auto& [g, m] : before.headers)
      for (const auto& [nr, id] : m) {
        auto it = after.headers.find(g);
        bool found = it != after.headers.end() && it->second.count(nr);
        EXPECT_TRUE(found && it->second.at(nr) == id) << g << " header " << nr << " " << id;
      }
    for (const auto& [g, mx] : before.max) {
      EXPECT_GE(after.max.at(g), mx) << g << ": the highest number went back";
      EXPECT_GE(after.headmax.at(g), before.headmax.at(g)) << g << ": the highest header number went back";
    }
  }
  static std::string ArticleId(const std::string& text) {
    std::string v;
    FindHeader(text, "Message-ID", &v);
    return v;
  }

 public:
  // The offset of the record of `id` in its data file.
  long long RecordOffset(const std::string& id, long* file) {
    auto r = Record(id);
    *file = -r[1];
    return -r[2];
  }
  // An article posted to the group rebuilt first, as a reader would while
  // the rebuild lets the loop work.
  void PostLate() { Post({"alt.data"}, "<late@r>", 99); }

 protected:
  std::vector<std::string> ids_;
};

struct Damage {
  const char* name;
  std::function<void(Repairs*, std::set<std::string>* lost)> apply;
};

void RemoveInEveryGroup(const char* file) {
  for (int n = 1; n <= group_anz; ++n) RemoveFile(PathJoin(GroupDir(grp_tab[static_cast<size_t>(n)].grp_name), file));
}

// Overwrites bytes of a file in place.
void Poke(const std::string& path, long long at, const std::string& bytes) {
  std::string text = Slurp(path);
  ASSERT_LE(at + static_cast<long long>(bytes.size()), static_cast<long long>(text.size()));
  text.replace(static_cast<size_t>(at), bytes.size(), bytes);
  Spit(path, text);
}

TEST_F(Repairs, EveryLookupSurvivesEachDamage) {
  const Damage kDamage[] = {
      {"article index deleted", [](Repairs*, std::set<std::string>*) { RemoveInEveryGroup("!index.txt"); }},
      {"local overview deleted", [](Repairs*, std::set<std::string>*) { RemoveInEveryGroup("!xoverloc.txt"); }},
      {"header index deleted", [](Repairs*, std::set<std::string>*) { RemoveInEveryGroup("x-idx.dat"); }},
      {"message-ID index deleted",
       [](Repairs*, std::set<std::string>*) {
         TreeStop();
         RemoveFile(PathJoin(datadir, "msg-tree.dat"));
         ASSERT_EQ(TreeStart(0), 0);
       }},
      {"group records truncated",
       [](Repairs*, std::set<std::string>*) {
         for (int n = 1; n <= group_anz; ++n)
           ASSERT_EQ(truncate(PathJoin(GroupDir(grp_tab[static_cast<size_t>(n)].grp_name), "!data.txt").c_str(), 0), 0);
       }},
      {"data file cut in its last record",
       [](Repairs* t, std::set<std::string>* lost) {
         long file = 0;
         long long at = t->RecordOffset("<d8@r>", &file);
         ASSERT_EQ(truncate(DataFileName(file).c_str(), at + 60), 0);
         lost->insert("<d8@r>");
       }},
      {"one data record's frame corrupt",
       [](Repairs* t, std::set<std::string>* lost) {
         long file = 0;
         long long at = t->RecordOffset("<d2@r>", &file);
         Poke(DataFileName(file), at, "#! rXead");
         lost->insert("<d2@r>");
         // Only the data file can tell which records follow.
         RemoveInEveryGroup("!index.txt");
         RemoveInEveryGroup("!xoverloc.txt");
       }},
      {"one data record's group code corrupt",
       [](Repairs* t, std::set<std::string>* lost) {
         long file = 0;
         long long at = t->RecordOffset("<h3@r>", &file);
         std::string text = Slurp(DataFileName(file));
         size_t comma = text.find(',', static_cast<size_t>(at));
         Poke(DataFileName(file), static_cast<long long>(comma), ";");
         lost->insert("<h3@r>");
         RemoveInEveryGroup("!index.txt");
         RemoveInEveryGroup("!xoverloc.txt");
       }},
  };
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(d.name);
    TearDown();
    SetUp();
    ids_.clear();
    Populate();
    if (HasFatalFailure()) return;
    Restart();
    const Snapshot before = Take();
    ASSERT_EQ(before.by_id.size(), 33u);
    ASSERT_TRUE(before.by_number.at("alt.other").count(Group("alt.other").grp_max)) << "a cross-post is listed";
    std::set<std::string> lost;
    d.apply(this, &lost);
    if (HasFatalFailure()) return;
    Restart();
    EXPECT_EQ(Repair(0), 0);
    for (const std::string& g : Names()) EXPECT_EQ(Group(g).grp_defect, 0) << g;
    Restart();
    ExpectKept(before, Take(), lost);
    // The data file's later records were all found again.
    for (std::string id : {"<d3@r>", "<d7@r>", "<x2@r>", "<h5@r>"}) {
      if (!lost.count(id)) {
        EXPECT_NE(Fetch(id, "alt.data").find("Message-ID: " + id), std::string::npos) << id;
      }
    }
    for (const std::string& g : Names()) {
      EXPECT_FALSE(FileExists(PathJoin(GroupDir(g), "!xrepair.txt"))) << g;
      EXPECT_FALSE(FileExists(PathJoin(GroupDir(g), "!brepair.txt"))) << g;
    }
  }
}

// The repair of one group alone keeps the cross-posts stored in the others.
TEST_F(Repairs, OneGroupKeepsCrossPostsStoredElsewhere) {
  Populate();
  Restart();
  const Snapshot before = Take();
  RemoveFile(PathJoin(GroupDir("alt.other"), "!xoverloc.txt"));
  RemoveFile(PathJoin(GroupDir("alt.other"), "x-idx.dat"));
  EXPECT_EQ(RepairGroup("alt.other"), 0);
  Restart();
  ExpectKept(before, Take(), {});
  EXPECT_EQ(RepairGroup("alt.nosuch"), -2);
}

// Only an empty article file is deleted; one that cannot be read stays, and
// the group's repair fails: it keeps its mark and the lamp goes on.
TEST_F(Repairs, UnreadableFilesStayAndFailTheGroup) {
  NewGroup("alt.files");
  NewGroup("alt.fine");
  Post({"alt.files"}, "<a1@r>", 1);
  Post({"alt.fine"}, "<b1@r>", 2);
  GroupDataFlush();
  const std::string empty = ArticlePath("alt.files", 6), unreadable = ArticlePath("alt.files", 7);
  Spit(empty, "");
  ASSERT_EQ(symlink("/proc/self/mem", unreadable.c_str()), 0);
  Group("alt.files").grp_defect = 3;
  Group("alt.fine").grp_defect = 1;
  EXPECT_EQ(Repair(1), 2);
  EXPECT_EQ(database_corrupt, 2);
  struct stat st;
  EXPECT_NE(lstat(empty.c_str(), &st), 0) << "the empty file is deleted";
  EXPECT_EQ(lstat(unreadable.c_str(), &st), 0) << "a file that could not be read is kept";
  EXPECT_EQ(Group("alt.files").grp_defect, 3) << "the failed group keeps its mark";
  EXPECT_EQ(Group("alt.fine").grp_defect, 0);
  EXPECT_NE(Fetch("<a1@r>", "alt.files").find("body 1"), std::string::npos);
  // Once the file is gone, the group repairs.
  RemoveFile(unreadable);
  EXPECT_EQ(Repair(1), 0);
  EXPECT_EQ(Group("alt.files").grp_defect, 0);
}

// A header store that cannot be rebuilt fails the group the same way.
TEST_F(Repairs, AHeaderStoreThatCannotBeWrittenFailsTheGroup) {
  NewGroup("alt.files");
  Post({"alt.files"}, "<a1@r>", 1);
  GroupDataFlush();
  const std::string blocker = PathJoin(GroupDir("alt.files"), "x-head.new");
  ASSERT_TRUE(MakeDir(blocker));
  ASSERT_TRUE(MakeDir(PathJoin(blocker, "x")));
  EXPECT_EQ(Repair(0), 2);
  EXPECT_EQ(Group("alt.files").grp_defect, 1);
  EXPECT_EQ(XmanGetMsgId("alt.files", Group("alt.files").grp_headmax), 0) << "the old store stays";
}

// Numbers never go back: articles whose files went keep their numbers
// used, and the next article gets a new one.
TEST_F(Repairs, NumbersNeverGoBack) {
  NewGroup("alt.files");
  for (int i = 1; i <= 5; ++i) Post({"alt.files"}, "<n" + std::to_string(i) + "@r>", i);
  GroupDataFlush();
  const long headmax = Group("alt.files").grp_headmax;
  RemoveFile(ArticlePath("alt.files", 4));
  RemoveFile(ArticlePath("alt.files", 5));
  RemoveFile(PathJoin(GroupDir("alt.files"), "x-head.dat"));
  RemoveFile(PathJoin(GroupDir("alt.files"), "x-idx.dat"));
  EXPECT_EQ(Repair(0), 0);
  const GroupEntry& g = Group("alt.files");
  EXPECT_EQ(g.grp_max, 5);
  EXPECT_EQ(g.grp_min, 1);
  EXPECT_EQ(g.grp_anz, 3);
  EXPECT_GT(g.grp_headmin, headmax) << "header numbers are not given twice";
  Post({"alt.files"}, "<n6@r>", 6);
  EXPECT_EQ(GetArticleNumber("alt.files", "<n6@r>"), 6);
  // An empty group keeps its numbers as well.
  NewGroup("alt.empty");
  Group("alt.empty").grp_min = 41, Group("alt.empty").grp_max = 40;
  Spit(PathJoin(GroupDir("alt.empty"), "!msgctr.txt"), "12\r\n");
  EXPECT_EQ(RepairGroup("alt.empty"), 0);
  EXPECT_EQ(Group("alt.empty").grp_max, 40);
  EXPECT_EQ(Group("alt.empty").grp_min, 41);
}

// Two data-file records of a group under one number: the first keeps the
// number, the second stays readable by its Message-ID.
TEST_F(Repairs, DuplicateRecordNumbersKeepBothArticles) {
  NewGroup("alt.dup", true);
  Post({"alt.dup"}, "<u1@r>", 1);
  Post({"alt.dup"}, "<u2@r>", 2);
  GroupDataFlush();
  long file = 0;
  long long at = RecordOffset("<u2@r>", &file);
  std::string text = Slurp(DataFileName(file));
  size_t tab = text.find('\t', static_cast<size_t>(at));
  ASSERT_EQ(text.substr(tab - 2, 4), ",2\t2");
  Poke(DataFileName(file), static_cast<long long>(tab) - 1, "1\t1");
  TreeStop();
  RemoveFile(PathJoin(datadir, "msg-tree.dat"));
  ASSERT_EQ(TreeStart(0), 0);
  EXPECT_EQ(Repair(0), 0);
  EXPECT_NE(Fetch("<u1@r>", "alt.dup").find("body 1"), std::string::npos);
  EXPECT_NE(Fetch("<u2@r>", "alt.dup").find("body 2"), std::string::npos);
  EXPECT_EQ(GetArticleNumber("alt.dup", "<u1@r>"), 1);
  EXPECT_EQ(Group("alt.dup").grp_anz, 1);
  EXPECT_EQ(Group("alt.dup").grp_max, 2) << "numbers never go back";
}

// Group directories not in the table become groups; "~" and "." names do
// not. Numbers come from the files found, or for an empty group from its
// message counter (never below what the group had).
TEST_F(Repairs, DirectoriesBecomeGroupsWithTheirNumbers) {
  struct Case {
    const char* dir;
    std::vector<long> files;
    const char* msgctr;  // nullptr: none
    long min, max, anz;
  } const kCases[] = {
      {"alt.sparse", {3, 9}, nullptr, 3, 9, 2},
      {"alt.counted", {}, "41\r\n", 42, 41, 0},
      {"alt.uncounted", {}, nullptr, 2, 1, 0},
      {"alt.zero", {}, "0\r\n", 2, 1, 0},
  };
  for (const Case& c : kCases) {
    const std::string dir = PathJoin(serverdir, c.dir);
    ASSERT_TRUE(MakeDir(dir));
    for (long nr : c.files)
      Spit(PathJoin(dir, std::to_string(100000000 + nr).substr(1) + ".ntx"),
           "From: a@b\r\nSubject: s\r\nMessage-ID: <" + std::string(c.dir) + std::to_string(nr) + "@r>\r\n\r\nbody\r\n");
    if (c.msgctr) Spit(PathJoin(dir, "!msgctr.txt"), c.msgctr);
  }
  ASSERT_TRUE(MakeDir(PathJoin(serverdir, "~trash")));
  ASSERT_TRUE(MakeDir(PathJoin(serverdir, ".hidden")));
  EXPECT_EQ(Repair(0), 0);
  EXPECT_EQ(GetGroupNumber("~trash"), 0);
  EXPECT_EQ(GetGroupNumber(".hidden"), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    ASSERT_NE(GetGroupNumber(c.dir), 0);
    const GroupEntry& g = Group(c.dir);
    EXPECT_EQ(g.grp_min, c.min);
    EXPECT_EQ(g.grp_max, c.max);
    EXPECT_EQ(g.grp_anz, c.anz);
    for (long nr : c.files) EXPECT_EQ(GetArticleNumber(c.dir, "<" + std::string(c.dir) + std::to_string(nr) + "@r>"), nr);
  }
}

// Numbers missing between header lines read as no header, never as the
// group's first one.
TEST_F(Repairs, HeaderGapsReadAsNoHeader) {
  NewGroup("alt.gaps");
  const std::string dir = GroupDir("alt.gaps");
  std::string lines;
  for (int nr : {3, 4, 7, 9})
    lines += "+000000000\t" + std::to_string(nr) + "\ts\ta\tdate\t<g" + std::to_string(nr) + "@r>\t\t1\t1\t\r\n";
  Spit(PathJoin(dir, "x-head.dat"), lines);
  Group("alt.gaps").grp_headmin = 3, Group("alt.gaps").grp_headmax = 9, Group("alt.gaps").grp_headanz = 4;
  EXPECT_EQ(RepairGroup("alt.gaps"), 0);
  EXPECT_EQ(FileSize(PathJoin(dir, "x-idx.dat")), 7 * 4);
  for (int nr = 3; nr <= 9; ++nr) {
    bool live = nr == 3 || nr == 4 || nr == 7 || nr == 9;
    int r = XmanGetMsgId("alt.gaps", nr);
    EXPECT_EQ(r == 0, live) << nr;
    if (live) {
      EXPECT_EQ(res_msgid, "<g" + std::to_string(nr) + "@r>");
    }
  }
  // The index itself: -1 for every number without a line.
  std::string raw = Slurp(PathJoin(dir, "x-idx.dat"));
  for (int nr : {5, 6, 8}) {
    std::span<const uint8_t> e(reinterpret_cast<const uint8_t*>(raw.data()) + (nr - 3) * 4, 4);
    EXPECT_EQ(static_cast<int32_t>(GetLe32(e)), -1) << nr;
  }
  HeaderNumberCursor cur;
  ASSERT_TRUE(cur.Open("alt.gaps", 1, 20));
  std::vector<long> numbers;
  for (long nr; cur.Next(&nr);) numbers.push_back(nr);
  EXPECT_EQ(numbers, (std::vector<long>{3, 4, 7, 9}));
  EXPECT_EQ(Group("alt.gaps").grp_headanz, 4);
  EXPECT_EQ(Record("<g7@r>")[0], static_cast<long>(kMsgHeader)) << "a header gets its record";
}

// Records a repair makes carry the bit of section "xcolor" that names its
// pass: "repair" for the header store, "localhost" for the articles; a name
// not listed takes the last key whose value is not "*".
TEST_F(Repairs, RecordsMadeByRepairCarryTheServerMark) {
  struct Case {
    const char* xcolor;
    long header_mark, article_mark;
  } const kCases[] = {
      {"s1=news.a\r\ns2=repair\r\ns3=localhost\r\ns4=*\r\n", 2, 4},
      {"s1=news.a\r\ns3=localhost\r\ns5=*\r\n", 4, 4},
      {"s2=news.b\r\ns6=*\r\n", 2, 2},
      {"", 0, 0},
  };
  int round = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.xcolor);
    Spit(InStart("brisel.ini"), std::string("[xcolor]\r\n") + c.xcolor);
    const std::string group = "alt.mark" + std::to_string(++round);
    NewGroup(group);
    const std::string h = "<hm" + std::to_string(round) + "@r>", a = "<am" + std::to_string(round) + "@r>";
    Spit(PathJoin(GroupDir(group), "x-head.dat"), "+000000000\t5\ts\ta\tdate\t" + h + "\t\t1\t1\t\r\n");
    Group(group).grp_headmin = Group(group).grp_headmax = 5, Group(group).grp_headanz = 1;
    Spit(ArticlePath(group, 1), "From: a@b\r\nSubject: s\r\nMessage-ID: " + a + "\r\n\r\nbody\r\n");
    EXPECT_EQ(RepairGroup(group), 0);
    EXPECT_EQ(Record(h), (std::array<long, 4>{static_cast<long>(kMsgHeader), Group(group).grp_code, 5, c.header_mark}));
    EXPECT_EQ(Record(a), (std::array<long, 4>{static_cast<long>(kMsgHeader | kMsgGroupFile), Group(group).grp_code, 1,
                                              c.article_mark}));
    EXPECT_NE(Fetch(a, group).find("body"), std::string::npos);
    EXPECT_EQ(XmanGetMsgId(group, 6), 0) << "the article got the next header number";
    EXPECT_EQ(res_msgid, a);
  }
}

// A kill at any step of a group's rebuild: the start after it finds every
// file whole, the old or the new one, and every lookup as before.
TEST_F(Repairs, KilledAtEveryStepLeavesWholeFiles) {
  Populate();
  Restart();
  const Snapshot before = Take();
  int killed = 0;
  for (int kill_at = 1; kill_at <= 12; ++kill_at) {
    SCOPED_TRACE("killed at hook call " + std::to_string(kill_at));
    pid_t pid = fork();
    if (pid == 0) {
      static int calls, at;
      calls = 0, at = kill_at;
      repair_step_hook = [](int) {
        if (++calls == at) raise(SIGKILL);
      };
      expire_step_hook = repair_step_hook;
      Repair(0);
      _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Restart();
    for (const std::string& g : Names())
      for (const char* f : {"!index.txt", "!xoverloc.txt", "x-head.dat", "x-idx.dat"})
        EXPECT_GT(FileSize(PathJoin(GroupDir(g), f)), 0) << g << " " << f;
    ASSERT_GT(FileSize(PathJoin(datadir, "msg-tree.dat")), 1024);
    ExpectKept(before, Take(), {});
    if (!WIFSIGNALED(status)) break;  // the run got through every step
    ++killed;
  }
  EXPECT_EQ(killed, 12) << "every step of the first groups was cut";
}

// The message-ID index rebuilt from the base replaces the one in use only
// when whole: a kill at any step leaves the old one or the new one, never
// an empty or partial one; an article filed while the rebuild runs keeps
// its record.
TEST_F(Repairs, RebuiltIndexIsOldOrNewAfterAKill) {
  Populate();
  // A record nothing on disk gives: only the old index holds it.
  uint8_t rec[kRecordSize];
  MsgRecord(rec, kMsgHeaderOnly, 0, 0, 0);
  tree_nr = 1;
  ASSERT_EQ(TreeAddRecord("<stale@r>", rec), 0);
  Restart();
  const Snapshot before = Take();
  int killed = 0;
  bool rebuilt = false;
  for (int kill_at = 1; kill_at <= 60 && !rebuilt; ++kill_at) {
    SCOPED_TRACE("killed at hook call " + std::to_string(kill_at));
    pid_t pid = fork();
    if (pid == 0) {
      static int calls, at;
      calls = 0, at = kill_at;
      repair_step_hook = [](int) {
        if (++calls == at) raise(SIGKILL);
      };
      expire_step_hook = repair_step_hook;
      _exit(RebuildIndex() == 0 ? 3 : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    rebuilt = !WIFSIGNALED(status);
    if (rebuilt) {
      EXPECT_EQ(WEXITSTATUS(status), 3);
    } else {
      ++killed;
    }
    Restart();
    tree_nr = 1;
    long keys = 0;
    ASSERT_EQ(TreeCheck(&keys), "");
    ASSERT_GE(keys, 33) << "the index is never empty";
    ExpectKept(before, Take(), {});
    bool old_one = Record("<stale@r>")[0] != -1;
    if (rebuilt) {
      EXPECT_FALSE(old_one) << "the new index is in use";
    }
  }
  EXPECT_TRUE(rebuilt);
  EXPECT_GT(killed, 20);
  // Filed while the run works: found by Message-ID and by number after.
  static Repairs* self;
  self = this;
  static bool posted;
  posted = false;
  // alt.data is rebuilt first: the post comes while a later group is.
  repair_step_hook = [](int step) {
    if (step == 1 && !posted && RepairStatus().find("group alt.data") == std::string::npos) {
      posted = true;
      self->PostLate();
    }
  };
  ASSERT_EQ(RebuildIndex(), 0);
  repair_step_hook = nullptr;
  EXPECT_NE(Fetch("<late@r>", "alt.data").find("Message-ID: <late@r>"), std::string::npos);
  long nr = GetArticleNumber("alt.data", "<late@r>");
  ASSERT_GT(nr, 0);
  EXPECT_EQ(nr, Group("alt.data").grp_max);
}

// The status shows a running repair; a stop leaves the groups not rebuilt
// as they were.
TEST_F(Repairs, StatusAndStop) {
  Populate();
  EXPECT_EQ(RepairStatus(), "");
  std::string seen;
  repair_step_hook = [](int) {};
  static std::string* out;
  out = &seen;
  repair_step_hook = [](int step) {
    if (step == 1 && out->empty()) {
      *out = RepairStatus();
      repair_stop = 1;
    }
  };
  RemoveInEveryGroup("!index.txt");
  Repair(0);
  EXPECT_NE(seen.find("group alt.data"), std::string::npos) << seen;
  EXPECT_EQ(repair_active, 0);
  EXPECT_EQ(repair_stop, 0);
  // The first group was rebuilt, the others were not.
  int rebuilt = 0;
  for (const std::string& g : Names()) rebuilt += FileExists(PathJoin(GroupDir(g), "!index.txt")) ? 1 : 0;
  EXPECT_EQ(rebuilt, 1);
}

// A group rebuilt in steps: what is filed into it, and the headers fetched
// for it, while the loop runs during its rebuild are in its new lists and
// header store, with the numbers they were given.
TEST_F(Repairs, FiledDuringTheRebuildOfItsGroupIsListed) {
  constexpr long kCount = 20000;
  brisel_test::BigGroup big;
  big.name = "alt.big";
  big.count = kCount;
  big.data_file = 500;
  ASSERT_TRUE(big.Write());
  const int g = GetGroupNumber("alt.big");
  RemoveFile(PathJoin(GroupDir("alt.big"), "!index.txt"));
  RemoveFile(PathJoin(GroupDir("alt.big"), "!xoverloc.txt"));
  LoopInit();
  std::string when;
  long head_nr = 0;
  // The loop runs once, while the new lists are being written: a handler
  // files a post and a fetched header.
  long_job_turn_hook = [&] {
    if (!when.empty() || RepairStatus().rfind("articles, group alt.big", 0) != 0 ||
        !FileExists(PathJoin(GroupDir("alt.big"), "!xoverloc.new")))
      return false;
    when = RepairStatus();
    SetCallbackTimer(0, [&] {
      Post({"alt.big"}, "<late@r>", 7);
      // A header fetched from a server for the group.
      HeaderAppender store;
      ASSERT_EQ(store.Open(g), 0);
      head_nr = store.Append(g, "\tfetched\ta@b\tdate\t<fetched@r>\t\t10\t1\t");
      store.Close();
    });
    return true;
  };
  EXPECT_EQ(RepairGroup("alt.big"), 0);
  long_job_turn_hook = nullptr;
  LoopReset();
  ASSERT_FALSE(when.empty()) << "the loop never ran while the articles were rebuilt";
  const long nr = GetArticleNumber("alt.big", "<late@r>");
  ASSERT_GT(nr, kCount) << when;
  std::string line;
  EXPECT_EQ(FindListLine("alt.big", ListKind::kLocalOverview, nr, &line), 0) << "the late article has no overview";
  ASSERT_EQ(GetArticleId("alt.big", nr), 0);
  EXPECT_EQ(std::string(fBuf), "<late@r>");
  EXPECT_NE(Fetch("<late@r>", "alt.big").find("Message-ID: <late@r>"), std::string::npos);
  EXPECT_EQ(Group("alt.big").grp_anz, kCount + 1);
  EXPECT_EQ(Group("alt.big").grp_max, nr);
  // The articles of the data file are all listed again and readable.
  for (long n : {1L, kCount / 2, kCount}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(GetArticleId("alt.big", n), 0);
    EXPECT_EQ(std::string(fBuf), big.MessageId(n));
    EXPECT_EQ(Fetch(big.MessageId(n), "alt.big"), big.Article(n));
  }
  // The header fetched meanwhile keeps its number; the headers after it
  // follow in order.
  ASSERT_GT(head_nr, kCount);
  ASSERT_EQ(XmanGetMsgId("alt.big", head_nr), 0);
  EXPECT_EQ(res_msgid, "<fetched@r>");
  ASSERT_EQ(XmanGetMsgId("alt.big", kCount), 0);
  EXPECT_EQ(res_msgid, big.MessageId(kCount));
  bool late_header = false;
  for (long h = kCount + 1; h <= Group("alt.big").grp_headmax; ++h)
    late_header = late_header || (XmanGetMsgId("alt.big", h) == 0 && res_msgid == "<late@r>");
  EXPECT_TRUE(late_header) << "the late article has no header line";
}

// A cancel recorded while the message-ID index is rebuilt stays in the
// new index: one of an article the base holds, one of an article not yet
// seen (cancelled in advance).
TEST_F(Repairs, CancelDuringIndexRebuildStaysCancelled) {
  Populate();
  Restart();
  static bool cancelled;
  cancelled = false;
  repair_step_hook = [](int step) {
    if (step != 1 || cancelled) return;
    cancelled = true;
    tree_nr = 1;
    for (const char* id : {"<d1@r>", "<f8@r>"}) {
      ASSERT_GT(TreeFind(id), 0) << id;
      ASSERT_EQ(TreeUpdatePos(id, static_cast<long>(TreeFlags() | kMsgCancelled), kRecFlags), 0) << id;
    }
    uint8_t rec[kRecordSize];
    MsgRecord(rec, kMsgCancelled, 0, 0, 0);
    ASSERT_EQ(TreeAddRecord("<ahead@r>", rec), 0);
  };
  ASSERT_EQ(RebuildIndex(), 0);
  repair_step_hook = nullptr;
  ASSERT_TRUE(cancelled);
  for (const char* id : {"<d1@r>", "<f8@r>", "<ahead@r>"}) {
    SCOPED_TRACE(id);
    auto r = Record(id);
    ASSERT_NE(r[0], -1) << "no record in the new index";
    EXPECT_TRUE(r[0] & kMsgCancelled) << "flags " << r[0];
  }
  // Records nobody touched are the rebuilt ones.
  EXPECT_FALSE(Record("<d2@r>")[0] & kMsgCancelled);
}

}  // namespace
