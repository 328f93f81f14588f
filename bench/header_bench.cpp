// The overview analysis of one file of 1,000,000 lines into a group: every
// header is new to a message-ID index that already holds `index_keys`
// entries, passes `filters` global filter rules that never match and is
// queued in the host's download file (the most work a line can cause).
// Reported: lines per second of the analysis alone, the time to build the
// index, and the peak resident memory of the process (getrusage) before and
// after the analysis: the peak is the process's, set-up included.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_store.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "store/btree.h"
#include "store/groups.h"
#include "upstream/header_fetch.h"
#include "upstream/hosts.h"

namespace {

constexpr long kLines = 1000000;

double PeakRssMb() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

std::string FilterFile(int n) {
  std::string out;
  const char fields[] = "saAuSmR";
  for (int i = 0; i < n; ++i) {
    char f = fields[i % 7];
    out += f;
    out += "- ";
    out += f == 'u' ? "nevermatching" : "never-" + std::to_string(i) + "-matching";
    out += "\r\n";
  }
  return out;
}

void WriteOverview(const std::string& path) {
  FILE* f = fopen(path.c_str(), "wb");
  fputs("Server: news1.example\r\nNewsgroup: alt.bench\r\n", f);
  for (long i = 1; i <= kLines; ++i)
    fprintf(f,
            "%ld\tSome.Binary.Posting.Name.%ld - [%ld/99] - \"file%ld.part%02ld.rar\" yEnc (1/50)\tPoster "
            "<poster%ld@example.com>\t13 Dec 2026 10:%02ld:00 +0000\t<part%ld.%ldof50@bench.example>\t\t%ld\t%ld\t\r\n",
            1000000 + i, i / 100, i % 99, i / 100, i % 50, i % 37, i % 60, i, i % 50, 380000 + i % 1000,
            2900 + i % 20);
  fclose(f);
}

void BM_AnalyseXover(benchmark::State& state) {
  const long index_keys = state.range(0);
  const int nfilters = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    ConsoleSetStream(nullptr);
    bench::Base base;
    MakeDir(PathJoin(base.root, "Jobs"));
    hostdir = PathJoin(base.root, "hosts");
    MakeDir(hostdir);
    HostTableReset();
    WriteFileAtomic(ServerFilePath(1), "[default]\r\nserver=news1.example\r\n");
    LoadUsenetHosts();
    AddNewGroup("alt.bench", 1, 0, 1);
    int n = GetGroupNumber("alt.bench");
    grp_tab[static_cast<size_t>(n)].grp_downmode = 0;
    global_filters = nfilters > 0;
    flag_too_old = 0;
    WriteFileAtomic(PathJoin(datadir, "filters.txt"), FilterFile(nfilters));
    auto t0 = std::chrono::steady_clock::now();
    tree_nr = 1;
    for (long i = 0; i < index_keys; ++i) TreeAdd("<pre" + std::to_string(i * 7919 % index_keys) + "@old.example>", 1);
    double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    WriteOverview(PathJoin(GroupDir("alt.bench"), "news1.example-x000001-12131000.xov"));
    CountXoverFile("alt.bench", 1);
    const double rss_before = PeakRssMb();
    state.ResumeTiming();
    auto t1 = std::chrono::steady_clock::now();
    int r = AnalyseXover();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    state.PauseTiming();
    if (r != 0 || grp_tab[static_cast<size_t>(n)].grp_headanz != kLines) state.SkipWithError("analysis incomplete");
    state.counters["lines_per_s"] = static_cast<double>(kLines) / took;
    state.counters["index_build_s"] = build_s;
    state.counters["peak_rss_mb"] = PeakRssMb();
    state.counters["peak_rss_before_mb"] = rss_before;
    HostTableReset();
    ConsoleSetStream(stdout);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AnalyseXover)
    ->ArgNames({"index_keys", "filters"})
    ->ArgsProduct({{0, 1000000}, {0, 20, 200}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
// The large index once, with the full filter list: building it takes minutes.
BENCHMARK(BM_AnalyseXover)->ArgNames({"index_keys", "filters"})->Args({10000000, 200})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
