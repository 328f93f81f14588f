// The header pipeline between fetching and downloading: the fetch range of
// a group, XHDR lists into ranges, overview files into the header stores,
// the message-ID index and the hosts' download files, and the files a run
// leaves for the next.
#include <ctime>
#include <filesystem>

#include "../store/store_fixture.h"
#include "binaries/filenames.h"
#include "foundation/question.h"
#include "platform/loop.h"
#include "store/article.h"
#include "upstream/header_fetch.h"
#include "upstream/header_filter.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "connections/slot_table.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

// Turns a day count into a Usenet date that many days back from now. The `86400L` keeps the
// product in long, so 10 days gives 864000 seconds.
std::string Date(int days_ago) { return UsenetDate(time(nullptr) - days_ago * 86400L); }

// An overview line as a server sends it, with CR LF.
std::string Over(long nr, const std::string& subject, const std::string& msgid, const std::string& refs = "",
                 long lines = 10, const std::string& from = "a@b.example", int days_ago = 1) {
  // Builds an overview line: number, subject, from, date, message-ID and references, then bytes as
  // `lines * 60`, the line count and an empty last field. The default of 10 lines gives 600 bytes,
  // the `gs_len` checked later.
  return std::to_string(nr) + "\t" + subject + "\t" + from + "\t" + Date(days_ago) + "\t" + msgid + "\t" + refs +
         "\t" + std::to_string(lines * 60) + "\t" + std::to_string(lines) + "\t\r\n";
}

// Each test starts with two hosts, news1.example and news2.example as hosts 1 and 2, an empty
// connection table, and zeroed header timers. The tests count against these zeroes.
class HeaderAnalysis : public brisel_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The Jobs and host directories must exist before the server files are written and
    // `LoadUsenetHosts` reads them.
    ASSERT_TRUE(MakeDir(InStart("Jobs")));
    ASSERT_TRUE(MakeDir(hostdir));
    HostTableReset();
    slots.assign(kSlotCount, Slot{});
    Spit(ServerFilePath(1), "[default]\r\nserver=news1.example\r\n");
    Spit(ServerFilePath(2), "[default]\r\nserver=news2.example\r\n");
    LoadUsenetHosts();
    // Zeroed so that `timer_xover` and `timer_xhdr` reflect only the files a test registers
    // itself.
    timer_xhdr = timer_xover = timer_xhdr_active = timer_xover_active = 0;
    flag_xover_active = 0;
  }
  void TearDown() override {
    // Queued items are removed first, while the host table and store they belong to still exist.
    // `StoreTest::TearDown` runs last.
    for (const std::string& id : QueueOrder()) RemoveItem(id);
    DownStatReset();
    slots.assign(kSlotCount, Slot{});
    HostTableReset();
    timer_xhdr = timer_xover = 0;
    FilterFree();
    StoreTest::TearDown();
  }
  AHOST2& H(int h) { return host[static_cast<size_t>(h)]; }
  // Seeds the message-ID index with a record of flags, group code, article number and server bits.
  // This lets a test start from an article already known, cancelled or header-only.
  void Known(const std::string& msgid, uint32_t flags, const std::string& group, long number, long servers) {
    uint8_t rec[kRecordSize];
    MsgRecord(rec, flags, static_cast<int32_t>(Group(group).grp_code), static_cast<int32_t>(number),
              static_cast<int32_t>(servers));
    tree_nr = 1;
    ASSERT_EQ(TreeAddRecord(msgid, rec), 0);
  }
  // An overview file fetched from `server`, counted for analysis.
  std::string Fetched(const std::string& group, const std::string& lines, const std::string& server = "news1.example",
                      const std::string& name = "") {
    // Static, so every generated file name is unique across calls. A second fetch into the same
    // group therefore adds a file rather than overwriting one.
    static int made = 0;
    std::string file = name.empty() ? server + "-x" + std::to_string(++made) + "-12130101.xov" : name;
    std::string path = Xov(group, file, lines, server);
    int h = 0;
    long code = 0;
    // Finds the host number of `server` and registers the file for analysis with `CountXoverFile`.
    // That is why the tests see `timer_xover` and the host's `ctr_xover` at 1 right after.
    GetServerCode(server, &h, &code);
    EXPECT_EQ(CountXoverFile(group, h), 0);
    return path;
  }
  std::string DownFile(int h) { return Slurp(HostDownFilePath(h)); }
  // The tab on each side matches the message-ID as a whole field of the download file, not as part
  // of a longer ID.
  bool Downloaded(int h, const std::string& msgid) { return DownFile(h).find("\t" + msgid + "\t") != std::string::npos; }
  std::string HeaderFile(const std::string& group) { return Slurp(PathJoin(GroupDir(group), "x-head.dat")); }
};

