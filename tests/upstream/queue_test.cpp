// The download queue: job files into the queue and back, handing items to
// connections of several hosts, giving up to the missing list, the farm
// limits, the readers in the proxy wait, undo and the bag copies.
#include "upstream/queue.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <regex>

#include "../store/store_fixture.h"
#include "platform/loop.h"
#include "platform/wsock.h"
#include "upstream/hosts.h"
#include "upstream/queue_internal.h"
#include "upstream/session.h"
#include "upstream/session_internal.h"
#include "connections/slot_table.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

// An overview entry of a job file, without CR LF.
std::string Entry(const std::string& msgid, long size, const std::string& group = "alt.test",
                  const std::string& info = "+000000000") {
  return info + "\t7\tSubject " + msgid + "\tme@example\t01 Jan 2026 10:00:00 +0000\t" + msgid + "\t\t" +
         std::to_string(size) + "\t12\tnews1.example\t" + group + "\t\x1e" + "1700000000\t";
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class Queue : public brisel_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    HostTableReset();
    slots.assign(kSlotCount, Slot{});
    Drain();
    SetReaderLinks({});
  }
  void TearDown() override {
    Drain();
    slots.assign(kSlotCount, Slot{});
    SetReaderLinks({});
    HostTableReset();
    prio_sequence = prio_byhost = flag_maxhost = 0;
    stop_sucking = 0;
    StoreTest::TearDown();
  }
  static void Drain() {
    for (const std::string& id : QueueOrder()) RemoveItem(id);
    DownStatReset();
    ds_miss_anz = ds_mark_anz = 0;
    ds_miss_lines = ds_mark_lines = 0;
  }
  int Usenet(const std::string& name) {
    static int n = 0;
    return HostAdd(name, "UseNet-" + std::to_string(++n), 119, "Usenet", HM_USENET);
  }
  // An order connection of host h in slot s: busy (fetching) or idle.
  Slot& Conn(int s, int h, bool busy = true) {
    Slot& k = slots[static_cast<size_t>(s)];
    k.sUse = 1;
    k.sMode = MODE_UPSTREAM;
    k.sAction = ACT_ORDER;
    k.as_servernumber = h;
    k.asMode = busy ? kUpArticleAsked : kUpIdle;
    k.asHostName = host[static_cast<size_t>(h)].name;
    return k;
  }
  // What the engine does with a handed-out item.
  void Take(int s) {
    Slot& k = slots[static_cast<size_t>(s)];
    k.as_msgid = down_msgid;
    k.as_newsgroup = down_group;
    k.as_size = static_cast<int>(down_lines);
  }
  void Stored(const std::string& msgid) {
    uint8_t rec[kRecordSize];
    MsgRecord(rec, kMsgGroupFile, 1, 1, 0);
    tree_nr = 1;
    ASSERT_EQ(TreeAddRecord(msgid, rec), 0);
  }
};

