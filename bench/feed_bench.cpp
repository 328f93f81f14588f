// Feeding to INN on loopback: articles stored in the local base, queued with
// FeedArticle and sent in one feed run, by IHAVE (numbered feed 1, "ihave=2",
// one at a time or streaming,
// to an innd that takes 127.0.0.1 as a peer) and by POST (the default feed,
// through nnrpd). Articles/s and MB/s unlimited, and INN's innxmit sending
// the same articles (fresh Message-IDs) to the same innd as the yardstick,
// once by IHAVE (-s) and once streaming.
//
// Pacing at 20,000 B/s: a few articles fed to a small receiver of our own
// that timestamps every read, so that the gap between 8,192-byte blocks
// (409 ms expected) and the rate achieved over the whole run can be told;
// and the achieved rate against INN.
//
// INN runs as private instances (tests/common/inn_server.h) on ports
// 27210..27211; without it the benchmarks are skipped with the reason.
// BRISEL_BENCH_FEED_SMALL and BRISEL_BENCH_FEED_LARGE set the number of
// 10 KB and 1 MB articles (default 2000 and 20).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_inn.h"
#include "bench_server.h"
#include "bench_store.h"
#include "foundation/log.h"
#include "platform/files.h"
#include "server/slots.h"
#include "store/base.h"
#include "store/groups.h"
#include "tests/common/inn_server.h"
#include "tests/common/line_client.h"
#include "upstream/feed.h"
#include "upstream/session.h"

extern char** environ;