// Each row feeds the stored and current low/high of a group into `CalcRange`, with the
// first-contact limit, `xmax` and fill percent. For a first contact with limit 1000 and high 5000
// the range is 4000–5000. A group of 300 is taken whole, as 1–300.
TEST_F(HeaderAnalysis, FetchRangeOfAGroup) {
  struct Case {
    const char* what;
    long firstcontact, xmax, fill;
    int64_t oldlow, oldhigh, actlow, acthigh;
    // A `result` other than 0 means nothing is to be fetched; `first` and `last` are then not
    // compared.
    int result;
    int64_t first, last;
  } const cases[] = {
      {"first contact", 1000, 0, 0, 0, 0, 1, 5000, 0, 4000, 5000},
      {"first contact, small group", 1000, 0, 0, 0, 0, 1, 300, 0, 1, 300},
      {"first contact, no limit", 0, 0, 0, 0, 0, 1, 5000, 0, 1, 5000},
      {"new articles", 1000, 0, 0, 1, 5000, 1, 5100, 0, 5001, 5100},
      {"nothing new", 1000, 0, 0, 1, 5000, 1, 5000, 1, 0, 0},
      {"high below low", 1000, 0, 0, 1, 5000, 10, 5, 1, 0, 0},
      {"minor decrement", 1000, 0, 0, 1, 5000, 1, 4950, 0, 4850, 4950},
      {"major decrement", 1000, 0, 0, 1, 5000, 1, 4500, 0, 3500, 4500},
      {"fill percent", 1000, 0, 10, 1, 5000, 1, 6000, 0, 5001, 5101},
      {"fill percent below 11", 1000, 0, 10, 1, 5000, 1, 5100, 0, 5001, 5100},
      {"xmax cut", 1000, 50, 0, 1, 5000, 1, 6000, 0, 5001, 5051},
      {"fill percent skips the xmax cut", 1000, 50, 10, 1, 5000, 1, 6000, 0, 5001, 5101},
      {"reorganised server", 1000, 0, 0, 10000, 20000, 1, 500, 0, 1, 500},
      {"reorganised, limited", 1000, 0, 0, 10000, 20000, 1, 5000, 0, 4000, 5000},
      {"corrected to 1", 1000, 0, 0, 0, 0, 0, 0, 0, 1, 1},
      {"64-bit numbers", 1000, 0, 0, 1, 5000000000LL, 1, 5000000100LL, 0, 5000000001LL, 5000000100LL},
  };
  // Each case sets all three globals, so no setting carries over from the row before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    max_firstcontact = static_cast<int>(c.firstcontact);
    filter_xmax = static_cast<int>(c.xmax);
    fill_percent = static_cast<int>(c.fill);
    int64_t first = 0, last = 0;
    ASSERT_EQ(CalcRange(1, c.oldlow, c.oldhigh, c.actlow, c.acthigh, &first, &last), c.result);
    if (c.result != 0) continue;
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

// Ten overview lines meet seeded records and two filters. Only the genuinely new, unfiltered
// articles reach host 1's download file, while headers are filed or dropped by their own rules.
TEST_F(HeaderAnalysis, OverviewFileIsFiledAndChosenArticlesQueued) {
  AddGroup("alt.test");
  AddGroup("alt.other");
  Group("alt.test").grp_downmode = 0;
  global_filters = 1;
  flag_xpost = 1;
  // Going by the assertions below, `x` on a subject match drops the header outright. A `-` keeps
  // the header but does not list the article for download.
  Spit(PathJoin(datadir, "filters.txt"), "Sx SPAM\r\ns- boring\r\n");
  Known("<known@x>", kMsgHeader | kMsgGroupFile, "alt.test", 1, 2);
  Known("<only@x>", kMsgHeaderOnly, "alt.other", 1, 0);
  Known("<xp@x>", kMsgHeader | kMsgDataFile, "alt.other", 2, 2);
  Known("<cancel@x>", kMsgHeader | kMsgCancelled, "alt.test", 2, 0);
  const long before = Group("alt.test").grp_headanz;
  std::string path = Fetched("alt.test", Over(11, "part one", "<new1@x>") + Over(12, "part two", "<new2@x>") +
                                             Over(13, "SPAM offer", "<spam@x>") +
                                             Over(14, "a boring one", "<boring@x>") +
                                             Over(15, "seen before", "<known@x>") +
                                             Over(16, "never to fetch", "<only@x>") +
                                             Over(17, "elsewhere too", "<xp@x>") +
                                             Over(20, "cancelled", "<cancel@x>") +
                                             "18\tno tab\ta@b\td\t<cut@x>\t\t600\t10\r\n" +
                                             Over(19, "part one again", "<new1@x>"));
  // Set by `Fetched` when it registered the file, before any analysis.
  EXPECT_EQ(timer_xover, 1);
  EXPECT_EQ(H(1).ctr_xover, 1);
  ASSERT_EQ(AnalyseXover(), 0);

  GroupEntry& g = Group("alt.test");
  // The spam line, the cut line, the repeat, and the three IDs already filed or cancelled add
  // nothing.
  EXPECT_EQ(g.grp_headanz - before, 4) << "new1, new2, boring and the crosspost";
  EXPECT_EQ(g.grp_newxover, 0);
  EXPECT_EQ(timer_xover, 0);
  std::string head = HeaderFile("alt.test");
  // `<new1@x>` is the first of the four filed headers. If the group's numbers end at N, it got
  // N-3.
  EXPECT_NE(head.find("+000000000\t" + std::to_string(g.grp_headmax - 3) + "\tpart one\t"), std::string::npos);
  EXPECT_EQ(head.find("SPAM"), std::string::npos);
  EXPECT_EQ(head.find("<cut@x>"), std::string::npos);
  EXPECT_EQ(head.find("part one again"), std::string::npos);

  // Record fields are flags, group code, article number and server bits. A freshly seen article
  // carries only news1.example's 1.
  auto r = Record("<new1@x>");
  EXPECT_EQ(r[0], static_cast<long>(kMsgHeader));
  EXPECT_EQ(r[1], g.grp_code);
  EXPECT_EQ(r[2], g.grp_headmax - 3);
  EXPECT_EQ(r[3], 1);
  EXPECT_EQ(Record("<spam@x>")[0], -1) << "an 'x' filter drops the header entirely";
  EXPECT_EQ(Record("<boring@x>")[0], static_cast<long>(kMsgHeader));
  EXPECT_EQ(Record("<known@x>")[3], 3) << "the server code is added";
  // The crosspost flag joins the flags already held, and news1.example's bit joins the recorded 2,
  // giving 3.
  EXPECT_EQ(Record("<xp@x>")[0], static_cast<long>(kMsgHeader | kMsgDataFile | kMsgCrossPost));
  EXPECT_EQ(Record("<xp@x>")[3], 3);
  EXPECT_EQ(Record("<only@x>")[0], static_cast<long>(kMsgHeaderOnly));
  EXPECT_EQ(head.find("never to fetch"), std::string::npos);

  for (const char* id : {"<new1@x>", "<new2@x>"}) EXPECT_TRUE(Downloaded(1, id)) << id;
  for (const char* id : {"<spam@x>", "<boring@x>", "<known@x>", "<only@x>", "<xp@x>", "<cut@x>", "<cancel@x>"})
    EXPECT_FALSE(Downloaded(1, id)) << id;
  EXPECT_EQ(H(1).ctr_xover, 0);
  // The file is consumed, and the two articles listed for download are counted on the host.
  EXPECT_EQ(H(1).ctr_msg, 2);

  EXPECT_FALSE(FileExists(path));
  // The analysed file keeps its name but moves under `expired.xov/<group>`.
  EXPECT_TRUE(FileExists(PathJoin(PathJoin(InStart("expired.xov"), "alt.test"), path.substr(path.rfind('/') + 1))));
  EXPECT_TRUE(FileExists(PathJoin(GroupDir("alt.test"), "!xtree.dat")));

  // The queue reads what the analysis wrote.
  EXPECT_EQ(ReadDownloadFile(HostDownFilePath(1), 1), 2);
  // The queue takes the articles in the order the download file lists them.
  EXPECT_EQ(QueueOrder(), (std::vector<std::string>{"<new1@x>", "<new2@x>"}));
  const QueuedArticle* item = QueueItem("<new2@x>");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->gs_group, "alt.test");
  EXPECT_EQ(item->gs_len, 600);

  // A second fetch of the same headers files nothing again.
  Fetched("alt.test", Over(11, "part one", "<new1@x>") + Over(17, "elsewhere too", "<xp@x>"));
  // The repeated headers add no count. Once no file is pending, a further call returns 1.
  ASSERT_EQ(AnalyseXover(), 0);
  EXPECT_EQ(Group("alt.test").grp_headanz - before, 4);
  EXPECT_EQ(AnalyseXover(), 1);
}

