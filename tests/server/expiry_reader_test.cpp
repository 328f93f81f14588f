// A reader on a real connection while a large group expires: the run lets
// the loop serve it between its steps, and every article it gets is whole.
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/expire.h"
#include "store/groups.h"
#include "store/xover.h"
#include "tests/server/listener_fixture.h"

namespace {

class ExpiryReader : public ReaderService {};

TEST_F(ExpiryReader, ArticlesStayWholeAndQuickDuringALongExpiry) {
  constexpr long kCount = 16000, kYoung = 20;
  ASSERT_EQ(AddNewGroup("test.big", 1, 0, 0), 0);
  int g = GetGroupNumber("test.big");
  const long code = grp_tab[static_cast<size_t>(g)].grp_code;
  std::string idx, xov;
  const time_t old = time(nullptr) - 72 * 3600;
  tree_nr = 1;
  for (long n = 1; n <= kCount; ++n) {
    std::string id = "<e" + std::to_string(n) + "@test>";
    std::string text = "From: a@b\r\nNewsgroups: test.big\r\nSubject: number " + std::to_string(n) +
                       "\r\nMessage-ID: " + id + "\r\nLines: 1\r\n\r\n" + std::string(2000, 'x') + "\r\nend " +
                       std::to_string(n) + "\r\n";
    std::string path = ArticlePath("test.big", n);
    std::ofstream(path, std::ios::binary) << text;
    if (n <= kCount - kYoung) {
      struct timespec ts[2] = {{old, 0}, {old, 0}};
      utimensat(AT_FDCWD, path.c_str(), ts, 0);
    }
    char num[32];
    snprintf(num, sizeof num, "%08ld,", n);
    idx += num + id + "\r\n";
    xov += std::to_string(n) + "\tnumber " + std::to_string(n) + "\ta@b\tdate\t" + id + "\t\t2000\t1\t\r\n";
    uint8_t rec[kRecordSize];
    MsgRecord(rec, kMsgGroupFile | kMsgHeader, static_cast<int32_t>(code), static_cast<int32_t>(n), 0);
    ASSERT_EQ(TreeAddRecord(id, rec), 0);
  }
  std::ofstream(serverdir + "/test.big/!index.txt", std::ios::binary) << idx;
  std::ofstream(serverdir + "/test.big/!xoverloc.txt", std::ios::binary) << xov;
  GroupEntry& e = grp_tab[static_cast<size_t>(g)];
  e.grp_min = 1, e.grp_max = kCount, e.grp_anz = kCount;
  CreateReco();
  expire_hours = 24;
  expire_max = 0;

  // The reader runs on its own thread with blocking calls; the loop runs
  // inside the expiry.
  int fd = Connect("127.0.0.1");
  fcntl(fd, F_SETFL, 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::atomic<bool> done{false};
  std::atomic<long> asked{0}, broken{0}, worst_ms{0};
  std::string first_broken;
  std::thread reader([&] {
    std::string buf;
    auto line = [&](std::string* out) {
      for (;;) {
        size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
          *out = buf.substr(0, nl + 1);
          buf.erase(0, nl + 1);
          return true;
        }
        char b[8192];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) return false;
        buf.append(b, static_cast<size_t>(n));
      }
    };
    std::string l;
    if (!line(&l) || l.substr(0, 3) != "200") return;
    std::string cmd = "group test.big\r\n";
    send(fd, cmd.data(), cmd.size(), 0);
    if (!line(&l)) return;
    for (long i = 0; !done; ++i) {
      // Young articles by number, old ones (being expired) by Message-ID.
      long n = i % 2 ? kCount - (i % kYoung) : 1 + (i * 37) % (kCount - kYoung);
      cmd = i % 2 ? "article " + std::to_string(n) + "\r\n" : "article <e" + std::to_string(n) + "@test>\r\n";
      auto t0 = std::chrono::steady_clock::now();
      send(fd, cmd.data(), cmd.size(), 0);
      if (!line(&l)) {
        ++broken;
        return;
      }
      if (l.substr(0, 4) == "220 ") {
        std::string body;
        while (line(&l) && l != ".\r\n") body += l;
        if (body.find("end " + std::to_string(n) + "\r\n") == std::string::npos) {
          if (broken++ == 0) first_broken = cmd + body.substr(0, 200);
        }
      } else if (l.substr(0, 3) != "430" && l.substr(0, 3) != "423") {
        if (broken++ == 0) first_broken = cmd + l;
      }
      long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
      if (i % 2) worst_ms = std::max(worst_ms.load(), ms);
      ++asked;
    }
  });
  Pump(100);  // the greeting and the group
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Expire(g, 1), 0);
  long run_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  done = true;
  Pump(200);
  shutdown(fd, SHUT_RDWR);
  reader.join();
  EXPECT_EQ(grp_tab[static_cast<size_t>(g)].grp_anz, kYoung);
  EXPECT_EQ(broken.load(), 0) << first_broken;
  EXPECT_GT(asked.load(), 10) << "the reader was not served during a run of " << run_ms << " ms";
  // A run that holds the loop makes a reader wait about as long as the run
  // itself; one that lets it work keeps every wait a small part of it.
  EXPECT_LT(worst_ms.load(), std::max(300L, run_ms / 4)) << "an ARTICLE waited for the expiry (run of " << run_ms
                                                         << " ms)";
  RecordProperty("worst_article_ms", static_cast<int>(worst_ms.load()));
  RecordProperty("expiry_ms", static_cast<int>(run_ms));
}

