// Header fetching on engine connections: the group method (XOVER, or XHDR
// for filler hosts) against INN, the range method and the list method
// against scripted servers. The files they leave are what the analyses
// read, so they are compared byte for byte with what the server sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "session_fixture.h"
#include "store/groups.h"
#include "tests/common/inn_server.h"
#include "tests/common/line_client.h"
#include "upstream/batch.h"
#include "upstream/header_fetch.h"

namespace {

namespace ft = brisel_test;

// Fixture shared by every test here. SetUp sets flag_fastheader to 1 and starts both wait timers
// and suck_all at 0, so a test that needs another value sets it after SetUp, as the XHDR-join test
// does with timer_xhdr.
class HeaderFetch : public Upstream {
 protected:
  void SetUp() override {
    Upstream::SetUp();
    hostdir = dir_ + "/hosts";
    MakeDir(hostdir);
    flag_fastheader = 1;
    timer_xhdr = timer_xover = 0;
    suck_all = 0;
  }
  // suck_all and both timers are reset before the base class tears down, so the next test starts
  // from the values SetUp expects, whatever the last one left.
  void TearDown() override {
    suck_all = 0;
    timer_xhdr = timer_xover = 0;
    Upstream::TearDown();
  }
  // Starts a header run on host h (more downmode bits in extra).
  void Run(int h, int extra = 0) {
    // A failed ASSERT here returns only from Run, not from the calling test; the caller's next
    // ReachState or PumpUntil then fails and reports the state.
    ASSERT_TRUE(RequestFromHost(h, DM_HEADERS | extra));
    ASSERT_EQ(StartUpstreamAction(ACT_DOWNLOAD), 0);
  }
  // The host's connection, 0 none.
  static int Conn(int h) {
    // Slot 0 is never examined, so a return of 0 can mean "no connection". The first slot that is
    // in use, in upstream mode and serving server number h is returned.
    for (int i = 1; i < kSlotCount; ++i) {
      const Slot& k = slots[static_cast<size_t>(i)];
      if (k.sUse == 1 && k.sMode == MODE_UPSTREAM && k.as_servernumber == h) return i;
    }
    return 0;
  }
  // Gives -1 while the host has no connection, so a wait for any real state keeps pumping instead
  // of matching a stale slot.
  static int State(int h) { return Conn(h) ? slots[static_cast<size_t>(Conn(h))].asMode : -1; }
  // Polls State through PumpUntil until it equals state or ms milliseconds pass; the reference
  // capture is safe because the lambda does not outlive the call.
  bool ReachState(int h, int state, int ms = 15000) {
    return PumpUntil([&] { return State(h) == state; }, ms);
  }
  // Returns the whole file as one string, so the tests compare file contents with expected text
  // byte for byte, CRLFs included.
  static std::string Slurp(const std::string& path) {
    std::string s;
    ReadWholeFile(path, s);
    return s;
  }
  // The overview files of a group, in name order.
  static std::vector<std::string> XovFiles(const std::string& group) {
    return ListDir(GroupDir(group), "*.xov");
  }
  // Builds the two header lines each fetched file must start with; for example, Head("h:119",
  // "alt.test") gives "Server: h:119\r\nNewsgroup: alt.test\r\n".
  static std::string Head(const std::string& server, const std::string& group) {
    return "Server: " + server + "\r\nNewsgroup: " + group + "\r\n";
  }
  // What INN answers a reader to "group g" and then cmd: the lines as sent.
  static std::string InnBlock(const ft::InnServer& inn, const std::string& group, const std::string& cmd) {
    ft::LineClient c;
    if (!c.Connect(inn.Address(), inn.Port())) return "no connection";
    c.ReadCode();
    c.Command("mode reader");
    c.Command("group " + group);
    std::string out;
    if (!c.SendLine(cmd) || c.ReadCode() / 10 != 22) return "refused";
    for (;;) {
      auto l = c.ReadLine();
      if (!l || *l == ".") break;
      out += *l + "\r\n";
    }
    return out;
  }
  // Reads host h's High or Low mark for group from the given section. The tests expect 0 for a
  // group whose fetch did not complete.
  static int64_t Mark(int h, const char* section, const std::string& group) { return HighGet(h, section, group); }
  const AHOST2& H(int h) const { return host[static_cast<size_t>(h)]; }
};

// A scripted upstream answering the header commands from tables: groups
// (count low high, or missing for 411) and XOVER/XHDR replies by command.
struct Script {
  // Sessions appends CRLF to the greeting and the mode reply. Tests replace the 200 codes with 201
  // to present a server that allows no posting.
  std::string greeting = "200 fake ready";
  std::string mode_reply = "200 reader";
  std::string list;  // LIST reply body (lines with CRLF)
  // Keys keep their case: the GROUP lookup uses the command as sent, not lower-cased.
  std::map<std::string, std::string> groups;   // name -> "count low high"
  // Keys must be lower case, because the command is lower-cased before lookup. Values go out
  // unchanged, so each must carry its own status line, CRLFs and terminating ".".
  std::map<std::string, std::string> replies;  // lower-cased command -> whole reply
  // The script is copied into the factory and again into each respond closure. Changing a Script
  // after Serve does not affect the running server, and every new session answers from the same
  // tables.
  std::function<ft::FakeSession()> Sessions() const {
    Script s = *this;
    return [s] {
      ft::FakeSession f;
      f.greeting = s.greeting + "\r\n";
      f.respond = [s](const std::string& line) -> ft::FakeReply {
        std::string l = Lower(line);
        // Checked in order: mode, list, group, quit, then the reply table, then idle, else 500. A
        // table entry therefore cannot override those four commands.
        if (l.rfind("mode ", 0) == 0) return s.mode_reply + "\r\n";
        if (l == "list") return "215 list follows\r\n" + s.list + ".\r\n";
        if (l.rfind("group ", 0) == 0) {
          // substr(6) drops "group " from the original line and keeps its case. A name missing
          // from groups gets 411, which is how tests model a group the server no longer has.
          auto g = s.groups.find(line.substr(6));
          if (g == s.groups.end()) return "411 no such group\r\n";
          // For example, groups["alt.test"] = "3 1 3" answers "211 3 1 3 alt.test".
          return "211 " + g->second + " " + g->first + "\r\n";
        }
        if (l == "quit") return ft::FakeReply("205 bye\r\n", ft::FakeReply::After::kClose);
        auto r = s.replies.find(l);
        if (r != s.replies.end()) return r->second;
        if (l == "idle") return "";
        return "500 what?\r\n";
      };
      return f;
    };
  }
};

// The group method against INN: three posts in a group INN carries plus one local group INN
// answers 411 for. The run must leave one overview file matching INN's XOVER output, set the marks
// and wait. A second run must fetch only the two newer posts.
TEST_F(HeaderFetch, GroupMethodFetchesNewOverviewFromInn) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  const std::string group = "brisel.hdr.over";
  ASSERT_TRUE(inn->AddGroup(group));
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(inn->Post(group, "<o" + std::to_string(i) + "@hdr.test>", "over " + std::to_string(i), "body\n"));
  ASSERT_EQ(AddNewGroup(group, 1, 0, 1), 0);
  ASSERT_EQ(AddNewGroup("brisel.hdr.notthere", 1, 0, 1), 0);  // INN answers 411: skipped
  const int h = Host(inn->Address(), inn->Port());
  Run(h);
  ASSERT_TRUE(ReachState(h, kUpWaitMessages)) << State(h);
  EXPECT_EQ(slots[static_cast<size_t>(Conn(h))].sTimerAct, 300);
  EXPECT_EQ(H(h).hdmode, HeaderStep::kMessages);
  EXPECT_EQ(H(h).ctr_xover, 1);
  EXPECT_EQ(timer_xover, 1);
  // grp_newxover counts the group's new overview files: 1 after this run, 2 after the second.
  EXPECT_EQ(grp_tab[static_cast<size_t>(GetGroupNumber(group))].grp_newxover, 1);
  std::vector<std::string> files = XovFiles(group);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(MaskMatch(HostFileName(inn->Address(), 0) + "-x000001-????????.xov", files[0])) << files[0];
  // The file must be the header lines plus exactly INN's reply to "xover 1-3", so the run copies
  // the server's lines unchanged.
  EXPECT_EQ(Slurp(PathJoin(GroupDir(group), files[0])),
            Head(ServerLineName(inn->Address(), inn->Port()), group) + InnBlock(*inn, group, "xover 1-3"));
  EXPECT_EQ(Mark(h, "High", group), 3);
  EXPECT_EQ(Mark(h, "Low", group), 1);
  // No *.tmp may remain in the group directory once the run is waiting.
  EXPECT_TRUE(ListDir(GroupDir(group), "*.tmp").empty());