// Group mode 0 filters, 1 keeps headers only and 2 takes all. Each row then switches the filters,
// the good-author list, the reply limit, the line limit and the server's body settings.
TEST_F(HeaderAnalysis, DownloadDecisionsByGroupMode) {
  // A subject with "minus" is not fetched and one with "plus" is. `!good.txt` lists the author the
  // good-author cases match.
  Spit(PathJoin(datadir, "filters.txt"), "s- minus\r\ns+ plus\r\n");
  Spit(PathJoin(datadir, "!good.txt"), "friend@example\r\n");
  struct Case {
    const char* what;
    int mode;
    int global, onlygood, replyflag, maxlines;
    const char* subject;
    const char* refs;
    long lines;
    const char* from;
    bool fetched;
    // Defaulted so that the rows before the server cases need not set them.
    int nobody = 0, hdonly = 0;  // the server's settings
  } const cases[] = {
      {"headers only", 1, 0, 0, 0, 0, "plain", "", 10, "a@b", false},
      {"headers only, '+' filter", 1, 1, 0, 0, 0, "plus", "", 10, "a@b", false},
      {"all", 2, 0, 0, 0, 0, "plain", "", 10, "a@b", true},
      {"all, '-' filter", 2, 1, 0, 0, 0, "minus", "", 10, "a@b", false},
      {"all, filters off", 2, 0, 0, 0, 0, "minus", "", 10, "a@b", true},
      {"filtered, no match", 0, 1, 0, 0, 0, "plain", "", 10, "a@b", true},
      {"filtered, '-' filter", 0, 1, 0, 0, 0, "minus", "", 10, "a@b", false},
      {"filtered, too many lines", 0, 1, 0, 0, 500, "plus", "", 600, "a@b", false},
      {"filtered, author not good", 0, 0, 1, 0, 0, "plain", "", 10, "a@b", false},
      {"filtered, good author", 0, 0, 1, 0, 0, "plain", "", 10, "my friend@example", true},
      {"filtered, short reply", 0, 0, 1, 20, 0, "plain", "<parent@example>", 10, "a@b", true},
      {"filtered, long reply", 0, 0, 1, 20, 0, "plain", "<parent@example>", 30, "a@b", false},
      // A server that serves no bodies gets none listed, whatever the group
      // asks; one for headers only lists them for the other servers.
      {"all, server without bodies", 2, 0, 0, 0, 0, "plain", "", 10, "a@b", false, 1, 0},
      {"filtered, server without bodies", 0, 1, 0, 0, 0, "plain", "", 10, "a@b", false, 1, 0},
      {"all, server for headers only", 2, 0, 0, 0, 0, "plain", "", 10, "a@b", true, 0, 1},
      {"filtered, server for headers only", 0, 1, 0, 0, 0, "plain", "", 10, "a@b", true, 0, 1},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh group and message-ID per row keep earlier files and records from deciding this one.
    std::string group = "alt.mode" + std::to_string(++i);
    AddGroup(group);
    Group(group).grp_downmode = c.mode;
    global_filters = c.global;
    onlygood = c.onlygood;
    replyflag = c.replyflag;
    max_lines = c.maxlines;
    H(1).nobody = c.nobody;
    H(1).hdonly = c.hdonly;
    std::string id = "<case" + std::to_string(i) + "@x>";
    Fetched(group, Over(1, c.subject, id, c.refs, c.lines, c.from));
    ASSERT_EQ(AnalyseXover(), 0);
    // Only the host settings are reset here; the global settings are overwritten by every row
    // anyway.
    H(1).nobody = H(1).hdonly = 0;
    EXPECT_EQ(Downloaded(1, id), c.fetched);
    EXPECT_EQ(Record(id)[0], static_cast<long>(kMsgHeader)) << "every decision keeps the header";
  }
}

