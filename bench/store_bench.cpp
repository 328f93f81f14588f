// The article store and the header store: articles stored per second in
// both stores, overview lines added to a group that already holds a million
// headers, and a 100-line range served from a large and a small group.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/index_lookup.h"
#include "store/xover.h"

#include "bench_store.h"

namespace {

using bench::Base;

// Builds one tab-separated overview line: number, subject, author, date, a Message-ID carrying the
// tag, an empty field, then a byte count and a line count that vary with n. For n = 1 these are
// 1001 and 21. The tag keeps IDs from different files apart.
std::string Line(long n, const char* tag) {
  char b[256];
  snprintf(b, sizeof b, "%ld\tRe: a subject of some length %ld\tauthor <a@example.com>\t1 Jan 2024 10:00:00 GMT\t<%s%ld.%ld@news.example.com>\t\t%ld\t%ld\t\r\n",
           n, n, tag, n, n * 7919 % 100003, 1000 + n % 5000, 20 + n % 300);
  return b;
}

// A fresh overview file of lines [from, to).
std::string XovFile(const std::string& group, long from, long to, const char* tag) {
  // The file name comes from the tag, so a second call with the same tag overwrites the earlier
  // file.
  std::string path = PathJoin(GroupDir(group), std::string(tag) + ".xov");
  std::string text = "Server: news.example\r\nNewsgroup: " + group + "\r\n";
  for (long n = from; n < to; ++n) text += Line(n, tag);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void BM_StoreArticles(benchmark::State& state) {
  Base b;
  // The second argument is the 0 or 1 stored in the group's grp_base, so each body size runs with
  // both settings.
  bool data = state.range(1);
  AddNewGroup("alt.bench", 1, 0, 1);
  grp_tab[1].grp_base = data;
  std::string body(static_cast<size_t>(state.range(0)), 'x');
  // Puts CRLF at offsets 76 and 77 of every 78 bytes, which gives lines of 76 'x' characters.
  for (size_t i = 76; i < body.size(); i += 78) body[i] = '\r', body[i + 1] = '\n';
  long k = 0;
  for (auto _ : state) {
    // Writing the source file is kept out of the timing, and each pass gets a new Message-ID from
    // k so no article repeats.
    state.PauseTiming();
    std::string id = "<a" + std::to_string(++k) + "@bench>";
    std::string src = PathJoin(tempdir, "in.ntx");
    std::ofstream(src, std::ios::binary) << "From: a@b\r\nSubject: s\r\nMessage-ID: " << id << "\r\nLines: 9\r\n\r\n" << body;
    state.ResumeTiming();
    if (XmanAddArticle("alt.bench", src, id) != 0) state.SkipWithError("store failed");
  }
  state.counters["articles/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreArticles)->ArgsProduct({{2048, 512000}, {0, 1}})->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_AddNewIntoMillion(benchmark::State& state) {
  Base b;
  AddNewGroup("alt.big", 1, 0, 1);
  // The million headers, numbers 1 to 1000000, are filed before the loop and so are not timed.
  FileNewHeaders(XovFile("alt.big", 1, 1000001, "m"), 0);
  long next = 1000001;
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass files the 100000 numbers after the last ones filed, rewriting the file tagged n
    // each time.
    std::string f = XovFile("alt.big", next, next + 100000, "n");
    next += 100000;
    state.ResumeTiming();
    if (FileNewHeaders(f, 0) != 0) state.SkipWithError("add failed");
  }
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 100000, benchmark::Counter::kIsRate);
  state.counters["headers"] = static_cast<double>(grp_tab[1].grp_headanz);
}
BENCHMARK(BM_AddNewIntoMillion)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ServeRange(benchmark::State& state) {
  Base b;
  AddNewGroup("alt.range", 1, 0, 1);
  long headers = state.range(0);
  FileNewHeaders(XovFile("alt.range", 1, headers + 1, "r"), 0);
  // What is measured is the work up to the send: index, seek, read, filter.
  long first = headers / 2;
  size_t bytes = 0;
  for (auto _ : state) {
    ListCursor c;
    c.Open("alt.range", ListKind::kHeaderStore, first, first + 99);
    long n;
    std::string_view text;
    while (c.Next(&n, &text)) bytes += text.size();
  }
  // Using the summed sizes keeps the reading loop from being optimized away.
  benchmark::DoNotOptimize(bytes);
  state.counters["ranges/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServeRange)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
