// Overview ranges, article lists, header values and NEXT/LAST over real
// connections on groups written straight into their files: complete replies,
// the RFC 3977 range rules, and a loop that keeps serving other readers while
// long replies stream.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/loop_held.h"
#include "store/btree.h"
#include "store/groups.h"
#include "tests/server/listener_fixture.h"
#include "tests/store/big_group.h"

namespace {

using brisel_test::BigGroup;

class Streams : public ReaderService {
 protected:
  void SetUp() override {
    ReaderService::SetUp();
    share_max = 20;
  }
  void Make(BigGroup& b) {
    ASSERT_TRUE(b.Write());
    CreateReco();
  }
  // A reply line and, for multi-line replies, the lines up to ".".
  std::string Block(int fd, int ms = 20000) {
    std::string out, l;
    while (!(l = Line(fd, ms)).empty() && l != "<eof>") {
      out += l;
      if (l == ".\r\n" || (out.size() == l.size() && l[0] != '2')) break;
    }
    return out;
  }
  int Reader127() { return ReaderService::Reader(); }
  static std::string Overview(const std::string& group, long n) {
    return std::to_string(n) + "\tSubject number " + std::to_string(n) +
           "\tPoster <p@example.com>\tMon, 1 Jan 2024 10:00:00 +0000\t<a" + std::to_string(n) + "@big.example>\t\t" +
           std::to_string(1000 + n % 900) + "\t1\t\t" + group + "\t\r\n";
  }
};

size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Before: LISTGROUP looked every number up by reading "!index.txt" from the
// top, and held the whole daemon meanwhile.
TEST_F(Streams, ListgroupOfThousandsKeepsTheLoopFree) {
  BigGroup b;
  b.count = 4000;
  Make(b);
  int fd = Reader127(), other = Reader127();
  ASSERT_EQ(Ask(fd, "group big.group").substr(0, 3), "211");
  auto t0 = std::chrono::steady_clock::now();
  Send(fd, "listgroup\r\n");
  Send(other, "date\r\n");
  EXPECT_EQ(Line(other, 60000).substr(0, 4), "111 ");
  double trip = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::string list = Block(fd);
  double all = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(list.substr(0, list.find('\n') + 1), "211 4000 1 4000 big.group list of article numbers follow\r\n");
  EXPECT_EQ(Lines(list), 4002u);
  EXPECT_NE(list.find("\r\n1\r\n2\r\n"), std::string::npos);
  EXPECT_EQ(list.substr(list.size() - 11), "\r\n4000\r\n.\r\n");
  EXPECT_LT(trip, 500) << "another reader waited for its DATE";
  EXPECT_LT(all, 2000);
}

// A reply read in large pieces while the loop runs, at most `limit` bytes or
// up to the end line. The reader runs on the loop's thread: the loop gets a
// turn after every piece, and only the reply's size, line count and last
// bytes are kept, so that the reader's own work is not counted against the
// server.
struct Drained {
  size_t bytes = 0, lines = 0;
  std::string tail;
};
Drained Drain(int fd, size_t limit, const std::function<void(int)>& pump) {
  Drained d;
  std::vector<char> b(1 << 16);
  const int64_t give_up = LoopNowMs() + 300000;
  while (d.bytes < limit && LoopNowMs() < give_up) {
    if (d.tail.size() >= 5 && d.tail.compare(d.tail.size() - 5, 5, "\r\n.\r\n") == 0) break;
    ssize_t n = recv(fd, b.data(), b.size(), 0);
    if (n > 0) {
      d.bytes += static_cast<size_t>(n);
      d.lines += static_cast<size_t>(std::count(b.data(), b.data() + n, '\n'));
      d.tail.append(b.data(), static_cast<size_t>(n));
      if (d.tail.size() > 64) d.tail.erase(0, d.tail.size() - 64);
      pump(0);
      continue;
    }
    if (n == 0) break;
    pump(1);
  }
  return d;
}

// Whole-group replies on a group of half a million articles (the suite's
// share of the million the daemon was measured with): every turn of the
// loop stays short, as the loop itself measures them, at the start of the
// reply, while it streams and at its end (another reader's DATE waits no
// longer than one turn). A turn is meant to take 5 ms; the bound leaves room
// for a sanitizer build and for the time a busy virtual machine steals from
// the thread, while work that grows with the group (a whole list read, a
// send queue copied whole on every piece) passes it by far.
constexpr int64_t kHeldBoundUs = 50000;
TEST_F(Streams, WholeGroupRepliesOnABigGroupHoldTheLoopBriefly) {
  BigGroup b;
  b.count = 500000;
  Make(b);
  struct Case {
    const char* what;
    int all_headers;
    const char* cmd;
    size_t read;  // bytes of the reply read before hanging up; 0 all of it
  } const cases[] = {
      {"overview, article view", 0, "xover 1-500000", 16u << 20},
      {"overview, header view", 1, "xover 1-500000", 16u << 20},
      {"article list, article view", 0, "listgroup", 0},
      {"article list, header view", 1, "listgroup", 0},
  };
  for (const Case& c : cases) {
    flag_all_headers = c.all_headers;
    int fd = Reader127();
    ASSERT_EQ(Ask(fd, "group big.group").substr(0, 3), "211") << c.what;
    Pump(20);
    LoopHeldReset();
    Send(fd, std::string(c.cmd) + "\r\n");
    Drained got = Drain(fd, c.read ? c.read : std::string::npos, [this](int ms) {
      LoopPoll(ms);
      LoopPumpAll();
    });
    if (c.read) {
      EXPECT_GE(got.bytes, c.read) << c.what;
      close(fd);
      clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
      Pump(50);
    } else {
      EXPECT_EQ(got.lines, 500002u) << c.what;
      EXPECT_EQ(got.tail.substr(got.tail.size() - 13), "\r\n500000\r\n.\r\n") << c.what;
    }
    LoopHeldStats held = LoopHeld();
    EXPECT_GT(held.turns, 10u) << c.what;
    EXPECT_LE(held.longest_cpu_us, kHeldBoundUs) << c.what << ": one turn held the loop " << held.longest_cpu_us / 1000
                                          << " ms (" << held.longest_us / 1000 << " ms on the clock)";
  }
}

// A long reply never piles up in the send queue: the server reads its lists
// only as fast as the reader takes the lines, and the reply is whole.
TEST_F(Streams, LongRepliesStreamAsTheReaderReads) {
  BigGroup b;
  b.count = 60000;  // about 9 MB of overview
  Make(b);
  struct Case {
    const char* what;
    int all_headers;
    const char* cmd;
    size_t lines;
  } const cases[] = {
      {"local overview", 0, "xover 1-", 60002},
      {"header store", 1, "over 1-", 60002},
      {"article list", 0, "listgroup big.group", 60002},
      {"header values", 0, "xhdr subject 1-60000", 60002},
  };
  for (const Case& c : cases) {
    flag_all_headers = c.all_headers;
    int fd = Reader127();
    ASSERT_EQ(Ask(fd, "group big.group").substr(0, 3), "211");
    Send(fd, std::string(c.cmd) + "\r\n");
    Pump(300);  // the reader reads nothing meanwhile
    size_t queued = 0;
    for (int i = 1; i < kSlotCount; ++i)
      if (slots[static_cast<size_t>(i)].sUse == 1)
        queued = std::max(queued, ws_pending_out(static_cast<SOCKET>(slots[static_cast<size_t>(i)].sId)));
    EXPECT_LE(queued, (2u << 20) + (64u << 10)) << c.what << ": the reply waits in memory";
    std::string got = Block(fd);
    EXPECT_EQ(Lines(got), c.lines) << c.what;
    EXPECT_EQ(got.substr(got.size() - 3), ".\r\n") << c.what;
    if (std::string(c.cmd).find("over") != std::string::npos) {
      EXPECT_NE(got.find("\r\n" + Overview("big.group", 1)), std::string::npos) << c.what;
      EXPECT_NE(got.find("\r\n" + Overview("big.group", 60000) + ".\r\n"), std::string::npos) << c.what;
    }
    EXPECT_EQ(Ask(fd, "date").substr(0, 3), "111") << c.what << ": the connection goes on";
  }
}

// A reader that hangs up in the middle of a long reply leaves no open file
// behind once the tick has run.
TEST_F(Streams, AReaderThatHangsUpLeavesNoOpenFile) {
  BigGroup b;
  b.count = 60000;
  Make(b);
  auto open_fds = [] {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) ++n;
    if (d) closedir(d);
    return n;
  };
  int fd = Reader127();
  ASSERT_EQ(Ask(fd, "group big.group").substr(0, 3), "211");
  size_t before = open_fds();
  Send(fd, "xover 1-\r\n");
  Pump(300);
  ASSERT_GT(open_fds(), before) << "the stream reads its list";
  struct linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
  Pump(300);
  SlotTimers();
  // Gone: the reader's end, the server's end and the list the stream read.
  EXPECT_LE(open_fds(), before - 2);
}

