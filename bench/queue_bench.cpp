// The download queue at list sizes of 10,000 to 1,000,000 entries: reading
// a marked list into the queue (which looks every entry up in the
// message-ID index and in the queue), and handing the items out to a
// connection until the queue is empty, with and without a first host that
// lacks every article. Rates are entries or items per second; a queue whose
// operations walk the list shows as a rate that falls with the size.
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_store.h"
#include "foundation/log.h"
#include "platform/files.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "connections/slot_table.h"

namespace {

std::string Entry(long i) {
  char b[320];
  snprintf(b, sizeof b,
           "+000000000\t%ld\tSubject of article %ld (1/3) - file.part%ld.rar\tposter@example.com\t"
           "01 Jan 2026 10:00:00 +0000\t<part%ld.of.%ld@news.example.com>\t\t%ld\t%ld\tnews.example.com\t"
           "alt.binaries.test\t\x1e"
           "1767261600\t\r\n",
           i, i, i % 97, i, i * 7, 400000 + i % 1000, 3000 + i % 100);
  return b;
}

std::string ListText(long n) {
  std::string t;
  t.reserve(static_cast<size_t>(n) * 190);
  for (long i = 0; i < n; ++i) t += Entry(i);
  return t;
}

void Drain() {
  for (const std::string& id : QueueOrder()) RemoveItem(id);
  DownStatReset();
}

Slot& Conn(int s, int h) {
  Slot& k = slots[static_cast<size_t>(s)];
  k.sUse = 1;
  k.sMode = MODE_UPSTREAM;
  k.sAction = ACT_ORDER;
  k.as_servernumber = h;
  k.asMode = kUpArticleAsked;
  return k;
}

void BM_QueueReadDownloadFile(benchmark::State& state) {
  bench::Base base;
  ConsoleSetStream(nullptr);
  const long n = state.range(0);
  const std::string text = ListText(n);
  const std::string file = MarkedFilePath();
  for (auto _ : state) {
    state.PauseTiming();
    Drain();
    WriteFileAtomic(file, text);
    state.ResumeTiming();
    long added = ReadDownloadFile(file, 1);
    if (added != n) state.SkipWithError("not every entry was queued");
  }
  Drain();
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(n) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueReadDownloadFile)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->UseRealTime();

// failover 0: one connection fetches everything. 1: host 1 lacks every
// article, each goes on to host 2 (whose connection is busy), and host 2
// then fetches them all.
void BM_QueueDispatch(benchmark::State& state) {
  bench::Base base;
  ConsoleSetStream(nullptr);
  const long n = state.range(0);
  const bool failover = state.range(1) != 0;
  HostTableReset();
  int h1 = HostAdd("news1.example.com", "UseNet-1", 119, "Usenet", HM_USENET);
  int h2 = HostAdd("news2.example.com", "UseNet-2", 119, "Usenet", HM_USENET);
  slots.assign(kSlotCount, Slot{});
  Conn(1, h1);
  Conn(2, h2);
  const std::string text = ListText(n);
  const std::string file = MarkedFilePath();
  long handed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Drain();
    WriteFileAtomic(file, text);
    ReadDownloadFile(file, 1);
    state.ResumeTiming();
    if (failover) {
      for (int r = DownloadFirst(1); r == 0; r = DownloadNext(1)) {
        slots[1].as_msgid = down_msgid;
        DownloadFail(1);
        ++handed;
      }
    }
    for (int r = DownloadFirst(2); r == 0; r = DownloadNext(2)) {
      slots[2].as_msgid = down_msgid;
      slots[2].as_size = static_cast<int>(down_lines);
      DownloadSuccess(2);
      ++handed;
    }
    if (gsanz != 0) state.SkipWithError("items left in the queue");
  }
  slots.assign(kSlotCount, Slot{});
  HostTableReset();
  state.counters["items/s"] = benchmark::Counter(static_cast<double>(handed), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueDispatch)
    ->Args({10000, 0})
    ->Args({100000, 0})
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
