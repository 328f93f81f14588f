// The batch fetch engine against a scripted server: the ranges it asks
// for, what it files, and how it keeps the loop and the stream in step.
#include "upstream/batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop_held.h"
#include "platform/profile.h"
#include "session_fixture.h"
#include "store/groups.h"
#include "store/index_lookup.h"
#include "store/xover.h"
#include "tests/common/inn_server.h"
#include "tests/common/line_client.h"
#include "upstream/batch_internal.h"

namespace {

namespace ft = brisel_test;

// A server with numbered overview lines per group; it records the XOVER
// ranges asked for.
struct OverServer {
  struct Group {
    int64_t low = 1, high = 0;
    bool missing = false;
  };
  std::mutex mu;
  std::map<std::string, Group> groups;
  std::vector<std::string> ranges;
  std::string extra_line;  // sent before the first line of every XOVER reply
  bool emptied = false;    // XOVER answers 423: nothing left in the range
  int gap_ms = 0;          // the XOVER reply comes in pieces this far apart
  std::atomic<int> connections{0};
  ft::FakeNntp fake;

  static std::string Over(int64_t n, const std::string& group) {
    return std::to_string(n) + "\tSubject " + std::to_string(n) + "\tposter" + std::to_string(n % 7) +
           "@x.example\tSat, 12 Dec 2026 10:00:00 +0000\t<" + std::to_string(n) + "." + group +
           "@x.example>\t\t" + std::to_string(1000 + n) + "\t" + std::to_string(10 + n % 50) + "\tXref: x " +
           group + ":" + std::to_string(n);
  }
  bool Start(const std::string& address = "127.0.0.1") {
    if (!fake.Start(address)) return false;
    fake.Serve([this] {
      ++connections;
      auto current = std::make_shared<std::string>();
      return ft::FakeSession{"200 over server ready\r\n", [this, current](const std::string& l) -> ft::FakeReply {
                               std::string u = Lower(l);
                               std::lock_guard<std::mutex> g(mu);
                               if (u == "mode reader") return "200 reader\r\n";
                               if (u == "quit") return {"205 bye\r\n", ft::FakeReply::After::kClose};
                               if (u.rfind("group ", 0) == 0) {
                                 std::string name = l.substr(6);
                                 auto it = groups.find(name);
                                 if (it == groups.end() || it->second.missing) return "411 no such group\r\n";
                                 *current = name;
                                 const Group& gr = it->second;
                                 int64_t count = gr.high >= gr.low ? gr.high - gr.low + 1 : 0;
                                 return "211 " + std::to_string(count) + " " + std::to_string(gr.low) + " " +
                                        std::to_string(gr.high) + " " + name + "\r\n";
                               }
                               if (u.rfind("xover ", 0) == 0) {
                                 std::string r = l.substr(6);
                                 ranges.push_back(r);
                                 if (emptied) return "423 No articles in that range\r\n";
                                 int64_t a = std::stoll(r), b = std::stoll(r.substr(r.find('-') + 1));
                                 const Group& gr = groups[*current];
                                 std::string out = "224 overview follows\r\n" + extra_line;
                                 for (int64_t n = std::max(a, gr.low); n <= std::min(b, gr.high); ++n)
                                   out += Over(n, *current) + "\r\n";
                                 return out + ".\r\n";
                               }
                               return "500 what?\r\n";
                             }};
    });
    return true;
  }
};

class Batch : public Upstream {
 protected:
  void SetUp() override {
    Upstream::SetUp();
    ASSERT_TRUE(srv.Start());
    max_firstcontact = 1000;
    xmax = 10000;
    xfirst = xlast = xpercent = 0;
    speedup_headers = 0;
    speedup_headers_ctr = 10;
    flag_too_old = 0;
    flag_old_headers = 0;
    global_filters = 0;
    auto_timeout = 10;
    hostdir = dir_ + "/hosts";
    MakeDir(hostdir);
    ASSERT_EQ(AddNewGroup("alt.test", 1, 1, 1), 0);
    console_ = tmpfile();
    if (!getenv("BRISEL_TEST_LOG")) ConsoleSetStream(console_);
  }
  void TearDown() override {
    srv.fake.Stop();
    Upstream::TearDown();
    if (console_) fclose(console_);
  }
  std::string Console() {
    fflush(console_);
    std::string out;
    rewind(console_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, console_)) > 0) out.append(buf, n);
    fseek(console_, 0, SEEK_END);
    return out;
  }
  FILE* console_ = nullptr;
  void SetGroup(int64_t low, int64_t high, bool missing = false) {
    std::lock_guard<std::mutex> g(srv.mu);
    srv.groups["alt.test"] = {low, high, missing};
  }
  std::vector<std::string> Ranges() {
    std::lock_guard<std::mutex> g(srv.mu);
    auto r = srv.ranges;
    srv.ranges.clear();
    return r;
  }
  int Run(bool headers_only = true) { return SuckNowFrom(srv.fake.Address(), srv.fake.Port(), headers_only); }
  std::string High(const char* section) {
    return ProfileGet(PathJoin(hostdir, "High-" + HostFileName(srv.fake.Address(), srv.fake.Port()) + ".ini"), section, "alt.test").value_or("");
  }
  // Numbers and Message-IDs of the header store of the group.
  std::vector<std::string> StoredIds() {
    std::vector<std::string> ids;
    ListCursor c;
    GroupEntry& g = grp_tab[static_cast<size_t>(GetGroupNumber("alt.test"))];
    if (!c.Open("alt.test", ListKind::kHeaderStore, g.grp_headmin, g.grp_headmax)) return ids;
    long n;
    std::string_view t;
    while (c.Next(&n, &t)) ids.emplace_back(OverviewField(t, 4));
    return ids;
  }
  OverServer srv;
};