  // The next run fetches only what came since.
  AsKill(Conn(h));
  for (int i = 4; i <= 5; ++i)
    ASSERT_TRUE(inn->Post(group, "<o" + std::to_string(i) + "@hdr.test>", "over " + std::to_string(i), "body\n"));
  Run(h);
  ASSERT_TRUE(ReachState(h, kUpWaitMessages)) << State(h);
  files = XovFiles(group);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Slurp(PathJoin(GroupDir(group), files[1])),
            Head(ServerLineName(inn->Address(), inn->Port()), group) + InnBlock(*inn, group, "xover 4-5"));
  EXPECT_EQ(Mark(h, "High", group), 5);
  EXPECT_EQ(H(h).ctr_xover, 1);  // the run starts its counts afresh
  EXPECT_EQ(timer_xover, 1);     // the group was already waiting
  EXPECT_EQ(grp_tab[static_cast<size_t>(GetGroupNumber(group))].grp_newxover, 2);
}

// A group a reader subscribes while a header run is under way: the run
// works from the group list it began with, so a run queued to follow it
// fetches the group's headers.
TEST_F(HeaderFetch, AGroupSubscribedDuringARunIsFetchedByARunAfterIt) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  const std::string first = "brisel.hdr.during.a", later = "brisel.hdr.during.b";
  for (const std::string& group : {first, later}) {
    ASSERT_TRUE(inn->AddGroup(group));
    for (int i = 1; i <= 2; ++i)
      ASSERT_TRUE(inn->Post(group, "<d" + std::to_string(i) + "." + group + "@hdr.test>", "during", "body\n"));
  }
  ASSERT_EQ(AddNewGroup(first, 1, 0, 1), 0);
  const int h = Host(inn->Address(), inn->Port());
  Run(h);
  // The run has taken its group list and waits for the analysis.
  ASSERT_TRUE(ReachState(h, 812)) << State(h);
  ASSERT_EQ(AddNewGroup(later, 1, 0, 1), 0);
  // Subscribing while the run is busy returns 1 from HeaderRunForNewGroup, the run queued behind
  // the current one.
  EXPECT_EQ(HeaderRunForNewGroup(), 1) << "queued after the run under way";
  // The run under way works from the group list it started with, so it writes nothing for the new
  // group.
  EXPECT_TRUE(XovFiles(later).empty());
  ASSERT_EQ(AnalyseXover(), 0);
  EXPECT_TRUE(PumpUntil(
      [&] {
        // QueueTimer is called on every poll so the queued run can start once the analysis has
        // freed the host.
        QueueTimer();
        return !XovFiles(later).empty();
      },
      15000))
      << "the subscribed group was never fetched";
  // High is 2 because two articles were posted to the later group.
  EXPECT_EQ(Mark(h, "High", later), 2);
}

