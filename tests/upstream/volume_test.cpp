// The per-second walk over the slots into the host seconds and volumes, the
// volume files across restarts, and the inbound limit.
#include "upstream/volume.h"

#include "../foundation/start_dir_fixture.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "traffic/traffic.h"
#include "upstream/hosts.h"
#include "upstream/session.h"
#include "connections/slot_table.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

constexpr double kMB = 1048576.0;

class Volume : public brisel_test::StartDirTest {
 protected:
  void SetUp() override {
    StartDirTest::SetUp();
    ASSERT_TRUE(MakeDir(PathJoin(root_, "Jobs")));
    ASSERT_TRUE(MakeDir(hostdir));
    HostTableReset();
    slots.assign(kSlotCount, Slot{});
    CreateTrafficPens();
  }
  void TearDown() override {
    HostTableReset();
    slots.assign(kSlotCount, Slot{});
    CreateTrafficPens();
    StartDirTest::TearDown();
  }
  AHOST2& H(int h) { return host[static_cast<size_t>(h)]; }
  // A host from server settings file n.
  int Usenet(int n, const std::string& server, const std::string& extra = "") {
    Spit(ServerFilePath(n), "[default]\r\nserver=" + server + "\r\n" + extra);
    LoadUsenetHosts();
    for (int h = 1; h <= MAXHOST; ++h)
      if (HostInUse(h) && H(h).ini == n) return h;
    return 0;
  }
  // What a restart (or a kill) leaves: an empty table loaded from the files.
  void Restart() {
    HostTableReset();
    LoadUsenetHosts();
    VolumeReadAll();
  }
  static void Flow(int slot, int h, long in, long out) {
    slots[static_cast<size_t>(slot)].as_servernumber = h;
    slots[static_cast<size_t>(slot)].sTrafin += in;
    slots[static_cast<size_t>(slot)].sTrafout += out;
  }
};

TEST_F(Volume, TwoConnectionsOfOneHostAddUpInItsSecondAndVolume) {
  int h = Usenet(1, "news.one.example");
  int peer = HostAdd("peer.example", "10.0.0.9", 119, "", HM_PEER);
  ASSERT_GT(h, 0);
  Flow(3, h, 1000, 10);
  Flow(5, h, 2500, 20);
  Flow(6, peer, 0, 400);
  Flow(7, 0, 5, 0);      // a reader: "others"
  Flow(8, 9999, 11, 0);  // no such host: counted for the system only
  slots[0].as_servernumber = h;
  slots[0].sTrafin = 1;  // slot 0 is never a host's
  ASSERT_EQ(TrafficSecond(), 0);
  const size_t c = static_cast<size_t>(traf_ctr);
  EXPECT_EQ(H(h).trafin[c], 3500);
  EXPECT_EQ(H(h).trafout[c], 30);
  EXPECT_EQ(H(h).volin, 3500);
  EXPECT_EQ(H(h).volout, 30);
  EXPECT_EQ(H(h).trafacti, 300);
  EXPECT_EQ(H(h).trafacto, 300);
  EXPECT_EQ(H(peer).volin, 0);
  EXPECT_EQ(H(peer).volout, 400);
  EXPECT_EQ(H(peer).trafacti, 0);
  EXPECT_EQ(H(0).volin, 6) << "slot 0 and the reader count as others";
  EXPECT_EQ(traf_sumin[c], 3500 + 5 + 11 + 1);
  EXPECT_EQ(traf_sumout[c], 430);
  for (int s : {0, 3, 5, 6, 7, 8}) {
    EXPECT_EQ(slots[static_cast<size_t>(s)].sTrafin, 0) << s;
    EXPECT_EQ(slots[static_cast<size_t>(s)].sTrafout, 0) << s;
  }
  // Quiet seconds leave the volume; the host's second is cleared when the
  // cursor comes round.
  for (int i = 0; i < 299; ++i) TrafficSecond();
  EXPECT_EQ(H(h).trafin[c], 3500);
  TrafficSecond();
  EXPECT_EQ(traf_ctr, static_cast<int>(c));
  EXPECT_EQ(H(h).trafin[c], 0);
  EXPECT_EQ(H(h).volin, 3500);
}

