// Verification of a populated base on real files: a sound base gives no
// findings at any depth, a base damaged in controlled ways gives the right
// minor and severe counts and marks, and a verification changes no list or
// article on disk.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "big_group.h"
#include "foundation/question.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "store/index_lookup.h"
#include "store/verify.h"
#include "store_fixture.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;
namespace fs = std::filesystem;

// "a.test" keeps its articles as files, "b.test" in data files.
class Verify : public brisel_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    iDsp = 0;
    aDsp = 0;
    vfy_extreme = 0;
    for (const char* g : {"a.test", "b.test"}) {
      int n = AddGroup(g, g[0] == 'b');
      grp_tab[static_cast<size_t>(n)].grp_min = 1;
      grp_tab[static_cast<size_t>(n)].grp_max = 0;
      for (int i = 1; i <= 3; ++i) {
        std::string id = "<" + std::string(1, g[0]) + std::to_string(i) + "@x>";
        std::string src = PathJoin(tempdir, "in.ntx");
        Spit(src, "From: a@b.example\r\nSubject: test\r\nNewsgroups: " + std::string(g) + "\r\nMessage-ID: " + id +
                      "\r\nLines: 1\r\n\r\nbody " + id + "\r\n");
        ASSERT_EQ(XmanAddArticle(g, src, id), 0) << id;
      }
    }
  }
  void TearDown() override {
    vfy_extreme = 0;
    StoreTest::TearDown();
  }

 public:
  std::string Dir(const std::string& g) { return GroupDir(g); }

 protected:
  // Every file of the server and base directories with its contents, the
  // group records left out (a verification may correct their counters).
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    for (const std::string& root : {serverdir, basedir})
      for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && e.path().filename() != "!data.txt") out[e.path().string()] = Slurp(e.path().string());
    return out;
  }
  // Runs a silent verification; the result.
  int Run(int mode, bool extreme = false, int group = 0) {
    vfy_extreme = extreme;
    int r = VerifyDataStart(mode, group, 1);
    vfy_extreme = 0;
    EXPECT_EQ(vf_active, 0);
    return r;
  }

 public:
  // The data file holding b.test's articles.
  std::string DataFile() {
    tree_nr = 1;
    EXPECT_GT(TreeFind("<b1@x>"), 0);
    return DataFileName(-static_cast<long>(TreeInfoField(kRecWhere)));
  }
  // Byte offset of the record of `id` in its data file.
  long RecordOffset(const std::string& id) {
    tree_nr = 1;
    EXPECT_GT(TreeFind(id), 0);
    return -static_cast<long>(TreeInfoField(kRecNumber));
  }
};

TEST_F(Verify, SoundBaseHasNoFindingsAtAnyDepthAndStaysAsItWas) {
  auto before = Snapshot();
  auto records = std::map<std::string, std::array<long, 4>>{};
  for (const char* id : {"<a1@x>", "<a2@x>", "<a3@x>", "<b1@x>", "<b2@x>", "<b3@x>"}) records[id] = Record(id);
  Group("a.test").grp_dirty = 1;  // a counter write still pending
  struct Depth {
    int mode;
    bool extreme;
  } depths[] = {{0, false}, {1, false}, {2, false}, {2, true}};
  for (const Depth& d : depths) {
    SCOPED_TRACE(testing::Message() << "mode " << d.mode << (d.extreme ? " extreme" : ""));
    EXPECT_EQ(Run(d.mode, d.extreme), 0);
    EXPECT_EQ(vf_err_fixed, 0);
    EXPECT_EQ(vf_err_severe, 0);
    EXPECT_EQ(Group("a.test").grp_defect + Group("b.test").grp_defect, 0);
    EXPECT_EQ(Snapshot(), before);
    for (const auto& [id, rec] : records) EXPECT_EQ(Record(id), rec) << id;
    EXPECT_EQ(Group("a.test").grp_anz, 3);
    EXPECT_EQ(Group("b.test").grp_min, 1);
    EXPECT_EQ(Group("b.test").grp_max, 3);
    // The progress counts exactly what it announced: never "8 of 6 done".
    EXPECT_EQ(vf_done, vf_sum);
  }
  // The verification's marks are not the pending-write flag.
  EXPECT_EQ(Group("a.test").grp_dirty, 1);
  EXPECT_NE(Console().find("VerifyData(0): No problems found."), std::string::npos);
}