TEST_F(Batch, RangesFollowTheMarksAndTheSettings) {
  struct Case {
    const char* what;
    int64_t low, high;         // the server's group
    const char* stored_high;   // "" none
    const char* stored_low;
    long first_contact, xf, xl, xp;
    const char* range;         // asked for, "" nothing
    const char* high_after;
  } cases[] = {
      {"first contact", 1, 5000, "", "", 1000, 0, 0, 0, "4000-5000", "5000"},
      {"new articles", 1, 5050, "5000", "1", 1000, 0, 0, 0, "5001-5050", "5050"},
      {"nothing new", 1, 5050, "5050", "1", 1000, 0, 0, 0, "", "5050"},
      {"skip the newest, whatever the mark", 1, 1000, "990", "1", 1000, 100, 20, 0, "880-980", "980"},
      {"renumbered below the low mark", 1, 200, "5000", "3000", 1000, 0, 0, 0, "1-200", "200"},
      {"percentage asks again for the last one", 1, 1000, "400", "1", 1000, 0, 0, 50, "400-501", "501"},
      {"a group smaller than what xlast skips", 1, 10, "5", "1", 1000, 100, 20, 0, "", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetGroup(c.low, c.high);
    std::string hf = PathJoin(hostdir, "High-" + HostFileName(srv.fake.Address(), srv.fake.Port()) + ".ini");
    if (*c.stored_high)
      ASSERT_TRUE(ProfileSetMany(hf, {{"High", "alt.test", c.stored_high}, {"Low", "alt.test", c.stored_low}}));
    else
      RemoveFile(hf);
    max_firstcontact = c.first_contact;
    xfirst = c.xf;
    xlast = c.xl;
    xpercent = c.xp;
    ASSERT_EQ(Run(), 0);
    auto r = Ranges();
    if (*c.range) {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0], c.range);
    } else {
      EXPECT_TRUE(r.empty());
    }
    EXPECT_EQ(High("High"), c.high_after);
  }
}

TEST_F(Batch, HeadersAreFiledWithoutTheServersXref) {
  SetGroup(1, 300);
  // Decided on by the filters (mode 0): a group that asks for every body
  // (mode 2) gets its bodies listed even by a header run.
  grp_tab[static_cast<size_t>(GetGroupNumber("alt.test"))].grp_downmode = 0;
  ASSERT_EQ(Run(), 0);
  auto ids = StoredIds();
  ASSERT_EQ(ids.size(), 300u);
  EXPECT_EQ(ids.front(), "<1.alt.test@x.example>");
  EXPECT_EQ(ids.back(), "<300.alt.test@x.example>");
  std::string text;
  ASSERT_EQ(FindListLine("alt.test", ListKind::kHeaderStore, grp_tab[static_cast<size_t>(GetGroupNumber("alt.test"))].grp_headmin, &text), 0);
  EXPECT_EQ(text.find("Xref"), std::string::npos) << text;
  EXPECT_NE(text.find("\tSubject 1\tposter1@x.example\t"), std::string::npos) << text;
  // Headers only: chosen articles are logged, but the download list stays empty.
  EXPECT_FALSE(FileExists(PathJoin(tempdir, "DownFile-" + HostFileName(srv.fake.Address(), srv.fake.Port()) + ".txt")));
  std::string xlog;
  ASSERT_TRUE(ReadWholeFile(PathJoin(datadir, "xlog.txt"), xlog));
  EXPECT_NE(xlog.find("MsgId:   <300.alt.test@x.example>\r\n"), std::string::npos) << xlog.substr(0, 300);
  // A second pass finds them known and files nothing twice.
  SetGroup(1, 310);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(StoredIds().size(), 310u);
  EXPECT_EQ(srv.fake.Lines(0).back(), "quit");
}

// A run for headers and bodies whose groups chose no bodies has no list to
// fetch: that is said, and raises no event (the events lamp is for faults).
TEST_F(Batch, ARunThatChoseNoBodiesRaisesNoEvent) {
  SetGroup(1, 5);
  grp_tab[static_cast<size_t>(GetGroupNumber("alt.test"))].grp_downmode = 1;  // headers only
  const long events = ecounter;
  ASSERT_EQ(Run(false), 0);
  EXPECT_EQ(StoredIds().size(), 5u);
  EXPECT_EQ(ecounter, events) << Console();
  EXPECT_NE(Console().find("no bodies to fetch"), std::string::npos) << Console();
}

TEST_F(Batch, AGroupTheServerLacksIsTriedAgainOnlyAfterSomeRuns) {
  speedup_headers = 1;
  speedup_headers_ctr = 3;
  SetGroup(1, 10, true);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(High("High"), "-3");
  for (const char* next : {"-2", "-1", "0"}) {
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(High("High"), next);
  }
  // Not asked for meanwhile: one GROUP per connection at most, the first.
  int groups_sent = 0;
  for (int i = 0; i < srv.fake.Accepted(); ++i)
    for (const auto& l : srv.fake.Lines(static_cast<size_t>(i)))
      if (Lower(l).rfind("group ", 0) == 0) ++groups_sent;
  EXPECT_EQ(groups_sent, 1);
  SetGroup(1, 10);
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(High("High"), "10");
}