// The connection lists show the bytes since each connection opened, not
// the current second's (which the tick has just moved on).
TEST_F(Volume, ConnectionListsShowTheBytesSinceTheConnectionOpened) {
  int h = Usenet(1, "news.one.example");
  Slot& up = slots[3];
  up.sUse = 1;
  up.sMode = MODE_UPSTREAM;
  up.asHostName = "news.one.example";
  Flow(3, h, 100000, 250);
  ASSERT_EQ(TrafficSecond(), 0);
  Flow(3, h, 23456, 0);
  ASSERT_EQ(TrafficSecond(), 0);
  Flow(3, h, 7, 1);  // this second, not moved on yet
  sMax = 10;
  std::string list = UpstreamStatus();
  EXPECT_NE(list.find("in 123463 out 251"), std::string::npos) << list;
}

TEST_F(Volume, InboundLimitIsReachedAtExactlyTheAllowance) {
  int h = Usenet(1, "news.one.example");
  const struct {
    int ilimit;
    double volin;
    int over;
  } cases[] = {{5, 5 * kMB, 1}, {5, 5 * kMB - 1, 0}, {5, 6 * kMB, 1}, {1, kMB, 1},
               {0, 1e15, 0},    {-1, 1e15, 0},     {4096, 4096 * kMB, 1}};
  for (const auto& t : cases) {
    H(h).ilimit = t.ilimit;
    H(h).volin = t.volin;
    EXPECT_EQ(VolumeOver(h), t.over) << t.ilimit << " " << t.volin;
  }
  EXPECT_EQ(VolumeOver(0), 0);
  EXPECT_EQ(VolumeOver(MAXHOST + 1), 0);
}

TEST_F(Volume, AHostOverItsAllowanceAtStartIsReportedAndWithVolstopDisabled) {
  for (int volstop : {0, 1}) {
    ForgetSideLogs();
    Spit(PathJoin(datadir, "volume.dat"), "1,5242880.000000,0.000000,UseNet-1,news.one.example\r\n"
                                          "2,5242879.000000,0.000000,UseNet-2,news.two.example\r\n");
    HostTableReset();
    Usenet(1, "news.one.example", "ilimit=5\r\n");
    int h2 = Usenet(2, "news.two.example", "ilimit=5\r\n");
    flag_volstop = volstop;
    VolumeReadAll();
    flag_volstop = 0;
    EXPECT_EQ(H(1).volin, 5 * kMB);
    EXPECT_EQ(H(1).disable, volstop);
    EXPECT_EQ(H(h2).disable, 0);
    std::string ev = EventLog();
    EXPECT_NE(ev.find("Host # 1 (news.one.example) exceeded download volume.\r\n"), std::string::npos);
    EXPECT_EQ(ev.find("news.two.example"), std::string::npos);
    EXPECT_EQ(ev.find("Host # 1 (news.one.example) disabled: Download volume exceeded.\r\n") != std::string::npos,
              volstop == 1);
  }
}

TEST_F(Volume, LinesFindTheirHostByNameOrByAFreeNumber) {
  int a = Usenet(1, "news.a.example");
  int b = Usenet(2, "news.b.example");
  int c = Usenet(3, "news.c.example");
  H(b).volin = 77;
  Spit(PathJoin(datadir, "volume.dat"),
       "9,1.0,1.0,UseNet-1,news.a.example\r\n"     // name wins over the number
       "3,7.0,8.0,UseNet-3,renamed.example\r\n"    // unknown name, host 3 holds nothing: taken
       "2,5.0,5.0,UseNet-2,other.example\r\n"      // unknown name, host 2 has a volume: dropped
       "42,5.0,5.0,UseNet-9,gone.example\r\n"      // unknown name, no such number: dropped
       "no commas here\r\n");
  ASSERT_EQ(VolumeRead(), 0);
  EXPECT_EQ(H(a).volin, 1);
  EXPECT_EQ(H(c).volin, 7);
  EXPECT_EQ(H(c).volout, 8);
  EXPECT_EQ(H(b).volin, 77);
  EXPECT_EQ(H(b).volout, 0);
  std::string out = Console();  // the console shows lines with LF
  EXPECT_NE(out.find("Volume: Hostname not found, number used (3)[renamed.example][UseNet-3]\n"), std::string::npos);
  EXPECT_NE(out.find("Host removed - volume discarded (2,5.0,5.0,UseNet-2,other.example)\n"), std::string::npos);
  EXPECT_NE(out.find("Host removed - volume discarded (42,5.0,5.0,UseNet-9,gone.example)\n"), std::string::npos);
  EXPECT_NE(EventLog().find("Illegal data in volume skipped (no commas here)\r\n"), std::string::npos);
  RemoveFile(PathJoin(datadir, "volume.dat"));
  EXPECT_EQ(VolumeRead(), -1);
  EXPECT_NE(Console().find("VolumeRead(): Cannot find volume file ("), std::string::npos);
  EXPECT_EQ(H(a).volin, 1) << "a missing file changes nothing";
}