TEST_F(HeaderAnalysis, AKnownFileNameIsNotFetched) {
  AddGroup("alt.pics");
  Group("alt.pics").grp_downmode = 0;
  global_filters = onlygood = replyflag = max_lines = 0;
  ReadFileTypes();
  ASSERT_EQ(AddFileName("alt.pics", "beach.jpg"), 0);
  check_filenames = 1;
  // The quoted, differently cased "Beach.jpg" matches the stored name and is skipped. The reply
  // that merely mentions it is still fetched.
  Fetched("alt.pics", Over(1, "\"Beach.jpg\" yEnc (1/1)", "<known@x>") + Over(2, "other.jpg (1/1)", "<new@x>") +
                          Over(3, "Re: beach.jpg", "<reply@x>"));
  EXPECT_EQ(AnalyseXover(), 0);
  check_filenames = 0;
  EXPECT_FALSE(Downloaded(1, "<known@x>"));
  EXPECT_TRUE(Downloaded(1, "<new@x>"));
  EXPECT_TRUE(Downloaded(1, "<reply@x>"));
  EXPECT_FALSE(FileTreeOpen(3));
}

// The group stays in headers-only mode, yet an answer whose references end in `@me.example>` is
// listed. Its header also goes to `watch.txt`.
TEST_F(HeaderAnalysis, AnswersToMeAreWatchedAndFetched) {
  AddGroup("alt.test");  // headers only
  flag_watchanswer = 2;
  watchanswer = "@me.example>";
  Fetched("alt.test", Over(1, "Re: mine", "<answer@x>", "<q1@me.example>") +
                          Over(2, "Re: other", "<other@x>", "<q2@you.example>"));
  ASSERT_EQ(AnalyseXover(), 0);
  EXPECT_TRUE(Downloaded(1, "<answer@x>"));
  EXPECT_FALSE(Downloaded(1, "<other@x>"));
  std::string watch = Slurp(PathJoin(datadir, "watch.txt"));
  EXPECT_EQ(watch.rfind("+000000000\t1\tRe: mine\t", 0), 0u) << watch;
  EXPECT_EQ(watch.find("<other@x>"), std::string::npos);
}

