// The host table: server settings files, kinds and their transitions, server
// codes, the timer walk, high-water files and reader identification.
#include "upstream/hosts.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include "../foundation/start_dir_fixture.h"
#include "foundation/question.h"
#include "platform/resolver.h"
#include "server/mainloop.h"
#include "upstream/batch.h"
#include "upstream/session.h"
#include "connections/slot_table.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

// Every test starts with an empty host table and with Jobs and host directories in place. TearDown
// empties the table again and clears the download, job and verification flags that the timer tests
// set, so no test inherits them.
class Hosts : public brisel_test::StartDirTest {
 protected:
  void SetUp() override {
    StartDirTest::SetUp();
    ASSERT_TRUE(MakeDir(PathJoin(root_, "Jobs")));
    ASSERT_TRUE(MakeDir(hostdir));
    HostTableReset();
  }
  void TearDown() override {
    HostTableReset();
    stop_sucking = 0;
    flag_suck_active = 0;
    vfyActive = 0;
    StartDirTest::TearDown();
  }
  // Writes server settings file n with a [default] section holding the given key lines.
  void Server(int n, const std::string& body) { Spit(ServerFilePath(n), "[default]\r\n" + body); }
  // Entries are used from number 1 on, as every test below shows.
  AHOST2& H(int h) { return host[static_cast<size_t>(h)]; }
};

TEST_F(Hosts, ServerFilesLoadInOrderWithTheirDefaults) {
  Server(1, "server=news.one.example\r\nport=563\r\n");
  Server(3, "server=news.three.example\r\nshortcut=T\r\nprio=2\r\nfarm=99\r\n");
  Server(12, "server=news.twelve.example\r\nauth=1\r\nuser=me\r\npass=secret\r\nfarm=-3\r\n");
  Server(4, "port=119\r\n");                                          // no server
  Server(5, "server=news.five.example\r\nauth=1\r\nuser=me\r\npass=\r\n");  // no password
  Server(6, "server=localbox\r\n");                                  // no dot
  Server(7, "server=root.example\r\nroot=1\r\n");
  Server(8, "server=2001:db8::5\r\n");  // an IPv6 address has no dot and is a server
  Server(9, "server=[::1]\r\n");
  // Files are read in order of their number and the entries are numbered 1, 2, ... as they load,
  // so file 12 becomes entry 7 while ini keeps 12. A file without server=, or with auth=1 and an
  // empty password, gives no entry. A dotless name that is not an IPv6 address loads switched off.
  // Defaults: port portNntp, prio 5, shortcut the entry number, user "<nouser>" without auth. Farm
  // 99 is cut to 10 and -3 is raised to 0.
  LoadUsenetHosts();
  struct Want {
    int host;
    std::string name;
    int ini, mode, port, prio, farm;
    std::string shortcut, user;
  };
  const Want want[] = {
      {1, "news.one.example", 1, HM_USENET, 563, 5, 0, "1", "<nouser>"},
      {2, "news.three.example", 3, HM_USENET, portNntp, 2, 10, "T", "<nouser>"},
      {3, "localbox", 6, HM_USENET_OFF, portNntp, 5, 0, "3", "<nouser>"},
      {4, "root.example", 7, HM_ROOT, portNntp, 5, 0, "4", "<nouser>"},
      {5, "2001:db8::5", 8, HM_USENET, portNntp, 5, 0, "5", "<nouser>"},
      {6, "[::1]", 9, HM_USENET, portNntp, 5, 0, "6", "<nouser>"},
      {7, "news.twelve.example", 12, HM_USENET, portNntp, 5, 0, "7", "me"},
  };
  EXPECT_EQ(MAXHOST, 7);
  EXPECT_EQ(acthost_anz, 7);
  for (const Want& w : want) {
    SCOPED_TRACE(w.name);
    const AHOST2& x = H(w.host);
    EXPECT_EQ(x.name, w.name);
    EXPECT_EQ(x.ini, w.ini);
    EXPECT_EQ(x.mode, w.mode);
    EXPECT_EQ(x.port, w.port);
    EXPECT_EQ(x.prio, w.prio);
    EXPECT_EQ(x.farm, w.farm);
    EXPECT_EQ(x.shortcut, w.shortcut);
    EXPECT_EQ(x.user, w.user);
    EXPECT_EQ(x.ips, "UseNet-" + std::to_string(w.ini));
    EXPECT_EQ(x.groups, "Usenet");
  }
  // Loading again keeps every number.
  LoadUsenetHosts();
  EXPECT_EQ(MAXHOST, 7);
  EXPECT_EQ(acthost_anz, 7);
  EXPECT_EQ(H(7).name, "news.twelve.example");
}

