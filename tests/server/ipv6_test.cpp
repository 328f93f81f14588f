// IPv6 at the listeners and in the access rules: readers over ::1 and at a
// dual-stack "::", how IPv6 addresses are classed (this machine, LAN,
// remote), and the address lines of the access file and the lock-out list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "../foundation/start_dir_fixture.h"
#include "foundation/settings.h"
#include "platform/netaddr.h"
#include "server/access.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "tests/server/listener_fixture.h"

namespace {

// Whether this machine can listen on the IPv6 loopback at all.
bool HaveIpv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

NetAddr A(const char* text) {
  NetAddr a;
  EXPECT_TRUE(ParseAddr(text, &a)) << text;
  return a;
}

TEST(Ipv6Addresses, TextFormsAreParsedAndPrinted) {
  struct Case {
    const char* in;
    bool ok;
    const char* out;  // printed form
  } cases[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"::1", true, "::1"},
      {"[::1]", true, "::1"},
      {"[::]", true, ""},
      {"2001:DB8:0:0:0:0:0:7", true, "2001:db8::7"},
      {"::ffff:192.168.1.5", true, "192.168.1.5"},
      {"fe80::fc:ff:fe00:1", true, "fe80::fc:ff:fe00:1"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", true, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"[127.0.0.1]", false, ""},
      {"localhost", false, ""},
      {"2001:db8::1:119", true, "2001:db8::1:119"},  // an address, not a port: brackets say where one begins
      {"[::1]:119", false, ""},
      {"fe80::1%eth0", false, ""},
      {"1.2.3", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    NetAddr a;
    EXPECT_EQ(ParseAddr(c.in, &a), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(AddrText(a), c.out) << c.in;
    }
  }
  // The longest form fits the buffers sized for it.
  EXPECT_LT(AddrText(A("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255")).size(), size_t{INET6_ADDRSTRLEN});
  EXPECT_TRUE(A("::ffff:10.0.0.1").is_v4());
  EXPECT_EQ(A("::ffff:10.0.0.1"), NetAddr::FromV4(inet_addr("10.0.0.1")));
  EXPECT_EQ(IpToIps(A("::1")), "::1");
}

// Which class an address is in: this machine, the LAN, or remote. An IPv4
// caller at a dual-stack listener (::ffff:a.b.c.d) is the IPv4 address.
TEST(Ipv6Addresses, AccessClasses) {
  unsigned long saved_subnet = subnet_ip, saved_local = local_ip;
  local_ip = IpsToIp("10.1.2.3");
  subnet_ip = 0;
  struct Case {
    const char* ip;
    bool this_machine;
    int local;
  } cases[] = {
      {"::1", true, 1},
      {"::ffff:127.0.0.1", true, 1},
      {"::ffff:10.1.2.3", true, 1},
      {"::ffff:10.1.2.77", false, 1},
      {"::ffff:192.168.7.7", false, 1},
      {"::ffff:172.16.0.1", false, 1},
      {"::ffff:8.8.8.8", false, 0},
      {"fe80::1", false, 1},
      {"febf:ffff::1", false, 1},  // the end of fe80::/10
      {"fec0::1", false, 0},       // site-local, long deprecated
      {"fd00::5", false, 1},
      {"fc12:3456::1", false, 1},
      {"fe00::1", false, 0},
      {"2001:db8::1", false, 0},
      {"2a00:1450::200e", false, 0},
      {"::", false, 0},
      {"::2", false, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsThisMachine(A(c.ip)), c.this_machine) << c.ip;
    EXPECT_EQ(CheckLocalIp(A(c.ip)), c.local) << c.ip;
  }
  subnet_ip = saved_subnet;
  local_ip = saved_local;
}

// The limits per address count an IPv6 host by its /64: it can call from
// any address in it.
TEST(Ipv6Addresses, OneHostPerIpv4AddressOrIpv6Prefix) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::1", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "::ffff:10.0.0.2", false},
      {"::1", "::ffff:0.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameCallerHost(A(c.a), A(c.b)), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(SameCallerHost(A(c.b), A(c.a)), c.same) << c.b << " vs " << c.a;
  }
}

// The limits per address count a caller from outside by its IPv6 /64; the
// machines of the LAN share its prefix and count each by its address.
TEST(Ipv6Addresses, ConnectionsFromOneHost) {
  const unsigned long saved_subnet = subnet_ip, saved_local = local_ip;
  const std::string saved_ips = subnet_ips;
  local_ip = IpsToIp("10.1.2.3");
  subnet_ip = 0;
  subnet_ips = "2001:db8:7::/48";
  struct Case {
    const char* what;
    const char* caller;
    const char* newcomer;
    int same;
  } const cases[] = {
      {"outside, same /64", "2001:db8:1:2::1", "2001:db8:1:2::9", 1},
      {"outside, other /64", "2001:db8:1:2::1", "2001:db8:1:3::1", 0},
      {"link-local LAN", "fe80::1", "fe80::2", 0},
      {"link-local LAN, same address", "fe80::1", "fe80::1", 1},
      {"unique local LAN", "fd00::1", "fd00::2", 0},
      {"LAN prefix of the setting", "2001:db8:7:1::1", "2001:db8:7:1::2", 0},
      {"this machine", "::1", "::1", 1},
      {"IPv4 outside", "8.8.8.8", "8.8.8.8", 1},
      {"IPv4 LAN", "10.1.2.4", "10.1.2.5", 0},
  };
  Slot& k = slots[1];
  const auto saved_use = k.sUse;
  const auto saved_mode = k.sMode;
  const NetAddr saved_ip = k.sIP;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    k.sUse = 1;
    k.sMode = MODE_COMMAND;
    k.sIP = A(c.caller);
    EXPECT_EQ(ConnectionsFromHost(A(c.newcomer)), c.same);
  }
  k.sUse = saved_use;
  k.sMode = saved_mode;
  k.sIP = saved_ip;
  subnet_ip = saved_subnet;
  local_ip = saved_local;
  subnet_ips = saved_ips;
}

