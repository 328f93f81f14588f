// TLS in the socket layer on real loopback sockets: the client's checks of
// the server's certificate, STARTTLS after clear lines, a long transfer, and
// bad input that must end its own connection only.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tls.h"
#include "platform/wsock.h"
#include "tests/common/tls_cert.h"
#include "tests/platform/socket_fixture.h"

namespace {

using namespace socket_test;

class Tls : public SocketRules {
 protected:
  void SetUp() override {
    tls_ = true;
    SocketRules::SetUp();
    char tmpl[] = "/tmp/brisel-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    ws_tls_client_ca_file("");
    SocketRules::TearDown();
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // A connection of the layer's own to the listener; the accepting side
  // starts TLS on its FD_ACCEPT when `server_tls`.
  SOCKET Connect(long events = FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) {
    SOCKET c = ws_socket();
    ws_watch(c, events, Proc);
    EXPECT_EQ(ws_connect(c, kLoopback, port_), SOCKET_ERROR);
    return c;
  }
  // Accepts what the listener has, starting TLS on it (the peer is the layer).
  SOCKET AcceptTls(int64_t timeout_ms = 10000) {
    ws_watch(listener_, FD_ACCEPT, Proc);
    EXPECT_TRUE(PumpUntil([&] { return Find(listener_, FD_ACCEPT) != nullptr; }));
    std::erase_if(g_events, [&](const Event& e) { return e.s == listener_; });
    SOCKET s = ws_accept(listener_);
    EXPECT_NE(s, INVALID_SOCKET);
    ws_watch(s, FD_READ | FD_WRITE | FD_CLOSE, Proc);
    EXPECT_EQ(ws_tls_accept_start(s, timeout_ms), 0);
    return s;
  }
  // Reads what has come on `s` into `into` (one FD_READ's worth).
  void ReadInto(SOCKET s, std::string* into) {
    char buf[65536];
    int n;
    while ((n = ws_recv(s, buf, sizeof buf)) > 0) into->append(buf, static_cast<size_t>(n));
  }

  std::string dir_;
};

// The client's verdict on the server's certificate, per configuration.
TEST_F(Tls, ClientChecksTheServersCertificate) {
  struct Case {
    const char* what;
    const char* cert_host;  // the name the server's certificate is made out to
    bool trusted;           // the certificate is among the client's trust anchors
    const char* host;       // the name the client checks
    bool verify;
    int fingerprint;        // 0 none, 1 the server's, 2 another
    bool ok;
    const char* error;      // part of ws_tls_error when refused
  };
  const Case cases[] = {
      {"trusted, right name", "localhost", true, "localhost", true, 0, true, ""},
      {"trusted address", "127.0.0.1", true, "127.0.0.1", true, 0, true, ""},
      {"trusted, wrong name", "news.example", true, "localhost", true, 0, false, "is not made out to localhost"},
      {"unknown certificate", "localhost", false, "localhost", true, 0, false, "is not trusted"},
      {"unknown, its fingerprint pinned", "localhost", false, "localhost", true, 1, true, ""},
      {"unknown, another fingerprint", "localhost", false, "localhost", true, 2, false, "is not trusted"},
      {"pinned without verification, wrong name", "news.example", false, "localhost", false, 1, true, ""},
      {"no verification, another fingerprint", "localhost", true, "localhost", false, 2, false,
       "does not have the configured fingerprint"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestCert cert = MakeTestCert(dir_, c.cert_host, "c" + std::to_string(n++));
    ASSERT_EQ(ws_tls_server_init(cert.cert_file, cert.key_file), "");
    ASSERT_EQ(ws_tls_client_ca_file(c.trusted ? cert.cert_file : ""), "");
    g_events.clear();
    SOCKET cl = Connect();
    TlsClientOptions opt;
    opt.host = c.host;
    opt.verify = c.verify;
    if (c.fingerprint == 1) opt.fingerprint = cert.fingerprint;
    if (c.fingerprint == 2) opt.fingerprint = std::string(64, 'a');
    ASSERT_EQ(ws_tls_connect_start(cl, opt), 0);
    SOCKET sv = AcceptTls();
    ASSERT_TRUE(PumpUntil([&] { return Find(cl, FD_CONNECT) != nullptr; }, 5000));
    EXPECT_EQ(ws_tls_peer_fingerprint(cl), cert.fingerprint);
    if (c.ok) {
      EXPECT_EQ(Find(cl, FD_CONNECT)->err, 0u) << ws_tls_error(cl);
      EXPECT_NE(ws_tls_info(cl), "");
      ASSERT_TRUE(PumpUntil([&] { return Count(cl, FD_WRITE) == 1; }));
      ASSERT_EQ(ws_send_all(cl, "GROUP x\r\n", 9), 1);
      std::string got;
      ASSERT_TRUE(PumpUntil([&] {
        ReadInto(sv, &got);
        return got.size() >= 9;
      }));
      EXPECT_EQ(got, "GROUP x\r\n");
    } else {
      EXPECT_EQ(Find(cl, FD_CONNECT)->err, static_cast<unsigned>(ECONNABORTED));
      std::string error = ws_tls_error(cl);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_NE(error.find(cert.fingerprint), std::string::npos) << "the operator can pin it: " << error;
      Pump(50);
      EXPECT_EQ(Count(cl, FD_WRITE), 0);
      EXPECT_EQ(Count(cl, FD_CLOSE), 0) << "a failed connect is told once, by FD_CONNECT";
    }
    ws_closesocket(cl);
    ws_closesocket(sv);
  }
}

TEST_F(Tls, NeverAConnectionThatTakesAnyCertificate) {
  SOCKET cl = Connect();
  TlsClientOptions opt;
  opt.host = "localhost";
  opt.verify = false;
  EXPECT_EQ(ws_tls_connect_start(cl, opt), SOCKET_ERROR);
  EXPECT_EQ(ws_last_error(), EINVAL);
  EXPECT_NE(ws_tls_error(cl).find("no fingerprint"), std::string::npos);
  opt.fingerprint = "12:34";
  EXPECT_EQ(ws_tls_connect_start(cl, opt), SOCKET_ERROR);
  EXPECT_FALSE(ws_tls_active(cl));
}

// Implicit TLS on a connect: a refused connection is told as before, a
// server that never answers the handshake runs into the time-out; either
// once, as FD_CONNECT.
TEST_F(Tls, ConnectOutcomesWithImplicitTls) {
  TlsClientOptions opt;
  opt.host = "localhost";
  opt.timeout_ms = 300;
  // The listener accepts (the kernel does) but never starts TLS.
  SOCKET silent = Connect();
  ASSERT_EQ(ws_tls_connect_start(silent, opt), 0);
  ASSERT_TRUE(PumpUntil([&] { return Find(silent, FD_CONNECT) != nullptr; }, 3000));
  EXPECT_EQ(Find(silent, FD_CONNECT)->err, static_cast<unsigned>(ETIMEDOUT));
  EXPECT_NE(ws_tls_error(silent).find("not finished within"), std::string::npos) << ws_tls_error(silent);
  ws_closesocket(listener_);  // its port: nobody listens there now
  SOCKET refused = Connect();
  ASSERT_EQ(ws_tls_connect_start(refused, opt), 0);
  ASSERT_TRUE(PumpUntil([&] { return Find(refused, FD_CONNECT) != nullptr; }));
  EXPECT_EQ(Find(refused, FD_CONNECT)->err, static_cast<unsigned>(ECONNREFUSED));
  Pump(400);
  for (SOCKET c : {silent, refused}) {
    EXPECT_EQ(Count(c, FD_CONNECT), 1);
    EXPECT_EQ(Count(c, FD_WRITE), 0);
    EXPECT_EQ(Count(c, FD_CLOSE), 0);
  }
}

TEST_F(Tls, KeyFileThatOthersMayReadIsRefused) {
  TestCert cert = MakeTestCert(dir_, "localhost", "k");
  ASSERT_EQ(chmod(cert.key_file.c_str(), 0640), 0);
  std::string error = ws_tls_server_init(cert.cert_file, cert.key_file);
  EXPECT_NE(error.find("0640"), std::string::npos) << error;
  EXPECT_NE(error.find("0600"), std::string::npos) << error;
  ASSERT_EQ(chmod(cert.key_file.c_str(), 0400), 0);
  EXPECT_EQ(ws_tls_server_init(cert.cert_file, cert.key_file), "");
  TestCert other = MakeTestCert(dir_, "localhost", "other");
  EXPECT_NE(ws_tls_server_init(cert.cert_file, other.key_file), "") << "a key of another certificate";
}

// STARTTLS on both sides of the layer: the 382 line goes out in clear before
// the handshake, what is sent after the start waits for it and goes out
// encrypted.
TEST_F(Tls, StartTlsAfterClearLines) {
  ASSERT_EQ(ws_tls_client_ca_file(ServerCert().cert_file), "");
  SOCKET cl = Connect();
  ws_watch(listener_, FD_ACCEPT, Proc);
  ASSERT_TRUE(PumpUntil([&] { return Find(cl, FD_CONNECT) != nullptr && Find(listener_, FD_ACCEPT) != nullptr; }));
  SOCKET sv = ws_accept(listener_);
  ws_watch(sv, FD_READ | FD_WRITE | FD_CLOSE, Proc);
  ASSERT_EQ(ws_send_all(cl, "STARTTLS\r\n", 10), 1);
  std::string got;
  ASSERT_TRUE(PumpUntil([&] {
    ReadInto(sv, &got);
    return got.size() >= 10;
  }));
  ASSERT_EQ(got, "STARTTLS\r\n");
  ASSERT_EQ(ws_send_all(sv, "382 go ahead\r\n", 14), 1);
  ASSERT_EQ(ws_tls_accept_start(sv, 5000), 0);
  EXPECT_TRUE(ws_tls_active(sv));
  ASSERT_EQ(ws_send_all(sv, "200 secret\r\n", 12), 1) << "held until the handshake is done";
  std::string clear;
  ASSERT_TRUE(PumpUntil([&] {
    ReadInto(cl, &clear);
    return clear.size() >= 14;
  }));
  EXPECT_EQ(clear, "382 go ahead\r\n") << "nothing encrypted may follow in clear";
  TlsClientOptions opt;
  opt.host = "localhost";
  ASSERT_EQ(ws_tls_connect_start(cl, opt), 0);
  ASSERT_EQ(ws_send_all(cl, "CAPABILITIES\r\n", 14), 1);
  std::string secret, request;
  ASSERT_TRUE(PumpUntil([&] {
    ReadInto(cl, &secret);
    ReadInto(sv, &request);
    return secret.size() >= 12 && request.size() >= 14;
  }));
  EXPECT_EQ(secret, "200 secret\r\n");
  EXPECT_EQ(request, "CAPABILITIES\r\n");
  EXPECT_EQ(ws_tls_info(sv).rfind("TLSv1.3 ", 0), 0u) << ws_tls_info(sv);
  EXPECT_EQ(ws_tls_peer_fingerprint(cl), ServerCert().fingerprint);
  // The end: close_notify from the client, then FD_CLOSE without an error.
  ws_closesocket(cl);
  ASSERT_TRUE(PumpUntil([&] {
    ReadInto(sv, &request);
    return Find(sv, FD_CLOSE) != nullptr;
  }));
  EXPECT_EQ(Find(sv, FD_CLOSE)->err, 0u) << ws_tls_error(sv);
}

// Decrypted bytes that OpenSSL holds make no epoll event: the owner that
// reads part of a record still gets its next FD_READ, and FD_CLOSE only after
// the last byte.
TEST_F(Tls, BytesHeldByOpenSslStillRaiseTheirEvents) {
  int peer = Peer();
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  // Once with the peer still there (nothing more comes from the socket), once
  // with its close_notify and end of stream right behind the record.
  for (bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closing" : "open");
    int before = Count(s, FD_READ);
    ASSERT_EQ(PeerSend(peer, "0123456789", 10), 10);
    if (closing) Unpeer(peer);
    std::string got;
    for (int round = 1; round <= 3; ++round) {
      ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_READ) == before + round; })) << "round " << round;
      EXPECT_EQ(Count(s, FD_CLOSE), 0) << "unread data comes first";
      char buf[4];
      int n = ws_recv(s, buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "0123456789");
  }
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_CLOSE) == 1; }));
  EXPECT_EQ(Find(s, FD_CLOSE)->err, 0u);
  Pump(50);
  EXPECT_EQ(Count(s, FD_READ), 6);
}

