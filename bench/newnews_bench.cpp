// NEWNEWS over a group of 1,000,000 stored articles (data-file records):
// the whole group, and only its newest 10,000. Reported: the longest time
// one dispatched message held the loop (wall and thread CPU time), and the
// ids received.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_server.h"
#include "platform/files.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"

namespace {

constexpr long kArticles = 1000000, kNewest = 10000;
constexpr long kOld = 1600000000, kNew = 1700000000;  // storing times of the two kinds

std::string g_dir;
uint16_t g_port = 0;

// One data file with two records, an old and a new one; every article's
// record points at one of them, the newest kNewest at the new one.
void BuildBase() {
  SettingsResetDefaults();
  char tmpl[] = "/tmp/brisel-newnews-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  g_dir = tmpl;
  startdir = g_dir;
  datadir = g_dir + "/data";
  serverdir = g_dir + "/server";
  basedir = g_dir + "/Base";
  for (const std::string& d : {datadir, serverdir, basedir}) MakeDir(d);
  TreeStart(0);
  ReadGroupList();
  AddNewGroup("big.group", 1, 0, 0);
  CreateReco();
  std::string old_rec = "#! rhead " + std::to_string(kOld) + ",1,1\tx\r\n#! rnews 3\r\nabc";
  std::string new_rec = "#! rhead " + std::to_string(kNew) + ",1,2\tx\r\n#! rnews 3\r\nabc#! eof\r\n";
  std::ofstream(DataFileName(1), std::ios::binary) << old_rec << new_rec;
  std::string index;
  index.reserve(static_cast<size_t>(kArticles) * 30);
  tree_nr = 1;
  for (long n = 1; n <= kArticles; ++n) {
    std::string id = "<a" + std::to_string(n) + "@bench>";
    uint8_t rec[kRecordSize];
    bool fresh = n > kArticles - kNewest;
    MsgRecord(rec, kMsgDataFile, -1, fresh ? -static_cast<int32_t>(old_rec.size()) : 0, 0);
    TreeAddRecord(id, rec);
    char num[16];
    snprintf(num, sizeof num, "%08ld,", n);
    index += num + id + "\r\n";
  }
  std::ofstream(serverdir + "/big.group/!index.txt", std::ios::binary) << index;
  g_port = bench::StartListener();
}

void TearDown() {
  bench::StopListener();
  TreeStop();
  std::system(("rm -rf " + g_dir).c_str());
}

// Asks NEWNEWS from a client thread and serves the loop until the reply
// ended; the longest single dispatch is the longest hold of the loop.
void RunNewnews(benchmark::State& state, const char* since) {
  BuildBase();
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::atomic<long> ids{0};
    std::thread client([&] {
      int fd = bench::Dial(g_port);
      std::string cmd = std::string("newnews big.group ") + since + " GMT\r\n", got;
      char b[65536];
      bool sent = false;
      for (;;) {
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        got.append(b, static_cast<size_t>(n));
        if (!sent && got.find("\r\n") != std::string::npos) {
          got.clear();
          send(fd, cmd.data(), cmd.size(), 0);
          sent = true;
          continue;
        }
        if (sent && got.size() >= 5 && got.compare(got.size() - 5, 5, "\r\n.\r\n") == 0) break;
        if (got.size() > (1u << 20)) {
          size_t keep = got.rfind('\n');
          ids += std::count(got.begin(), got.begin() + static_cast<long>(keep), '\n');
          got.erase(0, keep);
        }
      }
      ids += std::count(got.begin(), got.end(), '\n') - 2;  // the 230 line and "."
      close(fd);
      done = true;
    });
    // Wall time of a dispatch counts the moments another process had the
    // core; the thread's CPU time is the work the dispatch itself did.
    auto cpu_us = [] {
      timespec ts;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    };
    int64_t worst = 0, worst_cpu = 0;
    while (!done) {
      LoopPoll(1);
      for (;;) {
        int64_t t0 = LoopNowMs(), c0 = cpu_us();
        if (!LoopPumpOne()) break;
        worst = std::max(worst, LoopNowMs() - t0);
        worst_cpu = std::max(worst_cpu, cpu_us() - c0);
      }
    }
    client.join();
    state.counters["ids"] = static_cast<double>(ids);
    state.counters["max_hold_ms"] = static_cast<double>(worst);
    state.counters["max_hold_cpu_ms"] = static_cast<double>(worst_cpu) / 1000.0;
  }
  TearDown();
}

void BM_NewnewsWholeGroup(benchmark::State& state) { RunNewnews(state, "20000101 000000"); }
void BM_NewnewsNewestOnly(benchmark::State& state) { RunNewnews(state, "20230101 000000"); }

BENCHMARK(BM_NewnewsWholeGroup)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NewnewsNewestOnly)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
