// Bodies fetched by the batch engine from INN on loopback over one
// connection of its own (mode 3: "ARTICLE <id>" one after the other) and
// stored in the article base: MB/s and CPU seconds of this process per GB.
//
// INN runs as a private instance (tests/common/inn_server.h); without it the
// benchmark is skipped with the reason. BRISEL_BENCH_BODIES sets the number
// of articles (default 2000 of 400 KB).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench_store.h"
#include "bench_inn.h"
#include "bench_server.h"
#include "foundation/log.h"
#include "tests/common/inn_server.h"
#include "upstream/batch.h"
#include "upstream/batch_body.h"

namespace {

const char* const kGroup = "bench.bodies";
constexpr size_t kBodyBytes = 400 * 1024;

size_t Count() {
  const char* v = getenv("BRISEL_BENCH_BODIES");
  long n = v ? atol(v) : 0;
  return n > 0 ? static_cast<size_t>(n) : 2000;
}

std::string Id(size_t i) { return "<b" + std::to_string(i) + "@bench.example>"; }

brisel_test::InnServer* LoadedInn(std::string* why) {
  // yEnc-like lines of 128 characters.
  std::string body;
  while (body.size() < kBodyBytes) body += std::string(128, static_cast<char>('a' + body.size() / 130 % 26)) + "\n";
  return bench::LoadedInn("127.0.0.6", kGroup, Count(), [&](size_t i) {
    return brisel_test::InnArticle{kGroup, Id(i), "part " + std::to_string(i), body};
  }, why);
}


void BM_BodiesFromInn(benchmark::State& state) {
  std::string why;
  brisel_test::InnServer* inn = LoadedInn(&why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  const size_t n = Count();
  double secs = 0, cpu = 0, bytes = 0;
  for (auto _ : state) {
    bench::Base base;
    msgdir = PathJoin(base.root, "msg");
    MakeDir(msgdir);
    flag_keep_bags = 0;
    autodecodeflag = 0;
    auto_timeout = 60;
    AddNewGroup(kGroup, 1, 0, 1);
    std::string list;
    for (size_t i = 0; i < n; ++i)
      list += "+000000000\t0\tpart\tposter@bench.example\tSat, 12 Dec 2026 10:00:00 +0000\t" + Id(i) +
              "\t\t409600\t3200\tbench\t" + kGroup + "\t\x1e" + "1765533600\t\r\n";
    WriteFileAtomic(PathJoin(tempdir, "DownFile-" + inn->Address() + ".txt"), list);
    const long saved = auto_mode;
    auto_mode = 3;
    const double cpu0 = bench::CpuSeconds();
    const int64_t t0 = LoopNowMs();
    RunSpecialJob(inn->Address(), inn->Port(), "");
    secs = static_cast<double>(LoopNowMs() - t0) / 1000.0;
    cpu = bench::CpuSeconds() - cpu0;
    auto_mode = saved;
    if (suck_result_incomplete) state.SkipWithError("the list was not worked through");
    bytes = static_cast<double>(n) * static_cast<double>(kBodyBytes);
    state.SetIterationTime(secs);
  }
  state.counters["MB/s"] = bytes / 1e6 / secs;
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
  state.counters["articles/s"] = static_cast<double>(n) / secs;
}
BENCHMARK(BM_BodiesFromInn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