// A long transfer between two sockets of the layer, one loop doing both ends:
// bytes from memory and file segments (read in chunks as the queue drains)
// arrive whole and in order, and a reader that stops reading costs bounded
// memory all the same.
TEST_F(Tls, OneGigabyteByteForByte) {
  ASSERT_EQ(ws_tls_client_ca_file(ServerCert().cert_file), "");
  SOCKET cl = Connect();
  TlsClientOptions opt;
  opt.host = "localhost";
  ASSERT_EQ(ws_tls_connect_start(cl, opt), 0);
  SOCKET sv = AcceptTls();
  ASSERT_TRUE(PumpUntil([&] { return Find(cl, FD_CONNECT) != nullptr; }, 5000));
  ASSERT_EQ(Find(cl, FD_CONNECT)->err, 0u) << ws_tls_error(cl);

  // The stream: rounds of a line from memory and a segment of the file at a
  // round-dependent offset; the reader knows the same rule.
  const size_t file_size = 24u << 20, seg = 16u << 20;
  std::string path;
  UniqueFd file = PatternFile(&path, file_size);
  const size_t total = size_t{1} << 30;
  auto line = [](size_t round) { return "round " + std::to_string(round) + "\r\n"; };
  auto offset = [&](size_t round) { return (round * 4099) % (file_size - seg); };
  std::string file_data(file_size, 0);
  for (size_t i = 0; i < file_size; ++i) file_data[i] = static_cast<char>(i * 13 % 253);  // as PatternFile

  size_t queued = 0, round_out = 0;
  size_t got = 0, round_in = 0, in_round = 0;
  bool same = true;
  std::string pending_line = line(0);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  int64_t t0 = LoopNowMs();
  g_on_event = [&](const Event& e) {
    if (e.s != cl || e.ev != FD_READ) return;
    static std::vector<char> buf(256 * 1024);
    int n = ws_recv(cl, buf.data(), static_cast<int>(buf.size()));
    // Compared a run at a time: the line, then the segment against the file.
    size_t i = 0;
    while (i < static_cast<size_t>(std::max(n, 0)) && same) {
      const std::string& l = pending_line;
      size_t run;
      if (in_round < l.size()) {
        run = std::min(l.size() - in_round, static_cast<size_t>(n) - i);
        same = std::memcmp(buf.data() + i, l.data() + in_round, run) == 0;
      } else {
        run = std::min(l.size() + seg - in_round, static_cast<size_t>(n) - i);
        same = std::memcmp(buf.data() + i, file_data.data() + offset(round_in) + in_round - l.size(), run) == 0;
      }
      i += run;
      in_round += run;
      if (in_round == l.size() + seg) {
        in_round = 0;
        pending_line = line(++round_in);
      }
    }
    if (n > 0) got += static_cast<size_t>(n);
  };
  ASSERT_TRUE(PumpUntil(
      [&] {
        while (queued < total && ws_pending_out(sv) < (8u << 20)) {
          std::string l = line(round_out);
          EXPECT_EQ(ws_send_all(sv, l.data(), l.size()), 1);
          EXPECT_EQ(ws_send_file(sv, UniqueFd(dup(file.get())), static_cast<int64_t>(offset(round_out)), seg), 1);
          queued += l.size() + seg;
          ++round_out;
        }
        return !same || got >= queued;
      },
      600000));
  int64_t ms = LoopNowMs() - t0;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  unlink(path.c_str());
  EXPECT_TRUE(same) << "the stream differs at byte " << got;
  EXPECT_EQ(got, queued);
  EXPECT_GE(got, total);
  EXPECT_EQ(ws_pending_out(sv), 0u);
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  std::printf("1 GiB over TLS (both ends in this thread): %lld ms, %.2f s CPU\n", static_cast<long long>(ms),
              cpu(after) - cpu(before));
  g_on_event = nullptr;
}

