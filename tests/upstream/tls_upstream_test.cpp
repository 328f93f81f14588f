// INN over TLS as the upstream: articles fetched over implicit TLS and after
// STARTTLS, by the session engine and by the batch engine's own connection;
// a certificate for another name or from an unknown issuer is refused with a
// log line that names its fingerprint, and taken once that is configured.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls.h"
#include "session_fixture.h"
#include "store/groups.h"
#include "tests/common/fake_nntp.h"
#include "tests/common/free_port.h"
#include "tests/common/inn_server.h"
#include "tests/common/tls_cert.h"
#include "foundation/settings.h"
#include "upstream/batch.h"
#include "upstream/batch_internal.h"

namespace {

namespace ft = brisel_test;

// One INN per certificate name, for the whole binary: STARTTLS on its port,
// implicit TLS on its TLS port.
struct TlsInn {
  std::string cert_dir;
  TestCert cert;
  ft::InnServer inn;
  bool ok = false;
  ~TlsInn() {
    inn.Stop();
    std::error_code ec;
    std::filesystem::remove_all(cert_dir, ec);
  }
};

TlsInn* SharedTlsInn(const std::string& address, const std::string& cert_name) {
  static std::map<std::string, std::unique_ptr<TlsInn>> all;
  auto& slot = all[address];
  if (!slot) {
    slot = std::make_unique<TlsInn>();
    char tmpl[] = "/tmp/brisel-tlsinn-XXXXXX";
    slot->cert_dir = mkdtemp(tmpl);
    slot->cert = MakeTestCert(slot->cert_dir, cert_name);
    ft::InnOptions o;
    o.address = address;
    o.tlscertfile = slot->cert.cert_file;
    o.tlskeyfile = slot->cert.key_file;
    o.implicit_tls = true;
    slot->ok = !slot->cert.cert_file.empty() && slot->inn.Start(o);
  }
  return slot.get();
}

class UpstreamTls : public Upstream {
 protected:
  void SetUp() override {
    Upstream::SetUp();
    console_ = tmpfile();
    if (!getenv("BRISEL_TEST_LOG")) ConsoleSetStream(console_);
    hostdir = dir_ + "/hosts";
    MakeDir(hostdir);
    auto_timeout = 10;
    // Header runs take what a group has, as the batch engine's own tests do.
    max_firstcontact = 1000;
    xmax = 10000;
    xfirst = xlast = xpercent = 0;
    speedup_headers = 0;
    speedup_headers_ctr = 10;
    flag_too_old = 0;
    flag_old_headers = 0;
    global_filters = 0;
  }
  void TearDown() override {
    ws_tls_client_ca_file("");
    Upstream::TearDown();
    if (console_) fclose(console_);
  }
  std::string Console() {
    fflush(console_);
    std::string out;
    rewind(console_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, console_)) > 0) out.append(buf, n);
    fseek(console_, 0, SEEK_END);
    return out;
  }
  // The INN for `cert_name` at `address`, skipping the test when INN cannot run.
  TlsInn* Inn(const std::string& address, const std::string& cert_name) {
    TlsInn* t = SharedTlsInn(address, cert_name);
    if (!t->ok) return nullptr;
    return t;
  }
  int TlsHost(TlsInn& t, int mode, bool verify = true, const std::string& fingerprint = "") {
    int port = mode == kTlsImplicit ? t.inn.TlsPort() : t.inn.Port();
    int h = Host(t.inn.Address(), port);
    AHOST2& r = host[static_cast<size_t>(h)];
    r.tls = mode;
    r.tls_verify = verify;
    r.tls_fingerprint = fingerprint;
    return h;
  }
  bool FetchOne(TlsInn& t, const std::string& group, const std::string& id, int ms = 20000) {
    EXPECT_TRUE(t.inn.AddGroup(group));
    EXPECT_TRUE(t.inn.Post(group, id, "tls", "over TLS\n.dot\n"));
    EXPECT_EQ(AddNewGroup(group, 1, 0, 0), 0);
    EXPECT_EQ(OrderDownload(group, id, 10), 0);
    return PumpUntil([&] { return Stored(id); }, ms, 100);
  }
  FILE* console_ = nullptr;
};