TEST_F(Queue, JobFileOfBothFormsIsReadOnceAndReduced) {
  std::string file = MarkedFilePath();
  Stored("<stored@x>");
  Spit(file, Entry("<a@x>", 1000) + "\r\n" +                         //
                 Entry("<gone@x>", 5, "alt.test", "+080000000") + "\r\n" +  // deleted
                 Entry("<stored@x>", 7) + "\r\n" +                   //
                 "[alt.blocks]\r\n{100123 lines}\r\n(01 Jan 2026)\r\n<b@x>\r\n" +  //
                 "{250000}\r\n<c@x>\r\n" +                            //
                 Entry("<a@x>", 1000) + "\r\n" +                      // duplicate
                 "garbage\r\n");
  EXPECT_EQ(ReadDownloadFile(file, 1), 3);
  EXPECT_EQ(QueueOrder(), (std::vector<std::string>{"<a@x>", "<b@x>", "<c@x>"}));
  EXPECT_EQ(QueueItem("<a@x>")->gs_len, 1000);
  EXPECT_EQ(QueueItem("<a@x>")->gs_group, "alt.test");
  EXPECT_EQ(QueueItem("<a@x>")->gs_xover, Entry("<a@x>", 1000));
  EXPECT_EQ(QueueItem("<b@x>")->gs_len, 123);
  EXPECT_EQ(QueueItem("<b@x>")->gs_group, "alt.blocks");
  EXPECT_EQ(QueueItem("<c@x>")->gs_len, 50000);
  EXPECT_DOUBLE_EQ(ds_lines, 1000 + 62.0 * 123 + 62.0 * 50000);
  // The file keeps what is still to fetch, once; the original is ".old".
  // Block entries come back as overview entries (an estimated size, the
  // lines, "Mark", the group), so that each can be marked done in place;
  // their stamp is the time of the reading.
  auto unstamped = [](const std::string& t) { return std::regex_replace(t, std::regex("\x1e[0-9]+\r"), "\x1e#\r"); };
  const std::string reduced = Entry("<a@x>", 1000) + "\r\n+000000000\t0\t\t\t\t<b@x>\t\t7626\t123\tMark\talt.blocks\t\x1e#\r\n" +
                              "+000000000\t0\t\t\t\t<c@x>\t\t3100000\t50000\tMark\talt.blocks\t\x1e#\r\n";
  EXPECT_EQ(unstamped(Slurp(file)), reduced);
  EXPECT_EQ(ds_mark_anz, 3) << "the status counts what the list holds";
  EXPECT_NE(Slurp(file + ".old").find("garbage"), std::string::npos);
  EXPECT_FALSE(FileExists(file + ".new"));

  // Again, with the items still queued: nothing is added twice and nothing
  // still to fetch leaves the file.
  EXPECT_EQ(ReadDownloadFile(file, 1), 0);
  EXPECT_EQ(gsanz, 3);
  EXPECT_EQ(unstamped(Slurp(file)), reduced);
  EXPECT_EQ(unstamped(Slurp(file + ".old")), reduced);

  // A host's body run only renames its file.
  std::string hostfile = PathJoin(tempdir, "DownFile-news1.example.txt");
  Spit(hostfile, Entry("<d@x>", 10) + "\r\n");
  EXPECT_EQ(ReadDownloadFile(hostfile, 2), 1);
  EXPECT_FALSE(FileExists(hostfile));
  EXPECT_TRUE(FileExists(hostfile + ".old"));
  EXPECT_EQ(ReadDownloadFile(PathJoin(datadir, "none.txt"), 1), 0);
}

TEST_F(Queue, ArticleMissingOnOneHostIsFetchedFromTheOtherAndGivenUpOnce) {
  int h1 = Usenet("news1.example"), h2 = Usenet("news2.example");
  Conn(1, h1);
  Conn(2, h2);
  Spit(MarkedFilePath(), Entry("<a@x>", 500) + "\r\n" + Entry("<b@x>", 600) + "\r\n");
  ASSERT_EQ(ReadDownloadFile(MarkedFilePath(), 1), 2);

  ASSERT_EQ(DownloadFirst(1), 0);
  EXPECT_EQ(down_msgid, "<a@x>");
  Take(1);
  EXPECT_EQ(QueueItem("<a@x>")->gs_server, 1);
  // Host 1 lacks it: host 2's connection is busy and will take it.
  ASSERT_EQ(DownloadFail(1), 0);
  EXPECT_EQ(QueueItem("<a@x>")->gs_server, 0);
  ASSERT_EQ(DownloadNext(1), 0);
  EXPECT_EQ(down_msgid, "<b@x>");
  Take(1);
  ASSERT_EQ(DownloadSuccess(1), 0);
  EXPECT_EQ(DownloadNext(1), 1) << "host 1 is never asked for <a@x> again";

  ASSERT_EQ(DownloadNext(2), 0);
  EXPECT_EQ(down_msgid, "<a@x>");
  Take(2);
  ASSERT_EQ(DownloadFail(2), 0);
  EXPECT_EQ(gsanz, 0);
  EXPECT_EQ(Slurp(MissingFilePath()), Entry("<a@x>", 500) + "\r\n");
  EXPECT_EQ(ds_miss_anz, 1);
  EXPECT_EQ(ds_msg_fail, 1);

  // Read back from the missing list and missed on both again: still listed
  // once.
  ASSERT_EQ(ReadDownloadFile(MissingFilePath(), 1), 1);
  for (int s : {1, 2}) {
    ASSERT_EQ(DownloadNext(s), 0);
    Take(s);
    ASSERT_EQ(DownloadFail(s), 0);
  }
  EXPECT_EQ(gsanz, 0);
  EXPECT_EQ(Count(Slurp(MissingFilePath()), "\t<a@x>\t"), 1u);

  // A proxy order has no overview entry: a block entry is written.
  ASSERT_EQ(MarkForDownload("alt.test", "<p@x>", 3, 1), 0);
  for (int s : {1, 2}) {
    ASSERT_EQ(DownloadNext(s), 0);
    Take(s);
    ASSERT_EQ(DownloadFail(s), 0);
  }
  std::string miss = Slurp(MissingFilePath());
  EXPECT_NE(miss.find("[alt.test]\r\n{186 lines}\r\n("), std::string::npos);
  EXPECT_NE(miss.find(")\r\n<p@x>\r\n"), std::string::npos);
}