// Bad input ends its own connection with an error text; a good connection
// next to it goes on.
TEST_F(Tls, BadInputEndsOnlyItsConnection) {
  enum Kind { kPlainText, kGarbage, kTruncatedRecord, kNoCloseNotify, kStalledHandshake };
  struct Case {
    const char* what;
    Kind kind;
    unsigned code;      // FD_CLOSE's error
    const char* error;  // part of ws_tls_error
  };
  const Case cases[] = {
      {"plain text on a TLS socket", kPlainText, ECONNABORTED, "TLS handshake: "},
      {"garbage in the handshake", kGarbage, ECONNABORTED, "TLS handshake: "},
      {"a record cut short", kTruncatedRecord, ECONNABORTED, "without close_notify"},
      {"a close without close_notify", kNoCloseNotify, ECONNABORTED, "without close_notify"},
      {"a handshake that stalls", kStalledHandshake, ETIMEDOUT, "not finished within 1 s"},
  };
  int good_peer = Peer();
  SOCKET good = Accept(FD_READ | FD_CLOSE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_events.clear();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    sa.sin_port = htons(port_);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    SOCKET bad = AcceptTls(c.kind == kStalledHandshake ? 300 : 10000);
    SSL* ssl = nullptr;
    if (c.kind == kPlainText) {
      ASSERT_EQ(send(fd, "CAPABILITIES\r\n", 14, 0), 14);
    } else if (c.kind == kGarbage) {
      std::string junk = "\x16\x03\x01\x00\x40";
      for (int i = 0; i < 64; ++i) junk += static_cast<char>(i * 37 + 11);
      ASSERT_EQ(send(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
    } else if (c.kind == kTruncatedRecord || c.kind == kNoCloseNotify) {
      ssl = SSL_new(PeerCtx());
      SSL_set_fd(ssl, fd);
      std::atomic<int> hs{0};
      std::thread t([&] { hs = SSL_connect(ssl) == 1 ? 1 : -1; });
      bool done = PumpUntil([&] { return hs.load() != 0; }, 5000);
      t.join();
      ASSERT_TRUE(done && hs == 1);
      if (c.kind == kTruncatedRecord) {
        // A whole record made aside, of which only the first half is sent.
        BIO* mem = BIO_new(BIO_s_mem());
        BIO_up_ref(mem);
        SSL_set0_wbio(ssl, mem);
        ASSERT_EQ(SSL_write(ssl, "ARTICLE 1\r\n", 11), 11);
        char* data = nullptr;
        long len = BIO_get_mem_data(mem, &data);
        ASSERT_GT(len, 20);
        ASSERT_EQ(send(fd, data, static_cast<size_t>(len / 2), 0), len / 2);
        BIO_free(mem);
      }
      shutdown(fd, SHUT_WR);
    }
    if (c.kind == kPlainText || c.kind == kGarbage) shutdown(fd, SHUT_WR);
    ASSERT_TRUE(PumpUntil([&] { return Find(bad, FD_CLOSE) != nullptr; }, 5000));
    EXPECT_EQ(Find(bad, FD_CLOSE)->err, c.code);
    EXPECT_EQ(Count(bad, FD_READ), 0) << "nothing decrypted to read";
    std::string error = ws_tls_error(bad);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    ws_closesocket(bad);
    if (ssl) SSL_free(ssl);
    close(fd);
    // The good connection is served as before.
    ASSERT_EQ(PeerSend(good_peer, "still here\r\n", 12), 12);
    std::string got;
    ASSERT_TRUE(PumpUntil([&] {
      ReadInto(good, &got);
      return got.size() >= 12;
    }));
    EXPECT_EQ(got, "still here\r\n");
    EXPECT_EQ(Count(good, FD_CLOSE), 0);
  }
}

// A record that fails its check behind one that reads well: the owner gets
// the first, then the failure of its next read ends the connection with one
// FD_CLOSE (no later event announces it: the socket has been read dry).
TEST_F(Tls, CorruptRecordAfterDataEndsTheConnectionOnce) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = kLoopback;
  sa.sin_port = htons(port_);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  SOCKET bad = AcceptTls();
  g_events.clear();
  SSL* ssl = SSL_new(PeerCtx());
  SSL_set_fd(ssl, fd);
  std::atomic<int> hs{0};
  std::thread t([&] { hs = SSL_connect(ssl) == 1 ? 1 : -1; });
  bool done = PumpUntil([&] { return hs.load() != 0; }, 5000);
  t.join();
  ASSERT_TRUE(done && hs == 1);
  // Two records made aside; the last byte of the second (its tag) flipped.
  BIO* mem = BIO_new(BIO_s_mem());
  BIO_up_ref(mem);
  SSL_set0_wbio(ssl, mem);
  ASSERT_EQ(SSL_write(ssl, "ARTICLE 1\r\n", 11), 11);
  ASSERT_EQ(SSL_write(ssl, "ARTICLE 2\r\n", 11), 11);
  char* data = nullptr;
  long len = BIO_get_mem_data(mem, &data);
  ASSERT_GT(len, 40);
  std::string wire(data, static_cast<size_t>(len));
  BIO_free(mem);
  wire.back() = static_cast<char>(wire.back() ^ 0x5a);
  ASSERT_EQ(send(fd, wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
  std::string got;
  ASSERT_TRUE(PumpUntil([&] {
    ReadInto(bad, &got);
    return Find(bad, FD_CLOSE) != nullptr;
  }, 3000)) << "read so far: " << got;
  EXPECT_EQ(got, "ARTICLE 1\r\n");
  EXPECT_EQ(Find(bad, FD_CLOSE)->err, static_cast<unsigned>(ECONNABORTED));
  EXPECT_NE(ws_tls_error(bad), "");
  char buf[16];
  EXPECT_EQ(ws_recv(bad, buf, sizeof buf), SOCKET_ERROR);
  Pump(100);
  EXPECT_EQ(Count(bad, FD_CLOSE), 1);
  ws_closesocket(bad);
  SSL_free(ssl);
  close(fd);
}

// TLS started while clear bytes still wait to go out to a peer that does
// not read: whatever the peer sends meanwhile must not keep waking the loop
// (it stays in the socket until the handshake).
TEST_F(Tls, QueuedClearBytesBeforeTheHandshakeDoNotSpinTheLoop) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = kLoopback;
  sa.sin_port = htons(port_);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ws_watch(listener_, FD_ACCEPT, Proc);
  ASSERT_TRUE(PumpUntil([&] { return Find(listener_, FD_ACCEPT) != nullptr; }));
  SOCKET s = ws_accept(listener_);
  ASSERT_NE(s, INVALID_SOCKET);
  ws_watch(s, FD_READ | FD_WRITE | FD_CLOSE, Proc);
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 16 && ws_pending_out(s) == 0; ++i) {
    ASSERT_EQ(ws_send_all(s, piece.data(), piece.size()), 1);
    Pump(20);
  }
  ASSERT_GT(ws_pending_out(s), 0u) << "the peer's socket is full";
  ASSERT_EQ(ws_tls_accept_start(s, 10000), 0);
  ASSERT_EQ(send(fd, "CAPABILITIES\r\n", 14, 0), 14);
  Pump(20);
  auto cpu_ms = [] {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
  };
  double before = cpu_ms();
  Pump(300);
  double used = cpu_ms() - before;
  EXPECT_LT(used, 60.0) << "ms of CPU in 300 ms of waiting";
  EXPECT_EQ(Count(s, FD_CLOSE), 0);
  close(fd);
  ws_closesocket(s);
}

}  // namespace