namespace {

const char* const kGroup = "bench.feed";
const char* const kIhaveAddress = "127.0.0.16";
const char* const kPostAddress = "127.0.0.17";
constexpr uint16_t kIhavePort = 27210;
constexpr uint16_t kPostPort = 27211;
constexpr uint16_t kReceiverPort = 27220;
// Readers of the IHAVE instance must not come from 127.0.0.1 (its peer).
const char* const kReaderSource = "127.0.0.9";

size_t EnvCount(const char* name, size_t def) {
  const char* v = getenv(name);
  long n = v ? atol(v) : 0;
  return n > 0 ? static_cast<size_t>(n) : def;
}

// Message-IDs never used before on any instance: INN refuses duplicates,
// and an instance lives for the whole run.
std::string Id(const std::string& tag, size_t i) {
  static const std::string run = std::to_string(time(nullptr)) + "." + std::to_string(getpid());
  return "<" + tag + std::to_string(i) + "." + run + "@bench.example>";
}

// A body of about `bytes` in wire form (CRLF, dot-stuffed): yEnc-like lines
// of 128 characters, every 61st beginning with a dot. The unstuffed form is
// what a reader gets back.
struct Body {
  std::string wire, plain;
};
Body MakeBody(size_t bytes) {
  Body b;
  for (size_t i = 0; b.plain.size() < bytes; ++i) {
    std::string line = (i % 61 == 0 ? "." : "") + std::string(127, static_cast<char>('!' + i % 90));
    b.plain += line + "\r\n";
    b.wire += (line[0] == '.' ? "." : "") + line + "\r\n";
  }
  return b;
}

// The article as the base stores it (wire form, no final ".").
std::string Article(const std::string& msgid, size_t i, const Body& body) {
  const size_t lines = static_cast<size_t>(std::count(body.wire.begin(), body.wire.end(), '\n'));
  return "Path: bench.example!not-for-mail\r\nFrom: Bench <bench@example.com>\r\nNewsgroups: " + std::string(kGroup) +
         "\r\nSubject: feed " + std::to_string(i) + "\r\nMessage-ID: " + msgid + "\r\nDate: " +
         UsenetDate(time(nullptr)) + "\r\nLines: " + std::to_string(lines) + "\r\n\r\n" + body.wire;
}

// INN on `address`: with 127.0.0.1 as a peer (innd takes the feed's IHAVE)
// or without (the feed's connection goes to nnrpd, which takes POST).
brisel_test::InnServer* Inn(bool ihave, std::string* why) {
  struct Started {
    brisel_test::InnServer inn;
    std::string error;
  };
  static std::map<bool, std::unique_ptr<Started>> started;
  auto& slot = started[ihave];
  if (!slot) {
    slot = std::make_unique<Started>();
    brisel_test::InnOptions o;
    o.address = ihave ? kIhaveAddress : kPostAddress;
    o.port = ihave ? kIhavePort : kPostPort;
    o.groups = {kGroup};
    if (ihave) o.peers = {"127.0.0.1"};
    if (!slot->inn.Start(o)) slot->error = slot->inn.Error();
  }
  if (!slot->error.empty()) {
    *why = slot->error;
    return nullptr;
  }
  return &slot->inn;
}

// The body INN serves for `msgid` (unstuffed, CRLF), empty when it has none.
std::string InnBody(brisel_test::InnServer& inn, const std::string& msgid) {
  brisel_test::LineClient c;
  if (!c.Connect(inn.Address(), inn.Port(), kReaderSource)) return {};
  int greet = c.ReadCode();
  if (greet != 200 && greet != 201) return {};
  if (c.Command("BODY " + msgid) != 222) return {};
  auto block = c.ReadBlock();
  c.SendLine("QUIT");
  return block ? *block : std::string();
}

// ---- one feed run ---------------------------------------------------------------

struct FeedSetup {
  bool ihave = true;          // numbered feed 1 by IHAVE, else the default feed by POST
  std::string server;
  uint16_t port = 0;
  long speed = 0;             // bytes per second, 0 unlimited
  size_t count = 0;
  size_t body_bytes = 0;
  std::string tag;            // Message-ID prefix
  bool streaming = false;     // IHAVE feeds: MODE STREAM and TAKETHIS
};

struct FeedRun {
  std::string error;          // empty when every article went out
  double secs = 0, cpu = 0, queue_secs = 0;
  long long bytes = 0;        // article bytes as stored
  std::vector<std::string> ids;
  Body body;
};

FeedRun RunFeed(const FeedSetup& setup) {
  FeedRun r;
  bench::Base base;
  bench::StartListener();
  AddNewGroup(kGroup, 1, 0, 1);
  const int g = GetGroupNumber(kGroup);
  to_feed = 120;
  flag_nofeed = 1;  // queued below, on its own clock
  feed_automatic = 0;
  feed_servermode = 1;
  feed_stop = feed_defstop = 0;
  feed_defactive = feed_active = feed_apactive = 0;
  feed_lastcode = -1;
  if (setup.ihave) {
    feed_default = 0;
    feed_flag = 1;
    feed_anz = 1;
    WriteFileAtomic(PathJoin(datadir, "feed1.ini"), "[feed]\r\nserver=" + setup.server + "\r\nport=" +
                                                        std::to_string(setup.port) + "\r\nihave=2\r\nstreaming=" +
                                                        (setup.streaming ? "1" : "0") + "\r\nspeed=" +
                                                        std::to_string(setup.speed) + "\r\nnewsgroup=*\r\n");
  } else {
    feed_default = 1;
    feed_flag = 0;
    feed_anz = 0;
    feed_server = setup.server;
    feed_port = setup.port;
    feed_auth = 0;
    feed_speed = static_cast<int>(setup.speed);
  }
  r.body = MakeBody(setup.body_bytes);
  for (size_t i = 0; i < setup.count; ++i) {
    r.ids.push_back(Id(setup.tag, i));
    std::string text = Article(r.ids.back(), i, r.body);
    if (StorePosting({g}, text, r.ids.back(), "bench") != 0) {
      r.error = "storing failed";
      bench::StopListener();
      return r;
    }
  }
  GroupDataFlush();
  auto q0 = std::chrono::steady_clock::now();
  for (const std::string& id : r.ids)
    if (FeedArticle(kGroup, "bench", id) != 0) {
      r.error = "FeedArticle failed";
      bench::StopListener();
      return r;
    }
  r.queue_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - q0).count();