TEST_F(Batch, AnOverlongLineIsSkippedAndTheStreamStaysInStep) {
  SetGroup(1, 20);
  srv.extra_line = "0\t" + std::string(200 * 1024, 'y') + "\r\n";
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(StoredIds().size(), 20u);
  EXPECT_NE(Console().find("Line longer than"), std::string::npos);
  EXPECT_EQ(High("High"), "20");
}

TEST_F(Batch, DownloadListGetsTheChosenHeaders) {
  SetGroup(1, 5);
  grp_tab[static_cast<size_t>(GetGroupNumber("alt.test"))].grp_downmode = 2;
  // Mode 2 chooses and lists without fetching the bodies.
  const long saved_mode = auto_mode;
  auto_mode = 2;
  EXPECT_EQ(RunSpecialJob(srv.fake.Address(), srv.fake.Port(), "*default"), 0);
  auto_mode = saved_mode;
  std::string down;
  ASSERT_TRUE(ReadWholeFile(PathJoin(tempdir, "DownFile-" + HostFileName(srv.fake.Address(), srv.fake.Port()) + ".txt"), down));
  auto lines = SplitLines(down);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(std::string(lines[0].substr(0, 25)), "+000000000\t0\tSubject 1\tpo");
  EXPECT_NE(lines[0].find("\t<1.alt.test@x.example>\t\t1001\t11\t" + srv.fake.Address() + "\talt.test\t\x1e"),
            std::string::npos);
  // The queue reads what the pass wrote.
  EXPECT_EQ(ReadDownloadFile(PathJoin(tempdir, "DownFile-" + HostFileName(srv.fake.Address(), srv.fake.Port()) + ".txt"), 2), 5);
}

// A server set to serve no bodies (nobody) gets none listed, even for a
// group that asks for every body; a server for headers only (hdonly) lists
// them all, for the other servers to fetch.
TEST_F(Batch, AServerWithoutBodiesGetsNoneListed) {
  grp_tab[static_cast<size_t>(GetGroupNumber("alt.test"))].grp_downmode = 2;
  const int h = HostAdd(srv.fake.Address(), srv.fake.Address(), srv.fake.Port(), "Usenet", HM_USENET);
  ASSERT_GT(h, 0);
  const std::string down = PathJoin(tempdir, "DownFile-" + HostFileName(srv.fake.Address(), srv.fake.Port()) + ".txt");
  struct Case {
    const char* setting;
    long listed;
  } const cases[] = {{"nobody", 0}, {"hdonly", 5}, {"neither", 5}};
  int64_t high = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    SetGroup(1, high);  // new articles for each pass
    high += 5;
    RemoveFile(down);
    host[static_cast<size_t>(h)].nobody = std::string(c.setting) == "nobody";
    host[static_cast<size_t>(h)].hdonly = std::string(c.setting) == "hdonly";
    const long saved_mode = auto_mode;
    auto_mode = 2;
    EXPECT_EQ(RunSpecialJob(srv.fake.Address(), srv.fake.Port(), "*default"), 0);
    auto_mode = saved_mode;
    std::string text;
    if (c.listed > 0) {
      ASSERT_TRUE(ReadWholeFile(down, text));
    }
    EXPECT_EQ(static_cast<long>(SplitLines(text).size()), c.listed) << "bodies listed";
    EXPECT_EQ(High("High"), std::to_string(high - 5)) << "the headers were read";
  }
}

// A server for headers only lists the bodies its header run chose; the
// other servers fetch them.
TEST_F(Batch, TheBodiesListedByAServerForHeadersOnlyComeFromAnother) {
  SetGroup(1, 3);
  grp_tab[static_cast<size_t>(GetGroupNumber("alt.test"))].grp_downmode = 2;
  ft::NewsDesk desk;
  ft::FakeNntp bodies;
  std::vector<std::string> ids;
  for (int n = 1; n <= 3; ++n) {
    ids.push_back("<" + std::to_string(n) + ".alt.test@x.example>");
    desk.AddArticle("alt.test", ids.back(), ft::NewsDesk::MakeArticle("alt.test", ids.back(), "s", "body\r\n"));
  }
  ASSERT_TRUE(bodies.Start());
  bodies.Serve(desk.Sessions());
  const int headers = Host(srv.fake.Address(), srv.fake.Port());
  host[static_cast<size_t>(headers)].hdonly = 1;
  host[static_cast<size_t>(headers)].noasync = 1;  // the batch engine's run
  const int other = Host(bodies.Address(), bodies.Port());
  ASSERT_GT(other, headers);
  ASSERT_TRUE(RequestFromHost(headers, DM_HEADERS | DM_BODIES));
  ASSERT_EQ(StartUpstreamAction(ACT_DOWNLOAD), 0);
  EXPECT_TRUE(PumpUntil([&] { return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return Stored(id); }); },
                        20000, 1000))
      << Console();
  EXPECT_EQ(High("High"), "3") << "the headers came from the server for headers only";
  int article_commands = 0;
  for (int i = 0; i < srv.fake.Accepted(); ++i)
    for (const auto& l : srv.fake.Lines(static_cast<size_t>(i)))
      if (Lower(l).rfind("article", 0) == 0 || Lower(l).rfind("body", 0) == 0) ++article_commands;
  EXPECT_EQ(article_commands, 0) << "no body asked of the server for headers only";
  bodies.Stop();
}

}  // namespace

