// The NNTP listener and its slots over real loopback connections. Callers are
// played from 127.0.0.x: 127.0.0.1 is this machine, and with "subnet_ip" on
// another network every other 127.0.0.x is a remote caller.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/loop.h"
#include "platform/profile.h"
#include "server/access.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "tests/server/listener_fixture.h"
#include "upstream/hosts.h"
#include "upstream/volume.h"

namespace {

TEST_F(Listener, NinetyReadersThenOverloadWhileTheOthersAreServed) {
  std::vector<int> fds;
  for (int i = 0; i < 90; ++i) {
    fds.push_back(Connect("127.0.0.1"));
    ASSERT_EQ(Line(fds.back()).rfind(Greeting(), 0), 0u) << i;
    // Readers at work: none of them gives up its slot to a new caller.
    Send(fds.back(), "mode reader\r\n");
    ASSERT_EQ(Line(fds.back()).substr(0, 3), "200") << i;
  }
  EXPECT_EQ(sAnz, 90);
  int extra = Connect("127.0.0.1");
  EXPECT_EQ(Line(extra), "400 Brisel-NNTP-Server: Overload. Try later.\r\n");
  int64_t t0 = LoopNowMs();
  for (int fd : {fds[0], fds[45], fds[89]}) {
    Send(fd, "date\r\n");
    EXPECT_EQ(Line(fd).substr(0, 3), "111");
  }
  EXPECT_EQ(Line(extra, 2000), "<eof>");
  int64_t waited = LoopNowMs() - t0;
  EXPECT_GE(waited, 350);
  EXPECT_LE(waited, 1500);
}

// Callers that connect and say nothing cannot lock readers out: when every
// slot is taken the one that has been silent longest makes room, and a reader
// that came after a thousand of them is served at once. Readers that have
// sent a command keep their slots.
TEST_F(Listener, AThousandSilentCallersLeaveRoomForAReader) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  if (rl.rlim_cur < 1200) {
    rlimit want = rl;
    want.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &want);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1200) GTEST_SKIP() << "the test needs 1,200 open files, the limit is " << rl.rlim_cur;
  int working = Connect("127.0.0.1");
  ASSERT_EQ(Line(working).rfind(Greeting(), 0), 0u);
  ASSERT_EQ((Send(working, "mode reader\r\n"), Line(working)).substr(0, 3), "200");
  // All at once: they wait in the listen queue, the reader behind them.
  std::vector<int> silent;
  for (int i = 0; i < 1000; ++i) silent.push_back(Connect("127.0.0.1"));
  int64_t t0 = LoopNowMs();
  int reader = Connect("127.0.0.1");
  EXPECT_EQ(Line(reader).rfind(Greeting(), 0), 0u);
  Send(reader, "date\r\n");
  EXPECT_EQ(Line(reader).substr(0, 4), "111 ");
  // Served, not refused; the time is a figure (about a second on a loaded
  // machine with the sanitizers), bounded loosely so that speed decides
  // nothing here.
  const int64_t served_ms = LoopNowMs() - t0;
  EXPECT_LT(served_ms, 10000);
  RecordProperty("reader_served_ms", static_cast<int>(served_ms));
  EXPECT_EQ(sAnz, 90);
  Send(working, "date\r\n");
  EXPECT_EQ(Line(working).substr(0, 4), "111 ") << "a reader at work keeps its slot";
  // The first silent callers were told why, and closed; the last ones still
  // hold their slots.
  std::string l = Line(silent[0]);
  if (l.rfind(Greeting(), 0) == 0) l = Line(silent[0]);  // greeted before it made room, or not
  EXPECT_EQ(l, "400 Brisel-NNTP-Server: closed, you sent nothing and others are waiting.\r\n");
  EXPECT_EQ(Line(silent[0]), "<eof>");
  EXPECT_EQ(Line(silent.back()).rfind(Greeting(), 0), 0u);
  Send(silent.back(), "date\r\n");
  EXPECT_EQ(Line(silent.back()).substr(0, 4), "111 ");
}

