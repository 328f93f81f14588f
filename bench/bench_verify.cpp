// Intensive verification of a group of a million header lines and a million
// local overview lines, each Message-ID looked up in the message-ID index.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/text.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/verify.h"

#include "bench_store.h"

namespace {

using bench::Base;

// Builds a group whose header store, offset index, overview and article index all describe the
// same count articles, with an index record for each. Any fault found therefore comes from the
// verification, not the data.
void BM_VerifyIntensive(benchmark::State& state) {
  const long count = state.range(0);
  // One iteration each: the start directory is made and removed untimed.
  Base b;
  for (auto _ : state) {
    state.PauseTiming();
    AddNewGroup("alt.bench", 1, 0, 1);
    int g = GetGroupNumber("alt.bench");
    long code = grp_tab[static_cast<size_t>(g)].grp_code;
    std::string head, idx, xov, aidx;
    head.reserve(static_cast<size_t>(count) * 110);
    tree_nr = 1;
    for (long n = 1; n <= count; ++n) {
      std::string id = "<h" + std::to_string(n) + "@news.example.com>";
      // One fields string feeds both the header line, which adds the "+000000000\t" prefix, and
      // the overview line, so the two stores agree field for field.
      std::string fields = std::to_string(n) + "\tRe: a subject of some length\tauthor <a@example.com>\t"
                           "1 Jan 2024 10:00:00 GMT\t" + id + "\t\t2000\t40\t";
      uint8_t e[4];
      // The offset is taken before the line is appended, so entry n points at the start of header
      // n.
      PutLe32(e, static_cast<uint32_t>(head.size()));
      idx.append(reinterpret_cast<char*>(e), 4);
      head += "+000000000\t" + fields + "\r\n";
      xov += fields + "\r\n";
      char num[32];
      snprintf(num, sizeof num, "%08ld,", n);
      aidx += num + id + "\r\n";
      uint8_t rec[kRecordSize];
      MsgRecord(rec, kMsgGroupFile | kMsgHeader, static_cast<int32_t>(code), static_cast<int32_t>(n), 0);
      // Every Message-ID is in the index, so each lookup during verification should hit.
      TreeAddRecord(id, rec);
    }
    std::string dir = GroupDir("alt.bench");
    std::ofstream(PathJoin(dir, "x-head.dat"), std::ios::binary) << head;
    std::ofstream(PathJoin(dir, "x-idx.dat"), std::ios::binary) << idx;
    std::ofstream(PathJoin(dir, "!xoverloc.txt"), std::ios::binary) << xov;
    std::ofstream(PathJoin(dir, "!index.txt"), std::ios::binary) << aidx;
    GroupEntry& ge = grp_tab[static_cast<size_t>(g)];
    // The counters are set by hand to match the files written above.
    ge.grp_headmin = 1, ge.grp_headmax = count, ge.grp_headanz = count;
    ge.grp_min = 1, ge.grp_max = count, ge.grp_anz = count;
    state.ResumeTiming();
    // A nonzero return, or any severe or fixed fault, marks the run as failed, since the group was
    // built sound.
    if (VerifyDataStart(1, g, 1) != 0 || vf_err_severe != 0 || vf_err_fixed != 0)
      state.SkipWithError("verification found faults in a sound group");
  }
  // Counts two lines per article, one header line and one overview line.
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2.0 *
                                                     static_cast<double>(count),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyIntensive)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
