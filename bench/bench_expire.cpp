// Expiry: a group of 100,000 article files of which half have aged out (one
// pass over the files, the overview and the index), a header store of a
// million headers thinned to half, and the message-ID index of a million
// entries rebuilt without its expired half.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <string>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/expire.h"
#include "store/groups.h"

#include "bench_store.h"

namespace {

using bench::Base;

void BM_ExpireGroupFiles(benchmark::State& state) {
  // Half the articles, numbers 1 to count/2, get timestamps 100 hours old, past expire_hours of
  // 24. Exactly that half should be expired.
  const long count = state.range(0), expired = count / 2;
  // One iteration each: the start directory is made and removed untimed.
  Base b;
  for (auto _ : state) {
    // Everything from building the files to setting the group counters runs untimed; only Expire
    // is measured.
    state.PauseTiming();
    AddNewGroup("alt.bench", 1, 0, 1);
    int g = GetGroupNumber("alt.bench");
    long code = grp_tab[static_cast<size_t>(g)].grp_code;
    std::string idx, xov;
    time_t old = time(nullptr) - 100 * 3600;
    tree_nr = 1;
    for (long n = 1; n <= count; ++n) {
      std::string id = "<e" + std::to_string(n) + "@bench>";
      std::string path = ArticlePath("alt.bench", n);
      std::ofstream(path, std::ios::binary) << "From: a@b\r\nSubject: s " << n << "\r\nMessage-ID: " << id
                                            << "\r\nLines: 1\r\n\r\n" << std::string(3000, 'x') << "\r\n";
      if (n <= expired) {
        // Sets both access and modification times to the old time.
        struct timespec ts[2] = {{old, 0}, {old, 0}};
        utimensat(AT_FDCWD, path.c_str(), ts, 0);
      }
      char num[32];
      // Index lines carry an eight-digit zero-padded number and a comma; article 42 gives
      // "00000042,<e42@bench>".
      snprintf(num, sizeof num, "%08ld,", n);
      idx += num + id + "\r\n";
      xov += std::to_string(n) + "\ts " + std::to_string(n) + "\ta@b\tdate\t" + id + "\t\t3000\t1\t\r\n";
      uint8_t rec[kRecordSize];
      // Each article also gets a message-ID index record flagged kMsgGroupFile | kMsgHeader,
      // holding the group code and the article number.
      MsgRecord(rec, kMsgGroupFile | kMsgHeader, static_cast<int32_t>(code), static_cast<int32_t>(n), 0);
      TreeAddRecord(id, rec);
    }
    std::ofstream(PathJoin(GroupDir("alt.bench"), "!index.txt"), std::ios::binary) << idx;
    std::ofstream(PathJoin(GroupDir("alt.bench"), "!xoverloc.txt"), std::ios::binary) << xov;
    GroupEntry& e = grp_tab[static_cast<size_t>(g)];
    // The files were written directly, so the group's minimum, maximum and count are set by hand
    // to match them.
    e.grp_min = 1, e.grp_max = count, e.grp_anz = count;
    expire_hours = 24;
    expire_max = 0;
    expire_finally = 1;
    state.ResumeTiming();
    Expire(g, 1);
    state.PauseTiming();
    // The check runs untimed: for 100000 articles, 50000 must remain.
    if (grp_tab[static_cast<size_t>(g)].grp_anz != count - expired) state.SkipWithError("wrong count after expiry");
    state.ResumeTiming();
  }
  // kIsRate divides the article count by the timed seconds only.
  state.counters["articles/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpireGroupFiles)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExpireHeaders(benchmark::State& state) {
  const long count = state.range(0);
  // One iteration each: the start directory is made and removed untimed.
  Base b;
  for (auto _ : state) {
    state.PauseTiming();
    AddNewGroup("alt.bench", 1, 0, 1);
    std::string head, idx;
    // Reserves about 110 bytes per line so a million appends do not keep reallocating.
    head.reserve(static_cast<size_t>(count) * 110);
    for (long n = 1; n <= count; ++n) {
      uint8_t e[4];
      // x-idx.dat holds one 4-byte little-endian offset per header, each taken from head.size()
      // before that header's line is appended.
      PutLe32(e, static_cast<uint32_t>(head.size()));
      idx.append(reinterpret_cast<char*>(e), 4);
      head += "+000000000\t" + std::to_string(n) + "\tRe: a subject of some length\tauthor <a@example.com>\t"
              "1 Jan 2024 10:00:00 GMT\t<h" + std::to_string(n) + "@news.example.com>\t\t2000\t40\t\r\n";
    }
    std::ofstream(PathJoin(GroupDir("alt.bench"), "x-head.dat"), std::ios::binary) << head;
    std::ofstream(PathJoin(GroupDir("alt.bench"), "x-idx.dat"), std::ios::binary) << idx;
    int g = GetGroupNumber("alt.bench");
    GroupEntry& ge = grp_tab[static_cast<size_t>(g)];
    ge.grp_headmin = 1, ge.grp_headmax = count, ge.grp_headanz = count;
    state.ResumeTiming();
    // A nonzero result marks the run as failed; the count/2 argument follows the halving described
    // in the file comment.
    if (ThinHeaderStore("alt.bench", 0, count / 2) != 0) state.SkipWithError("header expiry failed");
  }
  state.counters["headers/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpireHeaders)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExpireMainTree(benchmark::State& state) {
  const long count = state.range(0);
  // One iteration each: the start directory is made and removed untimed.
  Base b;
  for (auto _ : state) {
    state.PauseTiming();
    AddNewGroup("alt.bench", 1, 0, 1);
    int g = GetGroupNumber("alt.bench");
    GroupEntry& ge = grp_tab[static_cast<size_t>(g)];
    ge.grp_headmin = 1, ge.grp_headmax = count;
    tree_nr = 1;
    for (long n = 1; n <= count; ++n) {
      uint8_t rec[kRecordSize];
      // Every second one expired.
      MsgRecord(rec, kMsgHeader | (n % 2 ? kMsgExpired : 0), static_cast<int32_t>(ge.grp_code),
                static_cast<int32_t>(n), 1);
      char id[64];
      snprintf(id, sizeof id, "<%ld.%ld@news.example.com>", n * 7919 % 1000003, n);
      TreeAddRecord(id, rec);
    }
    state.ResumeTiming();
    if (ExpireMainTree() != 0) state.SkipWithError("rebuild failed");
  }
  // Reports entries per timed second, counting expired and kept entries alike.
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpireMainTree)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