// A full table makes room only for a caller that may stay: one that any
// check turns away (the lock-out list, the reserve for local readers, the
// access file, the limit per address, the sharing limit) is told why and
// closes no silent reader's connection on its way out.
TEST_F(Listener, ARefusedCallerDisplacesNoSilentReader) {
  std::ofstream(datadir + "/NoAccess.txt") << "127.0.0.7\r\n";
  std::ofstream(datadir + "/access.dat") << "127.0.0.9, K\r\n127.0.0.*, rx\r\n";
  share_max = 20;
  local_reserve = 0;
  // Two remote readers at work, then silent local callers in every other
  // slot.
  for (int i = 0; i < 2; ++i) {
    int fd = Connect("127.0.0.6");
    ASSERT_EQ(Line(fd).rfind(Greeting(), 0), 0u) << i;
    Send(fd, "mode reader\r\n");
    ASSERT_EQ(Line(fd).substr(0, 3), "200") << i;
  }
  std::vector<int> silent;
  for (int i = 0; i < 88; ++i) {
    silent.push_back(Connect("127.0.0.1"));
    ASSERT_EQ(Line(silent.back()).rfind(Greeting(), 0), 0u) << i;
  }
  ASSERT_EQ(sAnz, 90);
  struct Case {
    const char* what;
    const char* from;
    int reserve, selective, multi, share;
    const char* reply;
  } const cases[] = {
      {"locked out", "127.0.0.7", 0, 0, 0, 20, "502 Brisel-NNTP-Server: You are locked out!\r\n"},
      {"reserve for local readers", "127.0.0.5", 5, 0, 0, 20, "400 Brisel-NNTP-Server: Overload. Try later.\r\n"},
      {"access file", "127.0.0.9", 0, 1, 0, 20, "502 Brisel <testhost> You have no permission to talk.\r\n"},
      {"one address", "127.0.0.6", 0, 0, 1, 20, "502 Brisel-NNTP-Server: Multiple connections not allowed.\r\n"},
      {"sharing limit", "127.0.0.8", 0, 0, 0, 2, "400 Brisel <testhost> Too may connections (2).\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    local_reserve = c.reserve;
    access_selective = c.selective;
    no_multi = c.multi;
    share_max = c.share;
    int fd = Connect(c.from);
    EXPECT_EQ(Line(fd), c.reply);
    EXPECT_EQ(sAnz, 90);
    Send(silent[0], "date\r\n");
    EXPECT_EQ(Line(silent[0]).substr(0, 4), "111 ") << "the oldest silent reader keeps its slot";
    silent.erase(silent.begin());  // it has spoken now
  }
  // A caller that may stay still makes room.
  local_reserve = access_selective = no_multi = 0;
  share_max = 20;
  int fd = Connect("127.0.0.1");
  EXPECT_EQ(Line(fd).rfind(Greeting(), 0), 0u);
  EXPECT_EQ(Line(silent[0]), "400 Brisel-NNTP-Server: closed, you sent nothing and others are waiting.\r\n");
}

// The slot table follows the descriptor limit, raised to the hard limit,
// instead of a fixed few.
TEST(SlotTable, SizedFromTheDescriptorLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  int n = SlotsForDescriptorLimit();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, after.rlim_max) << "the soft limit is raised to the hard one";
  EXPECT_GE(n, 1);
  EXPECT_LT(n, kSlotCount);
  if (after.rlim_cur != RLIM_INFINITY && after.rlim_cur > 66) {
    EXPECT_EQ(n, static_cast<int>(std::min<rlim_t>((after.rlim_cur - 64) / 2, kSlotCount - 1)));
  }
  if (after.rlim_cur >= 1024) {
    EXPECT_GE(n, 480) << "far more than the old fixed 90";
  }
  setrlimit(RLIMIT_NOFILE, &before);
}

TEST_F(Listener, SharingLimitCountsOnlyRemoteCallers) {
  share_max = 0;  // raised to 1
  int a = Connect("127.0.0.5");
  ASSERT_EQ(Line(a).rfind(Greeting(), 0), 0u);
  int b = Connect("127.0.0.6");
  EXPECT_EQ(Line(b), "400 Brisel <testhost> Too may connections (1).\r\n");
  for (int i = 0; i < 3; ++i) {
    int l = Connect("127.0.0.1");
    EXPECT_EQ(Line(l).rfind(Greeting(), 0), 0u) << "local readers never count";
  }
}