TEST_F(HeaderFetch, XhdrMethodWritesMessageIdListAndWaitsForItsAnalysis) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  const std::string group = "brisel.hdr.xhdr";
  ASSERT_TRUE(inn->AddGroup(group));
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(inn->Post(group, "<x" + std::to_string(i) + "@hdr.test>", "xhdr " + std::to_string(i), "body\n"));
  ASSERT_EQ(AddNewGroup(group, 1, 0, 1), 0);
  const int h = Host(inn->Address(), inn->Port());
  // filler = 1 makes the run use XHDR Message-ID instead of XOVER.
  host[static_cast<size_t>(h)].filler = 1;
  Run(h);
  // The XHDR list waits for its analysis into ranges: the connection waits
  // with it, the host in its ranges phase.
  ASSERT_TRUE(ReachState(h, kUpWaitRanges)) << State(h);
  EXPECT_EQ(H(h).hdmode, HeaderStep::kRanges);
  EXPECT_EQ(slots[static_cast<size_t>(Conn(h))].sTimerAct, 300);
  EXPECT_EQ(H(h).ctr_xhdr, 1);
  EXPECT_EQ(timer_xhdr, 1);
  // The XHDR list goes to tempdir under the host file name with the real port, "--" and the group,
  // not into the group directory as overview files do.
  const std::string dat = PathJoin(tempdir, HostFileName(inn->Address(), inn->Port()) + "--" + group + ".xhdr.dat");
  EXPECT_EQ(Slurp(dat), Head(ServerLineName(inn->Address(), inn->Port()), group) + InnBlock(*inn, group, "xhdr Message-ID 1-3"));
  // Each line is the article number, a space and the Message-ID, as INN sends it.
  EXPECT_NE(Slurp(dat).find("1 <x1@hdr.test>\r\n"), std::string::npos);
  EXPECT_EQ(Mark(h, "High", group), 3);
  EXPECT_EQ(Mark(h, "Low", group), 1);
  EXPECT_TRUE(XovFiles(group).empty());

  // The wait ends with its countdown.
  slots[static_cast<size_t>(Conn(h))].sTimerAct = 2;
  ASSERT_TRUE(PumpUntil([&] { return Conn(h) == 0; }, 10000, 50));
  EXPECT_EQ(H(h).hdmode, HeaderStep::kNone);
}