struct Damage {
  const char* name;
  int mode;
  bool extreme;
  std::function<void(Verify*)> harm;
  int fixed, severe;
  int marks_a, marks_b;
  // Message-IDs whose record must carry the expired flag afterwards, and
  // one that must not.
  std::vector<const char*> expired;
  const char* kept;
  const char* logged;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class VerifyDamage : public Verify, public testing::WithParamInterface<Damage> {};

TEST_P(VerifyDamage, CountsMarksAndLeavesListsAlone) {
  const Damage& d = GetParam();
  d.harm(this);
  auto before = Snapshot();
  auto kept = d.kept ? Record(d.kept) : std::array<long, 4>{};
  int r = Run(d.mode, d.extreme);
  EXPECT_EQ(vf_err_fixed, d.fixed);
  EXPECT_EQ(vf_err_severe, d.severe);
  EXPECT_EQ(Group("a.test").grp_defect, d.marks_a);
  EXPECT_EQ(Group("b.test").grp_defect, d.marks_b);
  EXPECT_EQ(r, d.marks_a + d.marks_b ? -1 : 0);
  EXPECT_EQ(Snapshot(), before);
  for (const char* id : d.expired) EXPECT_EQ(Record(id)[0] & kMsgExpired, kMsgExpired) << id;
  if (d.kept) {
    EXPECT_EQ(Record(d.kept), kept);
  }
  if (d.logged) {
    EXPECT_NE(Console().find(d.logged), std::string::npos) << Console();
  }
  // A second run sees what the first one left: expired records are fine.
  Run(d.mode, d.extreme);
  EXPECT_EQ(vf_err_fixed, 0);
}

// The data file is cut inside the record of the last article.
void TruncateData(Verify* t) { ASSERT_EQ(truncate(t->DataFile().c_str(), t->RecordOffset("<b3@x>") + 20), 0); }
// The record head of the second article no longer reads "#! rhead".
void CorruptHead(Verify* t) {
  std::string path = t->DataFile(), text = Slurp(path);
  size_t at = static_cast<size_t>(t->RecordOffset("<b2@x>"));
  ASSERT_EQ(text.compare(at, 9, "#! rhead "), 0);
  text[at + 3] = 'X';
  Spit(path, text);
}
// The data file turns into something that cannot be read as one.
void UnreadableData(Verify* t) {
  std::string path = t->DataFile();
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(MakeDir(path));
}
void UnreadableArticle(Verify*) {
  std::string path = ArticlePath("a.test", 2);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_TRUE(MakeDir(path));
}
void Remove(const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0) << path; }
// Lines 2 and 3 of the local overview change places: numbers 1, 3, 2.
void SwapOverview(Verify* t) {
  std::string path = PathJoin(t->Dir("a.test"), "!xoverloc.txt"), text = Slurp(path);
  std::vector<std::string> lines;
  for (std::string_view l : SplitLines(text))
    if (!l.empty()) lines.emplace_back(l);
  ASSERT_EQ(lines.size(), 3u);
  Spit(path, lines[0] + "\r\n" + lines[2] + "\r\n" + lines[1] + "\r\n");
}

const Damage kDamage[] = {
    {"TruncatedDataFile", 2, false, TruncateData, 1, 0, 0, 0, {"<b3@x>"}, "<b2@x>",
     "Verify(b.test). Cannot find article  <b3@x> . MsgId set to expired."},
    {"CorruptRecordHead", 2, false, CorruptHead, 1, 0, 0, 0, {"<b2@x>"}, "<b3@x>", nullptr},
    {"DeletedDataFile", 2, false, [](Verify* t) { Remove(t->DataFile()); }, 3, 0, 0, 0,
     {"<b1@x>", "<b2@x>", "<b3@x>"}, "<a1@x>", nullptr},
    {"DeletedArticleFile", 2, false, [](Verify*) { Remove(ArticlePath("a.test", 2)); }, 1, 0, 0, 0, {"<a2@x>"},
     "<a3@x>", nullptr},
    // Another read error leaves the records as they are: the articles may
    // come back once the file can be read.
    {"UnreadableDataFile", 2, false, UnreadableData, 0, 3, 0, 3, {}, "<b1@x>",
     "Verify(b.test). Cannot read article <b1@x>"},
    {"UnreadableArticleFile", 2, false, UnreadableArticle, 0, 1, 1, 0, {}, "<a2@x>",
     "Verify(a.test). Cannot read article <a2@x>"},
    {"DamageUnseenByQuickMode", 0, false, TruncateData, 0, 0, 0, 0, {}, "<b3@x>", nullptr},
    {"DeletedArticleIndex", 0, false, [](Verify* t) { Remove(PathJoin(t->Dir("a.test"), "!index.txt")); }, 0, 1, 1, 0,
     {}, nullptr, "Verify(a.test). Article index \"!index.txt\" missing."},
    {"DeletedHeaderIndex", 1, false, [](Verify* t) { Remove(PathJoin(t->Dir("b.test"), "x-idx.dat")); }, 0, 1, 0, 1,
     {}, nullptr, "Verify(b.test). Header index \"x-idx.dat\" missing."},
    // The line out of order is not counted: the recorded count follows.
    {"DecreasingNumber", 0, false, SwapOverview, 1, 1, 1, 0, {}, nullptr,
     "Verify(a.test). Decreasing number in article-xover: (3 -> 2)"},
    // The extreme depth reads the article: a file of another article.
    {"WrongArticleInFile", 2, true,
     [](Verify*) { ASSERT_EQ(rename(ArticlePath("a.test", 1).c_str(), ArticlePath("a.test", 3).c_str()), 0); }, 1, 1,
     1, 0, {"<a1@x>"}, nullptr, "Verify(a.test). Article <a3@x> (len:"},
    // An article that names another group is severe, but a repair cannot
    // move it: no mark.
    {"ArticleOfAnotherGroup", 2, true,
     [](Verify*) {
       Spit(ArticlePath("a.test", 2), "Subject: s\r\nNewsgroups: c.test\r\nMessage-ID: <a2@x>\r\n\r\nbody\r\n");
     },
     0, 1, 0, 0, {}, "<a2@x>", "belongs to: (c.test). Move manually!"},
};

