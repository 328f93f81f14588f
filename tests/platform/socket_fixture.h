// Loopback sockets for the socket-layer tests: a listener of the layer, and
// blocking peers made with the system calls. With tls_ set, every accepted
// connection runs TLS (ws_tls_accept_start) and the peers speak TLS through
// OpenSSL, so the same cases show the event rules plain and over TLS.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop.h"
#include "platform/tls.h"
#include "platform/wsock.h"
#include "tests/common/tls_cert.h"

namespace socket_test {

constexpr uint32_t kLoopback = 0x0100007F;

struct Event {
  SOCKET s;
  unsigned ev;
  unsigned err;
};

inline std::vector<Event> g_events;
inline std::function<void(const Event&)> g_on_event;

inline void Proc(uint32_t s, unsigned event, int error, void*) {
  Event e{static_cast<SOCKET>(s), event, static_cast<unsigned>(error)};
  g_events.push_back(e);
  if (g_on_event) g_on_event(e);
}

// The test certificate, made once per run (the server side loads it) and
// removed at exit.
inline const TestCert& ServerCert() {
  struct Made {
    std::string dir;
    TestCert cert;
    Made() {
      char tmpl[] = "/tmp/brisel-tls-XXXXXX";
      dir = mkdtemp(tmpl);
      cert = MakeTestCert(dir, "localhost");
    }
    ~Made() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  };
  static Made made;
  return made.cert;
}

// The test's side of a TLS connection: it checks nothing (the layer's client
// checks are tested on their own).
inline SSL_CTX* PeerCtx() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

class SocketRules : public ::testing::Test {
 public:
  ssize_t PeerRecvFor(int fd, char* buf, size_t n) { return PeerRecv(fd, buf, n); }

 protected:
  void SetUp() override {
    LoopReset();
    ws_reset_all();
    LoopInit();
    g_events.clear();
    g_on_event = nullptr;
    signal(SIGPIPE, SIG_IGN);  // a peer writing to a connection the layer closed
    if (tls_) {
      ASSERT_FALSE(ServerCert().cert_file.empty());
      ASSERT_EQ(ws_tls_server_init(ServerCert().cert_file, ServerCert().key_file), "");
    }
    listener_ = ws_socket();
    ASSERT_NE(listener_, INVALID_SOCKET);
    ASSERT_EQ(ws_bind(listener_, kLoopback, 0), 0);
    ASSERT_EQ(ws_listen(listener_, 16), 0);
    ASSERT_EQ(ws_getsockname(listener_, nullptr, &port_), 0);
  }
  void TearDown() override {
    for (int fd : peers_) DropPeer(fd, true);
    ws_reset_all();
    SetSendStallMs(kSendStallMs);
    SetSendStallHook(nullptr);
    g_on_event = nullptr;
    LoopReset();
  }