TEST_F(UpstreamTls, ArticlesOverImplicitTlsAndStartTls) {
  TlsInn* t = Inn("127.0.0.7", "127.0.0.7");
  if (!t) GTEST_SKIP() << "INN with TLS not available: " << SharedTlsInn("127.0.0.7", "")->inn.Error();
  ASSERT_EQ(ws_tls_client_ca_file(t->cert.cert_file), "");
  struct Case {
    const char* what;
    int mode;
  } const cases[] = {{"implicit", kTlsImplicit}, {"starttls", kTlsStartTls}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostTableReset();
    TlsHost(*t, c.mode);
    std::string id = std::string("<") + c.what + "@tls.test>";
    ASSERT_TRUE(FetchOne(*t, std::string("brisel.tls.") + c.what, id)) << Console();
    auto text = t->inn.ArticleBytes(id);
    ASSERT_TRUE(text.has_value());
    std::string served = Served(id);
    EXPECT_NE(served.find("\r\n..dot\r\n"), std::string::npos) << served;
    EXPECT_EQ(Console().find("TLS to "), std::string::npos) << Console();
  }
}

// The batch engine's own connection (a header run), both ways.
TEST_F(UpstreamTls, BatchRunOverTls) {
  TlsInn* t = Inn("127.0.0.7", "127.0.0.7");
  if (!t) GTEST_SKIP() << "INN with TLS not available: " << SharedTlsInn("127.0.0.7", "")->inn.Error();
  ASSERT_EQ(ws_tls_client_ca_file(t->cert.cert_file), "");
  for (int mode : {kTlsImplicit, kTlsStartTls}) {
    SCOPED_TRACE(mode);
    const std::string group = "local.tls.batch" + std::to_string(mode);
    ASSERT_TRUE(t->inn.AddGroup(group));
    ASSERT_TRUE(t->inn.PostMany(12, [&](size_t i) {
      return ft::InnArticle{group, "<batch" + std::to_string(mode) + "." + std::to_string(i) + "@tls.test>",
                            "b " + std::to_string(i), "x\n"};
    }));
    ASSERT_EQ(AddNewGroup(group, 1, 1, 0), 0);
    HostTableReset();
    int h = TlsHost(*t, mode);
    ASSERT_EQ(SuckNowFrom(t->inn.Address(), host[static_cast<size_t>(h)].port, true), 0) << Console();
    EXPECT_EQ(grp_tab[static_cast<size_t>(GetGroupNumber(group))].grp_headanz, 12) << Console();
    // The close_notify before the end of the stream is not an error, even
    // when the server has gone after QUIT and answers it with a reset.
    EXPECT_EQ(Console().find("Error in shutdown"), std::string::npos) << Console();
  }
}

