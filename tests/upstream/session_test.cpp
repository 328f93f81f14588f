// The session engine's connection life: the login in every form a server
// answers it, the failures of resolving, connecting and waiting, and what a
// connection leaves behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "platform/resolver.h"
#include "platform/wsock.h"
#include "session_fixture.h"
#include "tests/common/free_port.h"

namespace {

namespace ft = brisel_test;
using ft::FakeNntp;
using ft::FakeScript;

// Each case scripts the fake server's side of one connection, runs a direct action that logs in as
// "u" with password "p" when auth is 1, and checks four things: the result, the error code, the
// commands the fake received, and that both the slot and the socket are released. A result of 1 is
// a working session. A result of -2 is a refusal, with direct_error holding the server's code or a
// kFail constant.
TEST_F(Upstream, LoginAnswersOfTheServer) {
  struct Case {
    const char* what;
    FakeScript script;
    int auth;
    int result, error;
    // The commands the fake records on its first connection, in the order and the lower-case form
    // the engine sends them.
    std::vector<std::string> lines;
  };
  const std::vector<std::string> mode{"mode reader"};
  const std::vector<std::string> login{"mode reader", "authinfo user u", "authinfo pass p"};
  // Both 200 and 201 greetings count as success, since only reading is needed. 400, 502 and the
  // non-greeting 199 end with -2 and that code. A 480 to MODE READER makes the engine log in and
  // then send MODE READER a second time.
  const Case cases[] = {
      {"posting allowed", {ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Hold()}, 0, 1, 0, mode},
      {"posting not allowed is no obstacle to reading",
       {ft::Send("201 no posting\r\n"), ft::Expect("MODE READER"), ft::Send("201 ok\r\n"), ft::Hold()}, 0, 1, 0, mode},
      {"a peer that refuses", {ft::Send("502 Brisel busy\r\n"), ft::Hold()}, 0, -2, 502, {}},
      {"a server that refuses", {ft::Send("502 go away\r\n"), ft::Hold()}, 0, -2, 502, {}},
      {"overloaded", {ft::Send("400 too many\r\n"), ft::Hold()}, 0, -2, 400, {}},
      {"not a greeting", {ft::Send("199 what\r\n"), ft::Hold()}, 0, -2, 199, {}},
      {"login after the mode command",
       {ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Expect("AUTHINFO USER u"),
        ft::Send("381 more\r\n"), ft::Expect("AUTHINFO PASS p"), ft::Send("281 ok\r\n"), ft::Hold()},
       1, 1, 0, login},
      {"user refused",
       {ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Expect("AUTHINFO USER"), ft::Send("482 no\r\n"),
        ft::Hold()},
       1, -2, 482, {"mode reader", "authinfo user u"}},
      {"password refused",
       {ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Expect("AUTHINFO USER"), ft::Send("381 more\r\n"),
        ft::Expect("AUTHINFO PASS"), ft::Send("481 bad\r\n"), ft::Hold()},
       1, -2, 481, login},
      {"password refused for good",
       {ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Expect("AUTHINFO USER"), ft::Send("381 more\r\n"),
        ft::Expect("AUTHINFO PASS"), ft::Send("502 no\r\n"), ft::Hold()},
       1, -2, 502, login},
      {"close during the mode command", {ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Close()}, 0, -2, kFailClosedAfterMode, mode},
      {"a server that wants the login before the mode command",
       {ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Send("480 login first\r\n"), ft::Expect("AUTHINFO USER"),
        ft::Send("381 more\r\n"), ft::Expect("AUTHINFO PASS"), ft::Send("281 ok\r\n"), ft::Expect("MODE READER"),
        ft::Send("200 ok\r\n"), ft::Hold()},
       1, 1, 0, {"mode reader", "authinfo user u", "authinfo pass p", "mode reader"}},
      {"greeting and more in one read",
       {ft::Send("200 hi\r\nextra noise\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Hold()}, 0, 1, 0, mode},
  };
  // A fresh fake per case, so Lines(0) is always this case's single connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNntp fake;
    ASSERT_TRUE(fake.Start());
    fake.Serve(c.script);
    EXPECT_EQ(Direct(fake, c.auth, "u", "p"), c.result);
    // Direct clears direct_error before each run, so it is compared only where a failure is
    // expected.
    if (c.result != 1) {
      EXPECT_EQ(direct_error, c.error);
    }
    // The fake may record the last command after direct_result is already set, so the loop is
    // pumped for up to 2 s until enough lines arrived.
    PumpUntil([&] { return fake.Lines(0).size() >= c.lines.size(); }, 2000);
    EXPECT_EQ(fake.Lines(0), c.lines);
    EXPECT_EQ(UpstreamSlots(), 0) << "the slot is freed";
    EXPECT_TRUE(PumpUntil([&] { return fake.OpenConnections() == 0; }, 3000)) << "the connection is closed";
  }
}

// Three ways to fail before any greeting, each with its own code pair. A failed lookup gives -2
// with error 2. A refused connect gives -3 with ECONNREFUSED. A silent server gives -2 with
// kFailNoAnswer.
TEST_F(Upstream, ResolverConnectAndSilenceFailures) {
  // An unknown name.
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  // The .invalid top-level domain never resolves, so this exercises the lookup failure path
  // through the real resolver.
  post_hostname = "nosuch.invalid";
  post_ip = NetAddr{};
  post_port = 119;
  post_authflag = 0;
  am_downmode = 7;
  direct_result = direct_error = 0;
  ASSERT_EQ(StartUpstreamAction(ACT_DIRECT), 0);
  // The real resolver may take a while, hence the 20 s limit.
  ASSERT_TRUE(PumpUntil([] { return direct_result != 0; }, 20000));
  EXPECT_EQ(direct_result, -2);
  EXPECT_EQ(direct_error, 2);
  EXPECT_EQ(UpstreamSlots(), 0);

  // A refused port.
  uint16_t closed = FreePort();
  post_hostname = "127.0.0.1";
  post_port = closed;
  direct_result = direct_error = 0;
  ASSERT_EQ(StartUpstreamAction(ACT_DIRECT), 0);
  ASSERT_TRUE(PumpUntil([] { return direct_result != 0; }));
  EXPECT_EQ(direct_result, -3);
  EXPECT_EQ(direct_error, ECONNREFUSED);
  EXPECT_EQ(UpstreamSlots(), 0);

  // A server that accepts and never speaks: the greeting time-out.
  fake.Serve(FakeScript{ft::Hold()});
  // A greeting time-out of 2 s is driven by the one-second tick, which Direct runs every 100 ms
  // here. Without that tick the silent server would hold the action until Direct's own 15 s limit.
  to200 = 2;
  EXPECT_EQ(Direct(fake, 0, "", "", 100), -2);
  EXPECT_EQ(direct_error, kFailNoAnswer);
  EXPECT_EQ(UpstreamSlots(), 0);
  EXPECT_TRUE(PumpUntil([&] { return fake.OpenConnections() == 0; }, 3000));
}

// A server on IPv6: reached by its address literal, bare or bracketed, and
// by a name that has only an IPv6 address. A name with several addresses is
// tried address by address: one that refuses gives way to the next.
TEST_F(Upstream, Ipv6ServersAreReached) {
  FakeNntp fake;
  if (!fake.Start("::1")) GTEST_SKIP() << "this machine has no IPv6 loopback (::1): IPv6 servers not tested";
  fake.Serve(FakeScript{ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Hold()});
  NetAddr v4_loop = NetAddr::FromV4(htonl(INADDR_LOOPBACK)), v6_loop;
  ASSERT_TRUE(ParseAddr("::1", &v6_loop));
  // The lookup is replaced for these names. v6only.example yields only ::1. both.example yields
  // the IPv4 loopback first, where the fake does not listen, so the engine must move on to ::1
  // after the refusal. Any other name reports kLookupNotFound.
  SetLookupForTests([&](const std::string& name, std::vector<NetAddr>* out) {
    if (name == "v6only.example") {
      out->push_back(v6_loop);
      return 0;
    }
    if (name == "both.example") {
      // The IPv4 address first, where nothing listens on the fake's port.
      *out = {v4_loop, v6_loop};
      return 0;
    }
    return int{kLookupNotFound};
  });
  struct Case {
    const char* name;
    int result;
  } cases[] = {{"::1", 1}, {"[::1]", 1}, {"v6only.example", 1}, {"both.example", 1}, {"nosuch.example", -2}};
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    post_hostname = c.name;
    post_ip = NetAddr{};
    post_port = fake.Port();
    post_authflag = 0;
    post_servernumber = 0;
    am_downmode = 7;
    direct_result = direct_error = 0;
    ASSERT_EQ(StartUpstreamAction(ACT_DIRECT), 0);
    ASSERT_TRUE(PumpUntil([] { return direct_result != 0; }, 15000));
    EXPECT_EQ(direct_result, c.result) << "error " << direct_error;
    if (c.result == 1) ++accepted;
    // accepted rises once per successful case. The refused IPv4 attempt of both.example never
    // reaches the fake, so the fake's count matches exactly.
    EXPECT_EQ(fake.Accepted(), accepted);
    EXPECT_EQ(UpstreamSlots(), 0);
  }
  // The real lookup is restored before the literal test below.
  SetLookupForTests(nullptr);
  // "[::1]:PORT" as a direct target names its port.
  post_hostname = "[::1]:" + std::to_string(fake.Port());
  post_port = 119;
  direct_result = 0;
  ASSERT_EQ(StartUpstreamAction(ACT_DIRECT), 0);
  ASSERT_TRUE(PumpUntil([] { return direct_result != 0; }, 15000));
  EXPECT_EQ(direct_result, 1);
  EXPECT_EQ(fake.Accepted(), accepted + 1);
}

// A hundred sequential logins, each closed at the end of its action. The socket count measured
// before them must come back to the same value, and the fake must see every connection closed.
TEST_F(Upstream, HundredConnectionsLeaveNothingBehind) {
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve(FakeScript{ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Hold()});
  Pump(50);
  const size_t sockets_before = ws_open_count();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Direct(fake), 1) << "connection " << i;
  EXPECT_EQ(UpstreamSlots(), 0);
  EXPECT_TRUE(PumpUntil([&] { return ws_open_count() == sockets_before; }, 5000));
  EXPECT_TRUE(PumpUntil([&] { return fake.OpenConnections() == 0; }, 5000));
  EXPECT_EQ(fake.Accepted(), 100);
}

// The password must reach the server but never the console. The log shows a placeholder in its
// place even while ioDsp is set for the exchange.
TEST_F(Upstream, PasswordNeverReachesTheLog) {
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve(FakeScript{ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Expect("AUTHINFO USER"),
                        ft::Send("381 more\r\n"), ft::Expect("AUTHINFO PASS"), ft::Send("281 ok\r\n"), ft::Hold()});
  FILE* cap = tmpfile();
  ASSERT_NE(cap, nullptr);
  ConsoleSetStream(cap);
  ioDsp = 1;
  int r = Direct(fake, 1, "someone", "s3cret-Pw");
  ioDsp = 0;
  ConsoleSetStream(nullptr);
  EXPECT_EQ(r, 1);
  // The fake's last recorded line proves the real password was sent.
  EXPECT_EQ(fake.Lines(0).back(), "authinfo pass s3cret-Pw") << "the server gets it";
  std::string text;
  // The console stream was written through this file, so it is rewound before being read back
  // whole.
  rewind(cap);
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, cap)) > 0) text.append(b, n);
  fclose(cap);
  EXPECT_NE(text.find("xxx password xxx"), std::string::npos);
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
}

}  // namespace