  const double cpu0 = bench::CpuSeconds();
  const int64_t t0 = LoopNowMs();
  int started = setup.ihave ? FeedAsyncStart(1) : FeedDefaultStart();
  if (started != 0) r.error = "the feed did not start (" + std::to_string(started) + ")";
  auto running = [&] { return setup.ihave ? feed_active != 0 : feed_defactive != 0; };
  int64_t next_tick = t0 + 1000;
  while (r.error.empty() && running() && LoopNowMs() - t0 < 1800 * 1000) {
    LoopPoll(5);
    LoopPumpAll();
    if (LoopNowMs() >= next_tick) {
      SlotTimers();
      next_tick += 1000;
    }
  }
  r.secs = static_cast<double>(LoopNowMs() - t0) / 1000.0;
  r.cpu = bench::CpuSeconds() - cpu0;
  r.bytes = bfeed_size;
  if (r.error.empty() && (feed_lastcode != FEED_DONE || bfeed_anz != static_cast<long>(setup.count)))
    r.error = "feed ended with code " + std::to_string(feed_lastcode) + ", " + std::to_string(bfeed_anz) + " of " +
              std::to_string(setup.count) + " sent, " + std::to_string(cfeed_anz) + " failed";
  if (r.error.empty() && FileExists(setup.ihave ? FeedListPath(1) : FeedListPath(kFeedDefault)))
    r.error = "the list is still there after a finished run";
  // Let the QUIT go out before the loop is torn down.
  for (int i = 0; i < 20; ++i) {
    LoopPoll(5);
    LoopPumpAll();
  }
  AsyncExit();
  bench::KillUpstreamSlots();
  bench::StopListener();
  feed_flag = 0;
  feed_default = 0;
  feed_anz = 0;
  return r;
}

// The first and the last article must be on INN with the body we stored.
std::string CheckOnInn(brisel_test::InnServer& inn, const FeedRun& r) {
  for (const std::string& id : {r.ids.front(), r.ids.back()})
    if (InnBody(inn, id) != r.body.plain) return "INN has no identical body for " + id;
  return {};
}

// ---- innxmit -------------------------------------------------------------------

// Whether innxmit's statistics line (-v) says "accepted <count>".
bool Accepted(const std::string& out, size_t count) {
  const std::string want = "accepted " + std::to_string(count);
  for (size_t at = out.find(want); at != std::string::npos; at = out.find(want, at + 1)) {
    size_t end = at + want.size();
    if (end == out.size() || !isdigit(static_cast<unsigned char>(out[end]))) return true;
  }
  return false;
}

struct XmitRun {
  std::string error;
  double secs = 0, cpu = 0;
  long long bytes = 0;
  std::vector<std::string> ids;
  Body body;
};

