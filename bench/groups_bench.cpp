// Loading the group list at start-up: 10,000 groups, each with its data and
// options file and a line in the code file.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "store/groups.h"

namespace {

void BM_GroupListLoad(benchmark::State& state) {
  char tmpl[] = "/tmp/brisel-gbench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string root = tmpl;
  ConsoleSetStream(nullptr);
  iDsp = 0;
  datadir = PathJoin(root, "data");
  serverdir = PathJoin(root, "server");
  MakeDir(datadir);
  MakeDir(serverdir);
  const long n = state.range(0);
  // Written once through the real writers (the list once, not per group),
  // then loaded again and again.
  char name[64];
  grp_tab.assign(static_cast<size_t>(n) + 1, GroupEntry{});
  group_anz = n;
  for (long i = 1; i <= n; ++i) {
    snprintf(name, sizeof name, "alt.bench.group%05ld", i);
    GroupEntry& g = grp_tab[static_cast<size_t>(i)];
    g.grp_name = name;
    g.grp_code = GetGroupCode(g.grp_name);
    MakeDir(GroupDir(g.grp_name));
    GroupDataWrite(static_cast<int>(i));
    GroupOptionsWrite(static_cast<int>(i));
  }
  WriteGroupListNew();
  for (auto _ : state) {
    GroupCodesForget();
    if (ReadGroupList() != 0 || group_anz != n) state.SkipWithError("list not loaded");
  }
  state.counters["groups"] = static_cast<double>(group_anz);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_GroupListLoad)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
