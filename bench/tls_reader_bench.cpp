// Articles served per second to 4 readers over TLS (the NNTPS listener)
// against plain NNTP, for small articles (about 2 KB) and large ones (about
// 500 KB, sent from their files), with the server's CPU seconds per GB.
// The readers are blocking clients on threads of their own; the loop serves
// them on this thread. Arguments: 0 plain / 1 TLS, article size class.
#include <openssl/ssl.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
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
#include "tests/common/tls_cert.h"

namespace {

constexpr int kReaders = 4;

struct Server : bench::Base {
  uint16_t port = 0, tls_port = 0;
  TestCert cert;
  Server(int count, int lines) {
    ConsoleSetStream(nullptr);
    AddNewGroup("bench.tls", 1, 0, 0);
    std::string body;
    for (int i = 0; i < lines; ++i) body += "A line of an ordinary article body, about seventy bytes long....\r\n";
    for (int n = 1; n <= count; ++n) {
      std::string id = "<t" + std::to_string(n) + "@bench>";
      std::string src = PathJoin(tempdir, "in.ntx");
      std::ofstream(src, std::ios::binary) << "From: a@b\r\nNewsgroups: bench.tls\r\nSubject: article " << n
                                           << "\r\nMessage-ID: " << id << "\r\n\r\n" << body;
      XmanAddArticle("bench.tls", src, id);
    }
    cert = MakeTestCert(root, "localhost");
    tls_cert_file = cert.cert_file;
    tls_key_file = cert.key_file;
    MyNNTPS = FreePort();
    tls_port = static_cast<uint16_t>(MyNNTPS);
    port = bench::StartListener();
  }
  ~Server() {
    bench::StopListener();
    ConsoleSetStream(stdout);
  }
};

// One reader: plain or TLS, blocking reads of whole replies.
class Client {
 public:
  Client(SSL_CTX* ctx, uint16_t port) : fd_(bench::Dial(port)) {
    if (ctx) {
      ssl_.reset(SSL_new(ctx));
      SSL_set_fd(ssl_.get(), fd_);
      SSL_set_tlsext_host_name(ssl_.get(), "localhost");
      if (SSL_connect(ssl_.get()) != 1) ok_ = false;
    }
  }
  ~Client() {
    if (ssl_) SSL_shutdown(ssl_.get());
    close(fd_);
  }
  bool ok() const { return ok_ && fd_ >= 0; }
  bool Send(const std::string& s) {
    if (ssl_) return SSL_write(ssl_.get(), s.data(), static_cast<int>(s.size())) == static_cast<int>(s.size());
    return send(fd_, s.data(), s.size(), 0) == static_cast<ssize_t>(s.size());
  }
  // One reply line.
  bool Line(std::string* line) {
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        *line = pending_.substr(0, nl + 1);
        pending_.erase(0, nl + 1);
        return true;
      }
      if (!Read()) return false;
    }
  }
  // Until `end` is in the buffer; the bytes up to it are dropped.
  bool Until(const char* end, size_t* bytes) {
    for (;;) {
      size_t at = pending_.find(end);
      if (at != std::string::npos) {
        at += strlen(end);
        if (bytes) *bytes += at;
        pending_.erase(0, at);
        return true;
      }
      // Only the tail can still hold the end of the reply.
      if (pending_.size() > 8) {
        if (bytes) *bytes += pending_.size() - 8;
        pending_.erase(0, pending_.size() - 8);
      }
      if (!Read()) return false;
    }
  }

 private:
  bool Read() {
    char b[65536];
    int n = ssl_ ? SSL_read(ssl_.get(), b, sizeof b) : static_cast<int>(recv(fd_, b, sizeof b, 0));
    if (n <= 0) return false;
    pending_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
  std::string pending_;
  bool ok_ = true;
};

void BM_ArticlesToFourReaders(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const bool large = state.range(1) != 0;
  Server srv(large ? 200 : 1000, large ? 7500 : 30);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx.get(), srv.cert.cert_file.c_str(), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, bytes{0}, missing{0};
  std::atomic<int> ready{0}, finished{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kReaders; ++c)
    clients.emplace_back([&, c] {
      Client cl(tls ? ctx.get() : nullptr, tls ? srv.tls_port : srv.port);
      size_t got = 0;
      std::string line;
      if (!cl.ok() || !cl.Line(&line) || !cl.Send("group bench.tls\r\n") || !cl.Line(&line)) {
        ++ready;
        ++finished;
        return;
      }
      ++ready;
      // "211 count low high group"
      long count = 0, low = 0, high = 0;
      if (sscanf(line.c_str(), "211 %ld %ld %ld", &count, &low, &high) != 3 || high < low) {
        ++missing;
        low = high = 1;
      }
      long n = c;
      while (!stop) {
        if (!cl.Send("article " + std::to_string(low + n++ % (high - low + 1)) + "\r\n")) break;
        if (!cl.Line(&line)) break;
        if (line[0] != '2') {
          ++missing;
          continue;
        }
        got = line.size();
        if (!cl.Until("\r\n.\r\n", &got)) break;
        bytes += static_cast<long>(got);
        ++done;
      }
      ++finished;
    });
  while (ready < kReaders) bench::Serve(5);
  long articles = 0, served = 0;
  double cpu = 0, seconds = 0;
  for (auto _ : state) {
    long before = done, bytes_before = bytes;
    double cpu0 = bench::CpuSeconds();
    int64_t t0 = LoopNowMs();
    bench::Serve(1000);
    seconds += static_cast<double>(LoopNowMs() - t0) / 1000.0;
    cpu += bench::CpuSeconds() - cpu0;
    articles += done - before;
    served += bytes - bytes_before;
  }
  double gb = static_cast<double>(served) / 1e9;
  state.counters["articles_per_s"] = static_cast<double>(articles) / seconds;
  state.counters["MB_per_s"] = gb * 1000 / seconds;
  // The readers run in this process too: the figure is server and clients.
  state.counters["cpu_s_per_GB"] = gb > 0 ? cpu / gb : 0;
  if (missing) state.SkipWithError("articles missing");
  stop = true;
  // A reader may have asked for one more article: it is served to the end.
  while (finished < kReaders) bench::Serve(5);
  for (auto& t : clients) t.join();
}
BENCHMARK(BM_ArticlesToFourReaders)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"tls", "large"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