// Refusals: the log line says why and gives the fingerprint to pin; pinned,
// the same server is taken.
TEST_F(UpstreamTls, RefusedCertificatesAndTheirFingerprint) {
  TlsInn* wrong = Inn("127.0.0.8", "news.example");
  if (!wrong) GTEST_SKIP() << "INN with TLS not available: " << SharedTlsInn("127.0.0.8", "")->inn.Error();
  struct Case {
    const char* what;
    bool trusted;
    int mode;
    const char* why;
  } const cases[] = {
      {"wrong name, implicit", true, kTlsImplicit, "is not made out to 127.0.0.8"},
      {"wrong name, starttls", true, kTlsStartTls, "is not made out to 127.0.0.8"},
      {"unknown certificate", false, kTlsImplicit, "is not trusted"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ws_tls_client_ca_file(c.trusted ? wrong->cert.cert_file : ""), "");
    HostTableReset();
    TlsHost(*wrong, c.mode);
    std::string id = "<refused" + std::to_string(n) + "@tls.test>";
    std::string group = "brisel.tls.refused" + std::to_string(n++);
    EXPECT_FALSE(FetchOne(*wrong, group, id, 3000));
    ASSERT_TRUE(PumpUntil([&] { return Console().find("TLS to 127.0.0.8") != std::string::npos; }, 5000, 100));
    std::string log = Console();
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    EXPECT_NE(log.find("tls_fingerprint=" + wrong->cert.fingerprint), std::string::npos) << log;
    // Pinned by its fingerprint (with or without the name check).
    for (int i = 1; i < kSlotCount; ++i)
      if (slots[static_cast<size_t>(i)].sUse == 1 && slots[static_cast<size_t>(i)].sMode == MODE_UPSTREAM) AsKill(i);
    HostTableReset();
    TlsHost(*wrong, c.mode, c.trusted, wrong->cert.fingerprint);
    EXPECT_EQ(OrderDownload(group, id, 10), 0);
    EXPECT_TRUE(PumpUntil([&] { return Stored(id); }, 20000, 100)) << Console();
  }
}

// A server set to STARTTLS that does not take it: no word in clear after
// the greeting, and a clear log line.
TEST_F(UpstreamTls, StartTlsRefusedNeverFallsBackToClearText) {
  ft::InnServer* inn = ft::InnServer::Shared();  // no certificate: STARTTLS answers 580
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  const std::string group = "brisel.tls.clear";
  ASSERT_TRUE(inn->AddGroup(group));
  ASSERT_TRUE(inn->Post(group, "<clear@tls.test>", "clear", "x\n"));
  int h = Host(inn->Address(), inn->Port());
  host[static_cast<size_t>(h)].tls = kTlsStartTls;
  ASSERT_EQ(AddNewGroup(group, 1, 0, 0), 0);
  ASSERT_EQ(OrderDownload(group, "<clear@tls.test>", 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return Console().find("refuses STARTTLS") != std::string::npos; }, 10000, 100));
  EXPECT_FALSE(PumpUntil([&] { return Stored("<clear@tls.test>"); }, 1000, 100));
  EXPECT_NE(Console().find("not used in clear"), std::string::npos) << Console();
  // The batch engine's own connection likewise.
  SuckNowFrom(inn->Address(), inn->Port(), true);
  EXPECT_NE(Console().find("Server (" + inn->Address() + ") refuses STARTTLS"), std::string::npos) << Console();
}

// A server whose CAPABILITIES do not list STARTTLS: after CAPABILITIES
// nothing but QUIT in clear (no login), by either engine, and the log says why.
TEST_F(UpstreamTls, StartTlsNotOfferedSendsNothingMore) {
  ft::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve([] {
    return ft::FakeSession{"200 fake ready\r\n", [](const std::string& l) -> ft::FakeReply {
                             if (Lower(l) == "capabilities")
                               return "101 Capability list:\r\nVERSION 2\r\nREADER\r\nAUTHINFO USER\r\n.\r\n";
                             return "500 what?\r\n";
                           }};
  });
  int h = Host(fake.Address(), fake.Port(), "reader", "secret");
  host[static_cast<size_t>(h)].tls = kTlsStartTls;
  ASSERT_EQ(AddNewGroup("alt.tls", 1, 0, 0), 0);
  ASSERT_EQ(OrderDownload("alt.tls", "<none@tls.test>", 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return Console().find("does not offer STARTTLS") != std::string::npos; }, 10000, 100));
  auto_auth = 1;
  auto_user = "reader";
  auto_pass = "secret";
  SuckNowFrom(fake.Address(), fake.Port(), true);
  EXPECT_NE(Console().find("Server (" + fake.Address() + ") does not offer STARTTLS"), std::string::npos) << Console();
  auto_auth = 0;
  ASSERT_GE(fake.Accepted(), 2);
  for (int c = 0; c < fake.Accepted(); ++c) {
    std::vector<std::string> lines = fake.Lines(static_cast<size_t>(c));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "CAPABILITIES");
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(Lower(lines[i]), "quit") << "connection " << c;
  }
}

}  // namespace