namespace {

// Every way a connection can end while it works for the queue: closed by the
// server in each state, or silent past a time-out. The connection is freed,
// no temporary file stays, and the article is listed missing (the only host
// could not give it).
TEST_F(Upstream, ClosesAndTimeoutsInEveryStateFreeTheConnection) {
  // logged is a piece of text the captured console must contain for that way of ending.
  struct Case {
    const char* what;
    FakeScript script;
    int auth;
    const char* logged;
  };
  // Prefixes the greeting and MODE READER exchange, so each case's script starts at the step it
  // tests.
  auto login = [](FakeScript then) {
    FakeScript s{ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n")};
    s.insert(s.end(), then.begin(), then.end());
    return s;
  };
  // The first cases end during login. Those ending after GROUP or ARTICLE, or during the article,
  // expect the engine's logged state number. The silent ones expect a time-out message for their
  // step.
  const Case cases[] = {
      {"closed at once", {ft::Close()}, 0, "Reason: the server closed the connection at once"},
      {"closed after the user", login({ft::Expect("AUTHINFO USER"), ft::Close()}), 1, "Reason: the server closed the connection after the user name"},
      {"closed after the password",
       login({ft::Expect("AUTHINFO USER"), ft::Send("381 more\r\n"), ft::Expect("AUTHINFO PASS"), ft::Close()}), 1,
       "Reason: the server closed the connection after the password"},
      {"closed after the mode command", {ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Close()}, 0,
       "Reason: the server closed the connection after MODE READER"},
      {"closed after GROUP", login({ft::Expect("GROUP"), ft::Close()}), 0, "(mode:301)"},
      {"closed after ARTICLE", login({ft::Expect("GROUP"), ft::Send("211 1 1 1 alt.test\r\n"), ft::Expect("ARTICLE"),
                                      ft::Close()}),
       0, "(mode:302)"},
      {"closed inside the article",
       login({ft::Expect("GROUP"), ft::Send("211 1 1 1 alt.test\r\n"), ft::Expect("ARTICLE"),
              ft::Send("220 0 <x@t>\r\nMessage-ID: <x@t>\r\n\r\npart of it\r\n"), ft::Close()}),
       0, "(mode:303)"},
      {"silent after the user", login({ft::Expect("AUTHINFO USER"), ft::Hold()}), 1, "TimeOut. Mode=201"},
      {"silent after GROUP", login({ft::Expect("GROUP"), ft::Hold()}), 0, "Timeout in Group-Command"},
      {"silent after ARTICLE",
       login({ft::Expect("GROUP"), ft::Send("211 1 1 1 alt.test\r\n"), ft::Expect("ARTICLE"), ft::Hold()}), 0,
       "Timeout in Article-Command"},
      {"silent inside the article",
       login({ft::Expect("GROUP"), ft::Send("211 1 1 1 alt.test\r\n"), ft::Expect("ARTICLE"),
              ft::Send("220 0 <x@t>\r\nMessage-ID: <x@t>\r\n\r\npart of it\r\n"), ft::Hold()}),
       0, "Timeout in Article download"},
  };
  // The ordered article belongs to alt.test, so the group has to exist first.
  ASSERT_EQ(AddNewGroup("alt.test", 1, 0, 0), 0);
  // Time-outs of one second let every silent case end within the 8 s wait, given the 100 ms tick.
  to200 = 1;
  to_response_article = 1;
  to_receive_article = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with an empty host table, the manager stopped and no missing list, so the
    // file's appearance belongs to this case alone.
    HostTableReset();
    DownloadManager(0);
    RemoveFile(MissingFilePath());
    FakeNntp fake;
    ASSERT_TRUE(fake.Start());
    fake.Serve(c.script);
    // The single host for this fake. Once it fails, no other host is left, so the article is given
    // up.
    Host("127.0.0.1", fake.Port(), c.auth ? "u" : "", c.auth ? "p" : "");
    FILE* cap = tmpfile();
    ConsoleSetStream(cap);
    ASSERT_EQ(OrderDownload("alt.test", "<x@t>", 10), 0);
    // The tick runs every 100 ms so the time-outs fire. The case is done when no upstream slot is
    // left and the missing list has been written.
    bool listed = PumpUntil([&] { return UpstreamSlots() == 0 && FileExists(MissingFilePath()); }, 8000, 100);
    ConsoleSetStream(nullptr);
    std::string log;
    rewind(cap);
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, cap)) > 0) log.append(b, n);
    fclose(cap);
    EXPECT_TRUE(listed);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log.substr(0, 3000);
    EXPECT_EQ(UpstreamSlots(), 0);
    // A download interrupted at any point must not leave a .ntx file behind in the message
    // directory.
    std::vector<std::string> left = ListDir(msgdir, "*.ntx");
    EXPECT_TRUE(left.empty()) << "a temporary article file stayed: " << (left.empty() ? "" : left[0]);
  }
}

}  // namespace