// A server that stops in the middle of an overview reply: the run waits
// with the loop running, gives up after its time-out, files the lines it got
// and leaves the marks, so that the next run asks for the same range.
TEST_F(Batch, AStalledServerTimesOutAndTheLinesReceivedAreKept) {
  ft::FakeNntp stall;
  ASSERT_TRUE(stall.Start());
  std::string part = "224 overview follows\r\n";
  for (int n = 1; n <= 100; ++n) part += OverServer::Over(n, "alt.test") + "\r\n";
  stall.Serve({ft::Send("200 ready\r\n"), ft::Expect("mode reader"), ft::Send("200 ok\r\n"),
               ft::Expect("group alt.test"), ft::Send("211 500 1 500 alt.test\r\n"), ft::Expect("xover 1-500"),
               ft::Send(part), ft::Hold()});
  auto_timeout = 1;
  int64_t ticked = 0;
  SetCallbackTimer(300, [&] { ticked = LoopNowMs(); });
  const int64_t t0 = LoopNowMs();
  ASSERT_EQ(SuckNowFrom(stall.Address(), stall.Port(), true), 0);
  EXPECT_GE(LoopNowMs() - t0, 1000);
  EXPECT_LT(LoopNowMs() - t0, 5000);
  EXPECT_GT(ticked, t0) << "the loop did not run while the run waited";
  EXPECT_NE(Console().find("InBuf: TIMEOUT"), std::string::npos);
  EXPECT_EQ(StoredIds().size(), 100u);
  EXPECT_EQ(ProfileGet(PathJoin(hostdir, "High-" + HostFileName(stall.Address(), stall.Port()) + ".ini"), "High", "alt.test").value_or("none"),
            "none");
  EXPECT_TRUE(stall.Failures().empty());
}

// The lines of an overview reply are filed as they arrive: while the
// server holds back the rest, a reader already sees the first ones, and a
// header appended to the group meanwhile (a post) takes its own number
// without breaking the run's numbering. The held reply drives the
// interleaving; the run then times out and keeps what it got.
TEST_F(Batch, LinesAreFiledAsTheyArriveAndAPostMeanwhileKeepsNumbersAligned) {
  ft::FakeNntp stall;
  ASSERT_TRUE(stall.Start());
  std::string part = "224 overview follows\r\n";
  for (int n = 1; n <= 100; ++n) part += OverServer::Over(n, "alt.test") + "\r\n";
  stall.Serve({ft::Send("200 ready\r\n"), ft::Expect("mode reader"), ft::Send("200 ok\r\n"),
               ft::Expect("group alt.test"), ft::Send("211 500 1 500 alt.test\r\n"), ft::Expect("xover 1-500"),
               ft::Send(part), ft::Hold()});
  auto_timeout = 1;
  const int g = GetGroupNumber("alt.test");
  size_t seen_during_run = 0;
  bool posted = false;
  bool running = true;
  uint64_t t = SetCallbackTimer(20, [&] {
    if (!running) return;
    seen_during_run = std::max(seen_during_run, StoredIds().size());
    if (!posted && grp_tab[static_cast<size_t>(g)].grp_headanz == 100) {
      ASSERT_EQ(XmanAppendHeader(g, "\tposted\tme@x.example\tSat, 12 Dec 2026 10:00:00 +0000\t<post@x.example>\t\t10\t1\t",
                                 nullptr),
                0);
      posted = true;
    }
  }, true);
  ASSERT_EQ(SuckNowFrom(stall.Address(), stall.Port(), true), 0);
  running = false;
  CancelCallbackTimer(t);
  EXPECT_GE(seen_during_run, 100u) << "the lines waited for the end of the reply";
  ASSERT_TRUE(posted);
  GroupEntry& e = grp_tab[static_cast<size_t>(g)];
  EXPECT_EQ(e.grp_headanz, 101);
  EXPECT_EQ(FileSize(PathJoin(GroupDir("alt.test"), "x-idx.dat")), 101 * 4);
  ListCursor c;
  ASSERT_TRUE(c.Open("alt.test", ListKind::kHeaderStore, e.grp_headmin, e.grp_headmax));
  long nr, expect = e.grp_headmin;
  std::string_view text;
  while (c.Next(&nr, &text)) {
    ASSERT_EQ(nr, expect++);
    ASSERT_EQ(std::stol(std::string(text.substr(0, text.find('\t')))), nr) << "line and index disagree";
  }
  EXPECT_EQ(expect, e.grp_headmax + 1);
}

// A long reply is decided on and filed with the loop served every few
// milliseconds: the loop's own longest turn, in CPU time, stays short (a
// step is meant to take 10 ms; the bound leaves room for a sanitizer build).
TEST_F(Batch, ALongReplyIsFiledWithTheLoopHeldBriefly) {
  const int64_t n = 20000;
  SetGroup(1, n);
  max_firstcontact = 0;
  xmax = 0;
  LoopHeldReset();
  ASSERT_EQ(Run(), 0);
  LoopHeldStats held = LoopHeld();
  EXPECT_EQ(grp_tab[static_cast<size_t>(GetGroupNumber("alt.test"))].grp_headanz, n);
  EXPECT_GT(held.turns, 5u) << "the run never let the loop run";
  EXPECT_LE(held.longest_cpu_us, 50000) << "one step held the loop " << held.longest_cpu_us / 1000 << " ms";
}

// This instance never fetches from itself, by address or by name.
TEST_F(Batch, ARunNeverFetchesFromThisInstance) {
  for (const char* self : {"127.0.0.1", "localhost", "::1", "[::1]"}) {
    SCOPED_TRACE(self);
    EXPECT_EQ(SuckNowFrom(self, MyNNTP, true), -1);
  }
  EXPECT_EQ(srv.fake.Accepted(), 0);
}

