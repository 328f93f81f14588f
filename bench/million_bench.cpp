// A group of 1,000,000 articles served to a local reader: GROUP, OVER of the
// last 100, LISTGROUP of the whole group, HDR subject of a 10,000 range,
// ARTICLE by number at the end, STAT/NEXT/LAST and XOVER of the whole group
// (op 6), in the article view
// (second argument 0) and the header view (1). Meanwhile a second reader
// sends DATE every 10 ms; worst_date_ms is its worst round trip (on a busy
// machine it includes waits for a CPU), worst_dispatch_ms the longest single
// message handler, the longest the loop was held (wall clock, and the CPU
// time of the loop's thread, which leaves out time taken by other processes).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_server.h"
#include "bench_store.h"
#include "foundation/settings.h"
#include "platform/loop_held.h"
#include "store/groups.h"
#include "tests/store/big_group.h"

namespace {

constexpr long kCount = 1000000;

struct Million : bench::Base {
  uint16_t port = 0;
  Million() {
    ConsoleSetStream(nullptr);
    brisel_test::BigGroup b;
    b.count = kCount;
    for (long n = kCount - 99; n <= kCount; ++n) b.files.insert(n);
    if (!b.Write()) abort();
    CreateReco();
    port = bench::StartListener();
  }
  ~Million() {
    bench::StopListener();
    ConsoleSetStream(stdout);
  }
};

Million& M() {
  static Million m;
  return m;
}

// The status line and, for a 2xx multi-line reply, the rest up to ".";
// the bytes read.
long Command(int fd, std::string& pending, const std::string& cmd, bool multi) {
  std::string c = cmd + "\r\n";
  send(fd, c.data(), c.size(), 0);
  std::string line;
  if (!bench::ReadLine(fd, pending, &line)) return -1;
  long bytes = static_cast<long>(line.size());
  if (!multi || line[0] != '2') return bytes;
  char b[65536];
  while (pending.size() < 3) {
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return -1;
    pending.append(b, static_cast<size_t>(n));
  }
  if (pending.compare(0, 3, ".\r\n") == 0) {  // an empty list
    pending.erase(0, 3);
    return bytes + 3;
  }
  for (;;) {
    size_t end = pending.find("\r\n.\r\n");
    if (end != std::string::npos) {
      bytes += static_cast<long>(end + 5);
      pending.erase(0, end + 5);
      return bytes;
    }
    // Keep the tail that may hold the start of the end line.
    if (pending.size() > 8) {
      bytes += static_cast<long>(pending.size() - 4);
      pending.erase(0, pending.size() - 4);
    }
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return -1;
    pending.append(b, static_cast<size_t>(n));
  }
}

int Open(uint16_t port, std::string& pending) {
  int fd = bench::Dial(port);
  std::string line;
  bench::ReadLine(fd, pending, &line);
  Command(fd, pending, "group big.group", false);
  return fd;
}

int64_t g_worst_dispatch_us = 0, g_worst_dispatch_cpu_us = 0;

int64_t ThreadCpuUs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Runs the loop for `ms` milliseconds, timing every handler.
void Serve(int ms) {
  int64_t end = LoopNowMs() + ms;
  while (LoopNowMs() < end) {
    LoopPoll(5);
    for (;;) {
      auto t0 = std::chrono::steady_clock::now();
      int64_t c0 = ThreadCpuUs();
      if (!LoopPumpOne()) break;
      int64_t us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      g_worst_dispatch_us = std::max(g_worst_dispatch_us, us);
      g_worst_dispatch_cpu_us = std::max(g_worst_dispatch_cpu_us, ThreadCpuUs() - c0);
    }
  }
}

long RunOp(int op, int fd, std::string& pending) {
  switch (op) {
    case 0: return Command(fd, pending, "group big.group", false);
    case 1: return Command(fd, pending, "over " + std::to_string(kCount - 99) + "-" + std::to_string(kCount), true);
    case 2: return Command(fd, pending, "listgroup big.group", true);
    case 3: return Command(fd, pending, "hdr subject 500001-510000", true);
    case 4: return Command(fd, pending, "article " + std::to_string(kCount), true);
    case 6: return Command(fd, pending, "xover 1-" + std::to_string(kCount), true);
    default:
      return Command(fd, pending, "stat " + std::to_string(kCount - 50), false) +
             Command(fd, pending, "next", false) + Command(fd, pending, "last", false);
  }
}

void BM_MillionGroup(benchmark::State& state) {
  Million& m = M();
  const int op = static_cast<int>(state.range(0));
  flag_all_headers = static_cast<int>(state.range(1));
  std::atomic<int> phase{0};  // 1 go, 2 done, 3 quit
  std::atomic<int64_t> took_ns{0}, worst_us{0};
  std::atomic<long> bytes{0};
  std::atomic<bool> stop{false}, bad{false};
  std::thread client([&] {
    std::string pending;
    int fd = Open(m.port, pending);
    for (;;) {
      while (phase != 1 && phase != 3) std::this_thread::sleep_for(std::chrono::microseconds(50));
      if (phase == 3) break;
      auto t0 = std::chrono::steady_clock::now();
      long b = RunOp(op, fd, pending);
      took_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      if (b < 0) bad = true;
      bytes += b;
      phase = 2;
    }
    close(fd);
  });
  std::thread pinger([&] {
    std::string pending;
    int fd = Open(m.port, pending);
    while (!stop) {
      auto t0 = std::chrono::steady_clock::now();
      if (Command(fd, pending, "date", false) < 0) break;
      int64_t us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      if (us > worst_us) worst_us = us;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(fd);
  });
  Serve(300);
  worst_us = 0;
  g_worst_dispatch_us = g_worst_dispatch_cpu_us = 0;
  LoopHeldReset();
  for (auto _ : state) {
    phase = 1;
    while (phase != 2) Serve(1);
    state.SetIterationTime(static_cast<double>(took_ns) / 1e9);
    phase = 0;
  }
  Serve(30);
  phase = 3;
  stop = true;
  Serve(100);
  client.join();
  pinger.join();
  if (bad) state.SkipWithError("a reply did not arrive");
  state.counters["reply_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.counters["worst_date_ms"] = static_cast<double>(worst_us) / 1000.0;
  state.counters["worst_dispatch_ms"] = static_cast<double>(g_worst_dispatch_us) / 1000.0;
  state.counters["worst_dispatch_cpu_ms"] = static_cast<double>(g_worst_dispatch_cpu_us) / 1000.0;
  state.counters["held_ms"] = static_cast<double>(LoopHeld().longest_us) / 1000.0;
  state.counters["held_cpu_ms"] = static_cast<double>(LoopHeld().longest_cpu_us) / 1000.0;
}
BENCHMARK(BM_MillionGroup)
    ->ArgNames({"op", "headerview"})
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
