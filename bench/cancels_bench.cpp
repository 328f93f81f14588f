// Applying a day's cancel list of 1,000,000 records (mode 5): half of them
// cancel messages' own Message-IDs, which are skipped, half targets that are
// not known yet and go into the cancel index. Reports records per second
// and the CPU time taken.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_server.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "store/btree.h"
#include "upstream/cancels.h"

namespace {

constexpr long kRecords = 1000000;

void BM_ApplyCancelList(benchmark::State& state) {
  SettingsResetDefaults();
  char tmpl[] = "/tmp/brisel-cancels-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  startdir = datadir = tmpl;
  msgdir = PathJoin(startdir, "msg");
  MakeDir(msgdir);
  ConsoleSetStream(nullptr);
  cancel_policy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TreeStop();
    RemoveFile(PathJoin(datadir, "msg-tree.dat"));
    RemoveFile(PathJoin(datadir, "cantree.dat"));
    TreeStart(0);
    std::string list;
    list.reserve(static_cast<size_t>(kRecords) * 40);
    char b[96];
    for (long i = 0; i < kRecords / 2; ++i) {
      snprintf(b, sizeof b, "C<c%07ld.%08lx@cancel.example>\nP<%08lx.%07ld@news.example.com>\n", i,
               static_cast<unsigned long>(i * 2654435761UL) & 0xFFFFFFFF,
               static_cast<unsigned long>(i * 40503UL) & 0xFFFFFFFF, i);
      list += b;
    }
    WriteFileAtomic(PathJoin(msgdir, "20260101.ids"), list);
    RemoveFile(PathJoin(msgdir, "20260101.idr"));
    state.ResumeTiming();
    double cpu0 = bench::CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    int r = ReadMessageIds(5);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["records_per_s"] = static_cast<double>(kRecords) / secs;
    state.counters["cpu_s"] = bench::CpuSeconds() - cpu0;
    if (r != 0) state.SkipWithError("ReadMessageIds failed");
  }
  TreeStop();
  ConsoleSetStream(stdout);
  std::system(("rm -rf " + startdir).c_str());
}
BENCHMARK(BM_ApplyCancelList)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
