// Readers over TLS on real loopback connections: the NNTPS listener, STARTTLS
// on the NNTP port, logins that must wait for TLS, and hostile callers at the
// NNTPS port. The client side is OpenSSL on a non-blocking socket that runs
// the loop while it waits, as the plain test clients do.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/tls.h"
#include "server/slots.h"
#include "store/base.h"
#include "store/groups.h"
#include "tests/common/tls_cert.h"
#include "tests/server/listener_fixture.h"

namespace {

struct Tls {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, SSL_free};
  std::string buf;
};

class TlsReader : public ReaderService {
 protected:
  void SetUp() override {
    ReaderService::SetUp();
    share_max = 20;
    cert_ = MakeTestCert(dir_, "localhost");
    ASSERT_FALSE(cert_.key_file.empty());
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx_.get(), cert_.cert_file.c_str(), nullptr), 1);
    ASSERT_EQ(AddNewGroup("tls.group", 1, 0, 0), 0);
    // One article large enough to be sent from its file in many pieces, one
    // small one.
    std::string big = "From: a@b\r\nNewsgroups: tls.group\r\nSubject: big\r\nMessage-ID: <big@tls>\r\n\r\n";
    for (int i = 0; i < 8000; ++i) big += "line " + std::to_string(i) + std::string(60, 'x') + "\r\n";
    AddArticle(1, "<big@tls>", big);
    AddArticle(2, "<small@tls>",
               "From: a@b\r\nNewsgroups: tls.group\r\nSubject: small\r\nMessage-ID: <small@tls>\r\n\r\nhi\r\n");
    articles_[1] = big;
    Restart(true);
  }
  void TearDown() override {
    ConsoleSetStream(nullptr);
    if (console_) fclose(console_);
    ReaderService::TearDown();
  }
  void AddArticle(int n, const std::string& id, const std::string& text) {
    int g = GetGroupNumber("tls.group");
    char name[32];
    snprintf(name, sizeof name, "/%08d.ntx", n);
    std::ofstream(serverdir + "/tls.group" + name, std::ios::binary) << text;
    std::ofstream(serverdir + "/tls.group/!index.txt", std::ios::binary | std::ios::app)
        << n << "," << id << "\r\n";
    uint8_t rec[16] = {};
    long code = grp_tab[static_cast<size_t>(g)].grp_code;
    rec[0] = 2;
    rec[4] = static_cast<uint8_t>(code);
    rec[5] = static_cast<uint8_t>(code >> 8);
    rec[8] = static_cast<uint8_t>(n);
    tree_nr = 1;
    ASSERT_EQ(TreeAddRecord(id, rec), 0);
    GroupEntry& e = grp_tab[static_cast<size_t>(g)];
    e.grp_min = 1;
    e.grp_max = n;
    e.grp_anz = n;
  }
  // The listeners again, with or without a certificate and an NNTPS port.
  void Restart(bool with_cert) {
    StopServer();
    tls_cert_file = with_cert ? cert_.cert_file : "";
    tls_key_file = with_cert ? cert_.key_file : "";
    tls_port_ = FreePort();
    MyNNTPS = tls_port_;
    StartServer();
  }
  // What the server logged from now on.
  void CaptureLog() {
    console_ = tmpfile();
    ConsoleSetStream(console_);
  }
  std::string Logged() {
    fflush(console_);
    rewind(console_);
    std::string out;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, console_)) > 0) out.append(b, n);
    return out;
  }
  int ConnectTls(const char* from = "127.0.0.1") {
    uint16_t plain = port_;
    port_ = tls_port_;
    int fd = Connect(from);
    port_ = plain;
    return fd;
  }
  // The client's handshake on a connected socket; false when it failed or
  // did not finish in time.
  bool Handshake(Tls& t, int fd, int ms = 3000) {
    t.ssl.reset(SSL_new(ctx_.get()));
    SSL_set_fd(t.ssl.get(), fd);
    SSL_set_tlsext_host_name(t.ssl.get(), "localhost");
    SSL_set1_host(t.ssl.get(), "localhost");
    int64_t end = LoopNowMs() + ms;
    while (LoopNowMs() < end) {
      int r = SSL_connect(t.ssl.get());
      if (r == 1) return true;
      int e = SSL_get_error(t.ssl.get(), r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return false;
      Pump(2);
    }
    return false;
  }
  std::string TLine(Tls& t, int ms = 3000) {
    int64_t end = LoopNowMs() + ms;
    while (LoopNowMs() < end) {
      size_t nl = t.buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = t.buf.substr(0, nl + 1);
        t.buf.erase(0, nl + 1);
        return l;
      }
      char b[16384];
      int n = SSL_read(t.ssl.get(), b, sizeof b);
      if (n > 0) {
        t.buf.append(b, static_cast<size_t>(n));
        continue;
      }
      int e = SSL_get_error(t.ssl.get(), n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return "<eof>";
      Pump(2);
    }
    return "";
  }
  void TSend(Tls& t, const std::string& s) {
    int64_t end = LoopNowMs() + 3000;
    while (LoopNowMs() < end) {
      int n = SSL_write(t.ssl.get(), s.data(), static_cast<int>(s.size()));
      if (n == static_cast<int>(s.size())) return;
      int e = SSL_get_error(t.ssl.get(), n);
      ASSERT_TRUE(e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) << "SSL_write failed: " << e;
      Pump(2);
    }
    FAIL() << "SSL_write timed out";
  }
  std::string TAsk(Tls& t, const std::string& cmd) {
    TSend(t, cmd + "\r\n");
    return TLine(t);
  }
  // The lines of a multi-line answer after its first line, up to ".".
  std::string TText(Tls& t) {
    std::string out, l;
    while (!(l = TLine(t)).empty() && l != "<eof>" && l != ".\r\n") out += l;
    return out;
  }
  // Reads and drops whatever comes until the server ends the connection;
  // false when it is still open after `ms`.
  bool Ended(int fd, int ms) {
    int64_t end = LoopNowMs() + ms;
    while (LoopNowMs() < end) {
      char b[4096];
      ssize_t n = recv(fd, b, sizeof b, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
      if (n < 0) Pump(2);
    }
    return false;
  }
  // A reader over NNTPS past its greeting.
  void TlsReaderUp(Tls& t, const char* from = "127.0.0.1") {
    int fd = ConnectTls(from);
    ASSERT_TRUE(Handshake(t, fd));
    ASSERT_EQ(TLine(t).substr(0, 4), "200 ");
  }

  TestCert cert_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  uint16_t tls_port_ = 0;
  std::map<int, std::string> articles_;
  FILE* console_ = nullptr;
};

// A whole session over NNTPS: the greeting comes encrypted, a large article
// arrives byte for byte from its file, the status shows the cipher, QUIT
// ends it. A plain reader next to it stays plain.
TEST_F(TlsReader, NntpsSessionDeliversArticlesByteForByte) {
  int plain = Reader();
  Tls t;
  TlsReaderUp(t);
  TSend(t, "CAPABILITIES\r\n");
  ASSERT_EQ(TLine(t).substr(0, 4), "101 ");
  std::string caps = TText(t);
  EXPECT_NE(caps.find("READER\r\n"), std::string::npos) << caps;
  EXPECT_EQ(caps.find("STARTTLS"), std::string::npos) << "no STARTTLS over TLS: " << caps;
  EXPECT_EQ(TAsk(t, "GROUP tls.group").substr(0, 4), "211 ");
  ASSERT_EQ(TAsk(t, "ARTICLE 1").substr(0, 4), "220 ");
  std::string got = TText(t);
  EXPECT_EQ(got.size(), articles_[1].size());
  EXPECT_TRUE(got == articles_[1]) << "the article differs";
  ASSERT_EQ(TAsk(t, "BODY <small@tls>").substr(0, 4), "222 ");
  EXPECT_EQ(TText(t), "hi\r\n");

  std::string status = StatusText();
  EXPECT_NE(status.find("nntps 127.0.0.1:" + std::to_string(tls_port_) + " open"), std::string::npos) << status;
  EXPECT_NE(status.find("tls: certificate loaded"), std::string::npos) << status;
  EXPECT_NE(status.find("reader 127.0.0.1 TLSv1."), std::string::npos) << status;
  EXPECT_NE(status.find("reader 127.0.0.1 plain"), std::string::npos) << status;

  EXPECT_EQ(TAsk(t, "QUIT").substr(0, 4), "205 ");
  for (int i = 0; i < 5; ++i) SlotTimers();  // the close after QUIT
  EXPECT_EQ(TLine(t), "<eof>");
  EXPECT_EQ(SSL_get_shutdown(t.ssl.get()) & SSL_RECEIVED_SHUTDOWN, SSL_RECEIVED_SHUTDOWN) << "no close_notify";
  EXPECT_EQ(Ask(plain, "DATE").substr(0, 4), "111 ");
}

// The status names the protocol of upstream connections too: one made here
// to the NNTPS listener stands in for a news server.
TEST_F(TlsReader, StatusShowsUpstreamEncryption) {
  SOCKET c = ws_socket();
  ASSERT_NE(c, INVALID_SOCKET);
  int rc = ws_connect(c, IpsToIp("127.0.0.1"), tls_port_);
  ASSERT_TRUE(rc == 0 || ws_last_error() == EWOULDBLOCK);
  TlsClientOptions opt;
  opt.host = "localhost";
  opt.fingerprint = cert_.fingerprint;
  ASSERT_EQ(ws_tls_connect_start(c, opt), 0);
  Slot& k = slots[static_cast<size_t>(sMax)];
  k.sUse = 1;
  k.sId = static_cast<int>(c);
  k.sMode = MODE_UPSTREAM;
  k.asHostName = "news.example";
  k.asHostPort = 563;
  ++sAnz;
  // The client's side is done first; the server's once the client's
  // Finished arrived.
  std::string status;
  for (int i = 0; i < 1000 && (status = StatusText()).find("reader 127.0.0.1 TLSv1.") == std::string::npos; ++i)
    Pump(2);
  EXPECT_NE(status.find("upstream news.example:563 TLSv1."), std::string::npos) << status;
  EXPECT_NE(status.find("reader 127.0.0.1 TLSv1."), std::string::npos) << "the server's side: " << status;
}

// STARTTLS: offered in clear, "382", then TLS; what came in clear is
// forgotten (the selected group, a command sent behind STARTTLS in the same
// packet) and STARTTLS is neither offered nor accepted again.
TEST_F(TlsReader, StarttlsStartsTlsAndForgetsTheClearSession) {
  CaptureLog();
  int fd = Reader();
  Send(fd, "CAPABILITIES\r\n");
  std::string caps = Block(fd);
  EXPECT_NE(caps.find("\r\nSTARTTLS\r\n"), std::string::npos) << caps;
  EXPECT_EQ(Ask(fd, "GROUP tls.group").substr(0, 4), "211 ");
  Send(fd, "STARTTLS\r\nDATE\r\n");
  ASSERT_EQ(Line(fd), "382 Continue with TLS negotiation\r\n");
  Tls t;
  ASSERT_TRUE(Handshake(t, fd));
  // The DATE sent in clear got no answer; the group is no longer selected.
  EXPECT_EQ(TAsk(t, "ARTICLE 1").substr(0, 4), "412 ");
  TSend(t, "CAPABILITIES\r\n");
  ASSERT_EQ(TLine(t).substr(0, 4), "101 ");
  caps = TText(t);
  EXPECT_EQ(caps.find("STARTTLS"), std::string::npos) << caps;
  EXPECT_EQ(TAsk(t, "STARTTLS").substr(0, 4), "502 ");
  EXPECT_EQ(TAsk(t, "GROUP tls.group").substr(0, 4), "211 ");
  ASSERT_EQ(TAsk(t, "ARTICLE 1").substr(0, 4), "220 ");
  EXPECT_TRUE(TText(t) == articles_[1]);
  EXPECT_NE(StatusText().find("reader 127.0.0.1 TLSv1."), std::string::npos);
  EXPECT_NE(Logged().find("bytes sent behind it discarded"), std::string::npos) << Logged();
}

// When STARTTLS is refused: no certificate (580, and not offered), after a
// login (502, and not offered).
TEST_F(TlsReader, StarttlsRefusals) {
  int fd = Reader();
  EXPECT_EQ(Ask(fd, "AUTHINFO USER someone"), "381 password required\r\n");
  EXPECT_EQ(Ask(fd, "AUTHINFO PASS something"), "281 OK\r\n");
  Send(fd, "CAPABILITIES\r\n");
  EXPECT_EQ(Block(fd).find("STARTTLS"), std::string::npos);
  EXPECT_EQ(Ask(fd, "STARTTLS").substr(0, 4), "502 ");
  EXPECT_EQ(Ask(fd, "DATE").substr(0, 4), "111 ") << "the connection stays usable in clear";

  Restart(false);
  EXPECT_FALSE(ReaderTlsReady());
  EXPECT_EQ(server_open & 8, 0) << "no NNTPS listener without a certificate";
  int bare = Reader();
  Send(bare, "CAPABILITIES\r\n");
  EXPECT_EQ(Block(bare).find("STARTTLS"), std::string::npos);
  EXPECT_EQ(Ask(bare, "STARTTLS"), "580 Can not initiate TLS negotiation\r\n");
  EXPECT_EQ(Ask(bare, "DATE").substr(0, 4), "111 ");
}

// With "tls_login_required", a caller from outside the LAN is not offered
// AUTHINFO and gets 483 until it has started TLS; this machine and the
// setting off are not affected.
TEST_F(TlsReader, LoginFromOutsideTheLanWaitsForTls) {
  access_selective = 1;
  std::ofstream(datadir + "/access.dat") << "u, alice, Secret-1, rxg\r\n+ everybody logs in\r\n";
  tls_login_required = 1;
  struct Case {
    const char* from;
    bool setting;
    bool offered;  // AUTHINFO USER in CAPABILITIES, 381 to AUTHINFO USER
  } cases[] = {{"127.0.0.5", true, false}, {"127.0.0.1", true, true}, {"127.0.0.6", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + (c.setting ? " required" : " not required"));
    tls_login_required = c.setting;
    int fd = Reader(c.from);
    Send(fd, "CAPABILITIES\r\n");
    std::string caps = Block(fd);
    EXPECT_EQ(caps.find("AUTHINFO USER") != std::string::npos, c.offered) << caps;
    EXPECT_NE(caps.find("STARTTLS"), std::string::npos) << caps;
    if (c.offered) {
      EXPECT_EQ(Ask(fd, "AUTHINFO USER alice"), "381 password required\r\n");
      continue;
    }
    EXPECT_EQ(Ask(fd, "AUTHINFO USER alice").substr(0, 4), "483 ");
    EXPECT_EQ(Ask(fd, "AUTHINFO PASS Secret-1").substr(0, 4), "483 ");
    EXPECT_EQ(Ask(fd, "LIST").substr(0, 4), "480 ") << "no login happened";
    ASSERT_EQ(Ask(fd, "STARTTLS").substr(0, 4), "382 ");
    Tls t;
    ASSERT_TRUE(Handshake(t, fd));
    TSend(t, "CAPABILITIES\r\n");
    ASSERT_EQ(TLine(t).substr(0, 4), "101 ");
    EXPECT_NE(TText(t).find("AUTHINFO USER"), std::string::npos);
    EXPECT_EQ(TAsk(t, "AUTHINFO USER alice"), "381 password required\r\n");
    EXPECT_EQ(TAsk(t, "AUTHINFO PASS Secret-1"), "281 OK\r\n");
    EXPECT_EQ(TAsk(t, "LIST").substr(0, 4), "215 ");
    TText(t);
    // Over NNTPS the login is offered at once.
    Tls direct;
    TlsReaderUp(direct, c.from);
    TSend(direct, "CAPABILITIES\r\n");
    ASSERT_EQ(TLine(direct).substr(0, 4), "101 ");
    EXPECT_NE(TText(direct).find("AUTHINFO USER"), std::string::npos);
    EXPECT_EQ(TAsk(direct, "AUTHINFO USER alice"), "381 password required\r\n");
  }
}

// Hostile callers at the NNTPS port each lose their own connection, with a
// log line, while a reader that connects after them is served at once; a
// caller that stalls in the handshake is timed out.
TEST_F(TlsReader, BadCallersAtTheNntpsPortEndOnlyTheirConnection) {
  CaptureLog();
  timer_initial = 2;  // bounds the handshake
  std::string garbage;
  for (int i = 0; i < 600; ++i) garbage += static_cast<char>((i * 131 + 7) & 0xff);
  struct Case {
    const char* what;
    std::string bytes;
    bool half_close;
  } cases[] = {
      {"plain text", "CAPABILITIES\r\nGROUP tls.group\r\n", false},
      {"garbage", garbage, false},
      {"truncated record", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), true},
      {"stalled handshake", "", false},
  };
  std::vector<int> fds;
  int64_t t0 = LoopNowMs();
  for (const Case& c : cases) {
    int fd = ConnectTls();
    if (!c.bytes.empty()) Send(fd, c.bytes);
    if (c.half_close) shutdown(fd, SHUT_WR);
    fds.push_back(fd);
  }
  Pump(50);
  Tls good;
  int64_t t1 = LoopNowMs();
  TlsReaderUp(good);
  EXPECT_EQ(TAsk(good, "DATE").substr(0, 4), "111 ");
  EXPECT_LT(LoopNowMs() - t1, 1000) << "the good reader waited for the bad ones";
  for (size_t i = 0; i < fds.size(); ++i) EXPECT_TRUE(Ended(fds[i], 5000)) << cases[i].what;
  EXPECT_GE(LoopNowMs() - t0, 1500) << "the stalled handshake got its time";
  Pump(50);
  EXPECT_EQ(sAnz, 1);
  std::string log = Logged();
  size_t lines = 0;
  for (size_t p = 0; (p = log.find("TLS connection with (127.0.0.1) ended", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, fds.size()) << log;
  EXPECT_EQ(TAsk(good, "DATE").substr(0, 4), "111 ");

  // A reader that drops its connection without close_notify.
  Tls rude;
  int fd = ConnectTls();
  ASSERT_TRUE(Handshake(rude, fd));
  ASSERT_EQ(TLine(rude).substr(0, 4), "200 ");
  ASSERT_EQ(sAnz, 2);
  shutdown(fd, SHUT_RDWR);
  for (int i = 0; i < 500 && sAnz != 1; ++i) Pump(2);
  EXPECT_EQ(sAnz, 1);
  EXPECT_NE(Logged().find("close_notify", log.size()), std::string::npos) << Logged().substr(log.size());
  EXPECT_EQ(TAsk(good, "DATE").substr(0, 4), "111 ");
}

// A caller at the NNTPS port that finds every slot taken is told so over
// TLS, not in clear bytes its TLS client cannot read.
TEST_F(TlsReader, OverloadIsAnsweredEncrypted) {
  sMax = 2;
  Tls a, b, c;
  TlsReaderUp(a);
  TlsReaderUp(b);
  // Both at work: neither gives up its slot to the new caller.
  EXPECT_EQ(TAsk(a, "DATE").substr(0, 4), "111 ");
  EXPECT_EQ(TAsk(b, "DATE").substr(0, 4), "111 ");
  int fd = ConnectTls();
  ASSERT_TRUE(Handshake(c, fd));
  EXPECT_EQ(TLine(c), "400 Brisel-NNTP-Server: Overload. Try later.\r\n");
  EXPECT_EQ(TAsk(a, "DATE").substr(0, 4), "111 ");
}

// A key file that others may read keeps the NNTPS listener shut, with the
// reason in the log; the plain listener runs on and offers no STARTTLS.
TEST_F(TlsReader, ReadableKeyFileKeepsTheNntpsListenerShut) {
  CaptureLog();
  ASSERT_EQ(chmod(cert_.key_file.c_str(), 0640), 0);
  Restart(true);
  EXPECT_FALSE(ReaderTlsReady());
  EXPECT_EQ(server_open & 8, 0);
  EXPECT_EQ(server_open & 1, 1);
  std::string log = Logged();
  EXPECT_NE(log.find("NNTPS-Server not started (port " + std::to_string(tls_port_) + ")"), std::string::npos)
      << log;
  EXPECT_NE(StatusText().find("tls: " + ReaderTlsError()), std::string::npos) << StatusText();
  int fd = Reader();
  Send(fd, "CAPABILITIES\r\n");
  EXPECT_EQ(Block(fd).find("STARTTLS"), std::string::npos);
}

}  // namespace