// The same articles as files, and innxmit sending them by a batch file of
// their paths (run as news with the instance's inn.conf).
XmitRun RunInnxmit(brisel_test::InnServer& inn, size_t count, size_t body_bytes, const std::string& tag,
                   bool streaming) {
  XmitRun r;
  char tmpl[] = "/tmp/h16b-innxmit-XXXXXX";
  if (!mkdtemp(tmpl)) {
    r.error = "mkdtemp";
    return r;
  }
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  chmod(dir.c_str(), 0755);
  r.body = MakeBody(body_bytes);
  std::string batch;
  for (size_t i = 0; i < count; ++i) {
    r.ids.push_back(Id(tag, i));
    // innxmit takes a file as wire text, ended by the "." line.
    std::string text = Article(r.ids.back(), i, r.body) + ".\r\n";
    const std::string path = PathJoin(dir, "a" + std::to_string(i));
    if (!WriteFileAtomic(path, text)) {
      r.error = "cannot write " + path;
      return r;
    }
    chmod(path.c_str(), 0644);
    r.bytes += static_cast<long long>(text.size() - 3);
    batch += path + " " + r.ids.back() + "\n";
  }
  const std::string batch_path = PathJoin(dir, "batch");
  const std::string log_path = PathJoin(dir, "innxmit.out");
  WriteFileAtomic(batch_path, batch);
  chmod(batch_path.c_str(), 0666);
  // innxmit runs as news and rewrites or removes the batch file.
  if (passwd* news = getpwnam("news")) {
    if (chown(dir.c_str(), news->pw_uid, news->pw_gid) != 0 || chown(batch_path.c_str(), news->pw_uid, news->pw_gid) != 0) {
      r.error = "chown";
      return r;
    }
  }
  std::vector<std::string> argv = {"/usr/sbin/runuser", "-u", "news", "--", "/usr/bin/env", "-i",
                                   "INNCONF=" + inn.Dir() + "/etc/inn.conf", "/usr/lib/news/bin/innxmit", "-v"};
  if (!streaming) argv.push_back("-s");
  for (const std::string& a : {std::string("-P"), std::to_string(inn.Port()), inn.Address(), batch_path})
    argv.push_back(a);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  auto t0 = std::chrono::steady_clock::now();
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    r.error = "cannot start innxmit";
    return r;
  }
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  std::string out;
  ReadWholeFile(log_path, out);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    r.error = "innxmit failed (" + std::to_string(status) + "): " + out.substr(0, 400);
  else if (!Accepted(out, count))
    r.error = "innxmit did not send every article: " + out.substr(0, 400);
  return r;
}

// ---- the benchmarks ------------------------------------------------------------

size_t SmallCount() { return EnvCount("BRISEL_BENCH_FEED_SMALL", 2000); }
size_t LargeCount() { return EnvCount("BRISEL_BENCH_FEED_LARGE", 20); }
size_t CountFor(size_t body) { return body >= 1000000 ? LargeCount() : SmallCount(); }

void Report(benchmark::State& state, size_t count, double secs, double cpu, long long bytes) {
  state.counters["articles"] = static_cast<double>(count);
  state.counters["articles/s"] = static_cast<double>(count) / secs;
  state.counters["MB/s"] = static_cast<double>(bytes) / 1e6 / secs;
  state.counters["cpu_s"] = cpu;
}

// range(0): 1 IHAVE (numbered feed), 2 the same streaming, 0 POST (default
// feed); range(1): body bytes.
void BM_FeedToInn(benchmark::State& state) {
  const bool ihave = state.range(0) != 0;
  std::string why;
  brisel_test::InnServer* inn = Inn(ihave, &why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  const size_t body = static_cast<size_t>(state.range(1));
  const size_t count = CountFor(body);
  static int iteration = 0;
  FeedRun r;
  for (auto _ : state) {
    FeedSetup s{ihave, inn->Address(), inn->Port(), 0, count, body,
                std::string(ihave ? "fi" : "fp") + std::to_string(++iteration) + ".", state.range(0) == 2};
    r = RunFeed(s);
    if (r.error.empty()) r.error = CheckOnInn(*inn, r);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.secs);
  }
  Report(state, count, r.secs, r.cpu, r.bytes);
  state.counters["queue_s"] = r.queue_secs;
}
BENCHMARK(BM_FeedToInn)
    ->Args({1, 10 * 1000})
    ->Args({1, 1000 * 1000})
    ->Args({2, 10 * 1000})
    ->Args({2, 1000 * 1000})
    ->Args({0, 10 * 1000})
    ->Args({0, 1000 * 1000})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// range(0): 1 streaming (CHECK/TAKETHIS), 0 IHAVE one by one (-s);
