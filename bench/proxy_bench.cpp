// Fetch on demand: a reader asks for articles whose headers are here and
// whose bodies are only on the upstream server (INN on loopback); brisel
// fetches each one and relays it while the reader waits. Fifty on one reader
// connection, in a row or with a pause between them: the time to the first
// byte of the reply and to its end line, mean and worst, against the same
// fifty asked of INN directly.
//
// INN runs as a private instance (tests/common/inn_server.h); without it the
// benchmarks are skipped with the reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_inn.h"
#include "bench_server.h"
#include "bench_store.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "store/btree.h"
#include "store/groups.h"
#include "tests/common/inn_server.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "upstream/session.h"

namespace {

constexpr size_t kArticles = 50;
constexpr size_t kBodyBytes = 20 * 1000;
const char* const kGroup = "bench.proxy";

std::string Id(size_t i) { return "<od" + std::to_string(i) + "@bench.example>"; }

brisel_test::InnServer* LoadedInn(std::string* why) {
  std::string body;
  for (size_t i = 0; body.size() < kBodyBytes; ++i)
    body += "line " + std::to_string(i) + " of a text article that a reader waits for\n";
  return bench::LoadedInn("127.0.0.6", kGroup, kArticles, [&](size_t i) {
    return brisel_test::InnArticle{kGroup, Id(i), "on demand " + std::to_string(i), body};
  }, why);
}

int DialTo(const std::string& address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = inet_addr(address.c_str());
  sa.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Timing {
  std::vector<double> first_ms, whole_ms;
  bool ok = true;
};

// Asks for every article in turn on one connection (greeting read, group
// selected) and times each reply.
void AskAll(int fd, Timing* t, int pause_ms = 0) {
  std::string pending, line;
  using Clock = std::chrono::steady_clock;
  for (size_t i = 0; i < kArticles && t->ok; ++i) {
    if (i > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    const std::string cmd = "ARTICLE " + Id(i) + "\r\n";
    const auto t0 = Clock::now();
    if (send(fd, cmd.data(), cmd.size(), 0) != static_cast<ssize_t>(cmd.size())) {
      t->ok = false;
      break;
    }
    char b[65536];
    bool first = false;
    std::string tail;
    for (;;) {
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) {
        t->ok = false;
        break;
      }
      // Acknowledged at once, as a newsreader's system mostly does: a
      // delayed acknowledgement would hold the server's last piece back
      // (Nagle's algorithm) and measure that instead.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      if (!first) {
        first = true;
        t->first_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (b[0] != '2') {
          t->ok = false;
          break;
        }
      }
      tail.append(b, static_cast<size_t>(n));
      if (tail.size() > 5) tail.erase(0, tail.size() - 5);
      if (tail == "\r\n.\r\n") break;
    }
    if (t->ok) t->whole_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
}

bool ReadLineFrom(int fd, std::string* line) {
  std::string pending;
  return bench::ReadLine(fd, pending, line);
}

void Report(benchmark::State& state, const Timing& t) {
  if (!t.ok || t.whole_ms.empty()) {
    state.SkipWithError("an article did not arrive");
    return;
  }
  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
  };
  // The median besides the mean: on a shared machine one article that waits
  // for another process's turn moves the mean of fifty by a millisecond.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["first_byte_ms"] = mean(t.first_ms);
  state.counters["median_first_ms"] = median(t.first_ms);
  state.counters["median_whole_ms"] = median(t.whole_ms);
  state.counters["whole_ms"] = mean(t.whole_ms);
  state.counters["worst_first_ms"] = *std::max_element(t.first_ms.begin(), t.first_ms.end());
  state.counters["worst_whole_ms"] = *std::max_element(t.whole_ms.begin(), t.whole_ms.end());
}

// The floor: the same articles straight from INN.
void BM_ArticlesStraightFromInn(benchmark::State& state) {
  std::string why;
  brisel_test::InnServer* inn = LoadedInn(&why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  Timing t;
  for (auto _ : state) {
    t = Timing{};
    int fd = DialTo(inn->Address(), inn->Port());
    std::string line;
    std::string cmd = std::string("GROUP ") + kGroup + "\r\n";
    if (fd < 0 || !ReadLineFrom(fd, &line) || send(fd, cmd.data(), cmd.size(), 0) <= 0 || !ReadLineFrom(fd, &line)) {
      state.SkipWithError("cannot talk to INN");
      return;
    }
    const int64_t t0 = LoopNowMs();
    AskAll(fd, &t);
    state.SetIterationTime(static_cast<double>(LoopNowMs() - t0) / 1000.0);
    close(fd);
  }
  Report(state, t);
}
BENCHMARK(BM_ArticlesStraightFromInn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Through brisel: the headers are known here, the bodies only upstream.
void BM_ArticlesFetchedOnDemand(benchmark::State& state) {
  std::string why;
  brisel_test::InnServer* inn = LoadedInn(&why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  Timing t;
  for (auto _ : state) {
    t = Timing{};
    bench::Base base;
    msgdir = PathJoin(base.root, "msg");
    bagdir = PathJoin(base.root, "bags");
    MakeDir(msgdir);
    MakeDir(bagdir);
    const uint16_t port = bench::StartListener();
    to_response_article = to_receive_article = 60;
    down_idle_time = 300;
    flag_loc_proxy = 1;
    stop_sucking = 0;
    HostTableReset();
    AddNewGroup(kGroup, 1, 0, 0);
    HostAdd(inn->Address(), inn->Address(), inn->Port(), "Usenet", HM_USENET);
    const int32_t code = static_cast<int32_t>(grp_tab[static_cast<size_t>(GetGroupNumber(kGroup))].grp_code);
    tree_nr = 1;
    for (size_t i = 0; i < kArticles; ++i) {
      uint8_t rec[kRecordSize];
      MsgRecord(rec, kMsgHeader, code, 0, 0);
      TreeAddRecord(Id(i), rec);
    }
    std::atomic<bool> done{false};
    int64_t t0 = 0;
    std::thread reader([&] {
      int fd = bench::Dial(port);
      std::string line, cmd = std::string("GROUP ") + kGroup + "\r\n";
      std::string pending;
      if (fd < 0 || !bench::ReadLine(fd, pending, &line) || send(fd, cmd.data(), cmd.size(), 0) <= 0 ||
          !bench::ReadLine(fd, pending, &line)) {
        t.ok = false;
      } else {
        t0 = LoopNowMs();
        AskAll(fd, &t, static_cast<int>(state.range(0)));
      }
      if (fd >= 0) close(fd);
      done = true;
    });
    int64_t next_tick = LoopNowMs() + 1000;
    const int64_t give_up = LoopNowMs() + 120000;
    while (!done && LoopNowMs() < give_up) {
      LoopPoll(5);
      LoopPumpAll();
      if (LoopNowMs() >= next_tick) {
        SlotTimers();
        next_tick += 1000;
      }
    }
    if (!done) t.ok = false;
    reader.join();
    state.SetIterationTime(static_cast<double>(LoopNowMs() - t0) / 1000.0);
    AsyncExit();
    bench::KillUpstreamSlots();
    DownloadManager(0);
    HostTableReset();
    bench::StopListener();
  }
  Report(state, t);
}
// Argument: milliseconds the reader spends on each article before asking for
// the next (0: fifty in a row, each request waiting for the filing of the
// article before it).
BENCHMARK(BM_ArticlesFetchedOnDemand)
    ->ArgName("pause_ms")
    ->Arg(0)
    ->Arg(50)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
