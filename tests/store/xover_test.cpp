// The header store on real files: fresh overview files, single lines,
// ranges read by number, and header numbers to Message-IDs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/loop.h"
#include "platform/loop_held.h"
#include "store/base.h"
#include "store/index_lookup.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "store_fixture.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

class HeaderStore : public brisel_test::StoreTest {
 protected:
  // The daemon links the host table in at start; these tests need its
  // server codes.
  void SetUp() override {
    StoreTest::SetUp();
    SetStoreLinks(StoreLinks{nullptr, nullptr, nullptr, GetServerCode});
  }
  void TearDown() override {
    SetStoreLinks(StoreLinks{});
    StoreTest::TearDown();
  }
  std::string Line(long n, const std::string& id, long subject = -1) {
    return std::to_string(n) + "\tsubject " + std::to_string(subject < 0 ? n : subject) + pad_ + "\tauthor\tdate\t" + id +
           "\t\t100\t5\t\r\n";
  }
  // Header n of a store filled from line 1 on: its subject and Message-ID
  // carry the line's own number n - 1.
  std::string Stored(long n) { return Line(n, "<h" + std::to_string(n - 1) + "@x>", n - 1); }
  std::string pad_;
  std::string Lines(long from, long to, const std::string& tag = "h") {
    std::string out;
    for (long n = from; n <= to; ++n) out += Line(n, "<" + tag + std::to_string(n) + "@x>");
    return out;
  }
};

TEST_F(HeaderStore, FreshFilesAndTheirEdgeCases) {
  flag_keep_headers = 1;
  AddGroup("alt.test");
  std::string bad = Xov("alt.test", "bad.xov", Lines(1, 2));
  Spit(bad, "Server: s\r\nNewsgroups: alt.test\r\n" + Lines(1, 2));
  EXPECT_EQ(FileNewHeaders(bad, 0), 2);
  EXPECT_TRUE(FileExists(bad)) << "a bad Newsgroup line leaves the file";
  RemoveFile(bad);

  std::string good = Xov("alt.test", "a.xov",
                         Lines(10, 10) + "11\ts\ta\td\t<broken@x\t\t1\t1\t\r\n.\r\n" + Lines(12, 12) + "13\tshort\r\n");
  ASSERT_EQ(FileNewHeaders(good, 0), 0);
  EXPECT_EQ(Group("alt.test").grp_headmin, 2);
  EXPECT_EQ(Group("alt.test").grp_headmax, 3);
  EXPECT_EQ(Group("alt.test").grp_headanz, 2);
  auto rec = Record("<h10@x>");
  EXPECT_EQ(rec[0], 1);
  EXPECT_EQ(rec[1], Group("alt.test").grp_code);
  EXPECT_EQ(rec[2], 2) << "the first header of a group is number 2";
  EXPECT_EQ(rec[3], 0x40000000);
  EXPECT_EQ(Slurp(PathJoin(GroupDir("alt.test"), "x-idx.dat")).substr(0, 4), std::string("\0\0\0\0", 4));
  EXPECT_EQ(Slurp(PathJoin(GroupDir("alt.test"), "x-head.dat")).substr(0, 22), "+000000000\t2\tsubject 1");
  EXPECT_NE(EventLog().find("MsgID invalid"), std::string::npos);
  EXPECT_EQ(Record("<broken@x")[0], -1);
  // Done files move below "expired.xov" and never replace one there.
  std::string moved = PathJoin(PathJoin(InStart("expired.xov"), "alt.test"), "a.xov");
  EXPECT_TRUE(FileExists(moved));
  Xov("alt.test", "a.xov", Lines(12, 12));
  ASSERT_EQ(XmanAddAll("alt.test"), 0);
  EXPECT_TRUE(FileExists(moved + ".1"));
  EXPECT_EQ(Slurp(moved).find("<h12@x>\t\t100"), Slurp(moved).find("<h12@x>"));
  EXPECT_EQ(XmanAddAll("alt.test"), 1);
}