// range(1): body bytes.
void BM_InnxmitToInn(benchmark::State& state) {
  std::string why;
  brisel_test::InnServer* inn = Inn(true, &why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  const bool streaming = state.range(0) != 0;
  const size_t body = static_cast<size_t>(state.range(1));
  const size_t count = CountFor(body);
  static int iteration = 0;
  // innxmit sleeps a second before it exits: a run with one article tells
  // that and the connection's set-up, for a net rate too.
  XmitRun one = RunInnxmit(*inn, 1, body, "x" + std::to_string(++iteration) + "o.", streaming);
  if (!one.error.empty()) {
    state.SkipWithError(one.error.c_str());
    return;
  }
  XmitRun r;
  for (auto _ : state) {
    r = RunInnxmit(*inn, count, body, "x" + std::to_string(++iteration) + (streaming ? "s." : "i."), streaming);
    if (r.error.empty())
      for (const std::string& id : {r.ids.front(), r.ids.back()})
        if (InnBody(*inn, id) != r.body.plain) r.error = "INN has no identical body for " + id;
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.secs);
  }
  Report(state, count, r.secs, r.cpu, r.bytes);
  // innxmit's CPU seconds include runuser's start.
  state.counters["one_article_s"] = one.secs;
  state.counters["one_article_cpu_s"] = one.cpu;
  if (r.secs > one.secs) {
    state.counters["net_articles/s"] = static_cast<double>(count - 1) / (r.secs - one.secs);
    state.counters["net_MB/s"] = static_cast<double>(r.bytes - one.bytes) / 1e6 / (r.secs - one.secs);
  }
}
BENCHMARK(BM_InnxmitToInn)
    ->Args({0, 10 * 1000})
    ->Args({1, 10 * 1000})
    ->Args({0, 1000 * 1000})
    ->Args({1, 1000 * 1000})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---- pacing ----------------------------------------------------------------------

constexpr long kPacedSpeed = 20000;
// About 160 KB in all: 8 s at the configured speed.
constexpr size_t kPacedTotal = 160 * 1000;

// A transit server of our own that takes IHAVE and timestamps every read of
// an article's bytes (a thread: it is the peer, not the code under test).
class Receiver {
 public:
  struct Read {
    double ms;
    size_t bytes;
  };
  struct Offer {
    double ihave_ms = 0;
    std::vector<Read> reads;
    size_t bytes = 0;
  };

  bool Start(uint16_t port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, 4) != 0) return false;
    t0_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~Receiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  std::vector<Offer> Offers() {
    std::lock_guard<std::mutex> l(mu_);
    return offers_;
  }

 private:
  double Now() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0_).count();
  }
  // Waits for the socket to be readable; false when stopping.
  bool Wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void Serve() {
    if (!Wait(listen_fd_)) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto put = [&](const char* s) { return send(fd, s, strlen(s), MSG_NOSIGNAL) > 0; };
    put("200 bench receiver ready\r\n");
    std::string buf;
    char chunk[65536];
    bool in_article = false;
    while (Wait(fd)) {
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      const double at = Now();
      buf.append(chunk, static_cast<size_t>(n));
      if (in_article) {
        std::lock_guard<std::mutex> l(mu_);
        offers_.back().reads.push_back({at, static_cast<size_t>(n)});
        offers_.back().bytes += static_cast<size_t>(n);
        if (buf.size() >= 5 && buf.compare(buf.size() - 5, 5, "\r\n.\r\n") == 0) {
          in_article = false;
          buf.clear();
          put("235 thanks\r\n");
        }
        continue;
      }
      size_t eol;
      while (!in_article && (eol = buf.find("\r\n")) != std::string::npos) {
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 2);
        std::string low = line;
        for (char& c : low) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (low.rfind("ihave ", 0) == 0) {
          {
            std::lock_guard<std::mutex> l(mu_);
            offers_.push_back(Offer{at, {}, 0});
          }
          put("335 send it\r\n");
          in_article = true;
        } else if (low.rfind("quit", 0) == 0) {
          put("205 bye\r\n");
          close(fd);
          return;
        } else {
          put("500 what?\r\n");
        }
      }
    }
    close(fd);
  }

  int listen_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::time_point t0_;
  std::mutex mu_;
  std::vector<Offer> offers_;
};