namespace {

// A fake that offers STARTTLS; its 382 comes with `after_382` in the same
// write, and the greeting may announce another name.
void ServeStartTls(ft::FakeNntp& fake, const std::string& greeting, const std::string& after_382) {
  fake.Serve([=] {
    return ft::FakeSession{greeting, [=](const std::string& l) -> ft::FakeReply {
                             if (Lower(l) == "capabilities")
                               return "101 Capability list:\r\nVERSION 2\r\nREADER\r\nSTARTTLS\r\n.\r\n";
                             // No TLS here: the handshake ends at once.
                             if (Lower(l) == "starttls")
                               return ft::FakeReply("382 go\r\n" + after_382, ft::FakeReply::After::kClose);
                             return "";
                           }};
  });
}

}  // namespace

// Lines sent in clear behind the 382 must not be taken for answers that
// came over TLS: either engine closes the connection and says why, and
// sends nothing after STARTTLS, not even a TLS hello.
TEST_F(UpstreamTls, ClearBytesAfter382CloseTheConnection) {
  ft::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  ServeStartTls(fake, "200 fake ready\r\n", "281 ok\r\n");
  int h = Host(fake.Address(), fake.Port(), "reader", "secret");
  host[static_cast<size_t>(h)].tls = kTlsStartTls;
  ASSERT_EQ(AddNewGroup("alt.tls", 1, 0, 0), 0);
  ASSERT_EQ(OrderDownload("alt.tls", "<none@tls.test>", 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return Console().find("sends more in clear after 382") != std::string::npos; }, 10000,
                        100))
      << Console();
  auto_auth = 1;
  auto_user = "reader";
  auto_pass = "secret";
  SuckNowFrom(fake.Address(), fake.Port(), true);
  auto_auth = 0;
  EXPECT_NE(Console().find("Server (" + fake.Address() + ") sends more in clear after 382 (281 ok)"),
            std::string::npos)
      << Console();
  ASSERT_GE(fake.Accepted(), 2);
  for (int c = 0; c < fake.Accepted(); ++c) {
    std::vector<std::string> lines = fake.Lines(static_cast<size_t>(c));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "STARTTLS");
    for (size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(Lower(lines[i]), "quit") << "connection " << c;
  }
}

// A greeting in clear before STARTTLS is not vouched for by TLS: the name a
// peer announces in it renames neither the host (whose certificate is
// checked against that name) nor the batch engine's server.
TEST_F(UpstreamTls, ClearGreetingBeforeStartTlsRenamesNothing) {
  ft::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  ServeStartTls(fake, "200 Brisel <evil.example> ready\r\n", "");
  int h = Host(fake.Address(), fake.Port());
  host[static_cast<size_t>(h)].tls = kTlsStartTls;
  ASSERT_EQ(AddNewGroup("alt.tls", 1, 0, 0), 0);
  ASSERT_EQ(OrderDownload("alt.tls", "<none@tls.test>", 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return fake.Lines(0).size() >= 2; }, 10000, 100)) << Console();
  PumpUntil([] { return false; }, 500, 50);
  EXPECT_EQ(host[static_cast<size_t>(h)].name, fake.Address());
  const int mode = host[static_cast<size_t>(h)].mode;
  EXPECT_TRUE(mode == HM_USENET || mode == HM_USENET_OFF) << "taken for a peer: " << mode;
  SuckNowFrom(fake.Address(), fake.Port(), true);
  std::string log = Console();
  EXPECT_EQ(log.find("evil.example"), std::string::npos) << log;
}

