// The one-second traffic tick with 100 busy connections over a table of
// 1,000 hosts (50 from settings files, the rest peers known at run time):
// the tick alone, the tick with its five-minute volume save spread over
// the 300 ticks it serves, and one save of every host's volume.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "traffic/traffic.h"
#include "upstream/hosts.h"
#include "connections/slot_table.h"
#include "upstream/volume.h"

namespace {

struct Table {
  std::string root;
  Table() {
    char tmpl[] = "/tmp/brisel_bench_XXXXXX";
    root = mkdtemp(tmpl);
    startdir = root;
    datadir = PathJoin(root, "data");
    hostdir = PathJoin(root, "hosts");
    MakeDir(datadir);
    MakeDir(hostdir);
    ConsoleSetStream(nullptr);
    HostTableReset();
    for (int i = 1; i <= 1000; ++i) {
      int h = HostAdd("host" + std::to_string(i) + ".example", "10.1." + std::to_string(i / 256) + "." +
                      std::to_string(i % 256), 119, "", i <= 50 ? HM_USENET : HM_PEER);
      if (i <= 50) host[static_cast<size_t>(h)].ini = i;
    }
    slots.assign(kSlotCount, Slot{});
    for (int s = 1; s <= 100; ++s) slots[static_cast<size_t>(s)].as_servernumber = (s * 7) % 1000 + 1;
    CreateTrafficPens();
  }
  ~Table() {
    HostTableReset();
    slots.assign(kSlotCount, Slot{});
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

void Busy() {
  for (int s = 1; s <= 100; ++s) {
    slots[static_cast<size_t>(s)].sTrafin += 250000;
    slots[static_cast<size_t>(s)].sTrafout += 900;
  }
}

// Five minutes of ticks as the main loop runs them: the 300th saves
// "volume.dat", the following ones the "Vol-" files of the changed peers,
// eight a tick. The time is per five minutes (divide by 300 for a tick);
// worst_tick_us is the slowest single tick.
void BM_TrafficFiveMinutes(benchmark::State& state) {
  Table t;
  double worst = 0;
  for (auto _ : state) {
    for (int s = 0; s < 300; ++s) {
      auto t0 = std::chrono::steady_clock::now();
      Busy();
      TrafficSecond();
      double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      if (us > worst) worst = us;
    }
  }
  state.counters["ticks"] = static_cast<double>(state.iterations()) * 300;
  state.counters["worst_tick_us"] = worst;
}
BENCHMARK(BM_TrafficFiveMinutes)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The tick without the save: the walk over slots and hosts alone.
void BM_TrafficSecondNoSave(benchmark::State& state) {
  Table t;
  for (auto _ : state) {
    Busy();
    traf_changed = 0;
    TrafficSecond();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TrafficSecondNoSave)->Unit(benchmark::kMicrosecond);

// One save after every host's volume changed: "volume.dat" and 950 "Vol-"
// files.
void BM_VolumeSaveAllChanged(benchmark::State& state) {
  Table t;
  double v = 0;
  for (auto _ : state) {
    v += 1;
    for (int h = 1; h <= MAXHOST; ++h) host[static_cast<size_t>(h)].volin = v;
    VolumeSave();
  }
}
BENCHMARK(BM_VolumeSaveAllChanged)->Unit(benchmark::kMillisecond);

}  // namespace