// RFC 3977 ranges: N, N-, N-M; M below N is empty; anything else is 501.
// XOVER of an empty range is an empty 224 list, OVER and HDR answer 423.
TEST_F(Streams, RangesFollowTheRfc) {
  BigGroup b;
  b.count = 20;
  b.skip = [](long n) { return n >= 5 && n <= 9; };
  Make(b);
  int fd = Reader127();
  ASSERT_EQ(Ask(fd, "group big.group"), "211 15 1 20 big.group group selected\r\n");
  auto numbers = [](const std::string& reply) {
    std::string out;
    size_t p = reply.find('\n') + 1;
    while (p < reply.size() && reply.compare(p, 3, ".\r\n") != 0) {
      size_t e = reply.find('\n', p);
      out += reply.substr(p, reply.find_first_of("\t \r", p) - p) + ",";
      p = e + 1;
    }
    return reply.substr(0, 3) + ":" + out;
  };
  struct Case {
    const char* cmd;
    const char* want;
  } const cases[] = {
      {"xover 3", "224:3,"},
      {"xover 3-6", "224:3,4,"},
      {"xover 18-", "224:18,19,20,"},
      {"xover 19-500", "224:19,20,"},
      {"xover 6-3", "224:"},
      {"xover 5-9", "224:"},
      {"xover 300-400", "224:"},
      {"over 5-9", "423:"},
      {"over 6-3", "423:"},
      {"over 4-10", "224:4,10,"},
      {"xover -5", "501:"},
      {"xover 3-x", "501:"},
      {"xover 1-2-3", "501:"},
      {"xover x", "501:"},
      {"over -", "501:"},
      {"xhdr subject -5", "501:"},
      {"hdr subject 5-9", "423:"},
      {"xhdr subject 5-9", "221:"},
      {"hdr subject 9-11", "225:10,11,"},
      {"listgroup big.group 3-11", "211:3,4,10,11,"},
      {"listgroup big.group 19-", "211:19,20,"},
      {"listgroup big.group 7", "211:"},
      {"listgroup big.group 3-x", "501:"},
      {"listgroup big.group 1 2", "501:"},
      {"listgroup", "211:1,2,3,4,10,11,12,13,14,15,16,17,18,19,20,"},
  };
  for (const Case& c : cases) {
    Send(fd, std::string(c.cmd) + "\r\n");
    EXPECT_EQ(numbers(Block(fd)), c.want) << c.cmd;
  }
  EXPECT_EQ(Ask(fd, "date").substr(0, 3), "111");
}