  // Runs the loop for `ms`, dispatching everything.
  void Pump(int ms) {
    int64_t end = LoopNowMs() + ms;
    while (LoopNowMs() < end) {
      LoopPoll(5);
      LoopPumpAll();
    }
  }
  // Runs the loop until `pred` holds or `ms` pass.
  bool PumpUntil(const std::function<bool()>& pred, int ms = 2000) {
    int64_t end = LoopNowMs() + ms;
    while (LoopNowMs() < end) {
      if (pred()) return true;
      LoopPoll(5);
      LoopPumpAll();
    }
    return pred();
  }
  int Count(SOCKET s, unsigned ev) const {
    int n = 0;
    for (const auto& e : g_events) n += e.s == s && e.ev == ev;
    return n;
  }
  const Event* Find(SOCKET s, unsigned ev) const {
    for (const auto& e : g_events)
      if (e.s == s && e.ev == ev) return &e;
    return nullptr;
  }
  // A blocking peer connected to the listener (over TLS, its handshake runs
  // on a thread until Accept has started the server's side).
  int Peer() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    sa.sin_port = htons(port_);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    peers_.push_back(fd);
    last_peer_ = fd;
    if (tls_) {
      auto p = std::make_unique<TlsPeer>();
      p->ssl = SSL_new(PeerCtx());
      SSL_set_fd(p->ssl, fd);
      TlsPeer* raw = p.get();
      p->hs = std::thread([raw] { raw->handshake = SSL_connect(raw->ssl) == 1 ? 1 : -1; });
      tls_peers_[fd] = std::move(p);
    }
    return fd;
  }
  // Accepts one connection and selects `events` on it; over TLS the
  // handshake with the last peer is done when this returns.
  SOCKET Accept(long events) {
    ws_watch(listener_, FD_ACCEPT, Proc);
    EXPECT_TRUE(PumpUntil([&] { return Find(listener_, FD_ACCEPT) != nullptr; }));
    SOCKET s = ws_accept(listener_);
    EXPECT_NE(s, INVALID_SOCKET);
    g_events.clear();
    ws_watch(s, events, Proc);
    if (tls_) {
      EXPECT_EQ(ws_tls_accept_start(s, 10000), 0);
      TlsPeer& p = *tls_peers_.at(last_peer_);
      EXPECT_TRUE(PumpUntil([&] { return p.handshake.load() != 0; }, 10000));
      p.hs.join();
      EXPECT_EQ(p.handshake.load(), 1) << ws_tls_error(s);
      EXPECT_NE(ws_tls_info(s), "");
    }
    return s;
  }
  // The peer's side of the stream: whole sends, reads as recv gives them
  // (0 at the end of the stream, over TLS its close_notify).
  ssize_t PeerSend(int fd, const char* data, size_t n) {
    if (!tls_) return send(fd, data, n, MSG_NOSIGNAL);
    size_t put = 0;
    return SSL_write_ex(tls_peers_.at(fd)->ssl, data, n, &put) == 1 ? static_cast<ssize_t>(put) : -1;
  }
  ssize_t PeerRecv(int fd, char* buf, size_t n) {
    if (!tls_) return recv(fd, buf, n, 0);
    size_t got = 0;
    SSL* ssl = tls_peers_.at(fd)->ssl;
    if (SSL_read_ex(ssl, buf, n, &got) == 1) return static_cast<ssize_t>(got);
    return SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  // Ends the peer's sending (over TLS with close_notify first).
  void PeerShutdownWrite(int fd) {
    if (tls_) SSL_shutdown(tls_peers_.at(fd)->ssl);
    shutdown(fd, SHUT_WR);
  }
  // Closes the peer: gracefully, or with a reset (and no close_notify).
  void Unpeer(int fd, bool graceful = true) {
    DropPeer(fd, graceful);
    peers_.erase(std::remove(peers_.begin(), peers_.end(), fd), peers_.end());
  }

  bool tls_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::vector<int> peers_;

 private:
  struct TlsPeer {
    SSL* ssl = nullptr;
    std::thread hs;
    std::atomic<int> handshake{0};
    ~TlsPeer() {
      if (hs.joinable()) hs.join();
      SSL_free(ssl);
    }
  };
  void DropPeer(int fd, bool graceful) {
    auto it = tls_peers_.find(fd);
    if (!graceful) {
      linger lg{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else if (it != tls_peers_.end() && it->second->handshake.load() == 1) {
      SSL_shutdown(it->second->ssl);
    }
    if (it != tls_peers_.end()) {
      if (it->second->hs.joinable()) shutdown(fd, SHUT_RDWR);  // a handshake still waiting ends
      tls_peers_.erase(it);
    }
    close(fd);
  }
  std::map<int, std::unique_ptr<TlsPeer>> tls_peers_;
  int last_peer_ = -1;
};

// The cases that hold for plain sockets and over TLS alike.
class SocketRulesEither : public SocketRules, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    tls_ = GetParam();
    SocketRules::SetUp();
  }
};

inline std::string PlainOrTls(const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; }

// Open descriptors of the process.
inline size_t OpenFds() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d && readdir(d)) ++n;
  if (d) closedir(d);
  return n;
}

// A temporary file of `size` patterned bytes; the caller unlinks `path`.
inline UniqueFd PatternFile(std::string* path, size_t size) {
  char tmpl[] = "/tmp/brisel-seg-XXXXXX";
  int fd = mkstemp(tmpl);
  *path = tmpl;
  std::string data(size, 0);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 13 % 253);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(size));
  return UniqueFd(fd);
}

}  // namespace socket_test
