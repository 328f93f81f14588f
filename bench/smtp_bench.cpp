// Mail intake under load: 10,000 small mails (about 1 KB) delivered over 1
// and over 4 local connections into one mailbox, and 200 mails of 1 MiB over
// 4 connections; mails and megabytes per second of the whole run.
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_server.h"
#include "bench_store.h"
#include "server/smtp.h"

namespace {

// state.range(0): connections; state.range(1): mails; state.range(2): body bytes.
void BM_Mail(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const long mails = state.range(1);
  const size_t body_size = static_cast<size_t>(state.range(2));
  double seconds = 0;
  long accepted = 0;
  std::string body = "From: bench@example.net\r\nTo: box@example.org\r\nSubject: a bench mail\r\n\r\n";
  while (body.size() < body_size) body += std::string(70, 'm') + "\r\n";
  body += ".\r\n";
  for (auto _ : state) {
    bench::Base base;
    MakeDir(MailDir());
    bench::StartListener();
    portSmtp = FreePort();
    bind_smtp = "127.0.0.1";
    StartServer();
    const uint16_t port = static_cast<uint16_t>(portSmtp);
    std::atomic<long> done{0}, failed{0};
    seconds += bench::RunClients(conns, [&](int c) {
      int fd = bench::Dial(port);
      std::string pending, line;
      bench::ReadLine(fd, pending, &line);
      const std::string envelope = "MAIL FROM:<bench@example.net>\r\nRCPT TO:<box@example.org>\r\nDATA\r\n";
      for (long i = c; i < mails; i += conns) {
        // The envelope goes in one piece, as a pipelining client sends it.
        send(fd, envelope.data(), envelope.size(), MSG_NOSIGNAL);
        bool ok = true;
        for (int r = 0; r < 3 && ok; ++r) ok = bench::ReadLine(fd, pending, &line) && line[0] < '4';
        if (!ok) {
          ++failed;
          break;
        }
        send(fd, body.data(), body.size(), MSG_NOSIGNAL);
        if (!bench::ReadLine(fd, pending, &line)) break;
        if (line.compare(0, 3, "250") == 0)
          ++done;
        else
          ++failed;
      }
      send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
      bench::ReadLine(fd, pending, &line);
      close(fd);
    });
    accepted += done;
    if (failed) state.SkipWithError("mails refused");
    bench::StopListener();
  }
  state.counters["mails"] = static_cast<double>(accepted);
  state.counters["mails_per_s"] = static_cast<double>(accepted) / seconds;
  state.counters["MB_per_s"] = static_cast<double>(accepted) * static_cast<double>(body.size()) / 1e6 / seconds;
}
BENCHMARK(BM_Mail)
    ->Args({1, 10000, 1000})
    ->Args({4, 10000, 1000})
    ->Args({4, 200, 1 << 20})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