TEST_F(HeaderAnalysis, OldHeadersAreDroppedOrNotFetched) {
  AddGroup("alt.test");
  Group("alt.test").grp_downmode = 2;
  // Headers over 20 days old are discarded and those over 5 days are kept but not fetched. The
  // ages used are 1, 10 and 30 days.
  flag_old_headers = 20;
  flag_too_old = 5;
  Fetched("alt.test", Over(1, "fresh", "<fresh@x>", "", 10, "a@b", 1) +
                          Over(2, "old", "<old@x>", "", 10, "a@b", 10) +
                          Over(3, "ancient", "<ancient@x>", "", 10, "a@b", 30));
  ASSERT_EQ(AnalyseXover(), 0);
  EXPECT_TRUE(Downloaded(1, "<fresh@x>"));
  EXPECT_FALSE(Downloaded(1, "<old@x>"));
  EXPECT_EQ(Record("<old@x>")[0], static_cast<long>(kMsgHeader));
  EXPECT_EQ(Record("<ancient@x>")[0], -1);
  EXPECT_NE(WarningLog().find("1 very old headers discarded"), std::string::npos);
}

TEST_F(HeaderAnalysis, GroupsBeyondTheThousandthAreAnalysed) {
  // Groups are pushed straight into the table, with codes from 100001 up, so that `alt.late` gets
  // a number above 1000.
  for (int i = 1; i <= 1000; ++i) {
    GroupEntry g;
    g.grp_name = "filler." + std::to_string(i);
    g.grp_code = 100000 + i;
    grp_tab.push_back(g);
  }
  group_anz += 1000;
  int n = AddGroup("alt.late");
  ASSERT_GT(n, 1000);
  Fetched("alt.late", Over(1, "late", "<late@x>"));
  EXPECT_EQ(timer_xover, 1);
  ASSERT_EQ(AnalyseXover(), 0);
  EXPECT_EQ(Record("<late@x>")[1], Group("alt.late").grp_code);
  EXPECT_EQ(Group("alt.late").grp_newxover, 0);
  EXPECT_EQ(AnalyseXover(), 1);
}