// A large file is filed in steps with the loop served between them. A post
// to the same group meanwhile takes the next header number, and the filing
// goes on after it: numbers, lines and index entries stay one to one.
TEST_F(HeaderStore, APostWhileAFileIsFiledKeepsNumbersAligned) {
  LoopInit();
  AddGroup("alt.test");
  const long n = 30000;
  std::string f = Xov("alt.test", "big.xov", Lines(1, n));
  int posted = -1, steps = 0;
  SetCallbackTimer(0, [&] { posted = XmanPostArticle("alt.test", Article("<post@x>", "body\r\n"), "<post@x>"); });
  // The loop runs once, half-way through the file.
  long_job_turn_hook = [&] { return ++steps == 50; };
  ASSERT_EQ(FileNewHeaders(f, 0), 0);
  long_job_turn_hook = nullptr;
  ASSERT_EQ(posted, 0) << "the filing never let the loop run";
  GroupEntry& g = Group("alt.test");
  EXPECT_EQ(g.grp_headanz, n + 1);
  EXPECT_EQ(g.grp_headmax - g.grp_headmin + 1, n + 1);
  EXPECT_EQ(FileSize(PathJoin(GroupDir("alt.test"), "x-idx.dat")), (n + 1) * 4);
  ListCursor c;
  ASSERT_TRUE(c.Open("alt.test", ListKind::kHeaderStore, g.grp_headmin, g.grp_headmax));
  long nr, expect = g.grp_headmin, post_seen = 0;
  std::string_view t;
  while (c.Next(&nr, &t)) {
    ASSERT_EQ(nr, expect++);
    ASSERT_EQ(std::stol(std::string(t.substr(0, t.find('\t')))), nr) << "line and index disagree";
    if (ListLineMessageId(ListKind::kHeaderStore, t) == "<post@x>") ++post_seen;
  }
  EXPECT_EQ(expect, g.grp_headmax + 1);
  EXPECT_EQ(post_seen, 1);
}

// A long file is filed in steps that each hold the loop briefly, the
// records of the step's lines in the message-ID index included: the loop
// measures its own turns while the filing pumps it. Before, a step filed
// lines for 20 ms and then wrote all their records at once (on a fast
// machine thousands of them, 345 to 623 ms). A step is meant to take 10 ms;
// the bound leaves room for a sanitizer build and a busy machine.
TEST_F(HeaderStore, FilingALongFileHoldsTheLoopBriefly) {
  LoopInit();
  AddGroup("alt.test");
  const long n = 60000;
  std::string f = Xov("alt.test", "big.xov", Lines(1, n));
  LoopHeldReset();
  ASSERT_EQ(FileNewHeaders(f, 0), 0);
  LoopHeldStats held = LoopHeld();
  EXPECT_EQ(Group("alt.test").grp_headanz, n);
  EXPECT_GT(held.turns, 5u) << "the filing never let the loop run";
  EXPECT_LE(held.longest_cpu_us, 50000) << "one step held the loop " << held.longest_cpu_us / 1000 << " ms";
}

