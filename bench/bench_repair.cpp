// Repair of every group of a base whose articles are data-file records:
// 100 groups over about a gigabyte of data files (the argument, in
// megabytes), each data file read once for all groups. The base is made
// once per process; each iteration loses every group's lists and header
// index first, so that the repair has everything to rebuild.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "platform/files.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/verify.h"

#include "bench_store.h"

namespace {

constexpr int kGroups = 100;
constexpr long kArticle = 10000;  // bytes of one article body

struct Fixture {
  std::unique_ptr<bench::Base> base;
  long megabytes = 0, articles = 0;
};

Fixture& Made(long megabytes) {
  static Fixture f;
  if (f.base && f.megabytes == megabytes) return f;
  f.base.reset();
  f.base = std::make_unique<bench::Base>();
  f.megabytes = megabytes;
  base_maxlen = 100;
  MyName = "bench.repair";
  for (int g = 0; g < kGroups; ++g) {
    AddNewGroup("alt.repair." + std::to_string(g), 1, 0, 1);
    grp_tab[static_cast<size_t>(group_anz)].grp_base = 1;
  }
  const long count = megabytes * 1048576 / kArticle;
  const std::string body(kArticle - 200, 'x');
  for (long i = 0; i < count; ++i) {
    int g = static_cast<int>(i % kGroups) + 1;
    std::string id = "<r" + std::to_string(i) + "@bench.example>";
    std::string text = "From: a@b.example\r\nSubject: article " + std::to_string(i) + "\r\nNewsgroups: " +
                       grp_tab[static_cast<size_t>(g)].grp_name + "\r\nMessage-ID: " + id + "\r\nLines: 1\r\n\r\n" +
                       body + "\r\n";
    if (StorePosting({g}, text, id, "") != 0) break;
    ++f.articles;
  }
  GroupDataFlush();
  return f;
}

void BM_RepairAllGroups(benchmark::State& state) {
  Fixture& f = Made(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    for (int n = 1; n <= group_anz; ++n)
      for (const char* file : {"!index.txt", "!xoverloc.txt", "x-idx.dat"})
        RemoveFile(PathJoin(GroupDir(grp_tab[static_cast<size_t>(n)].grp_name), file));
    state.ResumeTiming();
    if (Repair(0) != 0) state.SkipWithError("repair failed");
    state.PauseTiming();
    long found = 0;
    for (int n = 1; n <= group_anz; ++n) found += grp_tab[static_cast<size_t>(n)].grp_anz;
    if (found != f.articles) state.SkipWithError("articles lost");
    state.ResumeTiming();
  }
  state.counters["articles"] = static_cast<double>(f.articles);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(f.megabytes),
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RepairAllGroups)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