// A server set for TLS is found by its name whichever entry ("news.x#2")
// sets it, and a connection to it at a port with no entry of its own is not
// made in clear.
TEST_F(UpstreamTls, ServerSetForTlsIsNeverUsedInClear) {
  ft::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve([] {
    return ft::FakeSession{"200 fake ready\r\n", [](const std::string& l) -> ft::FakeReply {
                             if (Lower(l) == "capabilities") return "101 Capability list:\r\nVERSION 2\r\n.\r\n";
                             if (Lower(l) == "quit") return ft::FakeReply("205 bye\r\n", ft::FakeReply::After::kClose);
                             return "200 ok\r\n";
                           }};
  });
  struct Case {
    const char* what;
    const char* suffix;  // of the entry's name
    int port_offset;     // of the entry's port from the server's
    const char* log;
    const char* first_line;  // the server hears first; "" when no connection
  } const cases[] = {
      {"entry with a suffix", "#2", 0, "does not offer STARTTLS", "CAPABILITIES"},
      {"entry for another port", "", 1, "is set for TLS: it is not used in clear", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostTableReset();
    const int before = fake.Accepted();
    const size_t mark = Console().size();
    int h = Host(fake.Address(), fake.Port() + c.port_offset, "reader", "secret");
    host[static_cast<size_t>(h)].name = fake.Address() + c.suffix;
    host[static_cast<size_t>(h)].tls = kTlsStartTls;
    EXPECT_EQ(HostForServer(fake.Address() + "#7", fake.Port() + c.port_offset), &host[static_cast<size_t>(h)]);
    auto_auth = 1;
    auto_user = "reader";
    auto_pass = "secret";
    SuckNowFrom(fake.Address(), fake.Port(), true);
    auto_auth = 0;
    EXPECT_NE(Console().find(c.log, mark), std::string::npos) << Console().substr(mark);
    if (*c.first_line) {
      ASSERT_EQ(fake.Accepted(), before + 1);
      PumpUntil([] { return false; }, 200, 50);
      std::vector<std::string> lines = fake.Lines(static_cast<size_t>(before));
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], c.first_line);
      for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(Lower(lines[i]), "quit");
    } else {
      EXPECT_EQ(fake.Accepted(), before);
    }
  }
}

// Even over TLS a peer's greeting does not rename a host set for TLS: its
// name is what the next connection's certificate is checked against.
TEST_F(UpstreamTls, GreetingOverTlsKeepsTheHostsName) {
  char tmpl[] = "/tmp/brisel-tlsname-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  TestCert cert = MakeTestCert(dir, "127.0.0.1");
  ASSERT_FALSE(cert.cert_file.empty());
  ASSERT_EQ(ws_tls_client_ca_file(cert.cert_file), "");
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate_file(ctx.get(), cert.cert_file.c_str(), SSL_FILETYPE_PEM), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), cert.key_file.c_str(), SSL_FILETYPE_PEM), 1);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  socklen_t sl = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &sl);
  const int port = ntohs(sa.sin_port);
  std::atomic<int> lines{0};
  // One connection: the greeting of a peer of another name, then "200" to
  // every line.
  std::thread server([&] {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      const char greeting[] = "200 Brisel <evil.example> ready\r\n";
      SSL_write(ssl, greeting, sizeof greeting - 1);
      char buf[1024];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        ++lines;
        if (std::string(buf, static_cast<size_t>(n)).find("QUIT") != std::string::npos) break;
        SSL_write(ssl, "200 ok\r\n", 8);
      }
    }
    SSL_free(ssl);
    close(fd);
  });
  HostTableReset();
  int h = Host("127.0.0.1", port);
  host[static_cast<size_t>(h)].tls = kTlsImplicit;
  ASSERT_EQ(AddNewGroup("alt.tls", 1, 0, 0), 0);
  ASSERT_EQ(OrderDownload("alt.tls", "<none@tls.test>", 10), 0);
  bool talked = PumpUntil([&] { return lines.load() > 0; }, 10000, 50);
  EXPECT_TRUE(talked) << Console();
  EXPECT_EQ(host[static_cast<size_t>(h)].name, "127.0.0.1");
  EXPECT_NE(Console().find("announces the name (evil.example): kept as it is"), std::string::npos) << Console();
  for (int i = 1; i < kSlotCount; ++i)
    if (slots[static_cast<size_t>(i)].sUse == 1 && slots[static_cast<size_t>(i)].sMode == MODE_UPSTREAM) AsKill(i);
  shutdown(lfd, SHUT_RDWR);
  close(lfd);
  PumpUntil([] { return false; }, 200, 50);
  server.join();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

