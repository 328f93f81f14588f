// A reader on a real connection while a large group of data-file records is
// repaired: the rebuild works in steps, so the loop serves the reader
// between them however large the group is.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/loop_held.h"
#include "store/base.h"
#include "store/groups.h"
#include "store/verify.h"
#include "tests/server/listener_fixture.h"
#include "tests/store/big_group.h"

namespace {

class RepairReader : public ReaderService {};

TEST_F(RepairReader, ArticlesStayQuickWhileABigGroupIsRebuilt) {
  constexpr long kCount = 120000, kSmall = 20;
  brisel_test::BigGroup big;
  big.name = "test.big";
  big.count = kCount;
  big.data_file = 500;
  ASSERT_TRUE(big.Write());
  // The big group's lists are lost: every article is listed again and
  // gets its message-ID record from the repair.
  RemoveFile(PathJoin(GroupDir("test.big"), "!index.txt"));
  RemoveFile(PathJoin(GroupDir("test.big"), "!xoverloc.txt"));
  // The reader reads a small group of article files meanwhile.
  brisel_test::BigGroup small;
  small.name = "test.small";
  small.count = kSmall;
  for (long n = 1; n <= kSmall; ++n) small.files.insert(n);
  ASSERT_TRUE(small.Write());
  CreateReco();

  int fd = Connect("127.0.0.1");
  fcntl(fd, F_SETFL, 0);
  timeval tv{30, 0};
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
    std::string cmd = "group test.small\r\n";
    send(fd, cmd.data(), cmd.size(), 0);
    if (!line(&l)) return;
    for (long i = 0; !done; ++i) {
      long n = 1 + i % kSmall;
      cmd = "article " + std::to_string(n) + "\r\n";
      auto t0 = std::chrono::steady_clock::now();
      send(fd, cmd.data(), cmd.size(), 0);
      if (!line(&l)) {
        ++broken;
        return;
      }
      if (l.substr(0, 4) == "220 ") {
        std::string body;
        while (line(&l) && l != ".\r\n") body += l;
        if (body.find("body of " + std::to_string(n) + "\r\n") == std::string::npos && broken++ == 0)
          first_broken = cmd + body.substr(0, 200);
      } else if (broken++ == 0) {
        first_broken = cmd + l;
      }
      long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
      worst_ms = std::max(worst_ms.load(), ms);
      ++asked;
      // A reader at a human pace leaves the machine to the run.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Pump(100);  // the greeting and the group
  auto t0 = std::chrono::steady_clock::now();
  LoopHeldReset();
  EXPECT_EQ(RepairGroup("test.big"), 0);
  const LoopHeldStats held = LoopHeld();
  long run_ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  done = true;
  Pump(200);
  shutdown(fd, SHUT_RDWR);
  reader.join();
  EXPECT_EQ(grp_tab[static_cast<size_t>(GetGroupNumber("test.big"))].grp_anz, kCount);
  EXPECT_EQ(broken.load(), 0) << first_broken;
  EXPECT_GT(asked.load(), 10) << "the reader was not served during a run of " << run_ms << " ms";
  // Units of about 20 ms: the loop's own measure of its longest turn, in the
  // CPU time of its thread, so that a busy machine's waits for a processor
  // do not decide the test; a rebuild that holds the loop holds it for the
  // whole group (seconds at this size).
  EXPECT_LT(held.longest_cpu_us, 50000) << "the rebuild held the loop (run of " << run_ms << " ms, worst ARTICLE "
                                        << worst_ms.load() << " ms)";
  RecordProperty("worst_article_ms", static_cast<int>(worst_ms.load()));
  RecordProperty("repair_ms", static_cast<int>(run_ms));
}

}  // namespace