// A header run on a connection of its own to a server on IPv6, named by
// its address, bare or bracketed with a port.
TEST_F(Batch, AServerOnIpv6ByItsAddress) {
  srv.fake.Stop();
  if (!srv.Start("::1")) GTEST_SKIP() << "this machine has no IPv6 loopback (::1): IPv6 servers not tested";
  SetGroup(1, 20);
  EXPECT_EQ(SuckNowFrom("::1", srv.fake.Port(), true), 0);
  EXPECT_EQ(Ranges(), std::vector<std::string>{"1-20"});
  EXPECT_EQ(StoredIds().size(), 20u);
  SetGroup(1, 25);
  EXPECT_EQ(SuckNowFrom("[::1]:" + std::to_string(srv.fake.Port()), 119, true), 0);
  EXPECT_EQ(Ranges().size(), 1u);
  EXPECT_EQ(srv.connections, 2);
}

// A range whose articles are all gone (423) moves the marks on; the run
// goes on with the next group instead of ending at this one for good.
TEST_F(Batch, AnEmptiedRangeMovesTheMarksOn) {
  ASSERT_EQ(AddNewGroup("alt.next", 1, 1, 1), 0);
  SetGroup(1, 60);
  {
    std::lock_guard<std::mutex> g(srv.mu);
    srv.groups["alt.next"] = {1, 5, false};
  }
  std::string hf = PathJoin(hostdir, "High-" + HostFileName(srv.fake.Address(), srv.fake.Port()) + ".ini");
  ASSERT_TRUE(ProfileSetMany(hf, {{"High", "alt.test", "50"}, {"Low", "alt.test", "1"}}));
  srv.emptied = true;
  ASSERT_EQ(Run(), 0);
  EXPECT_EQ(High("High"), "60");
  EXPECT_EQ(ProfileGet(hf, "High", "alt.next").value_or(""), "5") << "the run stopped at the emptied group";
}

// Chosen headers reach the download list in whole lines whenever other
// handlers run: a body run that takes the list away meanwhile (as the queue
// does, by renaming it) loses none and never sees half a line.
TEST_F(Batch, TheDownloadListIsWholeWheneverOthersRun) {
  SetGroup(1, 3000);
  grp_tab[static_cast<size_t>(GetGroupNumber("alt.test"))].grp_downmode = 2;
  const std::string down = PathJoin(tempdir, "DownFile-" + HostFileName(srv.fake.Address(), srv.fake.Port()) + ".txt");
  srv.fake.SetPacing(16 * 1024, 15);
  long taken = 0;
  int takes = 0;
  bool torn = false;
  uint64_t t = SetCallbackTimer(5, [&] {
    std::string text;
    if (!ReadWholeFile(down, text) || text.empty()) return;
    RemoveFile(down);
    ++takes;
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) torn = true;
    taken += static_cast<long>(SplitLines(text).size());
  }, true);
  const long saved = auto_mode;
  auto_mode = 2;  // headers and the download list, no bodies
  ASSERT_EQ(RunSpecialJob(srv.fake.Address(), srv.fake.Port(), "alt.test"), 0);
  auto_mode = saved;
  CancelCallbackTimer(t);
  std::string rest;
  if (ReadWholeFile(down, rest)) taken += static_cast<long>(SplitLines(rest).size());
  EXPECT_FALSE(torn);
  EXPECT_GE(takes, 2) << "the list was never taken during the pass";
  EXPECT_EQ(taken, 1001);  // the newest 1000 and one at first contact
}