// Header values come from the overview lines, so a range costs one read of
// the overview and no article file; other headers come from the articles.
TEST_F(Streams, HeaderValuesFromTheOverview) {
  BigGroup b;
  b.count = 50;
  b.files = {48, 50};
  Make(b);
  for (int all : {0, 1}) {
    flag_all_headers = all;
    int fd = Reader127();
    ASSERT_EQ(Ask(fd, "group big.group").substr(0, 3), "211");
    Send(fd, "xhdr subject 2-4\r\n");
    EXPECT_EQ(Block(fd),
              "221 Header follows\r\n2 Subject number 2\r\n3 Subject number 3\r\n4 Subject number 4\r\n.\r\n")
        << "no article files for 2..4: the values are the overview's";
    Send(fd, "hdr message-id 47-48\r\n");
    EXPECT_EQ(Block(fd), "225 Headers follow\r\n47 <a47@big.example>\r\n48 <a48@big.example>\r\n.\r\n");
    Send(fd, "hdr :lines 50\r\n");
    EXPECT_EQ(Block(fd), "225 Headers follow\r\n50 1\r\n.\r\n");
    // A header the overview does not carry: read from the article, empty
    // where there is none.
    Send(fd, "hdr x-extra 47-50\r\n");
    EXPECT_EQ(Block(fd), "225 Headers follow\r\n47 \r\n48 extra 48\r\n49 \r\n50 extra 50\r\n.\r\n") << all;
    Send(fd, "xhdr X-EXTRA 49-50\r\n");
    EXPECT_EQ(Block(fd), "221 Header follows\r\n49 (none)\r\n50 extra 50\r\n.\r\n");
    Send(fd, "hdr subject <a48@big.example>\r\n");
    EXPECT_EQ(Block(fd), "225 Headers follow\r\n0 Subject number 48\r\n.\r\n");
    EXPECT_EQ(Ask(fd, "hdr subject <none@x>").substr(0, 3), "430");
  }
}