INSTANTIATE_TEST_SUITE_P(Cases, VerifyDamage, testing::ValuesIn(kDamage),
                         [](const testing::TestParamInfo<Damage>& i) { return std::string(i.param.name); });

// Recorded counters against what the lists hold.
TEST_F(Verify, CorrectsRecordedCountersAndWritesTheRecord) {
  struct Case {
    const char* name;
    long anz, min, max;
    long want_anz, want_min, want_max;
    int fixed, severe;
  } cases[] = {
      {"CountTooHigh", 10, 1, 3, 3, 1, 3, 1, 0},
      {"CountTooLowStays", 2, 1, 3, 2, 1, 3, 0, 0},
      {"MinimumDiffers", 3, 2, 3, 3, 1, 3, 1, 0},
      {"MaximumBelowFound", 3, 1, 2, 3, 1, 3, 0, 1},
      {"MaximumAboveFoundStays", 3, 1, 9, 3, 1, 9, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupEntry& g = Group("a.test");
    g.grp_anz = c.anz, g.grp_min = c.min, g.grp_max = c.max;
    ASSERT_EQ(Run(0, false, GetGroupNumber("a.test")), 0);
    EXPECT_EQ(vf_err_fixed, c.fixed);
    EXPECT_EQ(vf_err_severe, c.severe);
    EXPECT_EQ(g.grp_anz, c.want_anz);
    EXPECT_EQ(g.grp_min, c.want_min);
    EXPECT_EQ(g.grp_max, c.want_max);
    // A raised maximum is severe but no repair can do better: no mark.
    EXPECT_EQ(g.grp_defect, 0);
    if (c.fixed + c.severe == 0) continue;
    ASSERT_EQ(GroupDataRead(GetGroupNumber("a.test")), 0);
    EXPECT_EQ(g.grp_anz, c.want_anz);
    EXPECT_EQ(g.grp_max, c.want_max);
  }
}

TEST_F(Verify, HeaderCountersFollowTheHeaderStore) {
  GroupEntry& g = Group("b.test");
  long anz = g.grp_headanz, min = g.grp_headmin, max = g.grp_headmax;
  ASSERT_EQ(anz, 3);
  g.grp_headanz = 7;
  g.grp_headmin = 0;
  g.grp_headmax = 1;
  ASSERT_EQ(Run(1), 0);
  EXPECT_EQ(vf_err_fixed, 3);
  EXPECT_EQ(vf_err_severe, 0);
  EXPECT_EQ(g.grp_headanz, anz);
  EXPECT_EQ(g.grp_headmin, min);
  EXPECT_EQ(g.grp_headmax, max);
}

TEST_F(Verify, MarksOfThePreviousRunGoAndOnlyTheRangeIsChecked) {
  Remove(PathJoin(Dir("a.test"), "!index.txt"));
  ASSERT_EQ(Run(0), -1);
  EXPECT_EQ(Group("a.test").grp_defect, 1);
  // A run over b.test alone clears a.test's mark as well and finds nothing.
  EXPECT_EQ(Run(0, false, GetGroupNumber("b.test")), 0);
  EXPECT_EQ(Group("a.test").grp_defect, 0);
  EXPECT_EQ(vf_err_severe, 0);
  // Not silent: the findings are reported, the result is 0.
  EXPECT_EQ(VerifyDataStart(0, 0, 0), 0);
  EXPECT_EQ(Group("a.test").grp_defect, 1);
}

TEST_F(Verify, HeaderOfAnUnknownMessageIdIsSevere) {
  // A header line whose Message-ID the index does not hold.
  std::string path = PathJoin(Dir("a.test"), "x-head.dat");
  std::string text = Slurp(path);
  size_t at = text.rfind("<a3@x>");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 6, "<zz@x>");
  Spit(path, text);
  auto before = Snapshot();
  ASSERT_EQ(Run(0), 0);
  ASSERT_EQ(Run(1), -1);
  EXPECT_EQ(vf_err_severe, 1);
  EXPECT_EQ(Group("a.test").grp_defect, 1);
  EXPECT_NE(Console().find("Verify(a.test). Header MsgID from Xover not in Message Tree. REPAIR !"),
            std::string::npos);
  EXPECT_EQ(Snapshot(), before);
}