// The log of what a setting makes of a value goes to the start directory.
class SubnetSetting : public brisel_test::StartDirTest {};

// subnet_ip names the LAN: a bare IPv4 address its /24, or a prefix of
// either family as address/length; a value that is neither is said in the
// log and names nothing.
TEST_F(SubnetSetting, TheLanOfSubnetIp) {
  const std::string saved = subnet_ips;
  unsigned long saved_subnet = subnet_ip, saved_local = local_ip;
  local_ip = IpsToIp("10.1.2.3");
  subnet_ip = 0;
  struct Case {
    const char* setting;
    const char* ip;
    int local;
  } cases[] = {
      {"2001:db8:5::/48", "2001:db8:5:ffff::1", 1},
      {"2001:db8:5::/48", "2001:db8:6::1", 0},
      {"2001:db8:5:7::", "2001:db8:5:7:1:2:3:4", 1},  // a bare address: its /64
      {"2001:db8:5:7::", "2001:db8:5:8::1", 0},
      {"[2001:db8:5::]/48", "2001:db8:5::9", 1},
      {"8.8.0.0/16", "::ffff:8.8.200.1", 1},
      {"8.8.0.0/16", "8.9.0.1", 0},
      // An IPv4 prefix is the LAN instead of this machine's /24; the
      // private ranges stay local, and an IPv6 prefix or a value that names
      // nothing leaves the /24 the LAN.
      {"8.8.0.0/16", "10.1.2.77", 0},
      {"8.8.0.0/16", "192.168.7.1", 1},
      {"2001:db8:5::/48", "10.1.2.77", 1},
      {"nonsense", "10.1.2.77", 1},
      {"2001:db8::/129", "2001:db8::1", 0},
      {"2001:db8::/0", "2001:db8::1", 0},
      {"2001:db8::/x", "2001:db8::1", 0},
      {"nonsense", "2001:db8::1", 0},
  };
  for (const auto& c : cases) {
    subnet_ips = c.setting;
    EXPECT_EQ(CheckLocalIp(A(c.ip)), c.local) << c.setting << " " << c.ip;
  }
  subnet_ips = saved;
  subnet_ip = saved_subnet;
  local_ip = saved_local;
  std::string log;
  ReadWholeFile(PathJoin(root_, "!event.log"), log);
  EXPECT_NE(log.find("subnet_ip=2001:db8::/129: the prefix length must be 1 to 128: ignored."), std::string::npos)
      << log;
}

