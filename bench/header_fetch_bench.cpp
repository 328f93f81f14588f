// The overview of a large group fetched from INN on loopback by the group
// method (GROUP, XOVER of the whole range) into its ".xov" file: overview
// lines per second, MB/s, and CPU seconds of this process per million lines.
//
// INN runs as a private instance (tests/common/inn_server.h); without it the
// benchmark is skipped with the reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "bench_inn.h"
#include "bench_server.h"
#include "bench_store.h"
#include "platform/loop_held.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "tests/common/inn_server.h"
#include "store/groups.h"
#include "upstream/batch.h"
#include "upstream/header_fetch.h"
#include "upstream/hosts.h"
#include "upstream/session.h"

namespace {

// Every rate counter below divides by this count: 100,000 overview lines read in 2.5 s gives
// 40,000 lines/s, and 0.3 s of CPU gives 0.3 / 0.1 = 3 s per million.
constexpr size_t kHeaders = 100000;
const char* const kGroup = "bench.headers";

brisel_test::InnServer* LoadedInn(std::string* why) {
  return bench::LoadedInn("127.0.0.5", kGroup, kHeaders, [](size_t i) {
    return brisel_test::InnArticle{kGroup, "<h" + std::to_string(i) + "@bench.example>",
                                   "Some posting [" + std::to_string(i % 50 + 1) + "/50] - \"file" +
                                       std::to_string(i) + ".rar\" yEnc (1/1)",
                                   "x\n"};
  }, why);
}

// Uses manual time. secs, cpu and bytes are overwritten on each iteration, so the counters
// describe only the last of the three runs.
void BM_OverviewFromInn(benchmark::State& state) {
  std::string why;
  brisel_test::InnServer* inn = LoadedInn(&why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  double secs = 0, cpu = 0, bytes = 0;
  for (auto _ : state) {
    // A new bench::Base each iteration, and hostdir points under its root, so host files from an
    // earlier run are not seen.
    bench::Base base;
    hostdir = PathJoin(base.root, "hosts");
    MakeDir(hostdir);
    bench::StartListener();
    to200 = 30;
    to_receive_article = 60;
    flag_fastheader = 1;
    max_firstcontact = 0;  // everything
    // The table is reset before the group and host are added, so the INN host added below is the
    // only host in it.
    HostTableReset();
    AddNewGroup(kGroup, 1, 0, 1);
    int h = HostAdd(inn->Address(), inn->Address(), inn->Port(), "Usenet", HM_USENET);
    // CPU time and wall clock start after all set-up, right before the request, so neither counts
    // the directory and host preparation.
    const double cpu0 = bench::CpuSeconds();
    const int64_t t0 = LoopNowMs();
    RequestFromHost(h, DM_HEADERS);
    StartUpstreamAction(ACT_DOWNLOAD);
    // The fetch counts as finished as soon as any in-use upstream slot from 1 to kSlotCount-1
    // reaches kUpWaitMessages. Slot 0 is never examined.
    auto waiting = [&] {
      for (int i = 1; i < kSlotCount; ++i) {
        const Slot& k = slots[static_cast<size_t>(i)];
        if (k.sUse == 1 && k.sMode == MODE_UPSTREAM && k.asMode == kUpWaitMessages) return false;
      }
      return true;
    };
    // Polls for up to 5 ms and then drains every queued event. The 300,000 ms cap ends a stuck
    // run, but no error is raised, so a timed-out run reports about 300 s.
    while (waiting() && LoopNowMs() - t0 < 300000) {
      LoopPoll(5);
      LoopPumpAll();
    }
    secs = static_cast<double>(LoopNowMs() - t0) / 1000.0;
    cpu = bench::CpuSeconds() - cpu0;
    bytes = 0;
    // The size of every .xov file in the group directory, so MB/s measures what was written to
    // disk, not the bytes received.
    for (const std::string& f : ListDir(GroupDir(kGroup), "*.xov")) bytes += FileSize(PathJoin(GroupDir(kGroup), f));
    state.SetIterationTime(secs);
    // The upstream slots are killed before the host table is reset and the listener stopped, so no
    // slot is still using the host entry.
    bench::KillUpstreamSlots();
    HostTableReset();
    bench::StopListener();
  }
  state.counters["lines/s"] = kHeaders / secs;
  state.counters["MB/s"] = bytes / 1e6 / secs;
  state.counters["cpu_s_per_M_lines"] = cpu / (kHeaders / 1e6);
  state.counters["xov_MB"] = bytes / 1e6;
}
BENCHMARK(BM_OverviewFromInn)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The same group through the batch engine on the connection a host job lent
// it: fetched, decided on and filed into the header store that readers see.
void BM_HeadersFiledFromInn(benchmark::State& state) {
  std::string why;
  brisel_test::InnServer* inn = LoadedInn(&why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  double secs = 0, cpu = 0;
  // Unlike secs and cpu, held keeps the largest value over all iterations.
  LoopHeldStats held;
  for (auto _ : state) {
    bench::Base base;
    hostdir = PathJoin(base.root, "hosts");
    MakeDir(hostdir);
    bench::StartListener();
    to200 = 30;
    flag_fastheader = 0;
    max_firstcontact = 0;
    xmax = 0;
    HostTableReset();
    AddNewGroup(kGroup, 1, 0, 1);
    int h = HostAdd(inn->Address(), inn->Address(), inn->Port(), "Usenet", HM_USENET);
    const double cpu0 = bench::CpuSeconds();
    const int64_t t0 = LoopNowMs();
    // Reset after t0 is taken and before the request, so the held figures cover only this run's
    // fetching and filing.
    LoopHeldReset();
    RequestFromHost(h, DM_HEADERS);
    StartUpstreamAction(ACT_DOWNLOAD);
    const int g = GetGroupNumber(kGroup);
    // Finishes when the group's header count reaches kHeaders, or after 300 s with no error
    // raised.
    while (grp_tab[static_cast<size_t>(g)].grp_headanz < static_cast<long>(kHeaders) && LoopNowMs() - t0 < 300000) {
      LoopPoll(5);
      LoopPumpAll();
    }
    secs = static_cast<double>(LoopNowMs() - t0) / 1000.0;
    cpu = bench::CpuSeconds() - cpu0;
    held.longest_us = std::max(held.longest_us, LoopHeld().longest_us);
    held.longest_cpu_us = std::max(held.longest_cpu_us, LoopHeld().longest_cpu_us);
    state.SetIterationTime(secs);
    bench::KillUpstreamSlots();
    HostTableReset();
    bench::StopListener();
  }
  state.counters["held_ms"] = static_cast<double>(held.longest_us) / 1000.0;
  state.counters["held_cpu_ms"] = static_cast<double>(held.longest_cpu_us) / 1000.0;
  state.counters["headers/s"] = kHeaders / secs;
  state.counters["cpu_s_per_M_headers"] = cpu / (kHeaders / 1e6);
}
BENCHMARK(BM_HeadersFiledFromInn)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The floor of the two above: a plain client that sends GROUP and XOVER of
// the whole group and reads the reply to nothing. How much longer brisel
// takes to fetch, decide on and file the same headers is its own cost.
void BM_XoverFloorFromInn(benchmark::State& state) {
  std::string why;
  brisel_test::InnServer* inn = LoadedInn(&why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  double secs = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const int64_t t0 = LoopNowMs();
    // A plain blocking socket outside the event loop, so none of the engine's code is on this
    // path.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr(inn->Address().c_str());
    sa.sin_port = htons(inn->Port());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      state.SkipWithError("cannot connect to INN");
      return;
    }
    std::string pending, line;
    // The greeting line is read and not checked.
    bool ok = bench::ReadLine(fd, pending, &line);
    // GROUP and XOVER go out in one send, and their two status lines are then read in order. Each
    // reply is checked only for a leading '2'.
    const std::string cmd = std::string("GROUP ") + kGroup + "\r\nXOVER 1-" + std::to_string(kHeaders) + "\r\n";
    ok = ok && send(fd, cmd.data(), cmd.size(), 0) == static_cast<ssize_t>(cmd.size());
    ok = ok && bench::ReadLine(fd, pending, &line) && line[0] == '2';  // GROUP
    ok = ok && bench::ReadLine(fd, pending, &line) && line[0] == '2';  // XOVER
    // The end line: only the last five bytes seen are kept.
    std::string tail = pending;
    bytes = pending.size();
    char b[65536];
    // tail is cut to its last five bytes after each append, so a terminator split across two reads
    // still matches. For example, a read ending "\r\n." followed by one that starts "\r\n" leaves
    // "\r\n.\r\n".
    while (ok && (tail.size() < 5 || tail.compare(tail.size() - 5, 5, "\r\n.\r\n") != 0)) {
      ssize_t n = recv(fd, b, sizeof b, 0);
      // A closed or failed connection clears ok. The loop then stops, and the benchmark is skipped
      // with an error below.
      if (n <= 0) ok = false;
      if (n > 0) {
        bytes += static_cast<size_t>(n);
        tail.append(b, static_cast<size_t>(n));
        if (tail.size() > 5) tail.erase(0, tail.size() - 5);
      }
    }
    close(fd);
    if (!ok) {
      state.SkipWithError("the XOVER reply did not arrive whole");
      return;
    }
    // The time includes connect and the greeting, as the engine's runs do.
    secs = static_cast<double>(LoopNowMs() - t0) / 1000.0;
    state.SetIterationTime(secs);
  }
  state.counters["lines/s"] = kHeaders / secs;
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_XoverFloorFromInn)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The header run of BM_HeadersFiledFromInn against an in-process server
// that answers from memory: the engine's own cost (reading, deciding,
// filing) without INN's, for profiling. The reply is 100,000 overview lines.
void BM_HeadersFiledFromMemory(benchmark::State& state) {
  // Built once, outside the timed loop. Each line holds the number, subject, poster, date,
  // message-ID, empty references, 1234 bytes, 2 lines and an Xref, and the reply ends with the "."
  // line.
  std::string reply = "224 overview follows\r\n";
  for (size_t i = 1; i <= kHeaders; ++i)
    reply += std::to_string(i) + "\tSome posting [" + std::to_string(i % 50 + 1) + "/50] - \"file" +
             std::to_string(i) + ".rar\" yEnc (1/1)\tposter@bench.example\t13 Dec 2026 10:00:00 +0000\t<h" +
             std::to_string(i) + "@bench.example>\t\t1234\t2\tXref: bench " + kGroup + ":" + std::to_string(i) +
             "\r\n";
  reply += ".\r\n";
  // Binding to port 0 lets the kernel pick a free port. getsockname then writes that port into sa,
  // which is later passed to RunSpecialJob.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 8) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    state.SkipWithError("no listener");
    return;
  }
  // The thread serves one connection at a time and matches lower-case command prefixes only: mode,
  // group, xover and quit. Any other line, including upper-case ones, gets a 500.
  std::thread server([&] {
    for (;;) {
      int c = accept(lfd, nullptr, nullptr);
      // accept fails once the listener is shut down after the timed loop. This is what ends the
      // thread and lets join return.
      if (c < 0) return;
      // Repeats send until the whole string is out, because the 100,000-line reply does not fit in
      // one write. It stops silently on an error.
      auto put = [&](const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
          ssize_t w = send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
          if (w <= 0) return;
          off += static_cast<size_t>(w);
        }
      };
      put("200 bench ready\r\n");
      std::string in;
      char buf[512];
      ssize_t n;
      bool quit = false;
      while (!quit && (n = recv(c, buf, sizeof buf, 0)) > 0) {
        in.append(buf, static_cast<size_t>(n));
        size_t nl;
        // Commands are split at '\n'. The '\r' stays at the end of cmd, which does not matter
        // because only prefixes are compared.
        while ((nl = in.find('\n')) != std::string::npos) {
          std::string cmd = in.substr(0, nl);
          in.erase(0, nl + 1);
          if (cmd.rfind("mode", 0) == 0) put("200 ok\r\n");
          else if (cmd.rfind("group", 0) == 0)
            put("211 " + std::to_string(kHeaders) + " 1 " + std::to_string(kHeaders) + " " + kGroup + "\r\n");
          else if (cmd.rfind("xover", 0) == 0) put(reply);
          else if (cmd.rfind("quit", 0) == 0) {
            put("205 bye\r\n");
            quit = true;
            break;
          } else put("500 what?\r\n");
        }
      }
      close(c);
    }
  });
  double secs = 0, cpu = 0;
  LoopHeldStats held;
  for (auto _ : state) {
    bench::Base base;
    hostdir = PathJoin(base.root, "hosts");
    MakeDir(hostdir);
    max_firstcontact = 0;
    xmax = 0;
    AddNewGroup(kGroup, 1, 0, 1);
    // auto_mode is 9 only for the RunSpecialJob call and is restored afterwards, so later
    // benchmarks see the earlier value.
    const long saved = auto_mode;
    auto_mode = 9;
    const double cpu0 = bench::CpuSeconds();
    const int64_t t0 = LoopNowMs();
    LoopHeldReset();
    // The timing wraps just this call, so the run is complete when it returns.
    int r = RunSpecialJob("127.0.0.1", ntohs(sa.sin_port), kGroup);
    secs = static_cast<double>(LoopNowMs() - t0) / 1000.0;
    cpu = bench::CpuSeconds() - cpu0;
    // Overwritten on each iteration, so it reports the last run, unlike the maximum kept in
    // BM_HeadersFiledFromInn.
    held = LoopHeld();
    auto_mode = saved;
    if (r != 0 || grp_tab[static_cast<size_t>(GetGroupNumber(kGroup))].grp_headanz != static_cast<long>(kHeaders)) {
      state.SkipWithError("the run did not file every header");
      break;
    }
    state.SetIterationTime(secs);
  }
  // shutdown wakes the accept blocked in the server thread. Closing alone might leave it waiting,
  // and join would then hang.
  shutdown(lfd, SHUT_RDWR);
  close(lfd);
  server.join();
  state.counters["held_cpu_ms"] = static_cast<double>(held.longest_cpu_us) / 1000.0;
  state.counters["headers/s"] = kHeaders / secs;
  state.counters["cpu_s_per_M_headers"] = cpu / (kHeaders / 1e6);
}
BENCHMARK(BM_HeadersFiledFromMemory)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A server's group list of 50,000 groups: the LIST reply read into its
// file on a connection of the engine's own, then merged into the catalogue.
void BM_GroupList50k(benchmark::State& state) {
  constexpr int kGroups = 50000;
  // Each line is name, high, low, flag. For example, i = 0 gives "alt.bench.group0 100000 1 y".
  std::string reply = "215 list follows\r\n";
  for (int i = 0; i < kGroups; ++i)
    reply += "alt.bench.group" + std::to_string(i) + " " + std::to_string(100000 + i) + " 1 y\r\n";
  reply += ".\r\n";
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 8) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    state.SkipWithError("no listener");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      int c = accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      // A single send with no retry is used for the short status lines. The long LIST reply below
      // has its own loop for partial writes.
      auto put = [&](const std::string& s) { return send(c, s.data(), s.size(), MSG_NOSIGNAL) >= 0; };
      put("200 bench ready\r\n");
      std::string in;
      char buf[512];
      ssize_t n;
      while ((n = recv(c, buf, sizeof buf, 0)) > 0) {
        in.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = in.find('\n')) != std::string::npos) {
          std::string cmd = in.substr(0, nl);
          in.erase(0, nl + 1);
          if (cmd.rfind("mode", 0) == 0) put("200 ok\r\n");
          else if (cmd.rfind("list", 0) == 0) {
            size_t off = 0;
            while (off < reply.size()) {
              ssize_t w = send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
              if (w <= 0) break;
              off += static_cast<size_t>(w);
            }
          } else if (cmd.rfind("quit", 0) == 0) {
            put("205 bye\r\n");
            break;
          }
        }
        // The break on quit leaves only the loop over lines. This line leaves the read loop when
        // the chunk just read began with "quit" and nothing is still pending. Otherwise reading
        // goes on until the peer closes.
        if (in.empty() && n > 0 && std::string(buf, static_cast<size_t>(n)).rfind("quit", 0) == 0) break;
      }
      close(c);
    }
  });
  double read_s = 0, merge_s = 0;
  for (auto _ : state) {
    bench::Base base;
    hostdir = PathJoin(base.root, "hosts");
    MakeDir(hostdir);
    const long saved = auto_mode;
    // auto_mode is set to 7 only for the list run and is then restored.
    auto_mode = 7;
    const int64_t t0 = LoopNowMs();
    int r = RunSpecialJob("127.0.0.1", ntohs(sa.sin_port), "");
    const int64_t t1 = LoopNowMs();
    auto_mode = saved;
    if (r != 0) {
      state.SkipWithError("the list run failed");
      break;
    }
    // The file named after the host address under hostdir is merged, and this step is timed
    // separately as merge_s.
    UpdateGroupList(PathJoin(hostdir, "GrpList-127.0.0.1.txt"), 0);
    const int64_t t2 = LoopNowMs();
    read_s = static_cast<double>(t1 - t0) / 1000.0;
    merge_s = static_cast<double>(t2 - t1) / 1000.0;
    state.SetIterationTime(read_s + merge_s);
  }
  stop = true;
  shutdown(lfd, SHUT_RDWR);
  close(lfd);
  server.join();
  state.counters["read_ms"] = read_s * 1000;
  state.counters["merge_ms"] = merge_s * 1000;
  // If reading took under 1 ms, read_s is 0 and the divisor becomes 1, which reports 50,000
  // groups/s instead of dividing by zero.
  state.counters["groups/s"] = kGroups / (read_s > 0 ? read_s : 1);
}
BENCHMARK(BM_GroupList50k)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