// Filing killed at any moment: the file stays, and filing it again after a
// restart leaves every header in the store, each Message-ID's record naming
// a line that holds it.
TEST_F(HeaderStore, FilingKilledMidwayLosesNoHeader) {
  AddGroup("alt.test");
  const long n = 120000;
  std::string f = Xov("alt.test", "big.xov", Lines(1, n));
  const std::string head = PathJoin(GroupDir("alt.test"), "x-head.dat");
  pid_t pid = fork();
  if (pid == 0) {
    // Steps of 256 lines, each written out; killed part-way.
    long_job_turn_hook = [&] {
      if (FileSize(head) >= 4000000) raise(SIGKILL);
      return true;
    };
    FileNewHeaders(f, 0);
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(FileExists(f)) << "the child finished before it was killed";
  TreeStop();
  ASSERT_EQ(ReadGroupList(), 0);
  ASSERT_EQ(TreeStart(0), 0);
  ASSERT_EQ(FileNewHeaders(f, 0), 0);
  GroupEntry& g = Group("alt.test");
  std::unordered_map<std::string, long> line_of;
  ListCursor c;
  ASSERT_TRUE(c.Open("alt.test", ListKind::kHeaderStore, g.grp_headmin, g.grp_headmax));
  long nr;
  std::string_view t;
  while (c.Next(&nr, &t)) line_of.emplace(std::string(ListLineMessageId(ListKind::kHeaderStore, t)), nr);
  for (long i = 1; i <= n; ++i) {
    std::string id = "<h" + std::to_string(i) + "@x>";
    auto it = line_of.find(id);
    ASSERT_NE(it, line_of.end()) << id << " is missing from the store";
    auto rec = Record(id);
    ASSERT_EQ(rec[0] & 1, 1) << id;
    std::string text;
    ASSERT_EQ(FindListLine("alt.test", ListKind::kHeaderStore, rec[2], &text), 0) << id;
    ASSERT_EQ(ListLineMessageId(ListKind::kHeaderStore, text), id) << "the record names another line";
  }
}

// A Message-ID too long for the index (RFC 5536 allows 250 characters) is a
// defective line: it is skipped, and the rest of the file is filed once.
TEST_F(HeaderStore, AMessageIdTooLongForTheIndexIsSkipped) {
  AddGroup("alt.test");
  std::string longid = "<" + std::string(243, 'l') + "@x>";
  std::string f = Xov("alt.test", "long.xov", Lines(1, 1) + Line(2, longid) + Lines(3, 3));
  ASSERT_EQ(FileNewHeaders(f, 0), 0);
  EXPECT_EQ(Group("alt.test").grp_headanz, 2);
  EXPECT_FALSE(FileExists(f)) << "the file is done";
  EXPECT_NE(EventLog().find("MsgID too long"), std::string::npos);
}

TEST_F(HeaderStore, KnownHeadersOnlyGainServerBits) {
  AddGroup("alt.test");
  AddGroup("alt.other");
  ASSERT_EQ(XmanAddArticle("alt.test", Article("<s@x>", "b\r\n"), "<s@x>"), 0);
  long before = Group("alt.test").grp_headmax;
  sBuf = Line(5, "<s@x>");
  sBuf.resize(sBuf.size() - 2);
  xm_server = "unknown.example";
  xm_group = "alt.test";
  ASSERT_EQ(FileNewHeaders("label", 2), 0);
  EXPECT_EQ(Group("alt.test").grp_headmax, before) << "a stored article is not added again";
  EXPECT_EQ(Record("<s@x>")[0], 0x003);
  EXPECT_EQ(Record("<s@x>")[3], 0x40000000);
  EXPECT_NE(EventLog().find("Duplicate Article downloaded! (<s@x>)"), std::string::npos);

  // A header known in another group is a cross-post: it is listed here
  // too (the record keeps its group and gains the flag), and only once.
  flag_xpost = 1;
  xm_group = "alt.other";
  sBuf = Line(1, "<h1@x>");
  ASSERT_EQ(FileNewHeaders("label", 2), 0);
  xm_group = "alt.test";
  ASSERT_EQ(FileNewHeaders("label", 2), 0);
  EXPECT_EQ(Record("<h1@x>")[0], 0x201);
  EXPECT_EQ(Record("<h1@x>")[1], Group("alt.other").grp_code);
  EXPECT_EQ(Group("alt.test").grp_headmax, before + 1);
  ASSERT_EQ(FileNewHeaders("label", 2), 0);
  EXPECT_EQ(Group("alt.test").grp_headmax, before + 1) << "listed once";
  flag_xpost = 0;
}

// Reads ranges of the header store the way the reader service streams them:
// every line the cursor gives, with its line end, then ".".
class Served : public HeaderStore {
 protected:
  std::string Serve(const std::string& group, long first, long last) {
    ListCursor c;
    EXPECT_TRUE(c.Open(group, ListKind::kHeaderStore, first, last));
    std::string got;
    long n;
    std::string_view text;
    while (c.Next(&n, &text)) {
      EXPECT_EQ(n, std::stol(std::string(text)));
      got.append(text);
      got += "\r\n";
    }
    EXPECT_FALSE(c.Truncated());
    return got + ".\r\n";
  }
};

TEST_F(Served, RangesAndLookups) {
  AddGroup("alt.test");
  pad_ = std::string(3000, 'p');  // lines longer than one read of the cursor
  ASSERT_EQ(FileNewHeaders(Xov("alt.test", "a.xov", Lines(1, 3000)), 0), 0);  // headers 2..3001
  std::string expect;
  for (long n = 2; n <= 3001; ++n) expect += Stored(n);
  expect += ".\r\n";
  std::string all = Serve("alt.test", 1, 5000);
  EXPECT_TRUE(all == expect) << all.size() << " bytes instead of " << expect.size();
  EXPECT_EQ(Serve("alt.test", 1500, 1501), Stored(1500) + Stored(1501) + ".\r\n");

  // Lowest header 3, a deleted line, and index entries of expired headers.
  std::string head = PathJoin(GroupDir("alt.test"), "x-head.dat");
  std::string text = Slurp(head);
  size_t l4 = text.find("+000000000\t4\t");
  text[l4] = '*';
  Spit(head, text);
  Group("alt.test").grp_headmin = 3;
  std::string idx = Slurp(PathJoin(GroupDir("alt.test"), "x-idx.dat")).substr(4);
  Spit(PathJoin(GroupDir("alt.test"), "x-idx.dat"), idx);
  pad_ = std::string(3000, 'p');
  EXPECT_EQ(Serve("alt.test", 2, 5), Stored(3) + Stored(5) + ".\r\n");
  std::string holes = idx;
  for (int e : {0, 1, 3}) holes.replace(static_cast<size_t>(e) * 4, 4, std::string(4, '\xff'));
  Spit(PathJoin(GroupDir("alt.test"), "x-idx.dat"), holes);
  // Edges on entries of expired headers move inwards; the lines between
  // still carry their own numbers.
  EXPECT_EQ(Serve("alt.test", 3, 6), Stored(5) + Stored(6) + ".\r\n");
  EXPECT_EQ(Serve("alt.test", 9000, 9001), ".\r\n");
  // The numbers alone come from the index: expired headers have none.
  HeaderNumberCursor nc;
  ASSERT_TRUE(nc.Open("alt.test", 1, 8));
  std::vector<long> nums;
  for (long n; nc.Next(&n);) nums.push_back(n);
  EXPECT_EQ(nums, (std::vector<long>{5, 7, 8}));

  // Header numbers to Message-IDs.
  Spit(PathJoin(GroupDir("alt.test"), "x-idx.dat"), idx);
  struct Case {
    long number;
    int result;
    const char* msgid;
  } const cases[] = {{3, 0, "<h2@x>"}, {4, 1, ""}, {2, 1, ""}, {3002, 1, ""}};
  for (const Case& c : cases) {
    res_msgid.clear();
    EXPECT_EQ(XmanGetMsgId("alt.test", c.number), c.result) << c.number;
    EXPECT_EQ(res_msgid, c.msgid);
  }
  EXPECT_EQ(res_lines, 5);
  // An index that points at another header's line: not available.
  std::string shifted = idx;
  shifted.replace(0, 4, idx.substr(8, 4));
  Spit(PathJoin(GroupDir("alt.test"), "x-idx.dat"), shifted);
  EXPECT_EQ(XmanGetMsgId("alt.test", 3), 1);
  EXPECT_EQ(XmanGetMsgId("alt.none", 3), -1);
  Spit(PathJoin(GroupDir("alt.test"), "x-idx.dat"), idx);
  // Resolved to its Message-ID, the order reaches the download queue, whose
  // stand-in refuses it: nothing would fetch it.
  EXPECT_EQ(OrderByArticle("alt.test", 5), 1);
  EXPECT_FALSE(res_msgid.empty());
}

}  // namespace