TEST(Ipv6Addresses, AddressLinesOfTheAccessFiles) {
  struct Case {
    const char* pattern;
    const char* address;
    bool match;
  } cases[] = {
      {"fd00::/8", "fd12:3::1", true},
      {"fd00::/8", "fe80::1", false},
      {"2001:db8::/32", "2001:db8:0:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"2001:db8:0:1::/64", "2001:db8:0:1:ffff::1", true},
      {"2001:db8:0:1::/64", "2001:db8:0:2::1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::1", "::1", true},
      {"0:0:0:0:0:0:0:1", "::1", true},  // compared as addresses
      {"::1/128", "::1", true},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", true},
      {"10.0.0.0/8", "10.2.3.4", true},
      {"10.0.0.0/8", "11.2.3.4", false},
      {"10.0.0.0/8", "2001:db8::1", false},
      {"192.168.1.0/24", "192.168.1.200", true},
      {"10.0.*", "10.0.5.5", true},
      {"10.0.*", "10.1.5.5", false},
      {"10.0.0.5", "10.0.0.5", true},
      {"10.0.0.5", "10.0.0.55", false},
      // Malformed prefixes cover nothing.
      {"2001:db8::/129", "2001:db8::1", false},
      {"10.0.0.0/33", "10.0.0.1", false},
      {"fd00::/x", "fd00::1", false},
      {"fd00::/", "fd00::1", false},
      {"nonsense/8", "fd00::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AddressPatternMatches(c.pattern, c.address), c.match) << c.pattern << " vs " << c.address;
}

class Ipv6Listener : public Listener {
 protected:
  void SetUp() override {
    if (!HaveIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1): IPv6 listeners not tested";
    Listener::SetUp();
  }
  // Listens again on `bind` instead of 127.0.0.1.
  int Reopen(const std::string& bind) {
    StopServer();
    bind_nntp = bind;
    return StartServer();
  }
  int Connect6() {
    int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    sa.sin6_port = htons(port_);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    clients_.push_back(fd);
    return fd;
  }
  // The slot of the one reader connected.
  const Slot* OnlyReader() {
    const Slot* found = nullptr;
    for (int i = 1; i <= sMax; ++i)
      if (slots[static_cast<size_t>(i)].sUse == 1) found = &slots[static_cast<size_t>(i)];
    return found;
  }
};

TEST_F(Ipv6Listener, ReaderOverTheIpv6Loopback) {
  for (const char* bind : {"::1", "[::1]"}) {
    SCOPED_TRACE(bind);
    ASSERT_EQ(Reopen(bind), 0);
    int fd = Connect6();
    ASSERT_GE(fd, 0) << "nothing listens on [::1]:" << port_;
    EXPECT_EQ(Line(fd).rfind("200 ", 0), 0u);
    const Slot* k = OnlyReader();
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(IpToIps(k->sIP), "::1");
    EXPECT_EQ(k->asHostName, "::1");
    EXPECT_TRUE(IsThisMachine(k->sIP));
    Send(fd, "date\r\n");
    EXPECT_EQ(Line(fd).rfind("111 ", 0), 0u);
    Send(fd, "quit\r\n");
    EXPECT_EQ(Line(fd).rfind("205", 0), 0u);
    for (int i = 0; i < 6; ++i) SlotTimers();
    Pump(20);
  }
  // Listening on ::1 only: an IPv4 caller finds nothing there.
  int v4 = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port_);
  EXPECT_NE(connect(v4, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(v4);
}

// "::" takes callers of both families; an IPv4 caller is its IPv4 address.
TEST_F(Ipv6Listener, DualStackListenerTakesBothFamilies) {
  ASSERT_EQ(Reopen("[::]"), 0);
  int fd6 = Connect6();
  ASSERT_GE(fd6, 0);
  EXPECT_EQ(Line(fd6).rfind("200 ", 0), 0u);
  int fd4 = Connect("127.0.0.1");
  EXPECT_EQ(Line(fd4).rfind("200 ", 0), 0u);
  int seen6 = 0, seen4 = 0;
  for (int i = 1; i <= sMax; ++i) {
    const Slot& k = slots[static_cast<size_t>(i)];
    if (k.sUse != 1) continue;
    if (IpToIps(k.sIP) == "::1") ++seen6;
    if (k.sIP.is_v4() && IpToIps(k.sIP) == "127.0.0.1" && k.asHostName == "127.0.0.1") ++seen4;
  }
  EXPECT_EQ(seen6, 1);
  EXPECT_EQ(seen4, 1);
}

// A listener address that is no address opens nothing, rather than every
// address of the machine.
TEST_F(Ipv6Listener, AListenerAddressThatIsNoAddressOpensNothing) {
  for (const char* bind : {"localhost", "::1:", "[::1", "127.0.0.1.5"}) {
    SCOPED_TRACE(bind);
    EXPECT_NE(Reopen(bind), 0);
    EXPECT_EQ(server_open & 1, 0);
  }
}

// The access file and the lock-out list take IPv6 addresses and prefixes.
TEST_F(Ipv6Listener, AccessRulesApplyToIpv6Callers) {
  ASSERT_EQ(Reopen("::1"), 0);
  struct Case {
    const char* noaccess;  // data/NoAccess.txt
    const char* access;    // data/access.dat, nullptr: access_selective off
    const char* greeting;  // the start of the first line
  } cases[] = {
      {"::1\r\n", nullptr, "502 Brisel-NNTP-Server: You are locked out!"},
      {"::/127\r\n", nullptr, "502 Brisel-NNTP-Server: You are locked out!"},
      {"0:0:0:0:0:0:0:1\r\n", nullptr, "502 Brisel-NNTP-Server: You are locked out!"},
      {"fd00::/8\r\n127.0.0.1\r\n", nullptr, "200 "},
      {"", "::1/128, K\r\n", "502 Brisel <testhost> You have no permission to talk."},
      {"", "fd00::/8, rx\r\n::1, rx\r\n", "200 "},
      {"", "10.0.0.*, rx\r\n", "502 Brisel <testhost> You have no permission to talk."},
      {"", "10.0.0.*, rx\r\n+ others log in\r\n", "200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noaccess) + "|" + (c.access ? c.access : "-"));
    std::ofstream(datadir + "/NoAccess.txt") << c.noaccess;
    access_selective = c.access ? 1 : 0;
    if (c.access) std::ofstream(datadir + "/access.dat") << c.access;
    int fd = Connect6();
    ASSERT_GE(fd, 0);
    std::string line = Line(fd);
    EXPECT_EQ(line.rfind(c.greeting, 0), 0u) << line;
    close(fd);
    clients_.pop_back();
    for (int i = 0; i < 3; ++i) SlotTimers();
    Pump(20);
  }
  access_selective = 0;
}

}  // namespace