TEST_F(Listener, MultipleConnectionsFromOneRemoteAddress) {
  no_multi = 1;
  share_max = 20;
  int a = Connect("127.0.0.5");
  ASSERT_EQ(Line(a).rfind("200 ", 0), 0u);
  int b = Connect("127.0.0.5");
  EXPECT_EQ(Line(b).rfind("200 ", 0), 0u);
  int c = Connect("127.0.0.5");
  EXPECT_EQ(Line(c), "502 Brisel-NNTP-Server: Multiple connections not allowed.\r\n");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Line(Connect("127.0.0.1")).rfind("200 ", 0), 0u);
}

TEST_F(Listener, LockOutList) {
  std::ofstream(datadir + "/NoAccess.txt") << "; 127.0.0.8 is fine\r\n127.0.0.7\r\n127.0.1.*\r\n";
  share_max = 20;
  struct Case {
    const char* from;
    bool locked;
  } cases[] = {{"127.0.0.7", true}, {"127.0.1.9", true}, {"127.0.0.8", false}, {"127.0.0.70", false}};
  for (const auto& c : cases) {
    int fd = Connect(c.from);
    std::string l = Line(fd);
    if (c.locked)
      EXPECT_EQ(l, "502 Brisel-NNTP-Server: You are locked out!\r\n") << c.from;
    else
      EXPECT_EQ(l.rfind("200 ", 0), 0u) << c.from;
  }
}

TEST_F(Listener, ARefusalIsCountedAsTrafficOfItsSlot) {
  std::ofstream(datadir + "/NoAccess.txt") << "127.0.0.7\r\n";
  for (Slot& k : slots) k.sTrafout = 0;
  int fd = Connect("127.0.0.7");
  std::string refusal = Line(fd);
  ASSERT_EQ(refusal.rfind("502 ", 0), 0u);
  long counted = 0;
  for (const Slot& k : slots) counted += k.sTrafout;
  EXPECT_EQ(counted, static_cast<long>(refusal.size()));
}

// The sockets list shows what a reader sent and got since it connected,
// whatever the one-second tick has moved on.
TEST_F(Listener, SocketsListShowsTheBytesOfTheConnection) {
  int fd = Connect("127.0.0.1");
  std::string greeting = Line(fd);
  ASSERT_EQ(greeting.rfind("200 ", 0), 0u);
  TrafficSecond();
  Send(fd, "date\r\n");
  std::string date = Line(fd);
  ASSERT_EQ(date.rfind("111 ", 0), 0u);
  TrafficSecond();
  std::string list = SocketsList();
  std::string want = "in 6 out " + std::to_string(greeting.size() + date.size());
  EXPECT_NE(list.find(want), std::string::npos) << list << " (want " << want << ")";
}

TEST_F(Listener, LoginIsRequiredAfterTheSameGreeting) {
  access_selective = 1;
  std::ofstream(datadir + "/access.dat") << "127.0.0.1, rx\r\n+ everybody else logs in\r\n";
  int fd = Connect("127.0.0.5");
  ASSERT_EQ(Line(fd).rfind(Greeting(), 0), 0u);
  Send(fd, "list\r\n");
  EXPECT_EQ(Line(fd).substr(0, 3), "480");
}

TEST_F(Listener, IdleConnectionIsClosedAfterTimerInact) {
  timer_inact = 2;
  int fd = Connect("127.0.0.1");
  ASSERT_EQ(Line(fd).rfind("200 ", 0), 0u);
  SlotTimers();
  Pump(20);
  EXPECT_EQ(sAnz, 1);
  SlotTimers();
  EXPECT_EQ(Line(fd, 1000), "<eof>");
  EXPECT_EQ(sAnz, 0);
}