TEST_F(HeaderFetch, AFileThatCannotBeCreatedEndsTheWork) {
  ASSERT_EQ(AddNewGroup("alt.test", 1, 0, 1), 0);
  ft::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  Script s;
  s.greeting = "201 fake ready (no posting)";  // header runs do not post
  s.mode_reply = "201 reader";
  s.groups["alt.test"] = "3 1 3";
  s.replies["xhdr message-id 1-3"] = "221 follows\r\n1 <a@b>\r\n2 <c@d>\r\n3 <e@f>\r\n.\r\n";
  fake.Serve(s.Sessions());
  const int h = Host(fake.Address(), fake.Port());
  host[static_cast<size_t>(h)].filler = 1;
  // A directory where the XHDR file would go.
  ASSERT_TRUE(MakeDir(PathJoin(tempdir, HostFileName(fake.Address(), fake.Port()) + "--alt.test.xhdr.tmp")));
  Run(h);
  // The run ends with the connection gone rather than waiting for an analysis.
  ASSERT_TRUE(PumpUntil([&] { return Conn(h) == 0; }, 10000));
  EXPECT_EQ(H(h).hdmode, HeaderStep::kNone);
  // timer_xhdr stays 0 because no list was left for analysis.
  EXPECT_EQ(timer_xhdr, 0);
  std::vector<std::string> lines = fake.Lines(0);
  ASSERT_FALSE(lines.empty());
  // The XHDR is the last line the fake recorded, so no further command follows the failed file.
  EXPECT_EQ(Lower(lines.back()), "xhdr message-id 1-3");
  // The High mark stays 0, so the range 1-3 is not recorded as fetched.
  EXPECT_EQ(Mark(h, "High", "alt.test"), 0);
}