TEST_F(Queue, HostsBeyondTheHundredthTakePart) {
  int last = 0;
  for (int i = 1; i <= 150; ++i) last = Usenet("n" + std::to_string(i) + ".example");
  ASSERT_EQ(last, 150);
  for (int i = 2; i < 150; ++i) host[static_cast<size_t>(i)].disable = 1;
  Conn(1, 1);
  Conn(2, 150);
  ASSERT_EQ(MarkForDownload("alt.test", "<a@x>", 10, 0), 0);
  ASSERT_EQ(DownloadNext(1), 0);
  Take(1);
  ASSERT_EQ(DownloadFail(1), 0);
  ASSERT_EQ(gsanz, 1) << "host 150 is still to try";
  ASSERT_EQ(DownloadNext(2), 0);
  Take(2);
  ASSERT_EQ(DownloadFail(2), 0);
  EXPECT_EQ(gsanz, 0);
  EXPECT_EQ(DownloadNext(2), 1);
}

TEST_F(Queue, ItemsGoToTheirConnectionsInQueueOrder) {
  int h1 = Usenet("news1.example");
  Conn(1, h1);
  Conn(2, h1);
  Stored("<stored@x>");
  for (const char* id : {"<a@x>", "<stored@x>", "<b@x>"}) ASSERT_EQ(MarkForDownload("g", id, 1, 0), 0);
  ASSERT_EQ(MarkForDownload("g", "<first@x>", 1, 1), 0);  // an order goes first
  EXPECT_EQ(QueueOrder(), (std::vector<std::string>{"<first@x>", "<a@x>", "<stored@x>", "<b@x>"}));
  ASSERT_EQ(DownloadFirst(1), 0);
  EXPECT_EQ(down_msgid, "<first@x>");
  ASSERT_EQ(DownloadNext(2), 0);
  EXPECT_EQ(down_msgid, "<a@x>");
  // The stored one is dropped on the way.
  ASSERT_EQ(DownloadNext(1), 0);
  EXPECT_EQ(down_msgid, "<b@x>");
  EXPECT_EQ(FindItem("<stored@x>"), 1);
  EXPECT_EQ(DownloadNext(2), 1);
  // A killed connection gives its article back; the next connection takes it.
  slots[1].as_msgid = "<b@x>";
  QueueReturnArticle(1);
  ASSERT_EQ(DownloadNext(2), 0);
  EXPECT_EQ(down_msgid, "<b@x>");
  EXPECT_EQ(RemoveItem("<none@x>"), -1);
  EXPECT_EQ(DownloadNext(0), -1);
}

TEST_F(Queue, ReaderNeverGetsItsArticleFromItsOwnMachine) {
  int peer = HostAdd("peer", "10.1.2.3", 119, "", HM_PEER_WATCH);
  Slot& up = Conn(1, peer);
  up.sIP = NetAddr::FromV4(0x03020110);
  Slot& reader = slots[5];
  reader.sUse = 1;
  reader.sMode = MODE_ART_PROXY;
  reader.sIP = up.sIP;
  reader.as_msgid = "<want@x>";
  ASSERT_EQ(MarkForDownload("g", "<want@x>", 1, 1), 0);
  ASSERT_EQ(MarkForDownload("g", "<other@x>", 1, 0), 0);
  ASSERT_EQ(DownloadNext(1), 0);
  EXPECT_EQ(down_msgid, "<other@x>");
  EXPECT_EQ(QueueItem("<want@x>")->gs_host[static_cast<size_t>(peer)], 1);
}