// Callers that connect and say nothing: remote ones are limited per address
// and never take the last slots, so a local reader still gets in; all of
// them give their slots back shortly, while a caller that spoke stays.
TEST_F(Listener, IdleCallersCannotLockReadersOut) {
  share_max = 200;
  timer_initial = 3;
  std::vector<int> idle;
  int accepted = 0, per_address = 0, reserved = 0;
  for (int a = 2; a <= 13; ++a) {
    for (int i = 0; i < 9; ++i) {
      int fd = Connect(("127.0.0." + std::to_string(a)).c_str());
      std::string l = Line(fd);
      if (l.rfind("200 ", 0) == 0) {
        ++accepted;
        idle.push_back(fd);
      } else if (l == "400 Brisel-NNTP-Server: Too many connections from your address.\r\n") {
        ++per_address;
      } else if (l == "400 Brisel-NNTP-Server: Overload. Try later.\r\n") {
        ++reserved;
      } else {
        ADD_FAILURE() << l;
      }
    }
  }
  EXPECT_EQ(accepted, 90 - 5) << "five slots stay for local readers";
  EXPECT_EQ(per_address, 10) << "the ninth from each address that got eight";
  EXPECT_GT(reserved, 0);
  int local = Connect("127.0.0.1");
  ASSERT_EQ(Line(local).rfind(Greeting(), 0), 0u);
  Send(local, "date\r\n");
  EXPECT_EQ(Line(local).substr(0, 3), "111");
  // One remote caller speaks, one sends half a command.
  Send(idle[0], "date\r\n");
  EXPECT_EQ(Line(idle[0]).substr(0, 3), "111");
  Send(idle[1], "da");
  for (int i = 0; i < 3; ++i) {
    SlotTimers();
    Pump(5);
  }
  Pump(50);
  EXPECT_EQ(Line(idle[1], 500), "<eof>") << "half a command is no command";
  EXPECT_EQ(Line(idle.back(), 500), "<eof>");
  EXPECT_EQ(sAnz, 2) << "only the two that spoke are left";
  Send(idle[0], "date\r\n");
  EXPECT_EQ(Line(idle[0]).substr(0, 3), "111");
  int later = Connect("127.0.0.20");
  EXPECT_EQ(Line(later).rfind(Greeting(), 0), 0u) << "the slots came back";
}

TEST_F(Listener, QuitClosesFiveSecondsLater) {
  int fd = Connect("127.0.0.1");
  ASSERT_EQ(Line(fd).rfind("200 ", 0), 0u);
  Send(fd, "quit\r\n");
  EXPECT_EQ(Line(fd).substr(0, 3), "205");
  Send(fd, "date\r\n");
  EXPECT_EQ(Line(fd), "400 Your connection is closed.\r\n");
  for (int i = 0; i < 4; ++i) SlotTimers();
  Pump(20);
  EXPECT_EQ(sAnz, 1);
  SlotTimers();
  EXPECT_EQ(Line(fd, 1000), "<eof>");
}

TEST_F(Listener, RefusalBurstDoesNotDelayTheTick) {
  std::ofstream(datadir + "/NoAccess.txt") << "127.0.2.*\r\n";
  std::vector<int64_t> late;
  int64_t due = LoopNowMs() + 20;
  uint64_t t = SetCallbackTimer(20, [&] {
    int64_t now = LoopNowMs();
    late.push_back(now - due);
    while (due <= now) due += 20;
  }, true);
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = inet_addr(("127.0.2." + std::to_string(1 + i % 250)).c_str());
    bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    clients_.push_back(fd);
    fds.push_back(fd);
    if (i % 20 == 0) Pump(1);
  }
  Pump(1200);
  CancelCallbackTimer(t);
  int refused = 0;
  for (int fd : fds) {
    char b[256];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n > 0 && std::string(b, static_cast<size_t>(n)).find("locked out") != std::string::npos) ++refused;
  }
  EXPECT_EQ(refused, 200);
  ASSERT_FALSE(late.empty());
  int64_t worst = *std::max_element(late.begin(), late.end());
  EXPECT_LT(worst, 60) << "a refusal waited on the loop";
  EXPECT_EQ(sAnz, 0);
}