TEST_F(Volume, VolumesSurviveARestart) {
  int a = Usenet(1, "news.a.example");
  int b = Usenet(2, "news.b.example");
  int peer = HostAdd("../evil/peer", "10.0.0.9", 119, "", HM_PEER);
  H(a).volin = 8640000000000.0;  // a day at 100 MB/s
  H(a).volout = 12;
  H(peer).volin = 3;
  H(peer).volout = 4;
  ASSERT_EQ(VolumeSave(), 0);
  EXPECT_EQ(Slurp(PathJoin(datadir, "volume.dat")),
            "1,8640000000000.000000,12.000000,UseNet-1,news.a.example\r\n"
            "2,0.000000,0.000000,UseNet-2,news.b.example\r\n");
  // A run-time host's file is named safely, inside the hosts directory.
  std::string vol = PathJoin(hostdir, "Vol-_.._evil_peer.ini");
  EXPECT_EQ(Slurp(vol), "[../evil/peer]\r\nin=3.000000\r\nout=4.000000\r\n");
  EXPECT_EQ(ListDir(hostdir).size(), 1u);
  Restart();
  EXPECT_EQ(H(a).volin, 8640000000000.0);
  EXPECT_EQ(H(a).volout, 12);
  EXPECT_EQ(H(b).volin, 0);
  peer = HostAdd("../evil/peer", "10.0.0.9", 119, "", HM_PEER);
  EXPECT_EQ(H(peer).volin, 0);
  VolumeReadHost(peer);
  EXPECT_EQ(H(peer).volin, 3);
  EXPECT_EQ(H(peer).volout, 4);
  // Hosts from settings files read only "volume.dat".
  VolumeReadHost(a);
  EXPECT_NE(Console().find("Predefined host... skip!\n"), std::string::npos);
  EXPECT_EQ(H(a).volin, 8640000000000.0);
  // Missing or "*" values read as 0.
  Spit(vol, "[../evil/peer]\r\nin=*\r\n");
  ProfileFlushCache();
  VolumeReadHost(peer);
  EXPECT_EQ(H(peer).volin, 0);
  EXPECT_EQ(H(peer).volout, 0);
}

TEST_F(Volume, EveryFiveMinutesTheVolumesReachTheDisk) {
  // A kill loses at most the seconds since the last five-minute save.
  int a = Usenet(1, "news.a.example");
  const std::string dat = PathJoin(datadir, "volume.dat");
  for (int s = 1; s <= 299; ++s) {
    Flow(2, a, 1000, 1);
    TrafficSecond();
  }
  EXPECT_FALSE(FileExists(dat));
  Flow(2, a, 1000, 1);
  TrafficSecond();  // the cursor passes 300: the first 299 seconds are saved
  EXPECT_EQ(Slurp(dat), "1,299000.000000,299.000000,UseNet-1,news.a.example\r\n");
  EXPECT_EQ(traf_changed, 1) << "the second just counted waits for the next save";
  // Nothing flowed for five minutes: one more save, then none.
  for (int s = 1; s <= 300; ++s) TrafficSecond();
  EXPECT_EQ(Slurp(dat), "1,300000.000000,300.000000,UseNet-1,news.a.example\r\n");
  RemoveFile(dat);
  for (int s = 1; s <= 300; ++s) TrafficSecond();
  EXPECT_FALSE(FileExists(dat)) << "nothing changed: nothing written";
  Flow(2, a, 5, 0);
  TrafficSecond();
  Restart();  // as after kill -9: the last save is what is left
  EXPECT_EQ(H(a).volin, 0) << "the file was removed by hand; the five bytes were never saved";
}

