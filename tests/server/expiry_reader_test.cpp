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

}  // namespace
