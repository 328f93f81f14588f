// The overview of a large group fetched from INN on loopback by the group
// method (GROUP, XOVER of the whole range) into its ".xov" file: overview
// lines per second, MB/s, and CPU seconds of this process per million lines.
//
// INN runs as a private instance (tests/common/inn_server.h); without it the
// benchmark is skipped with the reason.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <string>

#include "bench_server.h"
#include "bench_store.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "tests/common/inn_server.h"
#include "upstream/header_fetch.h"
#include "upstream/hosts.h"
#include "upstream/session.h"

namespace {

constexpr size_t kHeaders = 100000;
const char* const kGroup = "bench.headers";

brisel_test::InnServer* LoadedInn(std::string* why) {
  static brisel_test::InnServer inn;
  static std::string error;
  static bool tried = false;
  if (!tried) {
    tried = true;
    brisel_test::InnOptions o;
    o.address = "127.0.0.5";
    o.groups = {kGroup};
    if (!inn.Start(o)) {
      error = inn.Error();
    } else if (!inn.PostMany(kHeaders, [](size_t i) {
                 return brisel_test::InnArticle{kGroup, "<h" + std::to_string(i) + "@bench.example>",
                                                "Some posting [" + std::to_string(i % 50 + 1) + "/50] - \"file" +
                                                    std::to_string(i) + ".rar\" yEnc (1/1)",
                                                "x\n"};
               })) {
      error = "loading the articles failed: " + inn.Error();
    }
  }
  if (!error.empty()) {
    *why = error;
    return nullptr;
  }
  return &inn;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_OverviewFromInn(benchmark::State& state) {
  std::string why;
  brisel_test::InnServer* inn = LoadedInn(&why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  double secs = 0, cpu = 0, bytes = 0;
  for (auto _ : state) {
    bench::Base base;
    hostdir = PathJoin(base.root, "hosts");
    MakeDir(hostdir);
    bench::StartListener();
    to200 = 30;
    to_receive_article = 60;
    flag_fastheader = 1;
    max_firstcontact = 0;  // everything
    HostTableReset();
    AddNewGroup(kGroup, 1, 0, 1);
    int h = HostAdd(inn->Address(), inn->Address(), inn->Port(), "Usenet", HM_USENET);
    const double cpu0 = CpuSeconds();
    const int64_t t0 = LoopNowMs();
    RequestFromHost(h, DM_HEADERS);
    AsAction(0, 0, ACT_DOWNLOAD);
    MSG m;
    auto waiting = [&] {
      for (int i = 1; i < kSlotCount; ++i) {
        const Slot& k = slots[static_cast<size_t>(i)];
        if (k.sUse == 1 && k.sMode == MODE_UPSTREAM && k.asMode == 812) return false;
      }
      return true;
    };
    while (waiting() && LoopNowMs() - t0 < 300000) {
      LoopPoll(5);
      while (PeekMessage(m)) DispatchMessage(m);
    }
    secs = static_cast<double>(LoopNowMs() - t0) / 1000.0;
    cpu = CpuSeconds() - cpu0;
    bytes = 0;
    for (const std::string& f : ListDir(GroupDir(kGroup), "*.xov")) bytes += FileSize(PathJoin(GroupDir(kGroup), f));
    state.SetIterationTime(secs);
    for (int i = 1; i < kSlotCount; ++i)
      if (slots[static_cast<size_t>(i)].sUse == 1 && slots[static_cast<size_t>(i)].sMode == MODE_UPSTREAM) AsKill(i);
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