TEST_F(Volume, PeersFilesFollowTheFiveMinuteMarkAFewASecond) {
  std::vector<int> peers;
  for (int i = 0; i < 20; ++i) peers.push_back(HostAdd("peer" + std::to_string(i), "10.0.1." + std::to_string(i), 119,
                                                       "", HM_PEER));
  for (int s = 1; s <= 300; ++s) {
    for (size_t i = 0; i < peers.size(); ++i) Flow(static_cast<int>(i + 1), peers[i], 10, 0);
    TrafficSecond();
  }
  // The mark wrote "volume.dat" and the first eight peers' files.
  EXPECT_TRUE(FileExists(PathJoin(datadir, "volume.dat")));
  EXPECT_EQ(ListDir(hostdir, "Vol-*").size(), 8u);
  TrafficSecond();
  TrafficSecond();
  ASSERT_EQ(ListDir(hostdir, "Vol-*").size(), 20u);
  EXPECT_EQ(Slurp(PathJoin(hostdir, "Vol-peer19.ini")), "[peer19]\r\nin=3000.000000\r\nout=0.000000\r\n");
  // Only what changed since its file was written is written at a mark.
  const std::string p1 = PathJoin(hostdir, "Vol-peer1.ini");
  for (int round = 0; round < 2; ++round) {
    if (round == 1) {
      Spit(p1, "[peer1]\r\nin=1\r\n");
      RemoveFile(PathJoin(hostdir, "Vol-peer3.ini"));
    }
    for (int s = 1; s <= 303; ++s) {
      Flow(1, peers[0], 10, 0);
      TrafficSecond();
    }
  }
  ProfileFlushCache();
  // As it stood at the mark of second 900: 897 seconds of 10 bytes.
  EXPECT_EQ(VolumeValue(ProfileGet(PathJoin(hostdir, "Vol-peer0.ini"), "peer0", "in")), 8970);
  EXPECT_EQ(Slurp(p1), "[peer1]\r\nin=1\r\n") << "unchanged: not written again";
  EXPECT_TRUE(FileExists(PathJoin(hostdir, "Vol-peer3.ini"))) << "a missing file is written again";
}

TEST_F(Volume, AReloadOfTheServerFilesKeepsTheVolumes) {
  int a = Usenet(1, "news.a.example");
  H(a).volin = 123456;
  LoadUsenetHosts();
  EXPECT_EQ(H(a).volin, 123456);
}

TEST_F(Volume, LongTextsAreNotWrittenToTheVolumeFile) {
  int a = Usenet(1, "news.a.example");
  int b = Usenet(2, "news.b.example");
  H(a).ips = std::string(201, 'x');
  H(b).name = std::string(201, 'n');
  ASSERT_EQ(VolumeSave(), 0);
  EXPECT_EQ(Slurp(PathJoin(datadir, "volume.dat")), "");
  std::string ev = EventLog();
  EXPECT_NE(ev.find("VolumeSave: Host # 1: IPS is too long\r\n"), std::string::npos);
  EXPECT_NE(ev.find("VolumeSave: Host # 2: Name is too long\r\n"), std::string::npos);
}

TEST_F(Volume, ReportShowsTheRingsAndAHostsLimit) {
  int a = Usenet(1, "news.a.example", "ilimit=1\r\n");
  for (int s = 0; s < 20; ++s) {
    Flow(2, a, 100000, 500);
    TrafficSecond();
  }
  std::string all = TrafficReport(0);
  EXPECT_EQ(all.rfind("Summary\nlast 300 seconds: in 1.9 MB, out 9.8 KB\n", 0), 0u) << all;
  EXPECT_NE(all.find("Inbound, Last day (5 min buckets), per second (peak 97.7 KB/s):\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  #1 - news.a.example: in 1.9 MB, out 9.8 KB, limit 1 MB EXCEEDED\n"), std::string::npos);
  std::string one = TrafficReport(a);
  EXPECT_EQ(one.rfind("#1 - news.a.example\nvolume: in 1.9 MB (2000000 bytes), out 9.8 KB (10000 "
                      "bytes)\nlimit: 1 MB in, used 190.7%, EXCEEDED\n",
                      0),
            0u)
      << one;
  EXPECT_EQ(TrafficReport(77), "error: no such host: 77");
}

}  // namespace
