// Posting intake under load: 20,000 small articles posted over 1 and over 4
// local connections, each to one group or cross-posted to two; posts per
// second of the whole run.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_server.h"
#include "bench_store.h"
#include "store/groups.h"

namespace {

// Times the posting of 20,000 small articles, split over one or more connections, each post sent
// to one group or cross-posted to two. Every iteration builds its own bench::Base, both groups and
// a listener, and stops the listener at the end. bench::RunClients returns each run's seconds, and
// the rate counter divides the accepted posts by their sum.
constexpr long kPosts = 20000;

// state.range(0): connections; state.range(1): groups per post.
void BM_Post20k(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const bool cross = state.range(1) > 1;
  double seconds = 0;
  long posted = 0;
  for (auto _ : state) {
    bench::Base base;
    AddNewGroup("bench.posts", 1, 0, 0);
    AddNewGroup("bench.other", 1, 0, 0);
    uint16_t port = bench::StartListener();
    std::atomic<long> done{0}, failed{0};
    seconds += bench::RunClients(conns, [&](int c) {
      int fd = bench::Dial(port);
      std::string pending, line;
      bench::ReadLine(fd, pending, &line);
      const std::string groups = cross ? "bench.posts,bench.other" : "bench.posts";
      // Connection c takes indices c, c + conns and so on. With 4 connections, connection 1 posts
      // 1, 5, 9, so each Message-ID is posted exactly once.
      for (long i = c; i < kPosts; i += conns) {
        std::string article = "From: poster@example.invalid\r\nNewsgroups: " + groups +
                              "\r\nSubject: post " + std::to_string(i) + "\r\nMessage-ID: <p" + std::to_string(i) +
                              "@bench.example>\r\n\r\nhello, a small article\r\n.\r\n";
        send(fd, "post\r\n", 6, 0);
        if (!bench::ReadLine(fd, pending, &line) || line[0] != '3') break;
        send(fd, article.data(), article.size(), 0);
        if (!bench::ReadLine(fd, pending, &line)) break;
        // Only 240 counts as accepted. Any other final reply marks the run with SkipWithError
        // after the clients finish.
        if (line.compare(0, 3, "240") == 0)
          ++done;
        else
          ++failed;
      }
      close(fd);
    });
    posted += done;
    if (failed) state.SkipWithError("posts refused");
    bench::StopListener();
  }
  state.counters["posts"] = static_cast<double>(posted);
  // This is posts accepted over all iterations divided by their summed seconds.
  state.counters["posts_per_s"] = static_cast<double>(posted) / seconds;
}
BENCHMARK(BM_Post20k)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({1, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
