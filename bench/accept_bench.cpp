// The NNTP listener under load: connections accepted and greeted per second
// (a client thread connects, reads the greeting and hangs up, over and over),
// and the lateness of a periodic timer while 90 readers are connected.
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
#include "server/mainloop.h"
#include "server/slots.h"
#include "bench_server.h"

namespace {

// Resets the settings and points startdir and datadir at a new temporary directory before opening
// the listener. If mkdtemp fails it returns 0 and the listener is not opened.
uint16_t StartListener() {
  SettingsResetDefaults();
  char tmpl[] = "/tmp/brisel-accept-XXXXXX";
  if (!mkdtemp(tmpl)) return 0;
  startdir = tmpl;
  datadir = startdir;
  return bench::StartListener();
}

// Closes the listener and its slots first, then removes the directory whose path StartListener
// stored in startdir.
void StopListener() {
  bench::StopListener();
  std::system(("rm -rf " + startdir).c_str());
}

using bench::Dial;

// Reads until a newline shows up within the first 256 bytes. The greeting counts only if its first
// byte is '2', a 2xx NNTP status. A closed or failed socket, or 256 bytes with no newline, give
// false.
bool ReadGreeting(int fd) {
  char b[256];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = recv(fd, b + got, sizeof b - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
    if (std::find(b, b + got, '\n') != b + got) return b[0] == '2';
  }
  return false;
}

// The client thread dials, reads and hangs up in a tight loop while this thread drives the event
// loop. Accepting and greeting happen only inside LoopPoll and LoopPumpAll, so nothing is greeted
// between iterations.
void BM_AcceptAndGreet(benchmark::State& state) {
  uint16_t port = StartListener();
  std::atomic<bool> stop{false};
  std::atomic<long> greeted{0};
  std::thread client([&] {
    while (!stop) {
      int fd = Dial(port);
      // A refused dial is retried at once, with no pause.
      if (fd < 0) continue;
      if (ReadGreeting(fd)) ++greeted;
      close(fd);
    }
  });
  long before = 0;
  // Each iteration serves exactly one second of wall time, so greeted - before is the number of
  // greetings finished in that second. The counter keeps the last iteration's figure.
  for (auto _ : state) {
    before = greeted;
    int64_t end = LoopNowMs() + 1000;
    while (LoopNowMs() < end) {
      LoopPoll(5);
      LoopPumpAll();
    }
    state.counters["greeted_per_s"] = static_cast<double>(greeted - before);
  }
  // The flag stops the client only after its current dial. Serving another 200 ms lets that dial
  // be accepted and greeted, so its recv returns and join does not hang.
  stop = true;
  // Let the client's last dial finish.
  int64_t end = LoopNowMs() + 200;
  while (LoopNowMs() < end) {
    LoopPoll(5);
    LoopPumpAll();
  }
  client.join();
  StopListener();
}
BENCHMARK(BM_AcceptAndGreet)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TickWith90Readers(benchmark::State& state) {
  uint16_t port = StartListener();
  std::vector<int> fds;
  // After each dial the loop is pumped three times so the server accepts and greets one reader
  // before the next one connects.
  for (int i = 0; i < 90; ++i) {
    int fd = Dial(port);
    fds.push_back(fd);
    for (int k = 0; k < 3; ++k) {
      LoopPoll(1);
      LoopPumpAll();
    }
  }
  std::vector<int64_t> late;
  // due is when the next tick ought to fire. The callback records now - due, then steps due past
  // now in 100 ms jumps, so a skipped tick is not charged again to later ones. For example, due
  // 1000 and fired at 1230 gives late 230 and a new due of 1300.
  int64_t due = LoopNowMs() + 100;
  uint64_t t = SetCallbackTimer(100, [&] {
    int64_t now = LoopNowMs();
    late.push_back(now - due);
    while (due <= now) due += 100;
  }, true);
  std::atomic<bool> stop{false};
  // The readers keep talking: each sends a command in turn.
  std::thread chatter([&] {
    char b[512];
    while (!stop)
      for (int fd : fds) {
        send(fd, "help\r\n", 6, MSG_NOSIGNAL);
        while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
        }
      }
  });
  for (auto _ : state) {
    size_t want = late.size() + 10;
    // Each iteration runs until ten more ticks have been recorded. LoopPoll(-1) waits with no
    // timeout.
    while (late.size() < want) {
      LoopPoll(-1);
      LoopPumpAll();
    }
  }
  stop = true;
  chatter.join();
  CancelCallbackTimer(t);
  // Sorting leaves the largest lateness at back(), which is reported as late_max_ms.
  std::sort(late.begin(), late.end());
  double mean = 0;
  for (auto x : late) mean += static_cast<double>(x);
  state.counters["late_mean_ms"] = late.empty() ? 0 : mean / static_cast<double>(late.size());
  state.counters["late_max_ms"] = late.empty() ? 0 : static_cast<double>(late.back());
  // Reports sAnz as it stands after the run, while the 90 sockets are still open.
  state.counters["connected"] = sAnz;
  for (int fd : fds) close(fd);
  StopListener();
}
BENCHMARK(BM_TickWith90Readers)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