TEST_F(HeaderFetch, ANewXhdrListJoinsTheOneStillToBeAnalysed) {
  ASSERT_EQ(AddNewGroup("alt.test", 1, 0, 1), 0);
  ft::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  Script s;
  // The server reports 1-5 and the High mark is set to 3 below, so the run should send "xhdr
  // message-id 4-5".
  s.groups["alt.test"] = "2 1 5";
  s.replies["xhdr message-id 4-5"] = "221 follows\r\n4 <d@x>\r\n5 <e@x>\r\n.\r\n";
  fake.Serve(s.Sessions());
  const int h = Host(fake.Address(), fake.Port());
  host[static_cast<size_t>(h)].filler = 1;
  ASSERT_EQ(HighSet(h, "alt.test", 3, 1), 0);
  const std::string head = Head(ServerLineName(fake.Address(), fake.Port()), "alt.test");
  const std::string dat = PathJoin(tempdir, HostFileName(fake.Address(), fake.Port()) + "--alt.test.xhdr.dat");
  // An unanalysed list already exists, and timer_xhdr = 1 marks it as waiting.
  ASSERT_TRUE(WriteFileAtomic(dat, head + "2 <b@x>\r\n3 <c@x>\r\n"));
  timer_xhdr = 1;
  Run(h);
  ASSERT_TRUE(ReachState(h, kUpWaitRanges)) << State(h);
  // New lines are appended after the old ones with no second header, leaving one list for one
  // analysis.
  EXPECT_EQ(Slurp(dat), head + "2 <b@x>\r\n3 <c@x>\r\n4 <d@x>\r\n5 <e@x>\r\n");
  EXPECT_EQ(timer_xhdr, 1);
  EXPECT_EQ(H(h).ctr_xhdr, 1);
  EXPECT_EQ(Mark(h, "High", "alt.test"), 5);
  // No temporary file may survive in tempdir after the join.
  EXPECT_TRUE(ListDir(tempdir, "*.tmp").empty());
}

