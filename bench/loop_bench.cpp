// Throughput of the event queue, lateness of the periodic tick under socket
// load, and the cost of a line in the main log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/loop.h"
#include "platform/wsock.h"

namespace {

// Each deferred callback increments this. It is reset at the start of the run and never read.
long g_count = 0;

// Each iteration defers 1024 callbacks and drains them, and the item count is iterations × 1024.
// The resets before and after keep the queue from leaking into other benchmarks.
void BM_DispatchThroughQueue(benchmark::State& state) {
  LoopReset();
  LoopInit();
  const int batch = 1024;
  g_count = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) LoopDefer([] { ++g_count; });
    LoopPumpAll();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  LoopReset();
}
BENCHMARK(BM_DispatchThroughQueue);

// 90 connections whose peers send without pause; the handler reads every
// FD_READ. The tick's lateness is how long after its due time it runs.
std::vector<int64_t> g_late;
// g_due is the next due time in loop milliseconds, and g_period is the timer interval in ms.
int64_t g_due = 0;
int64_t g_period = 100;
long g_bytes = 0;

// Reads up to 16 KiB per FD_READ and adds it to the byte total. Every other event, such as
// FD_CLOSE, is ignored.
void BusyRead(uint32_t s, unsigned event, int, void*) {
  if (event != FD_READ) return;
  char buf[16384];
  int n = ws_recv(static_cast<SOCKET>(s), buf, sizeof buf);
  if (n > 0) g_bytes += n;
}

// Records the lateness, then moves g_due past now in whole periods, so skipped due times are not
// counted again. For example, due 1000, now 1250 and period 100 gives a lateness of 250 and a next
// due time of 1300.
void Tick() {
  int64_t now = LoopNowMs();
  g_late.push_back(now - g_due);
  while (g_due <= now) g_due += g_period;
}

void BM_TickDelayWith90BusySockets(benchmark::State& state) {
  LoopReset();
  ws_reset_all();
  LoopInit();
  SOCKET l = ws_socket();
  ws_bind(l, 0x0100007F, 0);
  ws_listen(l, 128);
  uint16_t port = 0;
  ws_getsockname(l, nullptr, &port);
  std::vector<int> peers;
  std::vector<SOCKET> conns;
  for (int i = 0; i < 90; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = 0x0100007F;
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      state.SkipWithError("connect failed");
      return;
    }
    peers.push_back(fd);
  }
  // Accepts until all 90 connections are in, polling for 10 ms whenever none is ready yet.
  while (conns.size() < 90) {
    SOCKET s = ws_accept(l);
    if (s == INVALID_SOCKET) {
      LoopPoll(10);
      continue;
    }
    ws_watch(s, FD_READ | FD_CLOSE, BusyRead);
    conns.push_back(s);
  }
  std::atomic<bool> stop{false};
  // Spins sending 4 KiB to every peer without blocking. Full buffers and failed sends are ignored,
  // so the sockets stay readable.
  std::thread writer([&] {
    std::string chunk(4096, 'x');
    while (!stop)
      for (int fd : peers) send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  });
  g_late.clear();
  g_bytes = 0;
  uint64_t tick = SetCallbackTimer(static_cast<unsigned>(g_period), Tick, true);
  g_due = LoopNowMs() + g_period;
  for (auto _ : state) {
    // Each iteration runs the loop until ten more ticks are recorded, or until LoopRunOnce returns
    // false.
    size_t want = g_late.size() + 10;
    while (g_late.size() < want && LoopRunOnce()) {
    }
  }
  stop = true;
  writer.join();
  CancelCallbackTimer(tick);
  for (int fd : peers) close(fd);
  // The copy is sorted so that back() gives the worst lateness.
  std::vector<int64_t> v = g_late;
  std::sort(v.begin(), v.end());
  double mean = 0;
  for (auto x : v) mean += static_cast<double>(x);
  mean /= static_cast<double>(v.empty() ? 1 : v.size());
  state.counters["tick_late_mean_ms"] = mean;
  state.counters["tick_late_max_ms"] = v.empty() ? 0 : static_cast<double>(v.back());
  state.counters["ticks"] = static_cast<double>(v.size());
  // kIsRate divides the megabytes read by the benchmark's elapsed time.
  state.counters["MB_read_per_s"] =
      benchmark::Counter(static_cast<double>(g_bytes) / 1e6, benchmark::Counter::kIsRate);
  ws_reset_all();
  LoopReset();
}
BENCHMARK(BM_TickDelayWith90BusySockets)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrintToMainLog(benchmark::State& state) {
  char tmpl[] = "/tmp/brisel-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  startdir = tmpl;
  datadir = startdir + "/data";
  logdir = startdir + "/log";
  LogName = startdir + "/log.tmp";
  std::system(("mkdir -p " + datadir + " " + logdir).c_str());
  ConsoleSetStream(nullptr);
  // The log runs under a 1 MiB size limit and a limit of 10 files while the lines are printed.
  max_logsize = 1048576;
  max_logfiles = 10;
  LogStart();
  long i = 0;
  for (auto _ : state) {
    ++i;
    print("Article <%ld@example.invalid> sent to slot %d (%ld bytes)\r\n", i, 7, i * 3);
  }
  state.SetItemsProcessed(state.iterations());
  LogStop();
  std::system(("rm -rf " + startdir).c_str());
  ConsoleSetStream(stdout);
}
BENCHMARK(BM_PrintToMainLog);

}  // namespace