namespace {

// INN as the upstream of a host job: the engine logs in and lends its
// connection for the header pass; a reader of this server then sees INN's
// overview lines.
// "downloads stop" while a run on a connection of its own waits for its
// server: its first outcome says it was stopped, never that it is done or
// that the server went away.
TEST_F(Batch, AStopBeforeTheFirstReplyIsNoSuccess) {
  struct Case {
    const char* what;
    ft::FakeScript script;
    size_t lines;  // the stop comes once the server has read this many lines
  } const cases[] = {
      {"waiting for the greeting", {ft::Hold()}, 0},
      {"waiting for the first reply",
       {ft::Send("200 hi\r\n"), ft::Expect("mode reader"), ft::Send("200 ok\r\n"), ft::ExpectAny(), ft::Hold()},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ft::FakeNntp mute;
    ASSERT_TRUE(mute.Start());
    mute.Serve(c.script);
    stop_sucking = 0;
    const size_t lines = c.lines;
    uint64_t t = SetCallbackTimer(
        10, [&mute, lines] {
          if (mute.Accepted() > 0 && mute.Lines(0).size() >= lines) stop_sucking = 1;
        },
        true);
    int calls = 0;
    bool ok = true;
    std::string text;
    BatchOnFirstOutcome([&](bool o, const std::string& why) {
      ++calls;
      ok = o;
      text = why;
    });
    SuckNowFrom(mute.Address(), mute.Port(), true);
    CancelCallbackTimer(t);
    BatchOnFirstOutcome(nullptr);
    stop_sucking = 0;
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(ok) << text;
    EXPECT_NE(text.find("stopped"), std::string::npos) << text;
    mute.Stop();
  }
}

class BatchInn : public Upstream {
 protected:
  static std::vector<std::string> InnOver(ft::InnServer& inn, const std::string& group) {
    ft::LineClient c;
    std::vector<std::string> out;
    if (!c.Connect(inn.Address(), inn.Port())) return out;
    c.ReadLine();
    c.SendLine("group " + group);
    c.ReadLine();
    c.SendLine("over 1-");
    if (auto l = c.ReadLine(); !l || l->rfind("224", 0) != 0) return out;
    auto b = c.ReadBlock();
    if (b) for (auto l : SplitLines(*b)) out.emplace_back(l);
    return out;
  }
  // The engine's pump with the one-second jobs of the tick that start host
  // jobs and count down.
  bool Run(const std::function<bool()>& done, int ms = 30000) {
    int64_t end = LoopNowMs() + ms, next = 0;
    while (!done()) {
      if (LoopNowMs() > end) return false;
      Pump(2);
      if (LoopNowMs() >= next) {
        QueueTimer();
        SlotTimers();
        next = LoopNowMs() + 200;
      }
    }
    return true;
  }
  // Fields Subject to Lines of an overview line.
  static std::string Fields(std::string_view l) {
    std::string s;
    for (int i = 1; i <= 7; ++i) s += std::string(OverviewField(l, i)) + "|";
    return s;
  }
};

TEST_F(BatchInn, AHostJobLendsItsConnectionForTheHeaderPass) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  const std::string group = "local.batch.lent";
  ASSERT_TRUE(inn->AddGroup(group));
  ASSERT_TRUE(inn->PostMany(40, [&](size_t i) {
    return ft::InnArticle{group, "<lent" + std::to_string(i) + "@inn.test>", "lent " + std::to_string(i),
                          "body " + std::to_string(i) + "\n"};
  }));
  hostdir = dir_ + "/hosts";
  MakeDir(hostdir);
  ASSERT_EQ(AddNewGroup(group, 1, 0, 1), 0);
  int h = Host(inn->Address(), inn->Port());
  ASSERT_EQ(DownloadManually(h, 91), 0);
  ASSERT_TRUE(Run([&] { return HighGet(h, "High", group) == 40; }));
  EXPECT_EQ(HighGet(h, "Low", group), 1);
  // The connection goes on: lent, so no second login and no quit.
  ASSERT_TRUE(Run([&] { return flag_xover_active == 0 && flag_suck_active == 0; }, 5000));
  EXPECT_EQ(UpstreamSlots(), 1);
  auto want = InnOver(*inn, group);
  ASSERT_EQ(want.size(), 40u);
  // A reader that sees every header, and gets an article from upstream on demand.
  flag_all_headers = 1;
  flag_loc_proxy = 1;
  int fd = Reader();
  Send(fd, "group " + group + "\r\n");
  std::string g = Line(fd);
  ASSERT_EQ(g.substr(0, 4), "211 ") << g;
  Send(fd, "over 1-\r\n");
  std::string got = Block(fd);
  std::vector<std::string> mine;
  for (auto l : SplitLines(got)) mine.emplace_back(l);
  ASSERT_GE(mine.size(), 2u) << g << got;
  ASSERT_EQ(mine.size(), want.size() + 2) << got.substr(0, 300);  // status line and "."
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(Fields(mine[i + 1]), Fields(want[i])) << i;
  auto text = inn->ArticleBytes("<lent7@inn.test>");
  ASSERT_TRUE(text.has_value());
  Send(fd, "article <lent7@inn.test>\r\n");
  EXPECT_EQ(Block(fd, 20000), "220 0 <lent7@inn.test> head and body follows\r\n" + ft::StuffBody(*text) + ".\r\n");
}

// A run on a connection of its own: login, MODE READER, GROUP, XOVER and
// QUIT against INN, over the groups shared with peers.
TEST_F(BatchInn, AConnectionOfItsOwn) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  const std::string group = "local.batch.own";
  ASSERT_TRUE(inn->AddGroup(group));
  ASSERT_TRUE(inn->PostMany(25, [&](size_t i) {
    return ft::InnArticle{group, "<own" + std::to_string(i) + "@inn.test>", "own " + std::to_string(i), "x\n"};
  }));
  hostdir = dir_ + "/hosts";
  MakeDir(hostdir);
  ASSERT_EQ(AddNewGroup(group, 1, 1, 0), 0);
  const size_t open_before = ws_open_count();
  ASSERT_EQ(SuckNowFrom(inn->Address(), inn->Port(), true), 0);
  const GroupEntry& g = grp_tab[static_cast<size_t>(GetGroupNumber(group))];
  EXPECT_EQ(g.grp_headanz, 25);
  EXPECT_EQ(ProfileGet(PathJoin(hostdir, "High-" + HostFileName(inn->Address(), inn->Port()) + ".ini"), "High", group).value_or(""), "25");
  Pump(200);
  EXPECT_EQ(ws_open_count(), open_before) << "the run's own connection is closed";
  // Nothing new: the second run asks and files nothing.
  ASSERT_EQ(SuckNowFrom(inn->Address(), inn->Port(), true), 0);
  EXPECT_EQ(grp_tab[static_cast<size_t>(GetGroupNumber(group))].grp_headanz, 25);
  // A server file without a login (host-add SERVER PORT): neither the run
  // nor a test of the server logs in, whatever user the file's host names.
  HostTableReset();
  ASSERT_GT(HostAddServer(inn->Address(), inn->Port(), "", ""), 0);
  EXPECT_EQ(SuckNowFrom(inn->Address(), inn->Port(), true), 0) << BatchLastFailure();
  EXPECT_EQ(BatchLastFailure(), "");
  EXPECT_EQ(ConnectHostAsync(inn->Address(), inn->Port()), 1) << direct_why;
}