// Only the `.xov` files count per group and host; `c.xov.tmp` is ignored. The XHDR list and the
// range file each count once for news2.example. `e.xov` names a server that is not in the host
// table.
TEST_F(HeaderAnalysis, StartUpCountsTheFilesOfTheLastRun) {
  AddGroup("alt.test");
  AddGroup("alt.other");
  MakeDir(tempdir);
  Xov("alt.test", "a.xov", Over(1, "s", "<a@x>"), "news1.example");
  Xov("alt.test", "b.xov", Over(2, "s", "<b@x>"), "news1.example");
  Xov("alt.test", "c.xov.tmp", Over(3, "s", "<c@x>"), "news1.example");
  Xov("alt.other", "d.xov", Over(4, "s", "<d@x>"), "news2.example");
  Xov("alt.other", "e.xov", Over(5, "s", "<e@x>"), "x/../../unknown");
  Spit(PathJoin(tempdir, "news2.example--alt.test.xhdr.dat"), "Server: news2.example\r\nNewsgroup: alt.test\r\n");
  Spit(PathJoin(tempdir, "news2.example--alt.other.xhdr.dat.range"),
       "Server: news2.example\r\nNewsgroup: alt.other\r\n1-5\r\n");
  HeaderFilesRecount();
  EXPECT_EQ(Group("alt.test").grp_newxover, 2);
  EXPECT_EQ(Group("alt.other").grp_newxover, 2);
  EXPECT_EQ(timer_xover, 2);
  EXPECT_EQ(timer_xhdr, 1);
  EXPECT_EQ(H(1).ctr_xover, 2);
  EXPECT_EQ(H(2).ctr_xover, 1);
  EXPECT_EQ(H(2).ctr_xhdr, 1);
  EXPECT_EQ(H(2).ctr_range, 1);

  // A server name from a file is made safe before it names a file.
  Group("alt.other").grp_downmode = 2;
  // Zeroing alt.test's count and removing `d.xov` leaves `e.xov` as the only file to analyse.
  // Download mode 2 makes it list its article.
  Group("alt.test").grp_newxover = 0;
  RemoveFile(PathJoin(GroupDir("alt.other"), "d.xov"));
  ASSERT_EQ(AnalyseXover(), 0);
  std::vector<std::string> lists = ListDir(tempdir, "DownFile-*.txt");
  ASSERT_EQ(lists.size(), 1u);
  // The download file is named with `HostFileName`, so the `../` parts of the server name do not
  // lead it out of `tempdir`.
  EXPECT_EQ(lists[0], "DownFile-" + HostFileName("x/../../unknown", 0) + ".txt");
  EXPECT_NE(Slurp(PathJoin(tempdir, lists[0])).find("\t<e@x>\t"), std::string::npos);
}