// A reader that sees every header is not offered articles that expired: their
// headers go with them, from GROUP's counts, XOVER and LISTGROUP, unless the
// group comes from upstream, a server is set up and a reader's request
// fetches from there. An
// article asked for by a number it no longer has is 423 (430 is for a
// Message-ID).
TEST_F(ExpiryReader, ExpiredArticlesAreListedOnlyWhenUpstreamCanServeThem) {
  flag_all_headers = 1;
  expire_hours = 24;
  expire_max = 0;
  struct Case {
    const char* group;
    int usenet;
    bool server;              // a server to fetch bodies from is set up
    const char* group_reply;  // after the expiry
    const char* listed;       // LISTGROUP's numbers
  } cases[] = {
      // Header numbers start at 2 here: header n + 1 is article n.
      {"test.local", 0, true, "211 1 5 5 test.local group selected\r\n", "5\r\n"},
      {"test.noserver", 1, false, "211 1 5 5 test.noserver group selected\r\n", "5\r\n"},
      {"test.upstream", 1, true, "211 4 2 5 test.upstream group selected\r\n", "2\r\n3\r\n4\r\n5\r\n"},
  };
  const time_t now = time(nullptr), old = now - 72 * 3600;
  char date[64];
  strftime(date, sizeof date, "%d %b %Y %H:%M:%S GMT", gmtime(&now));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group);
    ASSERT_EQ(AddNewGroup(c.group, 1, 0, c.usenet), 0);
    int g = GetGroupNumber(c.group);
    const long code = grp_tab[static_cast<size_t>(g)].grp_code;
    std::string idx, xov, head = std::string("Server: news.example\r\nNewsgroup: ") + c.group + "\r\n";
    tree_nr = 1;
    for (long n = 1; n <= 4; ++n) {
      std::string id = "<" + std::to_string(n) + "@" + c.group + ">";
      std::string path = ArticlePath(c.group, n);
      std::ofstream(path, std::ios::binary) << "From: a@b\r\nNewsgroups: " << c.group << "\r\nSubject: s" << n
                                            << "\r\nMessage-ID: " << id << "\r\n\r\nbody\r\n";
      if (n < 4) {
        struct timespec ts[2] = {{old, 0}, {old, 0}};
        utimensat(AT_FDCWD, path.c_str(), ts, 0);
      }
      char num[32];
      snprintf(num, sizeof num, "%08ld,", n);
      idx += num + id + "\r\n";
      std::string fields = "\ts" + std::to_string(n) + "\ta@b\t" + date + "\t" + id + "\t\t100\t1\t\r\n";
      xov += std::to_string(n) + fields;
      head += std::to_string(n) + fields;
    }
    // The headers came first (from a server, say), then the articles.
    std::string hpath = GroupDir(c.group) + "/h.xov";
    std::ofstream(hpath, std::ios::binary) << head;
    ASSERT_EQ(FileNewHeaders(hpath, 0), 0);
    tree_nr = 1;
    for (long n = 1; n <= 4; ++n) {
      std::string id = "<" + std::to_string(n) + "@" + c.group + ">";
      ASSERT_GT(TreeFind(id), 0);
      ASSERT_EQ(TreeUpdatePos(id, static_cast<long>(code), kRecWhere), 0);
      ASSERT_EQ(TreeUpdatePos(id, n, kRecNumber), 0);
      ASSERT_EQ(TreeUpdatePos(id, static_cast<long>(kMsgGroupFile | kMsgHeader), kRecFlags), 0);
    }
    std::ofstream(GroupDir(c.group) + "/!index.txt", std::ios::binary) << idx;
    std::ofstream(GroupDir(c.group) + "/!xoverloc.txt", std::ios::binary) << xov;
    GroupEntry& e = grp_tab[static_cast<size_t>(g)];
    e.grp_min = 1, e.grp_max = 4, e.grp_anz = 4;
    CreateReco();
    int fd = Connect("127.0.0.1");
    ASSERT_EQ(Line(fd).substr(0, 3), "200");
    ASSERT_EQ(Ask(fd, std::string("group ") + c.group), std::string("211 4 2 5 ") + c.group + " group selected\r\n");

    store_links.can_fetch = c.server ? +[] { return true; } : nullptr;
    ASSERT_EQ(Expire(g, 1), 0);
    store_links.can_fetch = nullptr;
    EXPECT_EQ(grp_tab[static_cast<size_t>(g)].grp_anz, 1);
    EXPECT_EQ(Ask(fd, std::string("group ") + c.group), c.group_reply);
    Send(fd, std::string("listgroup ") + c.group + "\r\n");
    std::string lg = Block(fd);
    EXPECT_EQ(lg.substr(lg.find("\r\n") + 2), std::string(c.listed) + ".\r\n");
    Send(fd, "xover 1-5\r\n");
    std::string ov = Block(fd);
    EXPECT_EQ(ov.find("\r\n2\ts1\t") != std::string::npos, c.usenet && c.server) << ov;
    EXPECT_NE(ov.find("\r\n5\ts4\t"), std::string::npos) << ov;
    // Nothing fetches here (no servers): the expired article is refused, by
    // number as such.
    EXPECT_EQ(Ask(fd, "article 2", 5000).substr(0, 4), "423 ");
    EXPECT_EQ(Ask(fd, "stat 2").substr(0, 4), c.usenet && c.server ? "223 " : "423 ");
    EXPECT_EQ(Ask(fd, std::string("article <1@") + c.group + ">", 5000).substr(0, 4), "430 ");
    Send(fd, "article 5\r\n");
    EXPECT_EQ(Block(fd).substr(0, 4), "220 ");
  }
}

}  // namespace