// A message-ID index that cannot be searched ends the run at once: every
// later finding would be wrong.
TEST_F(Verify, DefectiveMessageIdIndexEndsTheRun) {
  std::string path = PathJoin(datadir, "msg-tree.dat"), tree = Slurp(path);
  ASSERT_GE(tree.size(), 2u * kTreeBlock);
  uint32_t root = GetLe32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tree.data()), 4));
  ASSERT_LE(root + 4, tree.size());
  // The root block claims more bytes than a block holds.
  uint8_t used[4];
  PutLe32(used, 5000);
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fseek(f, static_cast<long>(root), SEEK_SET), 0);
  ASSERT_EQ(fwrite(used, 1, 4, f), 4u);
  fclose(f);
  Group("b.test").grp_anz = 10;  // would be corrected if b.test were reached
  EXPECT_EQ(Run(0), 0) << "numbers alone do not need the index";
  Group("b.test").grp_anz = 10;
  EXPECT_EQ(Run(1), -1);
  EXPECT_EQ(vf_err_severe, 1);
  EXPECT_EQ(Group("a.test").grp_defect, 1);
  EXPECT_EQ(Group("b.test").grp_anz, 10);
  EXPECT_NE(Console().find("Verify(a.test). Message Tree defective. REBUILD NECESSARY!:"), std::string::npos);
}

// A long run lets the loop work between its steps, shows its progress, and
// stops on request with the lists untouched. The hook lets the loop run at
// the 100th line of the big group, whatever the machine's speed.
TEST_F(Verify, LongRunServesTheLoopShowsProgressAndStops) {
  brisel_test::BigGroup big;
  big.count = 50000;
  ASSERT_TRUE(big.Write());
  auto before = Snapshot();
  LoopInit();
  int ticks = 0, lines = 0;
  std::string status;
  long_job_turn_hook = [&] {
    if (vf_grpname != "big.group" || vf_step != 2 || ++lines != 100) return false;
    // A handler that runs when the loop does: it reads the status and asks
    // the run to stop, as the operator's command would.
    SetCallbackTimer(0, [&] {
      ++ticks;
      status = VerifyStatus();
      vf_stop = 1;
    });
    return true;
  };
  EXPECT_EQ(Run(0), 0);
  long_job_turn_hook = nullptr;
  LoopReset();
  ASSERT_EQ(ticks, 1) << "the run never let the loop run";
  EXPECT_EQ(status.rfind("quick, group big.group, ", 0), 0u) << status;
  EXPECT_NE(status.find(" of " + std::to_string(vf_sum) + " done), 0 minor, 0 severe"), std::string::npos)
      << status;
  EXPECT_LT(vf_done, vf_sum) << "the run was not stopped";
  EXPECT_EQ(VerifyStatus(), "");
  EXPECT_NE(Console().find("VerifyData(): Stopped by the operator."), std::string::npos);
  EXPECT_EQ(Snapshot(), before);
}

// A group deleted while the loop runs renumbers the groups after it: the
// counters found in a list go to the group the list belongs to. The hook
// deletes the group in the middle of the big group's list, as the
// operator's confirmed command would while the loop runs there.
TEST_F(Verify, GroupDeletedDuringTheRunRenumbersNothingWrong) {
  brisel_test::BigGroup big;
  big.count = 50000;
  ASSERT_TRUE(big.Write());
  Group("big.group").grp_anz = 60000;
  LoopInit();
  int deleted = -1, lines = 0;
  long_job_turn_hook = [&] {
    if (deleted >= 0 || vf_grpname != "big.group" || vf_step != 2 || ++lines != 100) return false;
    UiCaptureBegin(true);
    deleted = DeleteGroup("a.test");
    UiCaptureEnd();
    return true;
  };
  EXPECT_EQ(Run(0), 0);
  long_job_turn_hook = nullptr;
  LoopReset();
  ASSERT_EQ(deleted, 0) << "the group was not deleted during the run";
  ASSERT_EQ(GetGroupNumber("a.test"), 0);
  EXPECT_EQ(Group("big.group").grp_anz, 50000);
  EXPECT_EQ(Group("b.test").grp_anz, 3);
  EXPECT_EQ(Group("b.test").grp_headanz, 3);
  EXPECT_EQ(vf_err_fixed, 1);
}

}  // namespace