TEST_F(Queue, FarmLimitsCloseAnIdleFarmConnection) {
  int h1 = Usenet("a.farm.example"), h2 = Usenet("b.farm.example"), h3 = Usenet("alone.example");
  for (int h : {h1, h2}) {
    host[static_cast<size_t>(h)].farm = 1;
    host[static_cast<size_t>(h)].maxcon = 2;
  }
  host[static_cast<size_t>(h3)].maxcon = 1;
  Conn(1, h1);
  EXPECT_EQ(MaxConn(h2), 0);
  EXPECT_EQ(MaxConn(h3), 0);
  Slot& idle = Conn(2, h2, false);
  idle.sTimerAct = 10;
  Conn(3, h3).sTimerAct = 10;
  EXPECT_EQ(CalcActive(), 3);
  EXPECT_EQ(MaxConn(h1), 1);
  EXPECT_EQ(farmcon[1], 2);
  EXPECT_EQ(idle.sTimerAct, 1) << "the idle farm connection closes at the next tick";
  EXPECT_EQ(slots[3].sTimerAct, 10);
  EXPECT_EQ(farmnext[1], 1);
  EXPECT_EQ(MaxConn(h3), 1);  // farm 0 holds one connection of its own
  flag_maxhost = 3;
  host[static_cast<size_t>(h3)].maxcon = 0;
  EXPECT_EQ(MaxConn(h3), 1);
  flag_maxhost = 0;
  EXPECT_EQ(MaxConn(h3), 0);
}

// Readers in the proxy wait on real sockets.
class ProxyWait : public Queue {
 protected:
  void SetUp() override {
    Queue::SetUp();
    LoopReset();
    ws_reset_all();
    LoopInit();
    listener_ = ws_socket();
    ASSERT_EQ(ws_bind(listener_, htonl(INADDR_LOOPBACK), 0), 0);
    ASSERT_EQ(ws_listen(listener_, 8), 0);
    ASSERT_EQ(ws_getsockname(listener_, nullptr, &port_), 0);
    g_resumed.clear();
    g_served.clear();
    SetReaderLinks({[](int s) { g_resumed.push_back(s); }, [](int s) {
                      g_served.push_back(s);
                      return 0;
                    }});
  }
  void TearDown() override {
    for (int fd : peers_) close(fd);
    ws_reset_all();
    LoopReset();
    Queue::TearDown();
  }
  // A reader in slot s waiting for msgid; returns the client's end.
  int Reader(int s, const std::string& msgid) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port_);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    peers_.push_back(fd);
    SOCKET a = INVALID_SOCKET;
    for (int i = 0; i < 100 && a == INVALID_SOCKET; ++i) {
      a = ws_accept(listener_);
      if (a == INVALID_SOCKET) usleep(1000);
    }
    EXPECT_NE(a, INVALID_SOCKET);
    Slot& k = slots[static_cast<size_t>(s)];
    k.sUse = 1;
    k.sId = static_cast<int>(a);
    k.sMode = MODE_ART_PROXY;
    k.as_msgid = msgid;
    return fd;
  }
  static std::string Received(int fd) {
    char b[512];
    ssize_t n = recv(fd, b, sizeof b, 0);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
  }
  static inline std::vector<int> g_resumed, g_served;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::vector<int> peers_;
};

TEST_F(ProxyWait, OnlyWaitingReadersOfTheFailedArticleAreReleased) {
  int relayed = Reader(3, "<a@x>");
  int waiting = Reader(4, "<a@x>");
  int other = Reader(5, "<b@x>");
  Slot& up = Conn(1, Usenet("news1.example"));
  up.as_proxy = 3;  // relaying <a@x> to reader 3 right now
  EXPECT_EQ(KillProxy("<a@x>"), 0);
  EXPECT_EQ(Received(waiting), "430 no such article (no servers - cleanup) \r\n");
  EXPECT_EQ(slots[4].sMode, MODE_COMMAND);
  EXPECT_EQ(slots[4].as_msgid, "");
  EXPECT_EQ(g_resumed, std::vector<int>{4});
  EXPECT_EQ(Received(relayed), "");
  EXPECT_EQ(slots[3].sMode, MODE_ART_PROXY);
  EXPECT_EQ(Received(other), "");
  EXPECT_EQ(slots[5].sMode, MODE_ART_PROXY);
  EXPECT_TRUE(g_served.empty());
}

TEST_F(ProxyWait, SecondReaderOfAStoredArticleIsServedFromTheBase) {
  int first = Reader(3, "<a@x>");
  int second = Reader(4, "<a@x>");
  Slot& up = Conn(1, Usenet("news1.example"));
  ASSERT_EQ(MarkForDownload("g", "<a@x>", 2, 1), 0);
  ASSERT_EQ(DownloadNext(1), 0);
  Take(1);
  up.as_proxy = 3;
  Stored("<a@x>");
  ASSERT_EQ(DownloadSuccess(1), 0);
  EXPECT_EQ(g_served, std::vector<int>{4});
  EXPECT_EQ(Received(second), "");
  EXPECT_EQ(Received(first), "");
  // Served later by the clean-up as well, never refused.
  g_served.clear();
  up.as_proxy = 0;
  EXPECT_EQ(KillProxy("<a@x>"), 0);
  EXPECT_EQ(g_served, (std::vector<int>{3, 4}));
  EXPECT_TRUE(g_resumed.empty());
}