namespace {

// A server that cannot be reached is switched off until the operator
// switches it on: the host record says why, for the host listing.
TEST_F(Upstream, AHostSwitchedOffAfterAFailedConnectionRecordsWhy) {
  ASSERT_EQ(AddNewGroup("alt.test", 1, 0, 0), 0);
  // No server on this port, so the first connection is refused.
  int h = Host("127.0.0.1", FreePort());
  EXPECT_EQ(host[static_cast<size_t>(h)].disabled_reason, "");
  ASSERT_EQ(OrderDownload("alt.test", "<off@t>", 10), 0);
  // The failure switches the host to HM_USENET_OFF. The tick drives the retry and failure
  // handling.
  ASSERT_TRUE(PumpUntil([&] { return host[static_cast<size_t>(h)].mode == HM_USENET_OFF; }, 8000, 100));
  const std::string why = host[static_cast<size_t>(h)].disabled_reason;
  // The reason text must start with the failure phrase; whatever follows it is not checked.
  EXPECT_EQ(why.rfind("connection failed: connection refused", 0), 0u) << why;
  // Switching the host on restores the usable mode and clears the reason.
  ASSERT_EQ(HostSwitchOn(h), 0);
  EXPECT_EQ(host[static_cast<size_t>(h)].mode, HM_USENET);
  EXPECT_EQ(host[static_cast<size_t>(h)].disabled_reason, "");
}

// An idle connection quits when its countdown runs out; a verification on an
// idle connection asks DATE and marks the peer present.
TEST_F(Upstream, IdleConnectionsQuitAndAVerificationAsksTheDate) {
  // The desk serves every connection, so Lines(0) and Lines(1) are the first and second
  // connections.
  ft::NewsDesk desk;
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  int h = Host("127.0.0.1", fake.Port());
  ASSERT_EQ(AsyncConnectOne(h), 0);
  // The first slot in kUpIdle, or 0 when none is, since slot 0 is never scanned.
  auto idle = [] {
    for (int i = 1; i < kSlotCount; ++i)
      if (slots[static_cast<size_t>(i)].sUse == 1 && slots[static_cast<size_t>(i)].asMode == kUpIdle) return i;
    return 0;
  };
  ASSERT_TRUE(PumpUntil([&] { return idle() != 0; }));
  // Verification on the idle connection.
  vfyTimer2 = 0;
  // A watched peer, which a successful DATE answer should turn into HM_PEER.
  host[static_cast<size_t>(h)].mode = HM_PEER_WATCH;
  ASSERT_EQ(VerifyHostAsync(h), 0);
  ASSERT_TRUE(PumpUntil([&] { return UpstreamSlots() == 0; }));
  EXPECT_EQ(host[static_cast<size_t>(h)].mode, HM_PEER) << "the peer answered DATE";
  std::vector<std::string> lines = fake.Lines(0);
  ASSERT_GE(lines.size(), 3u);
  // After a verification on an idle connection, its last two commands are DATE and then QUIT.
  EXPECT_EQ(lines[lines.size() - 2], "date");
  EXPECT_EQ(lines.back(), "quit");
  // A fresh idle connection whose countdown runs out says goodbye.
  host[static_cast<size_t>(h)].mode = HM_USENET;
  ASSERT_EQ(AsyncConnectOne(h), 0);
  ASSERT_TRUE(PumpUntil([&] { return idle() != 0; }));
  // A countdown of one ends at the next tick, which runs every 100 ms below.
  slots[static_cast<size_t>(idle())].sTimerAct = 1;
  ASSERT_TRUE(PumpUntil([&] { return UpstreamSlots() == 0; }, 5000, 100));
  // The second connection, opened after the first one quit, also ends with QUIT.
  EXPECT_EQ(fake.Lines(1).back(), "quit");
}

}  // namespace