// `<b@x>` is already known, so the list 101–105 turns into the ranges 101 and 103–105. The known
// record gains news1.example's server bit.
TEST_F(HeaderAnalysis, XhdrListBecomesRangesOfMissingArticles) {
  AddGroup("alt.test");
  AddGroup("alt.other");
  MakeDir(tempdir);
  Known("<b@x>", kMsgHeader, "alt.test", 1, 2);
  Known("<e@x>", kMsgHeader, "alt.other", 1, 2);
  const std::string file = PathJoin(tempdir, "news1.example--alt.test.xhdr.dat");
  Spit(file, "Server: news1.example\r\nNewsgroup: alt.test\r\n101 <a@x>\r\n102 <b@x>\r\n103 <c@x>\r\n104 <d@x>\r\n"
             "105 <e@x>\r\n");
  timer_xhdr = H(1).ctr_xhdr = 1;

  // A host whose connection is busy keeps its list for later.
  Slot& k = slots[3];
  // Slot 3 stands for host 1's connection, still asking for an article. While it does, the list
  // stays on disk and the timer stays set.
  k.sUse = 1;
  k.sMode = MODE_UPSTREAM;
  k.sAction = ACT_DOWNLOAD;
  k.as_servernumber = 1;
  k.asMode = kUpArticleAsked;
  ASSERT_EQ(RangesFromMessageIdList(), 0);
  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(timer_xhdr, 1);

  // A connection waiting for ranges lets the list be consumed. The connection is then set idle so
  // it can fetch them.
  k.asMode = kUpWaitRanges;
  ASSERT_EQ(RangesFromMessageIdList(), 0);
  EXPECT_EQ(Slurp(file + ".range"), "Server: news1.example\r\nNewsgroup: alt.test\r\n101\r\n103-105\r\n");
  EXPECT_FALSE(FileExists(file));
  EXPECT_EQ(Record("<b@x>")[3], 3);
  EXPECT_EQ(timer_xhdr, 0);
  EXPECT_EQ(H(1).ctr_xhdr, 0);
  EXPECT_EQ(H(1).ctr_range, 1);
  EXPECT_EQ(H(1).head, DM_HEADERS | DM_RANGES);
  EXPECT_EQ(k.asMode, kUpIdle) << "the waiting connection is freed for the range fetch";

  // Unusable lines keep the list as ".prob"; what is usable still counts.
  H(1).head = 0;
  const std::string bad = PathJoin(tempdir, "news1.example--alt.other.xhdr.dat");
  // Of the four lines, number 0, the line without a space and the ID without brackets are
  // unusable. Only 107 becomes a range.
  Spit(bad, "Server: news1.example\r\nNewsgroup: alt.other\r\n0 <z@x>\r\nnospace\r\n106 nobracket\r\n107 <f@x>\r\n");
  timer_xhdr = 1;
  ASSERT_EQ(RangesFromMessageIdList(), 0);
  EXPECT_FALSE(FileExists(bad));
  EXPECT_TRUE(FileExists(bad + ".prob"));
  EXPECT_EQ(Slurp(bad + ".range"), "Server: news1.example\r\nNewsgroup: alt.other\r\n107\r\n");
  EXPECT_NE(WarningLog().find("3 lines could not be read"), std::string::npos);

  // A list whose articles are all here leaves no range file; ranges of an
  // earlier list that are not fetched yet stay, and a new one adds to them.
  H(1).head = 0;
  const std::string none = PathJoin(tempdir, "news1.example--alt.other.xhdr.dat");
  RemoveFile(none + ".range");
  Spit(none, "Server: news1.example\r\nNewsgroup: alt.other\r\n105 <e@x>\r\n");
  timer_xhdr = 1;
  ASSERT_EQ(RangesFromMessageIdList(), 0);
  EXPECT_FALSE(FileExists(none + ".range"));
  EXPECT_EQ(H(1).head, 0);
  // A list with only known articles leaves the earlier 101 and 103–105 in place; the next list's
  // 106 is appended.
  Spit(file, "Server: news1.example\r\nNewsgroup: alt.test\r\n102 <b@x>\r\n");
  timer_xhdr = 1;
  ASSERT_EQ(RangesFromMessageIdList(), 0);
  Spit(file, "Server: news1.example\r\nNewsgroup: alt.test\r\n106 <g@x>\r\n");
  timer_xhdr = 1;
  ASSERT_EQ(RangesFromMessageIdList(), 0);
  EXPECT_EQ(Slurp(file + ".range"), "Server: news1.example\r\nNewsgroup: alt.test\r\n101\r\n103-105\r\n106\r\n");
  EXPECT_EQ(H(1).ctr_range, 2) << "one per range file";
  // With no list left to process, the call returns 1.
  EXPECT_EQ(RangesFromMessageIdList(), 1);
}

