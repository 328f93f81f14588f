// The disk B-tree against LMDB on the same Message-ID-like keys: inserts,
// lookups that hit and miss, in-place updates, in random and sorted order.
// Each run builds a fresh tree and reports rates as counters, with LMDB's
// figures and our ratio to them.
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "store/btree.h"

namespace {

double Now() {
  using namespace std::chrono;
  // Seconds on the steady clock; only differences between two calls are used.
  return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

// The same seed always gives the same keys. The index i inside each key keeps the keys of one set
// unique even when the random parts repeat.
std::vector<std::string> MakeKeys(long n, bool sorted, uint32_t seed) {
  std::vector<std::string> keys;
  keys.reserve(static_cast<size_t>(n));
  std::mt19937 rng(seed);
  char b[96];
  for (long i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "<%08x.%ld.%04x@news%u.example.com>", static_cast<unsigned>(rng()), i,
             static_cast<unsigned>(rng() & 0xFFFF), static_cast<unsigned>(rng() % 50));
    keys.emplace_back(b);
  }
  if (sorted)
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return stricmp1(a, b) < 0; });
  return keys;
}

// Operations per second for each of the four phases.
struct Rates {
  double insert = 0, hit = 0, miss = 0, update = 0;
};

// Lookups and updates are capped at a million, so a 10-million-key run still probes one million
// keys.
constexpr long kProbe = 1000000;

Rates RunTree(const std::string& path, const std::vector<std::string>& keys, const std::vector<std::string>& misses,
              const std::vector<size_t>& probe, long long* size, int* depth, std::string* check) {
  Rates r;
  // tree_nr is 3 for the benchmark tree and is set back to 1 after TreeClose.
  tree_nr = 3;
  TreeNew2(path, 16);
  double t0 = Now();
  // The stored values are i + 1, starting at 1.
  for (size_t i = 0; i < keys.size(); ++i) TreeAdd(keys[i], static_cast<long>(i + 1));
  r.insert = static_cast<double>(keys.size()) / (Now() - t0);
  long found = 0;
  t0 = Now();
  // found adds the hits, then subtracts any miss keys that were found. It must end equal to the
  // probe count.
  for (size_t i : probe) found += TreeFind(keys[i]) > 0;
  r.hit = static_cast<double>(probe.size()) / (Now() - t0);
  t0 = Now();
  for (const auto& k : misses) found -= TreeFind(k) > 0;
  r.miss = static_cast<double>(misses.size()) / (Now() - t0);
  t0 = Now();
  for (size_t i : probe) TreeUpdatePos(keys[i], static_cast<long>(i), 8);
  r.update = static_cast<double>(probe.size()) / (Now() - t0);
  if (found != static_cast<long>(probe.size())) fprintf(stderr, "tree: lookups went wrong (%ld)\n", found);
  *size = TreeFileSize();
  long n = 0;
  *check = TreeCheck(&n, depth);
  if (check->empty() && n != static_cast<long>(keys.size())) *check = "key count differs";
  TreeClose();
  tree_nr = 1;
  return r;
}