TEST_F(ProxyWait, EveryRelayedByteIsCountedForTheReader) {
  int reader = Reader(3, "<a@x>");
  Slot& up = Conn(1, Usenet("news1.example"));
  up.as_proxy = 3;
  slots[3].sTrafout = 0;
  upstream_session::Relay(1, "220 0 <a@x>\r\nbody\r\n");
  upstream_session::EndRelay(1, true);
  EXPECT_EQ(Received(reader), "220 0 <a@x>\r\nbody\r\n.\r\n");
  EXPECT_EQ(slots[3].sTrafout, 22) << "the closing line too";
}

TEST_F(ProxyWait, RefusedOrderLeavesTheReaderToItsCaller) {
  int reader = Reader(3, "<a@x>");
  EXPECT_NE(OrderDownload("g", "<a@x>", 5), 0);  // no server at all
  EXPECT_EQ(gsanz, 0);
  EXPECT_FALSE(FileExists(MissingFilePath()));
  EXPECT_EQ(Received(reader), "");
  EXPECT_TRUE(g_resumed.empty());
  Usenet("news1.example");
  const int saved = sMax;
  sMax = 0;  // no connection can be started
  EXPECT_NE(OrderDownload("g", "<a@x>", 5), 0);
  sMax = saved;
  EXPECT_EQ(gsanz, 0);
  EXPECT_EQ(Received(reader), "");
}

TEST_F(Queue, CleanupGivesUpWhatNobodyFetches) {
  int h1 = Usenet("news1.example");
  Slot& busy = Conn(1, h1);
  for (const char* id : {"<a@x>", "<b@x>"}) ASSERT_EQ(MarkForDownload("g", id, 1, 0), 0);
  EXPECT_EQ(DownloadCleanup(), 0);
  EXPECT_EQ(gsanz, 2) << "a connection is still busy";
  busy.asMode = kUpIdle;
  host[static_cast<size_t>(h1)].body = 1;
  EXPECT_EQ(DownloadCleanup(), 0);
  EXPECT_EQ(gsanz, 2) << "a body job is pending";
  host[static_cast<size_t>(h1)].body = 0;
  EXPECT_EQ(DownloadCleanup(), 0);
  EXPECT_EQ(gsanz, 0);
  std::string miss = Slurp(MissingFilePath());
  EXPECT_EQ(Count(miss, "<a@x>\r\n"), 1u);
  EXPECT_EQ(Count(miss, "<b@x>\r\n"), 1u);
}

// An article given up leaves the marked list only once the missing list
// holds it: when that list cannot be written, the entry stays live for the
// next run, whether a clean-up or a failed fetch gave it up.
TEST_F(Queue, AGivenUpArticleStaysMarkedWhenTheMissingListCannotBeWritten) {
  int h = Usenet("news1.example");
  ASSERT_EQ(mkdir(MissingFilePath().c_str(), 0755), 0) << "a list nothing can be appended to";
  for (bool cleanup : {true, false}) {
    SCOPED_TRACE(cleanup ? "clean-up" : "failed fetch");
    Drain();
    Spit(MarkedFilePath(), Entry("<a@x>", 1) + "\r\n");
    ASSERT_EQ(ReadDownloadFile(MarkedFilePath(), 1), 1);
    const std::string listed = Slurp(MarkedFilePath());
    if (cleanup) {
      DownloadCleanup();
    } else {
      Conn(1, h).as_msgid = "<a@x>";
      DownloadFail(1);
    }
    EXPECT_EQ(Slurp(MarkedFilePath()), listed);
    EXPECT_EQ(ReadDownloadFile(MarkedFilePath(), 1), cleanup ? 0 : 1) << "still to fetch";
  }
}