TEST_F(HeaderFetch, RangeMethodFetchesEachRangeFileAndSkipsGoneGroups) {
  ASSERT_EQ(AddNewGroup("alt.test", 1, 0, 1), 0);
  ASSERT_EQ(AddNewGroup("alt.gone", 1, 0, 1), 0);
  ASSERT_EQ(AddNewGroup("alt.two", 1, 0, 1), 0);
  ft::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  Script s;
  // Article numbers above 4294967296 (2^32), such as 5000000000, check that numbers are carried at
  // full width from the range files through to the commands.
  s.groups["alt.test"] = "9 5000000000 5000000009";
  s.groups["alt.two"] = "1 7 7";
  const std::string over1 = "5000000001\tone\ta@b\tdate\t<1@x>\t\t10\t1\r\n"
                            "5000000002\ttwo\ta@b\tdate\t<2@x>\t\t10\t1\r\n";
  const std::string over2 = "5000000009\tnine\ta@b\tdate\t<9@x>\t\t10\t1\r\n";
  const std::string over3 = "7\tseven\ta@b\tdate\t<7@x>\t\t10\t1\r\n";
  s.replies["xover 5000000001-5000000002"] = "224 follows\r\n" + over1 + ".\r\n";
  s.replies["xover 5000000009"] = "224 follows\r\n" + over2 + ".\r\n";
  s.replies["xover 7"] = "224 follows\r\n" + over3 + ".\r\n";
  fake.Serve(s.Sessions());
  const int h = Host(fake.Address(), fake.Port());
  const std::string name = HostFileName(fake.Address(), fake.Port());
  // Writes a range file with the server and group header lines and counts it in ctr_range, which
  // the test expects to drop to 0 once the files are used.
  auto range_file = [&](const std::string& group, const std::string& body) {
    std::string path = PathJoin(tempdir, name + "--" + group + ".xhdr.dat.range");
    EXPECT_TRUE(WriteFileAtomic(path, "Server: " + ServerLineName(fake.Address(), fake.Port()) + "\r\nNewsgroup: " + group + "\r\n" + body));
    ++host[static_cast<size_t>(h)].ctr_range;
    return path;
  };
  // In name order: a group the server no longer has, a name that is no
  // local group, then two groups to fetch.
  const std::string gone = range_file("alt.gone", "1-2\r\n");
  const std::string bad = PathJoin(tempdir, name + "--alt.t.xhdr.dat.range");
  ASSERT_TRUE(WriteFileAtomic(bad, "Server: x\r\nNewsgroup: ../evil\r\n1\r\n"));
  ++host[static_cast<size_t>(h)].ctr_range;
  // The "rubbish" line sits between two valid ranges. The expected commands carry only the two
  // ranges, so it is skipped without ending the file.
  const std::string test = range_file("alt.test", "5000000001-5000000002\r\nrubbish\r\n5000000009\r\n");
  const std::string two = range_file("alt.two", "7\r\n");
  Run(h, DM_RANGES);
  ASSERT_TRUE(ReachState(h, kUpWaitMessages, 10000)) << State(h);
  EXPECT_EQ(H(h).hdmode, HeaderStep::kMessages);
  // All four files are used, leaving ctr_range at 0. ctr_xover is 2 for the two groups that got
  // overview files.
  EXPECT_EQ(H(h).ctr_range, 0);
  EXPECT_EQ(H(h).ctr_xover, 2);
  // Every range file is deleted, including those for the gone group and the bad name.
  for (const std::string& f : {gone, bad, test, two}) EXPECT_FALSE(FileExists(f)) << f;
  // alt.gone gets a GROUP (answered 411) and no XOVER; the bad file sends nothing. A single number
  // such as 5000000009 is sent alone, not as a range.
  std::vector<std::string> want{"group alt.gone", "group alt.test", "xover 5000000001-5000000002", "xover 5000000009",
                                "group alt.two", "xover 7"};
  std::vector<std::string> lines = fake.Lines(0);
  ASSERT_GE(lines.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(want.size()), lines.end()), want);
  ASSERT_EQ(XovFiles("alt.test").size(), 1u);
  // Both XOVER replies for alt.test land in one file, in the order fetched.
  EXPECT_EQ(Slurp(PathJoin(GroupDir("alt.test"), XovFiles("alt.test")[0])),
            Head(ServerLineName(fake.Address(), fake.Port()), "alt.test") + over1 + over2);
  ASSERT_EQ(XovFiles("alt.two").size(), 1u);
  EXPECT_EQ(Slurp(PathJoin(GroupDir("alt.two"), XovFiles("alt.two")[0])), Head(ServerLineName(fake.Address(), fake.Port()), "alt.two") + over3);
  EXPECT_TRUE(XovFiles("alt.gone").empty());
  EXPECT_FALSE(FileExists(PathJoin(dir_, "evil")));
}

TEST_F(HeaderFetch, RangeJobWaitsWhileMoreXhdrListsAreToBeAnalysed) {
  ASSERT_EQ(AddNewGroup("alt.test", 1, 0, 1), 0);
  ASSERT_EQ(AddNewGroup("alt.two", 1, 0, 1), 0);
  ft::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  Script s;
  s.groups["alt.test"] = "1 3 3";
  s.replies["xover 3"] = "224 follows\r\n3\ts\ta\td\t<3@x>\t\t1\t1\r\n.\r\n";
  fake.Serve(s.Sessions());
  const int h = Host(fake.Address(), fake.Port());
  const std::string name = HostFileName(fake.Address(), fake.Port());
  ASSERT_TRUE(WriteFileAtomic(PathJoin(tempdir, name + "--alt.test.xhdr.dat.range"),
                              "Server: x\r\nNewsgroup: alt.test\r\n3\r\n"));
  const std::string two = PathJoin(tempdir, name + "--alt.two.xhdr.dat.range");
  ASSERT_TRUE(WriteFileAtomic(two, "Server: x\r\nNewsgroup: alt.two\r\n8\r\n"));
  // The counters are set by hand: two range files, and one XHDR list still counted as unanalysed.
  host[static_cast<size_t>(h)].ctr_range = 2;
  host[static_cast<size_t>(h)].ctr_xhdr = 1;  // an XHDR list is still to be analysed
  Run(h, DM_RANGES);
  ASSERT_TRUE(ReachState(h, kUpWaitXhdr)) << State(h);
  EXPECT_EQ(slots[static_cast<size_t>(Conn(h))].sTimerAct, 300);
  // After one range file the job waits: alt.test is fetched and ctr_range falls from 2 to 1, but
  // alt.two's file stays for later.
  EXPECT_TRUE(FileExists(two));
  EXPECT_EQ(H(h).ctr_range, 1);
  EXPECT_EQ(XovFiles("alt.test").size(), 1u);
}