TEST_F(Hosts, PasswordsStayPrivateAndOutOfTheLog) {
  Server(1, "server=news.one.example\r\nauth=1\r\nuser=me\r\npass=topsecret\r\n");
  // Loading narrows a readable password file to 0600, and HostAddServer writes the file for entry
  // 2 the same way.
  chmod(ServerFilePath(1).c_str(), 0644);
  LoadUsenetHosts();
  struct stat st;
  ASSERT_EQ(stat(ServerFilePath(1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int h = HostAddServer("news.two.example", 119, "you", "hidden42");
  ASSERT_EQ(h, 2);
  EXPECT_EQ(H(h).ini, 2);
  EXPECT_EQ(H(h).pass, "hidden42");
  ASSERT_EQ(stat(ServerFilePath(2).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A name that carries a line break and a further key is refused with -1.
  EXPECT_EQ(HostAddServer("bad\r\nroot=1", 119, "", ""), -1);
  std::string out = Console();
  // Neither password may appear anywhere in the console output.
  EXPECT_EQ(out.find("topsecret"), std::string::npos);
  EXPECT_EQ(out.find("hidden42"), std::string::npos);
}

TEST_F(Hosts, ServerCodesGiveNoBitBeyondThirty) {
  // Thirty-two files give entries 1 to 32, and the peer added next becomes 33.
  for (int n = 1; n <= 32; ++n) Server(n, "server=s" + std::to_string(n) + ".example\r\n");
  LoadUsenetHosts();
  HostAdd("peer.example", "10.0.0.9", 119, "Brisel", HM_PEER);
  struct Case {
    std::string name;
    int host;
    long code;
    int result;
  };
  // A server from a file gets the bit 1 << (entry - 1), so entry 30 gets 0x20000000. Entries 31
  // and 32 get 0 but still report success. A peer gets kUnknownServerCode with result 1, and so
  // does an unknown name, which also reports host 0.
  const Case cases[] = {
      {"s1.example", 1, 1, 0},   {"s2.example", 2, 2, 0},   {"s3.example", 3, 4, 0},
      {"s30.example", 30, 0x20000000, 0},
      {"s31.example", 31, 0, 0}, {"s32.example", 32, 0, 0},
      {"peer.example", 33, kUnknownServerCode, 1},
      {"nowhere.example", 0, kUnknownServerCode, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int h = -1;
    long code = -1;
    EXPECT_EQ(GetServerCode(c.name, &h, &code), c.result);
    EXPECT_EQ(h, c.host);
    EXPECT_EQ(code, c.code);
  }
}

TEST_F(Hosts, AddingReplacesTheSameAddressAndClearsIdlePeers) {
  int a = HostAdd("peer-a", "10.0.0.1", 119, "Brisel", HM_PEER);
  int b = HostAdd("peer-b", "10.0.0.2", 119, "Brisel", HM_PEER);
  int c = HostAdd("peer-c", "10.0.0.3", 119, "Brisel", HM_PEER);
  ASSERT_EQ((std::vector<int>{a, b, c}), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(H(2).shortcut, "2");
  EXPECT_EQ(H(2).comment, "new");
  // Only an idle peer is cleared by the next HostAdd; the plain peer c keeps its mode.
  H(b).mode = HM_PEER_IDLE;
  int again = HostAdd("peer-a", "10.0.0.1", 119, "Brisel", HM_PEER);
  EXPECT_EQ(again, 1) << "the old entry was freed first and is taken again";
  EXPECT_EQ(H(b).mode, HM_FREE);
  EXPECT_EQ(H(c).mode, HM_PEER);
  // A full table.
  int i = 0;
  while (HostAdd("r", "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250), 1, "", HM_READER) > 0) ++i;
  // Entries 1 and 3 stay in use, so readers fill kMaxHosts - 2 entries before HostAdd stops
  // returning a number. The address parts i / 250 and i % 250 keep every address distinct, so no
  // reader replaces another.
  EXPECT_EQ(i, kMaxHosts - 2);
  EXPECT_EQ(MAXHOST, kMaxHosts);
}

TEST_F(Hosts, KindsChangeAsFailuresAndTheOperatorSay) {
  Server(1, "server=news.one.example\r\n");
  Server(2, "server=news.two.example\r\nnokill=1\r\n");
  LoadUsenetHosts();
  int peer = HostAdd("peer", "10.0.0.5", 119, "Brisel", HM_PEER);
  // HostKill.
  EXPECT_EQ(HostKill(7, 0), 1);
  EXPECT_EQ(HostKill(7, 2), 0);
  EXPECT_EQ(H(2).disable, 0) << "nokill changes nothing";
  EXPECT_EQ(HostKill(7, 1), 0);
  EXPECT_EQ(H(1).disable, 4);
  EXPECT_EQ(ProfileGet(ServerFilePath(1), "default", "disable"), "1");
  EXPECT_EQ(HostKill(7, peer), 0);
  EXPECT_EQ(H(peer).mode, HM_PEER_GONE);
  // BriselDisable.
  struct Case {
    int available;
    int ini;
    int onlyshare;
    int mode;
    int noshare;
  };
  // An available value of 2 or 4 brings the peer back. With nothing available, an entry that has
  // ini set is switched off, and a peer under access_onlyshare is locked with noshare set. Any
  // other peer is gone, including one with available 1. Every case also clears the timer armed
  // before it.
  const Case cases[] = {
      {2, 0, 1, HM_PEER_BACK, 0},  {4, 0, 0, HM_PEER_BACK, 0},      {0, 1, 1, HM_USENET_OFF, 0},
      {0, 0, 1, HM_PEER_LOCKED, 1}, {1, 0, 1, HM_PEER_GONE, 0},     {0, 0, 0, HM_PEER_GONE, 0},
  };
  for (const Case& c : cases) {
    // The trace number reads as available, ini, onlyshare, so 201 is available 2, no file,
    // onlyshare on.
    SCOPED_TRACE(c.available * 100 + c.ini * 10 + c.onlyshare);
    AHOST2& x = H(peer);
    x.mode = HM_PEER;
    x.available = c.available;
    x.ini = c.ini;
    x.noshare = 0;
    access_onlyshare = c.onlyshare;
    HostArmTimer(peer, 5);
    EXPECT_EQ(BriselDisable(peer, 3, 0), 0);
    EXPECT_EQ(x.mode, c.mode);
    EXPECT_EQ(x.noshare, c.noshare);
    EXPECT_EQ(x.timer, 0);
  }
  // Each disabled peer dropped its timer from the count.
  EXPECT_EQ(acthost_timers, 0);
  H(peer).ini = 0;
  // Entry 0 and any number past MAXHOST are refused with 1.
  EXPECT_EQ(BriselDisable(0, 3, 0), 1);
  EXPECT_EQ(BriselDisable(MAXHOST + 1, 3, 0), 1);
  // The operator switches.
  HostSwitchOffByUser(1);
  // Switching off by the operator sets bit 2 of disable.
  EXPECT_EQ(H(1).disable & 2, 2);
  H(1).mode = HM_USENET_OFF;
  UiCaptureBegin(false);
  // Switching on clears every disable bit and puts the entry back to HM_USENET even from
  // HM_USENET_OFF.
  EXPECT_EQ(HostSwitchOn(1), 0);
  EXPECT_NE(UiCaptureEnd().find("disabled by config"), std::string::npos);
  EXPECT_EQ(H(1).mode, HM_USENET);
  EXPECT_EQ(H(1).disable, 0);
  // CleanHost frees gone peers; deletion by the operator removes the file.
  H(peer).mode = HM_PEER_GONE;
  // CleanHost frees HM_PEER_GONE entries. Deleting entry 1 frees it, renames it "<deleted>" and
  // removes its settings file.
  CleanHost();
  EXPECT_EQ(H(peer).mode, HM_FREE);
  EXPECT_EQ(HostDeleteByUser(1), 0);
  EXPECT_EQ(H(1).mode, HM_FREE);
  EXPECT_EQ(H(1).name, "<deleted>");
  EXPECT_FALSE(FileExists(ServerFilePath(1)));
}

TEST_F(Hosts, ReadersLeaveByAddress) {
  int r1 = HostAdd("unknown", "10.0.0.7", 119, "Reader", HM_READER);
  int p = HostAdd("peer", "10.0.0.8", 119, "Brisel", HM_PEER);
  // Only reader entries are freed by address, and the peer whose ips equals that address keeps its
  // mode. The count returned is 1, then 0 once no reader is left.
  H(p).ips = "10.0.0.7";  // a peer at the same address stays
  EXPECT_EQ(RemoveHostReaderIp(NetAddr::FromV4(inet_addr("10.0.0.7"))), 1);
  EXPECT_EQ(H(r1).mode, HM_FREE);
  EXPECT_EQ(H(p).mode, HM_PEER);
  EXPECT_EQ(RemoveHostReaderIp(NetAddr::FromV4(inet_addr("10.0.0.7"))), 0);
}

TEST_F(Hosts, TheTimerWalkStartsOneJobPerSecond) {
  struct Case {
    const char* what;
    int mode;
    int stop, busy, verifying;
    int timer_after;  // of host 2 after its timer ran out
    bool walk_ended;  // host 3 was not counted down this second
  };
  // Host 2's timer runs out this second. When it starts something (a download, or a peer
  // verification whose timer becomes vfyTimer2), the walk stops there and host 3 keeps 5. When
  // downloads are stopped or a job is running, host 2 is rearmed with 2, and a running
  // verification rearms it with 1. In those cases the walk goes on and counts host 3 down to 4.
  const Case cases[] = {
      {"download starts", HM_USENET, 0, 0, 0, 0, true},
      {"downloads stopped", HM_USENET, 1, 0, 0, 2, false},
      {"other job active", HM_USENET, 0, 1, 0, 2, false},
      {"peer verification starts", HM_PEER_WATCH, 0, 0, 0, 7, true},
      {"verification running", HM_PEER_WATCH, 0, 0, 1, 1, false},
  };
  vfyTimer2 = 7;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostTableReset();
    for (int i = 1; i <= 3; ++i) HostAdd("h" + std::to_string(i), "10.0.0." + std::to_string(i), 119, "", HM_USENET);
    H(2).mode = c.mode;
    HostArmTimer(2, 1);
    HostArmTimer(3, 5);
    stop_sucking = c.stop;
    flag_suck_active = c.busy;
    vfyActive = c.verifying;
    HostTimerWalk();
    EXPECT_EQ(H(2).timer, c.timer_after);
    EXPECT_EQ(H(3).timer, c.walk_ended ? 5 : 4);
    // acthost_timers counts armed timers: host 3's, plus host 2's when it was rearmed.
    EXPECT_EQ(acthost_timers, 1 + (c.timer_after ? 1 : 0));
    // A started verification really connects: nothing of it may reach the
    // next test.
    for (int i = 1; i < kSlotCount; ++i)
      if (slots[static_cast<size_t>(i)].sUse == 1 && slots[static_cast<size_t>(i)].sMode == MODE_UPSTREAM) AsKill(i);
  }
  vfyTimer2 = 0;
}

TEST_F(Hosts, HighWaterFilesUseASafeName) {
  int h = HostAdd("../../etc/evil", "10.0.0.1", 119, "Brisel", HM_PEER);
  // File names replace '/' with '_' and put '_' in front of a name starting with a dot, so
  // "../../etc/evil" gives "_.._.._etc_evil" inside hostdir; an empty name gives "_".
  EXPECT_EQ(HighFilePath(h), PathJoin(hostdir, "High-_.._.._etc_evil.ini"));
  EXPECT_EQ(HostFileName(".hidden", 119), "_.hidden");
  EXPECT_EQ(HostFileName("", 0), "_");
  H(h).name = "news.example.com";
  // HighSet writes the high mark under [High] and the low mark under [Low], one key per group, and
  // a later call replaces that group's values in place.
  ASSERT_EQ(HighSet(h, "alt.x", 500, 100), 0);
  ASSERT_EQ(HighSet(h, "alt.y", -1, 0), 0);
  ASSERT_EQ(HighSet(h, "alt.x", 600, 100), 0);
  EXPECT_EQ(Slurp(PathJoin(hostdir, "High-news.example.com.ini")),
            "[High]\r\nalt.x=600\r\nalt.y=-1\r\n[Low]\r\nalt.x=100\r\nalt.y=0\r\n");
  EXPECT_EQ(HighGet(h, "High", "alt.x"), 600);
  // A group with no key reads as 0.
  EXPECT_EQ(HighGet(h, "High", "alt.z"), 0);
}

TEST_F(Hosts, PortsAndServerNamesAsTheOperatorGivesThem) {
  struct Port {
    const char* text;
    int port;
  };
  // Only plain decimal 1 to 65535 is taken. A sign, space, leading zero, exponent, hex or trailing
  // text gives 0, as does 0 itself. 4294967415 is 2^32 + 119, so a value that would wrap into
  // range must still be refused.
  const Port ports[] = {{"119", 119}, {"1", 1},      {"65535", 65535}, {"0", 0},   {"65536", 0}, {"99999", 0},
                        {"119abc", 0}, {"-119", 0},  {"+119", 0},      {"", 0},    {" 119", 0},  {"1e3", 0},
                        {"0x77", 0},   {"00119", 0}, {"4294967415", 0}};
  for (const Port& p : ports) EXPECT_EQ(ParsePort(p.text), p.port) << "'" << p.text << "'";
  struct Name {
    std::string name;
    bool ok;
  };
  // Names are dotted labels of letters, digits and inner hyphens, each at most 63 characters, with
  // no empty or trailing label. One "#digits" suffix is accepted, as are IPv4, IPv6 and bracketed
  // IPv6 addresses. Path characters, ';', '%', '_', spaces, line breaks, all-digit names and an
  // IPv4 part over 255 are refused.
  const Name names[] = {
      {"news.example.com", true},  {"localhost", true},         {"127.0.0.1", true},
      {"::1", true},               {"2001:db8::7", true},       {"news-1.example.com", true},
      {"news.example.com#2", true}, {"a", true},                {std::string(63, 'a') + ".com", true},
      {"../../evilhost", false},   {"/tmp/evilabs", false},     {"a;b", false},
      {"evil%n%s%s", false},       {std::string(5000, 'a'), false}, {std::string(64, 'a') + ".com", false},
      {"", false},                 {".", false},                {"news..example.com", false},
      {"news.example.com.", false}, {"-news.example.com", false}, {"news-.example.com", false},
      {"999.1.2.3", false},        {"12", false},               {"a b", false},
      {"news_1.example.com", false}, {"news#", false},          {"news#a/b", false},
      {"::1::2", false},           {"[::1]", true},  {"[a.b]", false},           {"news.example.com\r\nuser=x", false},
  };
  for (const Name& n : names) EXPECT_EQ(ServerNameValid(n.name), n.ok) << "'" << n.name.substr(0, 80) << "'";
  // 253 characters in all at most.
  std::string longest;
  while (longest.size() + 64 <= 253) longest += std::string(63, 'a') + ".";
  longest += std::string(253 - longest.size(), 'b');
  EXPECT_TRUE(ServerNameValid(longest)) << longest.size();
  EXPECT_FALSE(ServerNameValid(longest + "b"));
}

// Every file of a server is named by the one function: whatever the name,
// the file stays in its directory, and two servers (two ports of one
// address, or names that differ) never share one.
TEST_F(Hosts, ServerFileNamesStayInTheirDirectoryAndApartPerPort) {
  struct Case {
    const char* name;
    int port;
    const char* file;
  };
  // Port 119 or 0 adds nothing and any other port adds "@port", so two ports of one address get
  // two files. The characters '/', ':', '#', ';' and '%' become '_'.
  const Case cases[] = {
      {"news.example.com", 119, "news.example.com"},
      {"news.example.com", 0, "news.example.com"},
      {"127.0.0.1", 1190, "127.0.0.1@1190"},
      {"127.0.0.1", 1191, "127.0.0.1@1191"},
      {"::1", 1190, "__1@1190"},
      {"news.example.com#2", 119, "news.example.com_2"},
      {"../../evilhost", 119, "_.._.._evilhost"},
      {"/tmp/evilabs", 119, "_tmp_evilabs"},
      {"a;b", 119, "a_b"},
      {"evil%n%s%s", 119, "evil_n_s_s"},
      {".hidden", 563, "_.hidden@563"},
      {"", 119, "_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ":" + std::to_string(c.port));
    EXPECT_EQ(HostFileName(c.name, c.port), c.file);
  }
  const std::string longname(5000, 'a');
  // A very long name is cut to 200 characters before the port is added, and HostFilePath wraps
  // that same name in the prefix and extension.
  EXPECT_EQ(HostFileName(longname, 1190), std::string(200, 'a') + "@1190");
  EXPECT_EQ(HostFilePath(hostdir, "High-", longname, 119, ".ini"), PathJoin(hostdir, "High-" + std::string(200, 'a') + ".ini"));
}

// Two servers on one address at different ports keep their own marks; the
// file written before marks were kept per port goes on with the server that
// is not at port 119, or stays with the one at 119.
TEST_F(Hosts, MarksAreKeptPerServerAndPort) {
  int a = HostAdd("127.0.0.1", "127.0.0.1", 1190, "Usenet", HM_USENET);
  const std::string old = PathJoin(hostdir, "High-127.0.0.1.ini");
  Spit(old, "[High]\r\nalt.test=12\r\n");
  // Reading through the entry at 1190 moves the old portless file to the name with "@1190".
  EXPECT_EQ(HighGet(a, "High", "alt.test"), 12) << "an existing user loses nothing";
  EXPECT_FALSE(FileExists(old));
  EXPECT_TRUE(FileExists(PathJoin(hostdir, "High-127.0.0.1@1190.ini")));
  int b = HostAdd("127.0.0.1", "UseNet-2", 1191, "Usenet", HM_USENET);
  // The second server, at 1191, does not find the moved file and starts at 0, and its own write
  // leaves entry a's mark alone.
  EXPECT_EQ(HighGet(b, "High", "alt.test"), 0) << "the second server starts with marks of its own";
  ASSERT_EQ(HighSet(b, "alt.test", 9, 1), 0);
  EXPECT_EQ(HighGet(a, "High", "alt.test"), 12);
  EXPECT_EQ(HighGet(b, "High", "alt.test"), 9);
  EXPECT_NE(HighFilePath(a), HighFilePath(b));

  // With a server at port 119 of that name, the old file is its own.
  int c = HostAdd("news.example.com", "UseNet-3", 119, "Usenet", HM_USENET);
  int d = HostAdd("news.example.com", "UseNet-4", 1563, "Usenet", HM_USENET);
  Spit(PathJoin(hostdir, "High-news.example.com.ini"), "[High]\r\nalt.test=40\r\n");
  // The entry at 119 owns the portless name, so the one at 1563 does not take that file.
  EXPECT_EQ(HighGet(d, "High", "alt.test"), 0);
  EXPECT_EQ(HighGet(c, "High", "alt.test"), 40);
}

// The header files name their server with its port: each entry at one
// address finds its own headers again, and a file without a port (written
// before) goes to the entry at the default port.
TEST_F(Hosts, HeaderFilesFindTheirServerByNameAndPort) {
  Server(1, "server=news1.example\r\n");
  Server(2, "server=news1.example\r\nport=8119\r\n");
  Server(3, "server=::1\r\nport=8119\r\n");
  Server(4, "server=::1\r\n");
  Server(5, "server=news5.example\r\nport=8000\r\n");
  Server(6, "server=news5.example\r\nport=8001\r\n");
  LoadUsenetHosts();
  ASSERT_EQ(H(2).port, 8119);
  struct Case {
    std::string line;
    int host;
  };
  // A line is a name, "name:port" or "[v6]:port". No port, or ":119", means the port-119 entry,
  // and a name that has no port-119 entry goes to its first entry, as news5.example shows. An
  // unmatched port, 0 or 99999 gives host 0 and kUnknownServerCode.
  const Case cases[] = {
      {"news1.example", 1},        {"news1.example:119", 1}, {"news1.example:8119", 2},
      {"news1.example:9999", 0},   {"[::1]:8119", 3},        {"::1", 4},
      {"[::1]:119", 4},            {"news5.example", 5},     {"news5.example:8001", 6},
      {"news1.example:0", 0},      {"news1.example:99999", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int h = -1;
    long code = -1;
    EXPECT_EQ(GetServerCode(c.line, &h, &code), c.host ? 0 : 1);
    EXPECT_EQ(h, c.host);
    // The code is the entry's bit; entry 6, for example, gives 1 << 5 = 32.
    EXPECT_EQ(code, c.host ? 1L << (c.host - 1) : kUnknownServerCode);
  }
  for (int h = 1; h <= 6; ++h) {
    int found = -1;
    long code = 0;
    // ServerLineName drops port 119 and brackets an IPv6 address that has a port, and each entry
    // must find itself again from its own line.
    const std::string line = ServerLineName(H(h).name, H(h).port);
    GetServerCode(line, &found, &code);
    EXPECT_EQ(found, h) << line;
  }
  EXPECT_EQ(ServerLineName("news1.example", 119), "news1.example");
  EXPECT_EQ(ServerLineName("::1", 8119), "[::1]:8119");
}

TEST_F(Hosts, IdentificationNamesOnlyTheReaderThatStillWaits) {
  ASSERT_TRUE(LoopInit());
  struct Answer {
    uint64_t host, request;
    bool ok;
  };
  // Static so the lambda can reach it without a capture.
  static std::vector<Answer> got;
  got.clear();
  const ResolveDone saved = ident_answer;
  ident_answer = [](uint64_t host, uint64_t request, bool ok) { got.push_back(Answer{host, request, ok}); };
  flag_identify = 1;
  int r = HostAdd("unknown", "127.0.0.1", 119, "Reader", HM_READER);
  AsyncIdentify(r, NetAddr::FromV4(inet_addr("127.0.0.1")));
  // Each identification gets a request number kept on the entry; the first one is held here to
  // tell its late answer apart.
  uint64_t stale = H(r).ident_request;
  ASSERT_NE(stale, 0u);
  // The reader leaves and another takes its entry before the answer comes.
  RemoveHostReaderIp(NetAddr::FromV4(inet_addr("127.0.0.1")));
  int r2 = HostAdd("unknown", "127.0.0.1", 119, "Reader", HM_READER);
  ASSERT_EQ(r2, r);
  AsyncIdentify(r2, NetAddr::FromV4(inet_addr("127.0.0.1")));
  // Runs the loop until both answers have arrived or the loop has nothing left to run.
  while (got.size() < 2 && LoopRunOnce()) {
  }
  ASSERT_EQ(got.size(), 2u);
  for (const Answer& a : got)
    if (a.request == stale) IdentDone(a.host, a.request, a.ok);
  EXPECT_EQ(H(r2).name, "unknown") << "an answer for the reader that left is not taken";
  for (const Answer& a : got)
    if (a.request != stale) IdentDone(a.host, a.request, a.ok);
  EXPECT_NE(H(r2).name, "unknown");
  EXPECT_FALSE(H(r2).name.empty());
  // The current answer sets a name and clears the pending request number.
  EXPECT_EQ(H(r2).ident_request, 0u);
  flag_identify = 0;
  ident_answer = saved;
  while (thread_counter > 0) LoopPoll(10);
  LoopReset();
}

// The TLS keys of a server file; a value that cannot be followed switches the
// server off rather than letting it run in clear or take any certificate.
TEST_F(Hosts, TlsSettingsOfAServerFile) {
  // An unknown tls value, verification off without a fingerprint, or a malformed fingerprint each
  // set disable to 1 while the other values stay as read. tls is read without regard to case, and
  // verification off is accepted when a 64-character fingerprint is given. HostForServer matches
  // the name without regard to case, and the port must match too.
  struct Case {
    const char* keys;
    int tls, verify;
    const char* fingerprint;
    int disable;
  } const cases[] = {
      {"", kTlsNone, 1, "", 0},
      {"tls=none\r\n", kTlsNone, 1, "", 0},
      {"tls=implicit\r\n", kTlsImplicit, 1, "", 0},
      {"tls=STARTTLS\r\ntls_verify=1\r\n", kTlsStartTls, 1, "", 0},
      {"tls=implicit\r\ntls_verify=0\r\ntls_fingerprint=CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC\r\n",
       kTlsImplicit, 0, "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC", 0},
      {"tls=ssl\r\n", kTlsNone, 1, "", 1},
      {"tls=implicit\r\ntls_verify=0\r\n", kTlsImplicit, 0, "", 1},
      {"tls=implicit\r\ntls_fingerprint=12:34\r\n", kTlsImplicit, 1, "12:34", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    HostTableReset();
    Server(1, std::string("server=news.tls.example\r\nport=563\r\n") + c.keys);
    LoadUsenetHosts();
    ASSERT_TRUE(HostInUse(1));
    EXPECT_EQ(H(1).tls, c.tls);
    EXPECT_EQ(H(1).tls_verify, c.verify);
    EXPECT_EQ(H(1).tls_fingerprint, c.fingerprint);
    EXPECT_EQ(H(1).disable, c.disable);
    EXPECT_EQ(HostForServer("NEWS.tls.example", 563), &H(1));
    EXPECT_EQ(HostForServer("news.tls.example", 119), nullptr);
  }
}

}  // namespace