// An article stored while a long marked list is read and rewritten may
// already have been copied to the new list: it is marked done there as
// well, not fetched again at the next reading.
TEST_F(Queue, AnArticleStoredWhileTheMarkedListIsRewrittenEndsDoneInIt) {
  std::string list;
  for (int i = 0; i < 3000; ++i) list += Entry("<e" + std::to_string(i) + "@x>", 1) + "\r\n";
  Spit(MarkedFilePath(), list);
  int turns = 0;
  long_job_turn_hook = [&] {
    // At the first turn the first entries are copied already.
    if (++turns == 1) MarkedListDone("<e5@x>");
    return false;
  };
  EXPECT_EQ(ReadDownloadFile(MarkedFilePath(), 1), 3000);
  long_job_turn_hook = nullptr;
  ASSERT_GE(turns, 1);
  const std::string text = Slurp(MarkedFilePath());
  const size_t at = text.find("\t<e5@x>\t");
  ASSERT_NE(at, std::string::npos);
  const size_t start = text.rfind("\r\n", at) + 2;
  EXPECT_EQ(text.substr(start, 3), "+08") << "marked done";
  Drain();
  EXPECT_EQ(ReadDownloadFile(MarkedFilePath(), 1), 2999);
  EXPECT_EQ(QueueItem("<e5@x>"), nullptr);
}

// Both job lists, the marked and the missing one, lose each article as it
// is stored: marked done in place, so that a kill leaves only what is still
// to fetch, and the list goes when nothing is left. An article given up
// moves from the marked list to the missing one, and stays in that.
TEST_F(Queue, EachJobListIsMarkedDoneInPlaceAsItsArticlesAreStored) {
  struct Case {
    const char* what;
    std::string path;
    long* count;
    long live_after_give_up;  // in the list read, after <b@x> was given up
  } const cases[] = {
      {"marked list", MarkedFilePath(), &ds_mark_anz, 1},
      {"missing list", MissingFilePath(), &ds_miss_anz, 2},
  };
  auto live = [](const std::string& path) {
    long n = 0;
    const std::string text = Slurp(path);
    for (size_t p = 0; p < text.size();) {
      size_t e = text.find("\r\n", p);
      if (text.compare(p, 3, "+00") == 0) ++n;
      if (e == std::string::npos) break;
      p = e + 2;
    }
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drain();
    HostTableReset();
    RemoveFile(MarkedFilePath());
    RemoveFile(MissingFilePath());
    const int h = Usenet("news1.example");
    Conn(1, h);
    Spit(c.path, Entry("<a" + c.path.substr(c.path.size() - 8) + "@x>", 10) + "\r\n" +
                     "[alt.test]\r\n{3 lines}\r\n(01 Jan 2026)\r\n<b" + c.path.substr(c.path.size() - 8) +
                     "@x>\r\n" + Entry("<c" + c.path.substr(c.path.size() - 8) + "@x>", 20) + "\r\n");
    ASSERT_EQ(ReadDownloadFile(c.path, 1), 3);
    EXPECT_EQ(*c.count, 3);
    EXPECT_EQ(live(c.path), 3);
    // The first is fetched and stored.
    ASSERT_EQ(DownloadFirst(1), 0);
    Take(1);
    Stored(down_msgid);
    ASSERT_EQ(DownloadSuccess(1), 0);
    EXPECT_EQ(live(c.path), 2) << Slurp(c.path);
    EXPECT_EQ(*c.count, 2);
    // The next is missing on the only server: given up.
    ASSERT_EQ(DownloadNext(1), 0);
    Take(1);
    ASSERT_EQ(DownloadFail(1), 0);
    EXPECT_EQ(live(c.path), c.live_after_give_up);
    // After a kill, the start counts what is left.
    ReadMarkMiss();
    EXPECT_EQ(*c.count, c.live_after_give_up);
    // The last is stored too: the marked list has nothing left and goes;
    // the missing list keeps the one given up.
    ASSERT_EQ(DownloadNext(1), 0);
    Take(1);
    Stored(down_msgid);
    ASSERT_EQ(DownloadSuccess(1), 0);
    EXPECT_EQ(FileExists(c.path), c.live_after_give_up > 1);
    if (FileExists(c.path)) {
      EXPECT_EQ(live(c.path), 1);
    }
    ReadMarkMiss();
    EXPECT_EQ(ds_miss_anz, 1) << "the article given up is listed as missing";
    EXPECT_EQ(ds_mark_anz, 0);
  }
}