TEST_F(HeaderFetch, ListMethodFetchesTheGroupsThePeerSharesWithUs) {
  ASSERT_EQ(AddNewGroup("alt.test", 1, 1, 0), 0);
  ASSERT_EQ(AddNewGroup("alt.big", 1, 1, 0), 0);
  ASSERT_EQ(AddNewGroup("alt.back", 1, 1, 0), 0);
  ASSERT_EQ(AddNewGroup("alt.private", 1, 0, 0), 0);  // not shared with peers
  ft::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  Script s;
  // The name in angle brackets becomes the host's name, which then names the files and their
  // server line.
  s.greeting = "200 Brisel <peerx> ready";
  // Fields are name, high, low, flag. Only alt.test and alt.big are fetched: alt.private is not
  // shared, alt.unknown is not local, "../evil" and "garbage" are not valid local group lines, and
  // alt.back has high 1 below low 5.
  s.list = "alt.test 10 5 y\r\n"
           "alt.private 20 1 y\r\n"
           "alt.unknown 5 1 y\r\n"
           "../evil 5 1 y\r\n"
           "alt.back 1 5 y\r\n"
           "garbage\r\n"
           "alt.big 5000000002 5000000000 y\r\n";
  s.groups["alt.test"] = "6 5 10";
  s.groups["alt.big"] = "3 5000000000 5000000002";
  // "..dotted" is written to the file as received: the expected contents keep the doubled dot.
  const std::string over1 = "5\tfive\ta@b\tdate\t<5@x>\t\t10\t1\r\n..dotted\r\n";
  const std::string over2 = "5000000002\tbig\ta@b\tdate\t<b@x>\t\t10\t1\r\n";
  s.replies["xover 5-10"] = "224 follows\r\n" + over1 + ".\r\n";
  s.replies["xover 5000000000-5000000002"] = "224 follows\r\n" + over2 + ".\r\n";
  fake.Serve(s.Sessions());
  const int h = Host(fake.Address(), fake.Port());
  Run(h);
  ASSERT_TRUE(ReachState(h, kUpWaitMessages)) << State(h);
  EXPECT_EQ(H(h).name, "peerx");
  EXPECT_EQ(H(h).hdmode, HeaderStep::kMessages);
  EXPECT_EQ(H(h).ctr_xover, 2);
  std::vector<std::string> want{"list", "group alt.test", "xover 5-10", "group alt.big", "xover 5000000000-5000000002"};
  std::vector<std::string> lines = fake.Lines(0);
  ASSERT_GE(lines.size(), want.size());
  // The first recorded line is skipped, and LIST must come next, followed by each GROUP and XOVER.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + static_cast<long>(want.size())), want);
  // Nothing may follow the last XOVER while the run waits.
  EXPECT_EQ(lines.size(), want.size() + 1);
  ASSERT_EQ(XovFiles("alt.test").size(), 1u);
  EXPECT_TRUE(MaskMatch("peerx-x*.xov", XovFiles("alt.test")[0]));
  // The server line names the peer and port, "peerx:" plus the port, instead of the address.
  EXPECT_EQ(Slurp(PathJoin(GroupDir("alt.test"), XovFiles("alt.test")[0])), Head("peerx:" + std::to_string(fake.Port()), "alt.test") + over1);
  ASSERT_EQ(XovFiles("alt.big").size(), 1u);
  EXPECT_EQ(Slurp(PathJoin(GroupDir("alt.big"), XovFiles("alt.big")[0])), Head("peerx:" + std::to_string(fake.Port()), "alt.big") + over2);
  EXPECT_EQ(Mark(h, "High", "alt.big"), 5000000002);
  EXPECT_EQ(Mark(h, "Low", "alt.big"), 5000000000);
  EXPECT_EQ(Mark(h, "High", "alt.test"), 10);
  EXPECT_TRUE(XovFiles("alt.private").empty());
  // No peerx.grp.dat may remain in tempdir after the list is handled.
  EXPECT_FALSE(FileExists(PathJoin(tempdir, "peerx.grp.dat")));
  EXPECT_FALSE(FileExists(PathJoin(dir_, "evil")));
  EXPECT_EQ(slots[static_cast<size_t>(Conn(h))].sTimerAct, 300);
}