// Without a local overview the lines are built from the article files, a few
// numbers a turn.
TEST_F(Streams, OverviewFromArticleFilesWhenTheListIsMissing) {
  BigGroup b;
  b.count = 12;
  b.files = {3, 4, 9};
  Make(b);
  ASSERT_TRUE(RemoveFile(PathJoin(GroupDir("big.group"), "!xoverloc.txt")));
  int fd = Reader127();
  ASSERT_EQ(Ask(fd, "group big.group").substr(0, 3), "211");
  Send(fd, "xover 1-12\r\n");
  std::string ov = Block(fd);
  EXPECT_EQ(Lines(ov), 5u) << ov;
  EXPECT_NE(ov.find("\r\n3\tSubject number 3\t"), std::string::npos) << ov;
  EXPECT_NE(ov.find("\r\n9\tSubject number 9\t"), std::string::npos) << ov;
  EXPECT_EQ(Ask(fd, "over 10-12"), "423 No articles in that range\r\n");
  Send(fd, "xover 5-8\r\n");
  EXPECT_EQ(Block(fd), "224 Overview information follows\r\n.\r\n");
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// NEXT and LAST find the nearest article however wide the gap, in both
// views; STAT and ARTICLE by number find theirs by search.
TEST_F(Streams, NextLastAndNumbersAcrossGaps) {
  BigGroup b;
  b.count = 300000;  // the gap: 3 to 299990
  b.skip = [](long n) { return (n > 3 && n < 299990) || n == 299995; };
  b.files = {299998};
  Make(b);
  for (int all : {0, 1}) {
    flag_all_headers = all;
    int fd = Reader127();
    std::string g = Ask(fd, "group big.group");
    ASSERT_EQ(g.substr(0, 4), "211 ") << g;
    // The server runs on this thread: its CPU time is the work the searches
    // took, whatever else the machine is doing.
    const double t0 = ThreadCpuMs();
    EXPECT_EQ(Ask(fd, "stat 3"), "223 3 <a3@big.example> article exists\r\n");
    EXPECT_EQ(Ask(fd, "next"), "223 299990 <a299990@big.example> article exists\r\n");
    EXPECT_EQ(Ask(fd, "last"), "223 3 <a3@big.example> article exists\r\n");
    EXPECT_EQ(Ask(fd, "stat 299996").substr(0, 4), "223 ");
    EXPECT_EQ(Ask(fd, "last"), "223 299994 <a299994@big.example> article exists\r\n");
    EXPECT_EQ(Ask(fd, "stat 299995").substr(0, 3), "423");
    EXPECT_EQ(Ask(fd, "stat 300000").substr(0, 4), "223 ");
    EXPECT_EQ(Ask(fd, "next").substr(0, 3), "421");
    EXPECT_EQ(Ask(fd, "stat 1").substr(0, 4), "223 ");
    EXPECT_EQ(Ask(fd, "last").substr(0, 3), "422");
    Send(fd, "article 299998\r\n");
    std::string a = Block(fd);
    EXPECT_EQ(a.rfind("220 299998 <a299998@big.example>", 0), 0u) << a;
    EXPECT_NE(a.find("\r\nbody of 299998\r\n.\r\n"), std::string::npos);
    EXPECT_LT(ThreadCpuMs() - t0, 1000) << "view " << all;
  }
}

}  // namespace