TEST_F(Listener, EveryListenerIsTriedAndEachFailureLogged) {
  StopServer();
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port_);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  MyHTTP = FreePort();
  bind_http = "127.0.0.1";
  EXPECT_EQ(StartServer(), -2);
  EXPECT_EQ(server_open, 2) << "the web listener opened although NNTP failed";
  close(blocker);
}

TEST(AccessRules, PermissionsAndLocalClasses) {
  struct Perm {
    const char* text;
    int bits;
  } perms[] = {
      {"rx", PERM_APPLIED | PERM_READ | PERM_XOVER},
      {"* ; comment with N and h", PERM_APPLIED | PERM_READ | PERM_POST | PERM_IHAVE | PERM_XOVER | PERM_GROUPLIST | PERM_WWW},
      {"rgS3", PERM_APPLIED | PERM_READ | PERM_GROUPLIST | PERM_GROUPS | (3 << 16)},
      {"rLh", PERM_APPLIED | PERM_READ | PERM_NOLOG | PERM_ALLHEAD},
  };
  for (const auto& p : perms) {
    AccessPermission(p.text);
    EXPECT_EQ(acc_permission, p.bits) << p.text;
  }
  unsigned long saved_subnet = subnet_ip, saved_local = local_ip;
  local_ip = IpsToIp("10.1.2.3");
  subnet_ip = 0;
  struct Lan {
    const char* ip;
    int local;
  } lans[] = {{"127.0.0.1", 1}, {"10.1.2.3", 1},   {"10.1.2.200", 1},   {"10.1.3.1", 0},
              {"172.16.9.9", 1}, {"172.20.1.1", 0}, {"192.168.200.1", 1}, {"8.8.8.8", 0}};
  for (const auto& l : lans) EXPECT_EQ(CheckLocalIp(IpsToIp(l.ip)), l.local) << l.ip;
  subnet_ip = IpsToIp("10.5.5.0");
  EXPECT_EQ(CheckLocalIp(IpsToIp("10.1.2.200")), 0) << "another subnet replaces this machine's";
  EXPECT_EQ(CheckLocalIp(IpsToIp("10.5.5.9")), 1);
  EXPECT_EQ(CheckLocalIp(IpsToIp("192.168.1.1")), 1);
  subnet_ip = saved_subnet;
  local_ip = saved_local;
}

class AccessFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-a-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    saved_ = {startdir, datadir};
    startdir = dir_;
    datadir = dir_;
    ConsoleSetStream(nullptr);
  }
  void TearDown() override {
    startdir = saved_[0];
    datadir = saved_[1];
    std::system(("rm -rf '" + dir_ + "'").c_str());
    ConsoleSetStream(stdout);
  }
  void Write(const std::string& text) { std::ofstream(dir_ + "/access.dat", std::ios::binary) << text; }
  std::string Log() {
    std::ifstream f(dir_ + "/!event.log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_;
  std::vector<std::string> saved_;
};

TEST_F(AccessFile, AddressRules) {
  Write("; who may talk\r\n"
        "10.0.0.5, rx\r\n"
        "10.0.0.6, r ; kitchen computer\r\n"
        "10.0.0.7, K\r\n"
        "192.168.1.*, r\r\n"
        "10.1.*, rpixgw\r\n"
        "+ everybody else logs in\r\n");
  struct Case {
    const char* ip;
    int result;
    int bits;
  } cases[] = {
      {"10.0.0.5", 1, PERM_APPLIED | PERM_READ | PERM_XOVER},
      {"10.0.0.6", 1, PERM_APPLIED | PERM_READ},
      {"10.0.0.7", 0, 0},
      {"192.168.1.44", 1, PERM_APPLIED | PERM_READ},
      {"10.1.200.3", 1, PERM_APPLIED | PERM_READ | PERM_POST | PERM_IHAVE | PERM_XOVER | PERM_GROUPLIST | PERM_WWW},
      {"10.0.0.55", 2, 0},
      {"8.8.8.8", 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessCheckIp(c.ip), c.result) << c.ip;
    if (c.result == 1) {
      EXPECT_EQ(acc_permission, c.bits) << c.ip;
    }
  }
  Write("10.0.0.5, rx\r\n");
  EXPECT_EQ(AccessCheckIp("10.0.0.9"), 0);
  unlink((dir_ + "/access.dat").c_str());
  EXPECT_EQ(AccessCheckIp("127.0.0.1"), 1);
  EXPECT_EQ(AccessCheckIp("10.0.0.5"), 0);
}

TEST_F(AccessFile, UserRulesNeverLogThePassword) {
  Write("u, alice, secret1, rx\r\n"
        "u, *, *, r\r\n"
        "u, bob, *, rpS2\r\n");
  EXPECT_EQ(AccessCheckUser("alice", "secret1"), 1);
  EXPECT_EQ(acc_permission & (PERM_READ | PERM_XOVER | PERM_AUTH), PERM_READ | PERM_XOVER | PERM_AUTH);
  EXPECT_EQ(AccessCheckUser("alice", "wrong-pw-7"), 0) << "a wrong password on the user's own line ends the check";
  EXPECT_EQ(AccessCheckUser("carol", "anything"), 1) << "the * line takes any user";
  Write("u, bob, *, rpS2\r\n");
  EXPECT_EQ(AccessCheckUser("bob", "whatever"), 1);
  EXPECT_EQ(acc_permission >> 16, 2);
  EXPECT_EQ(AccessCheckUser("dave", "x"), 0);
  EXPECT_EQ(Log().find("wrong-pw-7"), std::string::npos);
  EXPECT_EQ(Log().find("secret1"), std::string::npos);
}

TEST_F(AccessFile, ServerRulesAndPeerLists) {
  Write("$peer-one, rxg\r\n*\r\n");
  EXPECT_EQ(AccessCheckBrisel("peer-one"), 1);
  EXPECT_EQ(acc_permission, PERM_APPLIED | PERM_READ | PERM_XOVER | PERM_GROUPLIST);
  EXPECT_EQ(AccessCheckBrisel("peer-two"), 0);
  std::ofstream(dir_ + "/acc_good.txt") << "friend\r\n";
  std::ofstream(dir_ + "/acc_kill.txt") << "troll\r\n";
  EXPECT_EQ(CheckFriends(1, "friend", 1), 1);
  EXPECT_EQ(CheckFriends(1, "troll", 1), 0);
  EXPECT_EQ(CheckTrolls(1, "troll", 1), 1);
  EXPECT_EQ(CheckCommunity("Brisel,Other", "x, Brisel ,y"), 1);
  EXPECT_EQ(community_ok, "Brisel,");
}

// The host table lies beneath the slots and the access lists and reaches them
// through the links the server fills in when it resets its slot table at
// start-up: switching a host off lets go of its connections, and a peer on
// the friends list is not locked out for not sharing.
TEST_F(Listener, HostTableReachesTheSlotsAndTheFriendsList) {
  HostTableReset();
  int h = HostAdd("peer-one", "10.0.0.8", 119, "Brisel", HM_PEER);
  ASSERT_GT(h, 0);
  slots[7].sUse = 1;
  slots[7].as_servernumber = h;
  HostOff(h);
  EXPECT_EQ(slots[7].as_servernumber, 0);
  slots[7] = Slot{};

  access_onlyshare = 1;
  std::ofstream(datadir + "/acc_good.txt") << "peer-friend\r\n";
  int f = HostAdd("peer-friend", "10.0.0.9", 119, "Brisel", HM_PEER);
  int o = HostAdd("peer-other", "10.0.0.10", 119, "Brisel", HM_PEER);
  ASSERT_GT(f, 0);
  ASSERT_GT(o, 0);
  BriselDisable(f, 3, 0);
  BriselDisable(o, 3, 0);
  EXPECT_EQ(host[static_cast<size_t>(f)].mode, HM_PEER_GONE);
  EXPECT_EQ(host[static_cast<size_t>(o)].mode, HM_PEER_LOCKED);
  HostTableReset();
}

}  // namespace