Rates RunLmdb(const std::string& dir, const std::vector<std::string>& keys, const std::vector<std::string>& misses,
              const std::vector<size_t>& probe) {
  Rates r;
  MDB_env* env;
  mdb_env_create(&env);
  // A 16 GiB map leaves room for ten million keys with their 16-byte values.
  mdb_env_set_mapsize(env, size_t{16} << 30);
  // Written to the OS at once, not synced: what the tree does too.
  if (mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_NOMETASYNC, 0644) != 0) return r;
  MDB_dbi dbi;
  MDB_txn* txn;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  mdb_txn_commit(txn);
  char value[16] = {};
  double t0 = Now();
  // One transaction per insertion: each key is stored when the call returns.
  for (size_t i = 0; i < keys.size(); ++i) {
    // Each insert commits its own write transaction, and MDB_NOOVERWRITE keeps the first value of
    // a key.
    mdb_txn_begin(env, nullptr, 0, &txn);
    MDB_val k{keys[i].size(), const_cast<char*>(keys[i].data())}, v{sizeof value, value};
    mdb_put(txn, dbi, &k, &v, MDB_NOOVERWRITE);
    mdb_txn_commit(txn);
  }
  r.insert = static_cast<double>(keys.size()) / (Now() - t0);
  // All hit and miss lookups share one read-only transaction, which is aborted afterwards since
  // nothing was written.
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  long found = 0;
  t0 = Now();
  for (size_t i : probe) {
    MDB_val k{keys[i].size(), const_cast<char*>(keys[i].data())}, v;
    found += mdb_get(txn, dbi, &k, &v) == 0;
  }
  r.hit = static_cast<double>(probe.size()) / (Now() - t0);
  t0 = Now();
  for (const auto& m : misses) {
    MDB_val k{m.size(), const_cast<char*>(m.data())}, v;
    found -= mdb_get(txn, dbi, &k, &v) == 0;
  }
  r.miss = static_cast<double>(misses.size()) / (Now() - t0);
  mdb_txn_abort(txn);
  t0 = Now();
  for (size_t i : probe) {
    mdb_txn_begin(env, nullptr, 0, &txn);
    MDB_val k{keys[i].size(), const_cast<char*>(keys[i].data())}, v{sizeof value, value};
    // Flag 0 overwrites the existing value, which makes this the update phase, again with one
    // transaction per key.
    mdb_put(txn, dbi, &k, &v, 0);
    mdb_txn_commit(txn);
  }
  r.update = static_cast<double>(probe.size()) / (Now() - t0);
  if (found != static_cast<long>(probe.size())) fprintf(stderr, "lmdb: lookups went wrong (%ld)\n", found);
  mdb_env_close(env);
  return r;
}

void BM_TreeVersusLmdb(benchmark::State& state) {
  long n = state.range(0);
  bool sorted = state.range(1) != 0;
  char tmpl[] = "/tmp/brisel-tree-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string dir = tmpl;
  ConsoleSetStream(nullptr);
  startdir = dir;
  TreeInit();
  // Keys, misses and probe indices are made once, outside the timed loop, from fixed seeds 1, 2
  // and 3.
  std::vector<std::string> keys = MakeKeys(n, sorted, 1);
  std::vector<std::string> misses = MakeKeys(std::min(n, kProbe), false, 2);
  std::vector<size_t> probe;
  std::mt19937 rng(3);
  // Indices are drawn with replacement from 0 to n - 1, so some keys may be probed more than once.
  for (long i = 0; i < std::min(n, kProbe); ++i) probe.push_back(rng() % static_cast<size_t>(n));
  Rates ours, lmdb;
  long long size = 0;
  int depth = 0;
  std::string check;
  for (auto _ : state) {
    ours = RunTree(dir + "/tree.dat", keys, misses, probe, &size, &depth, &check);
    // The tree file is removed before LMDB opens its own files in the same directory.
    unlink((dir + "/tree.dat").c_str());
    lmdb = RunLmdb(dir, keys, misses, probe);
  }
  if (!check.empty()) state.SkipWithError(("invariant check failed: " + check).c_str());
  state.counters["ins_per_s"] = ours.insert;
  state.counters["hit_per_s"] = ours.hit;
  state.counters["miss_per_s"] = ours.miss;
  state.counters["upd_per_s"] = ours.update;
  state.counters["lmdb_ins_per_s"] = lmdb.insert;
  state.counters["lmdb_hit_per_s"] = lmdb.hit;
  state.counters["lmdb_miss_per_s"] = lmdb.miss;
  state.counters["lmdb_upd_per_s"] = lmdb.update;
  // A ratio above 1 means the tree did more operations per second than LMDB in that phase.
  state.counters["ins_ratio"] = ours.insert / lmdb.insert;
  state.counters["hit_ratio"] = ours.hit / lmdb.hit;
  state.counters["miss_ratio"] = ours.miss / lmdb.miss;
  state.counters["upd_ratio"] = ours.update / lmdb.update;
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["depth"] = depth;
  // Removes the whole directory, LMDB's files included, through the shell with the path in single
  // quotes.
  std::system(("rm -rf '" + dir + "'").c_str());
  ConsoleSetStream(stdout);
}
BENCHMARK(BM_TreeVersusLmdb)
    ->ArgNames({"keys", "sorted"})
    ->Args({1000000, 0})
    ->Args({1000000, 1})
    ->Args({10000000, 0})
    ->Args({10000000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
