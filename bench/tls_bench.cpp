// Articles of 400 KB fetched from INN on loopback through the download queue,
// over implicit TLS (nnrpd -S with a self-signed certificate, pinned by the
// test trust anchor) against plain, over 1, 4 and 8 connections: articles
// per second, MB/s and CPU seconds (of this process) per GB.
//
// INN runs as a private instance (tests/common/inn_server.h); without it the
// benchmarks are skipped with the reason.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench_inn.h"
#include "bench_server.h"
#include "bench_store.h"
#include "platform/tls.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "tests/common/inn_server.h"
#include "tests/common/tls_cert.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "upstream/session.h"

namespace {

constexpr size_t kArticles = 1000;
constexpr size_t kArticleBytes = 400 * 1000;
const char* const kGroup = "bench.tls";
const char* const kAddress = "127.0.0.9";

std::string Id(size_t i) { return "<tls" + std::to_string(i) + "@bench.example>"; }

// Owns the test server, its certificate and the temporary directory. error stays empty only when
// the server started and took all the articles.
struct TlsInn {
  std::string dir;
  TestCert cert;
  brisel_test::InnServer inn;
  std::string error;
  ~TlsInn() {
    inn.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// One INN with STARTTLS and an implicit TLS port, loaded once per run.
TlsInn* LoadedTlsInn() {
  // The server is built on the first call and kept for the whole process, so every benchmark case
  // shares one loaded server. If loading failed, each case reports the failure again from the kept
  // error.
  static std::unique_ptr<TlsInn> t;
  if (t) return t.get();
  t = std::make_unique<TlsInn>();
  char tmpl[] = "/tmp/brisel-tlsbench-XXXXXX";
  t->dir = mkdtemp(tmpl);
  t->cert = MakeTestCert(t->dir, kAddress);
  brisel_test::InnOptions o;
  o.address = kAddress;
  o.groups = {kGroup};
  o.tlscertfile = t->cert.cert_file;
  o.tlskeyfile = t->cert.key_file;
  o.implicit_tls = true;
  std::string body;
  // Each line is 127 equal characters plus a newline, the character cycling through 90 values from
  // '!', and every 61st line starts with a dot. Lines are added until the body reaches
  // kArticleBytes, about 3,100 lines.
  for (size_t i = 0; body.size() < kArticleBytes; ++i)
    body += (i % 61 == 0 ? "." : "") + std::string(127, static_cast<char>('!' + i % 90)) + "\n";
  if (!t->inn.Start(o))
    t->error = t->inn.Error();
  else if (!t->inn.PostMany(kArticles, [&](size_t i) {
             return brisel_test::InnArticle{kGroup, Id(i), "part " + std::to_string(i), body};
           }))
    t->error = "loading the articles failed: " + t->inn.Error();
  return t.get();
}

struct Run {
  double secs = 0, cpu = 0;
  size_t done = 0;
};

// Each call builds a fresh base, listener and host table and tears them down again, so the six
// cases do not share state.
Run Fetch(TlsInn& t, int conns, bool tls) {
  bench::Base base;
  msgdir = PathJoin(base.root, "msg");
  bagdir = PathJoin(base.root, "bags");
  MakeDir(msgdir);
  MakeDir(bagdir);
  bench::StartListener();
  ws_tls_client_ca_file(t.cert.cert_file);
  to_response_article = to_receive_article = 60;
  down_idle_time = 300;
  order_speed = 0;
  stop_sucking = 0;
  HostTableReset();
  AddNewGroup(kGroup, 1, 0, 0);
  const int port = tls ? t.inn.TlsPort() : t.inn.Port();
  // There is one host entry per connection, all pointing at the same server under names that
  // differ in a '#' suffix. Each entry gets the plain or TLS port and mode.
  for (int c = 0; c < conns; ++c) {
    int h = HostAdd(t.inn.Address() + "#" + std::to_string(c + 1), "Bench-" + std::to_string(c + 1), port, "Usenet",
                    HM_USENET);
    host[static_cast<size_t>(h)].port = port;
    host[static_cast<size_t>(h)].tls = tls ? kTlsImplicit : kTlsNone;
  }
  for (size_t i = 0; i < kArticles; ++i) MarkForDownload(kGroup, Id(i), static_cast<long>(kArticleBytes / 62), 0);
  const double cpu0 = bench::CpuSeconds();
  const int64_t t0 = LoopNowMs();
  for (int h = 1; h <= conns; ++h) DownloadStart(h, 1);
  int64_t next_tick = t0 + 1000;
  // Returns true while gsanz is above zero or any in-use upstream slot is not idle; the wait ends
  // only when neither holds.
  auto busy = [] {
    if (gsanz > 0) return true;
    for (int i = 1; i < kSlotCount; ++i) {
      const Slot& k = slots[static_cast<size_t>(i)];
      if (k.sUse == 1 && k.sMode == MODE_UPSTREAM && k.asMode != kUpIdle) return true;
    }
    return false;
  };
  // Polls in 5 ms steps, runs the slot timers once a second, and gives up after 600000 ms, which
  // is ten minutes.
  while (busy() && LoopNowMs() - t0 < 600000) {
    LoopPoll(5);
    LoopPumpAll();
    if (LoopNowMs() >= next_tick) {
      SlotTimers();
      next_tick += 1000;
    }
  }
  Run r;
  r.secs = static_cast<double>(LoopNowMs() - t0) / 1000.0;
  r.cpu = bench::CpuSeconds() - cpu0;
  // done counts the articles the group holds, so a fetch that failed or hit the time limit shows
  // fewer than kArticles.
  r.done = static_cast<size_t>(grp_tab[static_cast<size_t>(GetGroupNumber(kGroup))].grp_anz);
  AsyncExit();
  bench::KillUpstreamSlots();
  DownloadManager(0);
  HostTableReset();
  ws_tls_client_ca_file("");
  bench::StopListener();
  return r;
}

// Arguments: connections, TLS (1) or plain (0).
void BM_FetchOverTls(benchmark::State& state) {
  TlsInn* t = LoadedTlsInn();
  if (!t->error.empty()) {
    state.SkipWithError(("INN not available: " + t->error).c_str());
    return;
  }
  Run r;
  for (auto _ : state) {
    r = Fetch(*t, static_cast<int>(state.range(0)), state.range(1) != 0);
    // With manual time, only the fetch loop's own clock counts, not loading or setup.
    state.SetIterationTime(r.secs);
  }
  const double mb = static_cast<double>(r.done) * kArticleBytes / 1e6;
  state.counters["articles"] = static_cast<double>(r.done);
  state.counters["articles/s"] = static_cast<double>(r.done) / r.secs;
  state.counters["MB/s"] = mb / r.secs;
  // For 1000 stored articles mb is 400, so the CPU seconds are divided by 0.4 GB.
  state.counters["cpu_s_per_GB"] = r.cpu / (mb / 1000.0);
}
BENCHMARK(BM_FetchOverTls)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