// Two server entries at one address: the overview file of a run on the
// second names it with its port, so its analysis credits that entry (its
// download file, its availability bit), not the first one of the name.
TEST_F(HeaderFetch, OverviewFileNamesTheServerEntryWithItsPort) {
  ASSERT_EQ(AddNewGroup("alt.test", 1, 0, 1), 0);
  ft::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  Script s;
  s.groups["alt.test"] = "2 1 2";
  const std::string over = "1\tone\ta@b\tdate\t<1@x>\t\t10\t1\r\n2\ttwo\ta@b\tdate\t<2@x>\t\t10\t1\r\n";
  s.replies["xover 1-2"] = "224 follows\r\n" + over + ".\r\n";
  fake.Serve(s.Sessions());
  // Both entries share the fake's address: the first on port 119, the second on the port the fake
  // really serves.
  const int first = HostAdd(fake.Address(), "UseNet-1", 119, "Usenet", HM_USENET);
  const int h = HostAdd(fake.Address(), "UseNet-2", fake.Port(), "Usenet", HM_USENET);
  ASSERT_NE(first, h);
  Run(h);
  ASSERT_TRUE(ReachState(h, 812)) << State(h);
  ASSERT_EQ(XovFiles("alt.test").size(), 1u);
  const std::string text = Slurp(PathJoin(GroupDir("alt.test"), XovFiles("alt.test")[0]));
  const std::string server = fake.Address() + ":" + std::to_string(fake.Port());
  EXPECT_EQ(text, Head(server, "alt.test") + over);
  int found = 0;
  long code = 0;
  // Resolving the file's server line must give entry h, the one with the matching port, not the
  // first entry at that address.
  GetServerCode(server, &found, &code);
  EXPECT_EQ(found, h);
  EXPECT_EQ(Mark(h, "High", "alt.test"), 2);
  // The first entry's mark stays 0, so its state was not touched.
  EXPECT_EQ(Mark(first, "High", "alt.test"), 0);
}

TEST_F(HeaderFetch, PeerRunsThatAreNotForTheListMethodSendNoList) {
  // Pass 0 sets suck_all, pass 1 sets the host's nolist. Each pass starts a new fake, so each gets
  // its own host entry.
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which ? "nolist" : "suck_all");
    ft::FakeNntp fake;
    ASSERT_TRUE(fake.Start());
    Script s;
    // The name in angle brackets presents the server as a peer, which on its own would lead to the
    // list method.
    s.greeting = "200 Brisel <peery> ready";
    fake.Serve(s.Sessions());
    const int h = Host(fake.Address(), fake.Port());
    suck_all = which == 0;
    host[static_cast<size_t>(h)].nolist = which == 1;
    Run(h);
    ASSERT_TRUE(ReachState(h, kUpIdle)) << State(h);
    // The extra pump lets a late command reach the fake before its lines are checked.
    Pump(100);
    for (const std::string& l : fake.Lines(0)) EXPECT_NE(Lower(l), "list");
    // The connection is dropped and suck_all cleared so the nolist pass is tested without it.
    AsKill(Conn(h));
    suck_all = 0;
  }
}

}  // namespace