// Pacing to the receiver: the gaps between the blocks of one article
// (reads closer than 100 ms count as one block), and the rate over the
// whole run from the first offer to the last byte. range(0): body bytes.
void BM_FeedPaced(benchmark::State& state) {
  Receiver rx;
  if (!rx.Start(kReceiverPort)) {
    state.SkipWithError("cannot listen on the receiver port");
    return;
  }
  const size_t body = static_cast<size_t>(state.range(0));
  const size_t count = kPacedTotal / body;
  FeedRun r;
  for (auto _ : state) {
    r = RunFeed(FeedSetup{true, "127.0.0.1", kReceiverPort, kPacedSpeed, count, body, "pr."});
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.secs);
  }
  const std::vector<Receiver::Offer> offers = rx.Offers();
  if (offers.size() != count) {
    state.SkipWithError("the receiver did not get every article");
    return;
  }
  std::vector<double> gaps;
  size_t bytes = 0;
  // The end line in a read of its own, and how long after the last block:
  // a sender with Nagle's algorithm on holds it for the block's ACK.
  double end_lag = 0, per_article = 0;
  size_t end_alone = 0;
  for (const auto& o : offers) {
    if (o.reads.empty()) {
      state.SkipWithError("an offer without article bytes");
      return;
    }
    bytes += o.bytes;
    per_article += o.reads.back().ms - o.ihave_ms;
    if (o.reads.size() >= 2 && o.reads.back().bytes == 3) {
      end_lag += o.reads.back().ms - o.reads[o.reads.size() - 2].ms;
      ++end_alone;
    }
    double last = -1e9, block_start = -1;
    for (const auto& rd : o.reads) {
      if (rd.ms - last > 100) {
        if (block_start >= 0) gaps.push_back(rd.ms - block_start);
        block_start = rd.ms;
      }
      last = rd.ms;
    }
  }
  const double period = 8192.0 * 1000.0 / kPacedSpeed;
  double sum = 0, worst = 0, lo = 1e9, hi = 0;
  for (double gap : gaps) {
    sum += gap;
    worst = std::max(worst, std::fabs(gap - period) / period);
    lo = std::min(lo, gap);
    hi = std::max(hi, gap);
  }
  const double span_ms = offers.back().reads.back().ms - offers.front().ihave_ms;
  state.counters["configured_B/s"] = kPacedSpeed;
  state.counters["achieved_B/s"] = static_cast<double>(bytes) / (span_ms / 1000.0);
  state.counters["expected_gap_ms"] = period;
  state.counters["mean_gap_ms"] = gaps.empty() ? 0 : sum / static_cast<double>(gaps.size());
  state.counters["min_gap_ms"] = gaps.empty() ? 0 : lo;
  state.counters["max_gap_ms"] = hi;
  state.counters["worst_dev_%"] = worst * 100;
  state.counters["gaps"] = static_cast<double>(gaps.size());
  state.counters["ms_per_article"] = per_article / static_cast<double>(offers.size());
  state.counters["end_line_alone"] = static_cast<double>(end_alone);
  state.counters["end_line_lag_ms"] = end_alone ? end_lag / static_cast<double>(end_alone) : 0;
}
BENCHMARK(BM_FeedPaced)->Arg(40 * 1000)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same pace to innd: the rate achieved over the run.
void BM_FeedPacedToInn(benchmark::State& state) {
  std::string why;
  brisel_test::InnServer* inn = Inn(true, &why);
  if (!inn) {
    state.SkipWithError(("INN not available: " + why).c_str());
    return;
  }
  FeedRun r;
  for (auto _ : state) {
    r = RunFeed(FeedSetup{true, inn->Address(), inn->Port(), kPacedSpeed, kPacedTotal / 40000, 40000, "pi."});
    if (r.error.empty()) r.error = CheckOnInn(*inn, r);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.secs);
  }
  state.counters["configured_B/s"] = kPacedSpeed;
  state.counters["achieved_B/s"] = static_cast<double>(r.bytes) / r.secs;
}
BENCHMARK(BM_FeedPacedToInn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
