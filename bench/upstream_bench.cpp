// Articles of 400 KB fetched from INN on loopback through the download queue
// into the article base, over 1, 4, 8 and 16 connections: MB/s and CPU
// seconds (of this process) per GB, unlimited, with and without the bag copy
// of every article; and one connection paced at
// 100 KB/s, against the configured speed.
//
// INN runs as a private instance (tests/common/inn_server.h); without it the
// benchmarks are skipped with the reason.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <string>

#include "bench_inn.h"
#include "bench_server.h"
#include "bench_store.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "tests/common/inn_server.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "upstream/session.h"

namespace {

constexpr size_t kArticles = 2000;
constexpr size_t kArticleBytes = 400 * 1000;
const char* const kGroup = "bench.fetch";

std::string Id(size_t i) { return "<art" + std::to_string(i) + "@bench.example>"; }

// One INN loaded once per run with kArticles articles; null when INN cannot
// run.
brisel_test::InnServer* LoadedInn(std::string* why) {
  std::string body;
  // yEnc-like lines of 128 characters.
  for (size_t i = 0; body.size() < kArticleBytes; ++i)
    body += (i % 61 == 0 ? "." : "") + std::string(127, static_cast<char>('!' + i % 90)) + "\n";
  return bench::LoadedInn("127.0.0.2", kGroup, kArticles, [&](size_t i) {
    return brisel_test::InnArticle{kGroup, Id(i), "part " + std::to_string(i), body};
  }, why);
}


struct Run {
  double secs = 0, cpu = 0, bytes = 0;
  size_t done = 0;
};

// Fetches `count` articles over `conns` connections (one host entry each, the
// same server under names that differ in a '#' suffix).
Run Fetch(brisel_test::InnServer& inn, int conns, size_t count, int speed, bool bags = true) {
  bench::Base base;
  msgdir = PathJoin(base.root, "msg");
  bagdir = PathJoin(base.root, "bags");
  MakeDir(msgdir);
  MakeDir(bagdir);
  bench::StartListener();
  to_response_article = to_receive_article = 60;
  down_idle_time = 300;
  order_speed = speed;
  flag_keep_bags = bags ? 1 : 0;
  stop_sucking = 0;
  HostTableReset();
  AddNewGroup(kGroup, 1, 0, 0);
  for (int c = 0; c < conns; ++c) {
    int h = HostAdd(inn.Address() + "#" + std::to_string(c + 1), "Bench-" + std::to_string(c + 1), inn.Port(), "Usenet",
                    HM_USENET);
    host[static_cast<size_t>(h)].port = inn.Port();
  }
  for (size_t i = 0; i < count; ++i) MarkForDownload(kGroup, Id(i), static_cast<long>(kArticleBytes / 62), 0);
  const double cpu0 = bench::CpuSeconds();
  const int64_t t0 = LoopNowMs();
  for (int h = 1; h <= conns; ++h) DownloadStart(h, 1);
  int64_t next_tick = t0 + 1000;
  // Done when the queue is empty and no connection is still fetching.
  auto busy = [] {
    if (gsanz > 0) return true;
    for (int i = 1; i < kSlotCount; ++i) {
      const Slot& k = slots[static_cast<size_t>(i)];
      if (k.sUse == 1 && k.sMode == MODE_UPSTREAM && k.asMode != kUpIdle) return true;
    }
    return false;
  };
  while (busy() && LoopNowMs() - t0 < 600000) {
    LoopPoll(5);
    LoopPumpAll();
    if (LoopNowMs() >= next_tick) {
      SlotTimers();
      next_tick += 1000;
    }
  }
  Run r;
  r.secs = static_cast<double>(LoopNowMs() - t0) / 1000.0;
  r.cpu = bench::CpuSeconds() - cpu0;
  r.done = static_cast<size_t>(grp_tab[static_cast<size_t>(GetGroupNumber(kGroup))].grp_anz);
  for (int i = 1; i < kSlotCount; ++i)
    if (slots[static_cast<size_t>(i)].sUse == 1) r.bytes += static_cast<double>(slots[static_cast<size_t>(i)].ssBytes);
  AsyncExit();
  bench::KillUpstreamSlots();
  DownloadManager(0);
  HostTableReset();
  order_speed = 0;
  bench::StopListener();
  return r;
}

void BM_FetchFromInn(benchmark::State& state) {
  std::string why;
  brisel_test::InnServer* inn = LoadedInn(&why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  const int conns = static_cast<int>(state.range(0));
  Run r;
  for (auto _ : state) {
    r = Fetch(*inn, conns, kArticles, 0, state.range(1) != 0);
    state.SetIterationTime(r.secs);
  }
  const double mb = static_cast<double>(r.done) * kArticleBytes / 1e6;
  state.counters["articles"] = static_cast<double>(r.done);
  state.counters["MB/s"] = mb / r.secs;
  state.counters["cpu_s_per_GB"] = r.cpu / (mb / 1000.0);
}
// Second argument: articles also copied to their group's bag (the default).
BENCHMARK(BM_FetchFromInn)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({8, 1})
    ->Args({16, 1})
    ->Args({4, 0})
    ->Args({8, 0})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FetchFromInnPaced(benchmark::State& state) {
  std::string why;
  brisel_test::InnServer* inn = LoadedInn(&why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  const int speed = 100 * 1024;
  const size_t count = 5;
  Run r;
  for (auto _ : state) {
    r = Fetch(*inn, 1, count, speed);
    state.SetIterationTime(r.secs);
  }
  const double bytes = static_cast<double>(r.done) * kArticleBytes;
  state.counters["configured_KB/s"] = speed / 1024.0;
  state.counters["achieved_KB/s"] = bytes / 1024.0 / r.secs;
}
BENCHMARK(BM_FetchFromInnPaced)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