namespace {

// Testing a server names the cause of a failure in the user's words (an
// untrusted certificate with the fingerprint to set, a refused login, a
// refused connection, a server that never greets), and logs in with the
// server's credentials when it has some.
TEST_F(UpstreamTls, TestingAServerNamesTheCause) {
  TlsInn* self_signed = Inn("127.0.0.8", "news.example");
  if (!self_signed) GTEST_SKIP() << "INN with TLS not available: " << SharedTlsInn("127.0.0.8", "")->inn.Error();
  ft::NewsDesk desk;
  desk.user = "reader";
  desk.password = "s3cret";
  desk.require_auth = true;
  ft::FakeNntp login;
  ASSERT_TRUE(login.Start());
  login.Serve(desk.Sessions());
  ft::FakeNntp mute;
  ASSERT_TRUE(mute.Start());
  mute.Serve({ft::Hold()});
  const uint16_t closed_port = FreePort();
  to200 = 1;
  struct Case {
    const char* what;
    std::string address;
    int port;
    int tls;  // of the host entry; -1 no host entry
    std::string user, pass;
    int result;
    std::vector<std::string> said;
  } const cases[] = {
      {"certificate not trusted", "127.0.0.8", self_signed->inn.TlsPort(), kTlsImplicit, "", "", -3,
       {"is not trusted", "tls_fingerprint=" + self_signed->cert.fingerprint}},
      {"login refused", login.Address(), login.Port(), kTlsNone, "reader", "wrong", -2,
       {"login as reader refused (481"}},
      {"login taken", login.Address(), login.Port(), kTlsNone, "reader", "s3cret", 1, {}},
      {"connection refused", "127.0.0.1", closed_port, -1, "", "", -3, {"connection refused"}},
      {"no greeting", mute.Address(), mute.Port(), -1, "", "", -2, {"no answer (timed out)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(ws_tls_client_ca_file(""), "");
    HostTableReset();
    if (c.tls >= 0) {
      int h = Host(c.address, c.port, c.user, c.pass);
      host[static_cast<size_t>(h)].tls = c.tls;
    }
    // For the server that never greets, the one-second tick's countdown
    // runs faster: it times out after two of them.
    uint64_t tick = c.port == mute.Port() ? SetCallbackTimer(100, [] { SlotTimers(); }, true) : 0;
    EXPECT_EQ(ConnectHostAsync(c.address, c.port), c.result) << direct_why;
    if (tick) CancelCallbackTimer(tick);
    for (const std::string& s : c.said) EXPECT_NE(direct_why.find(s), std::string::npos) << direct_why;
    if (c.result == 1) {
      EXPECT_EQ(direct_greeting.substr(0, 4), "200 ");
      EXPECT_TRUE(direct_why.empty()) << direct_why;
    }
  }
  std::vector<std::string> sent = login.Lines(1);
  EXPECT_NE(std::find_if(sent.begin(), sent.end(), [](const std::string& l) { return Lower(l) == "authinfo pass s3cret"; }),
            sent.end())
      << "the login was tested";
}

}  // namespace