TEST_F(HeaderAnalysis, LongFileKeepsTheLoopRunningAndSurvivesRenumbering) {
  ASSERT_TRUE(LoopInit());
  AddGroup("alt.first");
  AddGroup("alt.test");
  Group("alt.test").grp_downmode = 2;
  std::string lines;
  const int kLines = 60000;
  for (int i = 1; i <= kLines; ++i) lines += Over(i, "subject number " + std::to_string(i), "<m" + std::to_string(i) + "@x>");
  Fetched("alt.test", lines);
  // A timer stands for a reader waiting for its answer (the bound allows for
  // a loaded machine and a sanitizer build). At the tenth turn, a command
  // deletes the group in front, which renumbers this one; the other turns
  // come with the clock, as in the program.
  std::vector<int64_t> served;
  // A repeating 2 ms timer records each time the loop gets to run it. The gaps between these show
  // how long the analysis held the loop.
  uint64_t ticker = SetCallbackTimer(2, [&] { served.push_back(LoopNowMs()); }, true);
  bool deleted = false;
  long turns = 0;
  int64_t last_turn = LoopNowMs();
  // The hook is called at each turn of the long job. It returns false until 20 ms have passed
  // since the last turn. On the tenth call it deletes the group in front and yields.
  long_job_turn_hook = [&] {
    if (++turns == 10) {
      UiCaptureBegin(true);
      deleted = DeleteGroup("alt.first") == 0;
      UiCaptureEnd();
    } else if (LoopNowMs() - last_turn < 20) {
      return false;
    }
    last_turn = LoopNowMs();
    return true;
  };
  const int64_t start = LoopNowMs();
  ASSERT_EQ(AnalyseXover(), 0);
  const int64_t end = LoopNowMs();
  long_job_turn_hook = nullptr;
  CancelCallbackTimer(ticker);
  LoopReset();
  ASSERT_TRUE(deleted);
  // Deleting `alt.first` moved `alt.test` from number 2 to 1 in the middle of the analysis.
  ASSERT_EQ(GetGroupNumber("alt.test"), 1);
  EXPECT_EQ(Group("alt.test").grp_headanz, kLines);
  // The last of the 60000 headers still carries the group's highest number after the renumbering.
  EXPECT_EQ(Record("<m" + std::to_string(kLines) + "@x>")[2], Group("alt.test").grp_headmax);
  const std::string head = HeaderFile("alt.test");
  EXPECT_EQ(static_cast<int>(std::count(head.begin(), head.end(), '\n')), kLines);
  ASSERT_GE(served.size(), 2u);
  // The largest gap covers start to the first firing, each pair of firings, and the last firing to
  // the end.
  int64_t gap = served.front() - start;
  for (size_t i = 1; i < served.size(); ++i) gap = std::max(gap, served[i] - served[i - 1]);
  gap = std::max(gap, end - served.back());
  // Without turns the whole analysis would be one gap; under a loaded
  // machine a turn can still come late, so the bound follows the run.
  EXPECT_LT(gap, std::max<int64_t>(250, (end - start) / 4)) << "over " << (end - start) << " ms";
}

}  // namespace