// A group switched to bodies (downmode 2) after its headers came: the next
// header run (or fetching all headers again) lists and fetches the bodies
// of the headers already known whose body is not here, and no header is
// filed twice.
TEST_F(BatchInn, AGroupSwitchedToBodiesGetsTheBodiesOfKnownHeaders) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  hostdir = dir_ + "/hosts";
  MakeDir(hostdir);
  int h = Host(inn->Address(), inn->Port());
  struct Case {
    const char* what;
    int function;  // of DownloadManually
  } const cases[] = {{"all headers again", 94}, {"a header run", 91}};
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string group = "local.batch.tobodies" + std::to_string(k++);
    ASSERT_TRUE(inn->AddGroup(group));
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back("<" + group + "." + std::to_string(i) + "@inn.test>");
    ASSERT_TRUE(inn->PostMany(ids.size(), [&](size_t i) {
      return ft::InnArticle{group, ids[i], "to bodies " + std::to_string(i), "body " + std::to_string(i) + "\n"};
    }));
    ASSERT_EQ(AddNewGroup(group, 1, 0, 1), 0);
    const int n = GetGroupNumber(group);
    ASSERT_EQ(grp_tab[static_cast<size_t>(n)].grp_downmode, 1) << "headers only";
    ASSERT_EQ(DownloadManually(h, 91), 0);
    ASSERT_TRUE(Run([&] { return HighGet(h, "High", group) == 6 && flag_suck_active == 0 && flag_xover_active == 0; }));
    for (const std::string& id : ids) EXPECT_FALSE(Stored(id)) << id;
    grp_tab[static_cast<size_t>(n)].grp_downmode = 2;
    UiCaptureBegin(true);  // the operator's "yes"
    ASSERT_EQ(DownloadManually(h, c.function), 0);
    UiCaptureEnd();
    EXPECT_TRUE(
        Run([&] { return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return Stored(id); }); }))
        << "the bodies of the known headers were not fetched";
    EXPECT_EQ(grp_tab[static_cast<size_t>(n)].grp_headanz, 6) << "no header filed twice";
    // Headers only again: a group in mode 1 gets no bodies listed.
    grp_tab[static_cast<size_t>(n)].grp_downmode = 1;
    ASSERT_TRUE(Run([&] { return flag_suck_active == 0 && flag_xover_active == 0; }));
    for (int i = 1; i < kSlotCount; ++i)
      if (slots[static_cast<size_t>(i)].sUse == 1 && slots[static_cast<size_t>(i)].sMode == MODE_UPSTREAM) AsKill(i);
  }
}

TEST_F(BatchInn, TheGroupListOfAServer) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  ASSERT_TRUE(inn->AddGroup("brisel.batch.listed"));
  hostdir = dir_ + "/hosts";
  MakeDir(hostdir);
  int h = Host(inn->Address(), inn->Port());
  ASSERT_EQ(DownloadManually(h, 95), 0);
  std::string file = PathJoin(hostdir, "GrpList-" + HostFileName(inn->Address(), inn->Port()) + ".txt");
  std::string text;
  ASSERT_TRUE(Run([&] { return ReadWholeFile(file, text) && flag_suck_active == 0 && flag_xover_active == 0; }));
  EXPECT_NE(("\r\n" + text).find("\r\nbrisel.batch.listed "), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(ProfileGet(HighFilePath(h), "newgroups", "date").value_or(""), "");
}

// NEWGROUPS names UTC: a server in another time zone still reports a group
// made after the last check.
TEST_F(BatchInn, NewGroupsOfAServerWestOfUtc) {
  ft::InnServer inn;
  ft::InnOptions o;
  o.address = "127.0.0.4";
  o.groups = {"local.ny.old"};
  o.tz = "America/New_York";
  if (!inn.Start(o)) GTEST_SKIP() << "INN not available: " << inn.Error();
  hostdir = dir_ + "/hosts";
  MakeDir(hostdir);
  int h = Host(inn.Address(), inn.Port());
  std::string file = PathJoin(hostdir, "GrpList-" + HostFileName(inn.Address(), inn.Port()) + ".txt");
  auto run = [&] {
    std::string before = ProfileGet(HighFilePath(h), "newgroups", "time").value_or("");
    EXPECT_EQ(DownloadManually(h, 96), 0);
    return Run([&] {
      return flag_suck_active == 0 && flag_xover_active == 0 &&
             ProfileGet(HighFilePath(h), "newgroups", "time").value_or("") != before;
    });
  };
  ASSERT_TRUE(run());
  std::string text;
  ASSERT_TRUE(ReadWholeFile(file, text));
  EXPECT_EQ(text.find("local.ny.new "), std::string::npos) << text;
  SleepWin(1100);
  ASSERT_TRUE(inn.AddGroup("local.ny.new"));
  SleepWin(1100);
  ASSERT_TRUE(run());
  ASSERT_TRUE(ReadWholeFile(file, text));
  EXPECT_NE(text.find("local.ny.new "), std::string::npos) << text;
}