TEST_F(Queue, UndoTakesAnArticleOffEveryList) {
  Spit(MarkedFilePath(), Entry("<a@x>", 1) + "\r\n" + Entry("<b@x>", 2) + "\r\n");
  Spit(MissingFilePath(), "[g]\r\n{3 lines}\r\n(date)\r\n<a@x>\r\n[g]\r\n{4 lines}\r\n(date)\r\n<c@x>\r\n");
  ASSERT_EQ(MarkForDownload("g", "<a@x>", 1, 0), 0);
  EXPECT_EQ(UndoDownload("<a@x>"), 0);
  EXPECT_EQ(Slurp(MarkedFilePath()), Entry("<b@x>", 2) + "\r\n");
  EXPECT_EQ(Slurp(MissingFilePath()), "[g]\r\n{4 lines}\r\n(date)\r\n<c@x>\r\n");
  EXPECT_EQ(FindItem("<a@x>"), 1);
  EXPECT_FALSE(FileExists(PathJoin(datadir, "DelFile.tmp")));
  EXPECT_EQ(UndoDownload("<a@x>"), 1);
  EXPECT_EQ(DeleteFromDownload(MarkedFilePath(), "<zz@x>"), 2);
  EXPECT_EQ(DeleteFromDownload(PathJoin(datadir, "nothing.txt"), "<b@x>"), 1);
  EXPECT_EQ(DeleteFromDownload(MarkedFilePath(), "<b@x>"), 0);
  EXPECT_EQ(delete_from_result, 1);
}

