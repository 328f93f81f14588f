// The reader service under load from local connections: small articles per
// second by ARTICLE over 1 and 4 connections, overview lines per second for a
// range of 100,000, and posts per second.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_server.h"
#include "bench_store.h"
#include "platform/files.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/xover.h"

namespace {

// Measures the reader service while client threads on loopback send commands and the main thread
// runs the server through bench::Serve, so clients waiting on a reply only get one while the main
// thread serves. Server fills one group with 1,000 small articles and another with 100,000
// overview lines, then starts the listener. Open reads the greeting and selects a group, and
// ReadUntilDot collects multi-line replies. Each benchmark keeps serving after setting stop, so
// its clients can finish and be joined.
constexpr int kArticles = 1000;
constexpr long kHeaders = 100000;

// The console is muted before the groups are filled and restored to stdout by the destructor. The
// listener starts last, after all data is in place, and the destructor stops it first.
struct Server : bench::Base {
  uint16_t port = 0;
  Server() {
    ConsoleSetStream(nullptr);
    AddNewGroup("bench.articles", 1, 0, 0);
    std::string body;
    for (int i = 0; i < 30; ++i) body += "A line of an ordinary small article, about seventy bytes long.\r\n";
    for (int n = 1; n <= kArticles; ++n) {
      std::string id = "<b" + std::to_string(n) + "@bench>";
      // The same temporary file is rewritten for every article before XmanAddArticle takes it in.
      // Each article gets the ID <bN@bench>, which also goes in its Message-ID header.
      std::string src = PathJoin(tempdir, "in.ntx");
      std::ofstream(src, std::ios::binary) << "From: a@b\r\nNewsgroups: bench.articles\r\nSubject: article " << n
                                           << "\r\nMessage-ID: " << id << "\r\nLines: 30\r\n\r\n" << body;
      XmanAddArticle("bench.articles", src, id);
    }
    AddNewGroup("bench.headers", 1, 0, 0);
    // The overview file is two header lines naming the server and the group, then one
    // tab-separated line per article number. The size and line fields vary as 1000 + n % 5000 and
    // 20 + n % 300, so n = 7 gives 1007 and 27.
    std::string xov = "Server: news.example\r\nNewsgroup: bench.headers\r\n";
    char b[256];
    for (long n = 1; n <= kHeaders; ++n) {
      snprintf(b, sizeof b, "%ld\tsubject %ld\tauthor <a@example.com>\t1 Jan 2024 10:00:00 GMT\t<h%ld@bench>\t\t%ld\t%ld\t\r\n",
               n, n, n, 1000 + n % 5000, 20 + n % 300);
      xov += b;
    }
    std::string path = PathJoin(GroupDir("bench.headers"), "h.xov");
    std::ofstream(path, std::ios::binary) << xov;
    FileNewHeaders(path, 0);
    port = bench::StartListener();
  }
  ~Server() {
    bench::StopListener();
    ConsoleSetStream(stdout);
  }
};

// Reads until a line "." ends a multi-line reply; false on a closed connection.
bool ReadUntilDot(int fd, std::string& pending, long* lines) {
  char b[65536];
  for (;;) {
    // pending carries bytes across calls. After a match only this reply and its terminator are
    // erased, so bytes of a following reply stay for the next read. lines gains the count of
    // newlines before the terminator.
    size_t end = pending.find("\r\n.\r\n");
    if (end != std::string::npos) {
      if (lines) *lines += static_cast<long>(std::count(pending.begin(), pending.begin() + end, '\n'));
      pending.erase(0, end + 5);
      return true;
    }
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    pending.append(b, static_cast<size_t>(n));
  }
}

int Open(uint16_t port, const char* group, std::string& pending) {
  int fd = bench::Dial(port);
  std::string line;
  // Neither the greeting nor the group reply is checked.
  bench::ReadLine(fd, pending, &line);
  std::string cmd = std::string("group ") + group + "\r\n";
  send(fd, cmd.data(), cmd.size(), 0);
  bench::ReadLine(fd, pending, &line);
  return fd;
}

void BM_ArticlesByNumber(benchmark::State& state) {
  Server srv;
  int conns = static_cast<int>(state.range(0));
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < conns; ++c)
    clients.emplace_back([&, c] {
      std::string pending;
      int fd = Open(srv.port, "bench.articles", pending);
      // Each connection starts at its own index c, so parallel clients ask for different articles.
      // 1 + n % kArticles cycles through 1 to 1000; for example, c = 3 asks for 4, 5, 6 and so on.
      long n = c;
      while (!stop) {
        std::string cmd = "article " + std::to_string(1 + n++ % kArticles) + "\r\n";
        send(fd, cmd.data(), cmd.size(), 0);
        std::string status;
        if (!bench::ReadLine(fd, pending, &status)) break;
        // A status not starting with 2 is a single-line reply, so no body is read and nothing is
        // counted.
        if (status[0] != '2') continue;
        if (!ReadUntilDot(fd, pending, nullptr)) break;
        ++done;
      }
      close(fd);
    });
  for (auto _ : state) {
    // The counter is the number of articles completed during this iteration's one
    // bench::Serve(1000) call.
    long before = done;
    bench::Serve(1000);
    state.counters["articles_per_s"] = static_cast<double>(done - before);
  }
  stop = true;
  // Clients still waiting on a reply need the loop served once more to see stop and close before
  // they are joined.
  bench::Serve(200);
  for (auto& t : clients) t.join();
}
BENCHMARK(BM_ArticlesByNumber)->Arg(1)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OverviewRange100k(benchmark::State& state) {
  Server srv;
  std::atomic<long> lines{0};
  std::atomic<bool> finished{false};
  double seconds = 0;
  for (auto _ : state) {
    finished = false;
    lines = 0;
    std::thread client([&] {
      std::string pending;
      int fd = Open(srv.port, "bench.headers", pending);
      std::string cmd = "xover 1-" + std::to_string(kHeaders) + "\r\n";
      send(fd, cmd.data(), cmd.size(), 0);
      std::string status;
      bench::ReadLine(fd, pending, &status);
      long n = 0;
      ReadUntilDot(fd, pending, &n);
      lines = n;
      close(fd);
      finished = true;
    });
    // The time covers only serving until the client has read the whole reply.
    int64_t t0 = LoopNowMs();
    while (!finished) bench::Serve(1);
    seconds += static_cast<double>(LoopNowMs() - t0) / 1000.0;
    client.join();
  }
  state.counters["lines"] = static_cast<double>(lines);
  // The line count of the last run is multiplied by the iterations and divided by the summed
  // serving seconds.
  state.counters["lines_per_s"] = static_cast<double>(lines) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_OverviewRange100k)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Posts(benchmark::State& state) {
  Server srv;
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::thread client([&] {
    std::string pending;
    int fd = Open(srv.port, "bench.articles", pending);
    std::string line;
    const std::string article =
        "From: poster@example.invalid\r\nNewsgroups: bench.articles\r\nSubject: a post\r\n\r\nhello\r\n.\r\n";
    while (!stop) {
      send(fd, "post\r\n", 6, 0);
      // A reply not starting with 3 ends this client. A final reply other than 2xx is not counted,
      // but posting goes on.
      if (!bench::ReadLine(fd, pending, &line) || line[0] != '3') break;
      send(fd, article.data(), article.size(), 0);
      if (!bench::ReadLine(fd, pending, &line)) break;
      if (line[0] == '2') ++done;
    }
    close(fd);
  });
  for (auto _ : state) {
    long before = done;
    bench::Serve(1000);
    state.counters["posts_per_s"] = static_cast<double>(done - before);
  }
  stop = true;
  // This gives the client's last post its replies so it can see stop before join.
  bench::Serve(300);
  client.join();
}
BENCHMARK(BM_Posts)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