// A cross-post fetched from upstream is listed in every group of it that is
// carried here, as a reader's post to both would be; fetching every header
// again lists it no second time.
TEST_F(BatchInn, ACrossPostIsListedInEachGroupCarriedHere) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  const std::string bin = "test.xpost.binaries", misc = "local.xpost.misc";
  ASSERT_TRUE(inn->AddGroup(bin));
  ASSERT_TRUE(inn->AddGroup(misc));
  // Five of its own in each, and one in both.
  ASSERT_TRUE(inn->PostMany(11, [&](size_t i) {
    std::string group = i == 5 ? bin + "," + misc : i < 5 ? bin : misc;
    return ft::InnArticle{group, "<xp" + std::to_string(i) + "@inn.test>", "xp " + std::to_string(i), "x\n"};
  }));
  hostdir = dir_ + "/hosts";
  MakeDir(hostdir);
  ASSERT_EQ(AddNewGroup(bin, 1, 1, 0), 0);
  ASSERT_EQ(AddNewGroup(misc, 1, 1, 0), 0);
  ASSERT_EQ(SuckNowFrom(inn->Address(), inn->Port(), true), 0);
  auto count = [](const std::string& g) { return grp_tab[static_cast<size_t>(GetGroupNumber(g))].grp_headanz; };
  EXPECT_EQ(count(bin), 6);
  EXPECT_EQ(count(misc), 6);
  flag_all_headers = 1;
  int fd = Reader();
  for (const std::string& g : {bin, misc}) {
    Send(fd, "group " + g + "\r\n");
    EXPECT_EQ(Line(fd).substr(0, 6), "211 6 ") << g;
    Send(fd, "over 1-\r\n");
    std::string over = Block(fd);
    EXPECT_NE(over.find("\t<xp5@inn.test>\t"), std::string::npos) << g << over;
  }
  tree_nr = 1;
  ASSERT_GT(TreeFind("<xp5@inn.test>"), 0);
  EXPECT_TRUE(TreeFlags() & kMsgCrossPost);
  // Every header again: nothing is listed twice.
  ASSERT_EQ(SuckAllAgain(inn->Address(), inn->Port()), 0);
  EXPECT_EQ(count(bin), 6);
  EXPECT_EQ(count(misc), 6);
  // Its body, fetched for a reader of one group, is an article of both.
  Host(inn->Address(), inn->Port());
  ASSERT_EQ(OrderDownload(misc, "<xp5@inn.test>", 10), 0);
  ASSERT_TRUE(Run([&] { return Stored("<xp5@inn.test>"); }));
  flag_all_headers = 0;
  for (const std::string& g : {bin, misc}) {
    EXPECT_EQ(grp_tab[static_cast<size_t>(GetGroupNumber(g))].grp_anz, 1) << g;
    Send(fd, "group " + g + "\r\n");
    std::string r = Line(fd);
    ASSERT_EQ(r.substr(0, 6), "211 1 ") << g;
    long nr = std::stol(r.substr(6));
    Send(fd, "article " + std::to_string(nr) + "\r\n");
    std::string a = Block(fd);
    EXPECT_EQ(a.substr(0, 4), "220 ") << g << a.substr(0, 200);
    EXPECT_NE(a.find("Message-ID: <xp5@inn.test>"), std::string::npos) << g;
  }
}

// A server's list of a great many groups is merged into the catalogue in
// steps: a reader's DATE sent at the first step is answered before the merge
// ends, and the catalogue holds every group once, sorted.
int merge_steps = 0;
int merge_reader = -1;
bool date_answered_in_merge = false;
void MergeStep() {
  if (++merge_steps == 1) {
    send(merge_reader, "date\r\n", 6, 0);
    return;
  }
  char b[128];
  ssize_t n = recv(merge_reader, b, sizeof b, MSG_DONTWAIT);
  if (n >= 4 && std::string(b, 4) == "111 ") date_answered_in_merge = true;
}

TEST_F(BatchInn, AHugeGroupListIsMergedInStepsWhileReadersAreServed) {
  constexpr int kGroups = 200000;
  // Sent last to first, so that the merge has to sort them.
  auto list = std::make_shared<std::string>("215 list of newsgroups follows\r\n");
  for (int i = kGroups; i >= 1; --i) list->append("alt.many.g" + std::to_string(i) + " 0000000010 0000000001 y\r\n");
  list->append("alt.many.g7 0000000010 0000000001 y\r\n.\r\n");  // named twice
  ft::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve([list] {
    return ft::FakeSession{"200 list server ready\r\n", [list](const std::string& l) -> ft::FakeReply {
                             std::string u = Lower(l);
                             if (u == "mode reader") return "200 reader\r\n";
                             if (u == "list") return *list;
                             if (u == "quit") return {"205 bye\r\n", ft::FakeReply::After::kClose};
                             return "500 what?\r\n";
                           }};
  });
  hostdir = dir_ + "/hosts";
  MakeDir(hostdir);
  int h = Host(fake.Address(), fake.Port());
  merge_reader = Reader();
  merge_steps = 0;
  date_answered_in_merge = false;
  group_list_step_hook = MergeStep;
  ASSERT_EQ(DownloadManually(h, 95), 0);
  const std::string sum = PathJoin(datadir, "grp-sum.dat");
  bool ran = Run([&] { return FileExists(sum) && flag_suck_active == 0 && flag_xover_active == 0; }, 120000);
  group_list_step_hook = nullptr;
  ASSERT_TRUE(ran);
  EXPECT_GE(merge_steps, kGroups / 16384) << "a step at least every 16384 entries";
  EXPECT_TRUE(date_answered_in_merge) << "the reader waited for the whole merge";
  std::string text;
  ASSERT_TRUE(ReadWholeFile(sum, text));
  auto lines = SplitLines(text);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kGroups));
  EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
  EXPECT_EQ(std::string(lines.front()), "alt.many.g1 y");
}

}  // namespace