TEST_F(Queue, MarkingFromTheHeaderListAppendsAMarkEntry) {
  const std::string header = "+000000000\t42\tSubj\tme\tdate\t<m@x>\t\t900\t20\tsrv\tgrp\t\x1e" "17\r\n";
  ASSERT_EQ(AddToDownload(1, "alt.marked", "<m@x>", header, 0), 0);
  std::string text = Slurp(MarkedFilePath());
  EXPECT_EQ(text.rfind("+000000000\t42\tSubj\tme\tdate\t<m@x>\t\t900\t20\tMark\talt.marked\t\x1e", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(ds_mark_anz, 1);
  EXPECT_EQ(gsanz, 0);
  ASSERT_EQ(AddToDownload(1, "alt.marked", "<m@x>", header, 1), 0);
  EXPECT_EQ(QueueItem("<m@x>")->gs_len, 900);
  EXPECT_EQ(AddToDownload(1, "alt.marked", "<m@x>", header, 1), 1);
  EXPECT_EQ(AddToDownload(1, "g", "<n@x>", "1\t2\t3", 0), 2);
  // The entry reads back as what it marked.
  Drain();
  EXPECT_EQ(ReadDownloadFile(MarkedFilePath(), 1), 1);
  EXPECT_EQ(QueueItem("<m@x>")->gs_group, "alt.marked");
}

TEST_F(Queue, CopyToBagAppendsRnewsBatches) {
  bagdir = InStart("bag");
  std::string art = PathJoin(tempdir, "art.ntx");
  std::string body = "Subject: x\r\n\r\nbody\r\n";
  Spit(art, body);
  ASSERT_EQ(CopyToBag(art, "alt.test"), 0);
  ASSERT_EQ(CopyToBag(art, "alt.test"), 0);
  std::string batch = "#! rnews " + std::to_string(body.size()) + "\n" + body;
  EXPECT_EQ(Slurp(PathJoin(bagdir, "an000001.bag")), batch + batch);
  EXPECT_EQ(CopyToBag(PathJoin(tempdir, "none"), "alt.test"), -3);
  bag_per_group = 1;
  ASSERT_EQ(CopyToBag(art, "alt.test"), 0);
  EXPECT_EQ(Slurp(PathJoin(PathJoin(bagdir, "alt.test"), "an000001.bag")), batch);
  bag_per_group = 0;
}

TEST_F(Queue, DownloadFromServerRefusesItselfAndAddsNewServers) {
  std::string why;
  EXPECT_EQ(DownloadFromServer("", 0, "", "", 90, &why), -1);
  EXPECT_EQ(why, "Empty ServerName not allowed.");
  EXPECT_EQ(DownloadFromServer("127.0.0.1", 0, "", "", 90, &why), -1);
  EXPECT_EQ(why, "Download from MySelf not permitted !");
  MyName = "brisel.local";
  EXPECT_EQ(DownloadFromServer("Brisel.Local", 0, "", "", 90, &why), -1);
  EXPECT_EQ(DownloadFromServer("news.new.example", 0, "", "", 77, &why), -1);
  int h = DownloadFromServer("news.new.example", 0, "me", "secret", 91, &why);
  ASSERT_GT(h, 0);
  const AHOST2& x = host[static_cast<size_t>(h)];
  EXPECT_EQ(x.mode, HM_USENET);
  EXPECT_EQ(x.ips, "Manual");
  EXPECT_EQ(x.port, 119);
  EXPECT_EQ(x.user, "me");
  EXPECT_EQ(x.head, 1);
  EXPECT_EQ(x.body, 0);
  EXPECT_EQ(DownloadFromServer("news.new.example", 119, "", "", 90, &why), h);
  EXPECT_EQ(x.body, 1);
  EXPECT_EQ(Console().find("secret"), std::string::npos);
  EXPECT_NE(Console().find("news.new.example"), std::string::npos);
  // Marked bodies need something to fetch.
  EXPECT_EQ(DownloadFromServer("news.new.example", 119, "", "", 92, &why), -1);
}

TEST_F(Queue, DownloadMultiQueuesJobsAndStopClearsThem) {
  int h1 = Usenet("news1.example"), h2 = Usenet("news2.example");
  host[static_cast<size_t>(h2)].nobody = 1;
  EXPECT_EQ(DownloadMulti(0, 1, 0, 3), 1) << "no missing list";
  EXPECT_EQ(DownloadMulti(0, 1, 1, 1), 0);
  EXPECT_EQ(host[static_cast<size_t>(h1)].head, 1);
  EXPECT_EQ(host[static_cast<size_t>(h1)].body, 1);
  EXPECT_EQ(host[static_cast<size_t>(h2)].body, 0);
  EXPECT_EQ(host[static_cast<size_t>(h2)].head, 1);
  // Status and queue show the running jobs.
  EXPECT_EQ(DownloadProgress(),
            "0 articles queued; jobs: news1.example (new headers and new articles), news2.example (new headers)");
  StopDownload();
  EXPECT_EQ(stop_sucking, 1);
  EXPECT_EQ(host[static_cast<size_t>(h1)].head + host[static_cast<size_t>(h1)].body, 0);
  EXPECT_EQ(DownloadProgress(), "") << "nothing runs";
  EXPECT_EQ(DownloadMulti(0, 1, 1, 1), 1);
  stop_sucking = 0;
  Spit(MarkedFilePath(), Entry("<a@x>", 1) + "\r\n");
  EXPECT_EQ(DownloadMulti(0, 1, 0, 2), 0);
  EXPECT_EQ(gsanz, 1);
  EXPECT_EQ(host[static_cast<size_t>(h1)].body, 2);
  // Under way: the articles done of those queued, the bytes, the time left.
  DownStatStart();
  const long now = static_cast<long>(time(nullptr));
  ds_stime = now - 10;
  ds_bytes_in = 20480;
  ds_msg = 4, ds_msg_done = 1, ds_msg_fail = 1;
  EXPECT_EQ(DownloadProgress(now),
            "1 of 4 articles done, 1 failed, 20.0 KB received, 2.0 KB/s, about 10 sec left; jobs: news1.example "
            "(marked articles)");
  EXPECT_NE(DownloadStatus().find("progress: 1 of 4 articles done"), std::string::npos) << DownloadStatus();
}

}  // namespace

namespace {

// A long queue given up by the clean-up goes in steps: meanwhile nothing of
// it is handed out and an order placed then survives; at the end every
// article is listed once.
TEST_F(Queue, ALongQueueIsGivenUpInStepsAndNewOrdersSurvive) {
  ASSERT_TRUE(LoopInit());
  const int n = 10000;
  for (int i = 0; i < n; ++i) ASSERT_EQ(MarkForDownload("g", "<m" + std::to_string(i) + "@x>", 1, 0), 0);
  EXPECT_EQ(DownloadCleanup(), 0);
  EXPECT_GT(gsanz, 0) << "the first step only";
  EXPECT_LT(gsanz, n);
  ASSERT_EQ(MarkForDownload("g", "<late@x>", 1, 1), 0);
  int h = Usenet("news1.example");
  Conn(1, h, false);
  EXPECT_EQ(DownloadNext(1), 1) << "nothing is handed out while the queue is given up";
  // It fetches an article of its own meanwhile: the late order waits for it.
  slots[1].asMode = kUpArticleAsked;
  int64_t end = LoopNowMs() + 5000;
  while (gsanz > 1 && LoopNowMs() < end) {
    LoopPoll(2);
    LoopPumpAll();
  }
  EXPECT_EQ(QueueOrder(), std::vector<std::string>{"<late@x>"});
  const std::string miss = Slurp(MissingFilePath());
  EXPECT_EQ(Count(miss, "\r\n<m"), static_cast<size_t>(n));
  EXPECT_EQ(Count(miss, "<m9999@x>\r\n"), 1u);
  EXPECT_EQ(Count(miss, "<late@x>"), 0u);
  LoopReset();
}

}  // namespace
