// Large articles to downloaders: 2,000 articles of about 413 KB (the size of
// a binary part) fetched by Message-ID over 1, 4 and 8 connections, each
// connection keeping a few ARTICLE commands in flight. Reports MB/s.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_server.h"
#include "bench_store.h"
#include "platform/files.h"
#include "store/base.h"
#include "store/groups.h"

namespace {

// kInFlight is how many ARTICLE commands each connection keeps unanswered at once.
constexpr int kArticles = 2000;
constexpr int kInFlight = 4;

// Built once per process through Srv(). Each article is written to the same tempdir/in.ntx file
// and then handed to XmanAddArticle; after that the listener opens. The destructor closes the
// listener and restores console output.
struct Server : bench::Base {
  uint16_t port = 0;
  long long bytes = 0;  // of all articles, as stored
  Server() {
    ConsoleSetStream(nullptr);
    AddNewGroup("bench.binaries", 1, 0, 0);
    // Lines of 128 characters like an encoded binary, about 413 KB a part.
    std::string body;
    for (int i = 0; body.size() < 413000; ++i) {
      std::string line(128, static_cast<char>('A' + i % 50));
      if (i % 61 == 0) line[0] = line[1] = '.';
      body += line + "\r\n";
    }
    for (int n = 1; n <= kArticles; ++n) {
      std::string id = "<part" + std::to_string(n) + "@bench>";
      std::string src = PathJoin(tempdir, "in.ntx");
      std::string head = "From: poster@example.com\r\nNewsgroups: bench.binaries\r\nSubject: file.bin (" +
                         std::to_string(n) + "/2000)\r\nMessage-ID: " + id + "\r\nLines: 3200\r\n\r\n";
      std::ofstream(src, std::ios::binary) << head << body;
      // bytes is the sum over all articles as written, head included. It is reported as GB_total.
      bytes += static_cast<long long>(head.size() + body.size());
      XmanAddArticle("bench.binaries", src, id);
    }
    port = bench::StartListener();
  }
  ~Server() {
    bench::StopListener();
    ConsoleSetStream(stdout);
  }
};

Server& Srv() {
  // The static keeps the filled store and the open listener across all three connection counts. It
  // is destroyed at process exit.
  static std::unique_ptr<Server> srv(new Server);
  return *srv;
}

// Fetches articles first, first + step, ... by Message-ID; the bytes
// received, or -1 on a failed or short reply.
long long Fetch(uint16_t port, int first, int step) {
  int fd = bench::Dial(port);
  if (fd < 0) return -1;
  // fill fails once the 1 MiB buffer is full, so any single status line must fit in it. skip_text
  // throws away scanned bytes, which lets a 413 KB body stream through the buffer.
  std::vector<char> buf(1 << 20);
  size_t have = 0;
  long long total = 0;
  auto fill = [&]() -> bool {
    if (have == buf.size()) return false;
    ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
    // total counts every byte received, including the greeting and status lines.
    total += n;
    return true;
  };
  // Returns the first complete line including its LF and shifts the remaining bytes to the start
  // of the buffer, reading more until a line is complete.
  auto line = [&](std::string* out) -> bool {
    for (;;) {
      char* nl = static_cast<char*>(memchr(buf.data(), '\n', have));
      if (nl) {
        size_t len = static_cast<size_t>(nl - buf.data()) + 1;
        out->assign(buf.data(), len);
        memmove(buf.data(), buf.data() + len, have - len);
        have -= len;
        return true;
      }
      if (!fill()) return false;
    }
  };
  // Skips a multi-line reply up to its terminator, keeping only a tail.
  auto skip_text = [&]() -> bool {
    // at_line_start says whether buf[i] begins a line; ".\r\n" ends the reply only there. A
    // dot-stuffed line such as "..AAA" does not match, because its second byte is '.' and not
    // '\r'.
    bool at_line_start = true;
    for (;;) {
      size_t i = 0;
      while (i < have) {
        if (at_line_start && have - i >= 3 && memcmp(buf.data() + i, ".\r\n", 3) == 0) {
          memmove(buf.data(), buf.data() + i + 3, have - i - 3);
          have -= i + 3;
          return true;
        }
        // Fewer than three bytes at a line start are kept and more are read, so a terminator split
        // across two recv calls is still found.
        if (at_line_start && have - i < 3) break;  // wait for more bytes
        char* nl = static_cast<char*>(memchr(buf.data() + i, '\n', have - i));
        // No newline means the partial line is dropped, and the next bytes continue it rather than
        // start a new line.
        if (!nl) {
          i = have;
          at_line_start = false;
          break;
        }
        i = static_cast<size_t>(nl - buf.data()) + 1;
        at_line_start = true;
      }
      // Discards everything before i; only an undecided tail at a line start stays in the buffer.
      memmove(buf.data(), buf.data() + i, have - i);
      have -= i;
      if (!fill()) return false;
    }
  };
  std::string l;
  if (!line(&l) || l[0] != '2') return close(fd), -1;
  int next = first, answered = 0, asked = 0;
  int want = 0;
  // Counts first, first + step, ... up to kArticles. For example, first 2 with step 4 gives 2, 6,
  // ..., 1998, which is 500 articles.
  for (int n = first; n <= kArticles; n += step) ++want;
  auto ask = [&] {
    std::string cmd = "article <part" + std::to_string(next) + "@bench>\r\n";
    next += step;
    ++asked;
    return send(fd, cmd.data(), cmd.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(cmd.size());
  };
  // Sends up to kInFlight commands before reading, then one more after each reply, so at most four
  // are outstanding.
  while (asked < want && asked < kInFlight)
    if (!ask()) return close(fd), -1;
  while (answered < want) {
    // Anything but a 220 status, or an end of stream inside a reply, fails the whole connection.
    if (!line(&l) || l.compare(0, 3, "220") != 0 || !skip_text()) return close(fd), -1;
    ++answered;
    if (asked < want && !ask()) return close(fd), -1;
  }
  close(fd);
  return total;
}

void BM_LargeArticlesById(benchmark::State& state) {
  Server& srv = Srv();
  int conns = static_cast<int>(state.range(0));
  double mb = 0, seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    std::atomic<long long> got{0};
    double s = bench::RunClients(conns, [&](int c) {
      // Client c fetches articles 1 + c, 1 + c + conns, and so on, so the connections together
      // fetch each article exactly once.
      long long n = Fetch(srv.port, 1 + c, conns);
      if (n < 0) failed = true; else got += n;
    });
    if (failed) state.SkipWithError("a reply failed");
    mb += static_cast<double>(got) / 1e6;
    seconds += s;
    state.SetIterationTime(s);
  }
  // MB/s is the total bytes over the total seconds of all iterations, using the times from
  // RunClients that were also given as manual iteration times.
  state.counters["MB_per_s"] = seconds > 0 ? mb / seconds : 0;
  state.counters["GB_total"] = static_cast<double>(srv.bytes) / 1e9;
}
BENCHMARK(BM_LargeArticlesById)->Arg(1)->Arg(4)->Arg(8)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
