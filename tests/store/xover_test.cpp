// The header store on real files: fresh overview files, single lines,
// ranges served over real sockets, and header numbers to Message-IDs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/loop.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "store_fixture.h"

namespace {

using brisel_test::Slurp;
using brisel_test::Spit;

class HeaderStore : public brisel_test::StoreTest {
 protected:
  std::string Line(long n, const std::string& id, long subject = -1) {
    return std::to_string(n) + "\tsubject " + std::to_string(subject < 0 ? n : subject) + pad_ + "\tauthor\tdate\t" + id +
           "\t\t100\t5\t\r\n";
  }
  // Header n of a store filled from line 1 on: its subject and Message-ID
  // carry the line's own number n - 1.
  std::string Stored(long n) { return Line(n, "<h" + std::to_string(n - 1) + "@x>", n - 1); }
  std::string pad_;
  std::string Lines(long from, long to, const std::string& tag = "h") {
    std::string out;
    for (long n = from; n <= to; ++n) out += Line(n, "<" + tag + std::to_string(n) + "@x>");
    return out;
  }
};

TEST_F(HeaderStore, FreshFilesAndTheirEdgeCases) {
  flag_keep_headers = 1;
  AddGroup("alt.test");
  std::string bad = Xov("alt.test", "bad.xov", Lines(1, 2));
  Spit(bad, "Server: s\r\nNewsgroups: alt.test\r\n" + Lines(1, 2));
  EXPECT_EQ(XmanAddNew(bad, 0), 2);
  EXPECT_TRUE(FileExists(bad)) << "a bad Newsgroup line leaves the file";
  RemoveFile(bad);

  std::string good = Xov("alt.test", "a.xov",
                         Lines(10, 10) + "11\ts\ta\td\t<broken@x\t\t1\t1\t\r\n.\r\n" + Lines(12, 12) + "13\tshort\r\n");
  ASSERT_EQ(XmanAddNew(good, 0), 0);
  EXPECT_EQ(Group("alt.test").grp_headmin, 2);
  EXPECT_EQ(Group("alt.test").grp_headmax, 3);
  EXPECT_EQ(Group("alt.test").grp_headanz, 2);
  auto rec = Record("<h10@x>");
  EXPECT_EQ(rec[0], 1);
  EXPECT_EQ(rec[1], Group("alt.test").grp_code);
  EXPECT_EQ(rec[2], 2) << "the first header of a group is number 2";
  EXPECT_EQ(rec[3], 0x40000000);
  EXPECT_EQ(Slurp(PathJoin(GroupDir("alt.test"), "x-idx.dat")).substr(0, 4), std::string("\0\0\0\0", 4));
  EXPECT_EQ(Slurp(PathJoin(GroupDir("alt.test"), "x-head.dat")).substr(0, 22), "+000000000\t2\tsubject 1");
  EXPECT_NE(EventLog().find("MsgID invalid"), std::string::npos);
  EXPECT_EQ(Record("<broken@x")[0], -1);
  // Done files move below "expired.xov" and never replace one there.
  std::string moved = PathJoin(PathJoin(InStart("expired.xov"), "alt.test"), "a.xov");
  EXPECT_TRUE(FileExists(moved));
  Xov("alt.test", "a.xov", Lines(12, 12));
  ASSERT_EQ(XmanAddAll("alt.test"), 0);
  EXPECT_TRUE(FileExists(moved + ".1"));
  EXPECT_EQ(Slurp(moved).find("<h12@x>\t\t100"), Slurp(moved).find("<h12@x>"));
  EXPECT_EQ(XmanAddAll("alt.test"), 1);
}

TEST_F(HeaderStore, KnownHeadersOnlyGainServerBits) {
  AddGroup("alt.test");
  AddGroup("alt.other");
  ASSERT_EQ(XmanAddArticle("alt.test", Article("<s@x>", "b\r\n"), "<s@x>"), 0);
  long before = Group("alt.test").grp_headmax;
  sBuf = Line(5, "<s@x>");
  sBuf.resize(sBuf.size() - 2);
  xm_server = "unknown.example";
  xm_group = "alt.test";
  ASSERT_EQ(XmanAddNew("label", 2), 0);
  EXPECT_EQ(Group("alt.test").grp_headmax, before) << "a stored article is not added again";
  EXPECT_EQ(Record("<s@x>")[0], 0x003);
  EXPECT_EQ(Record("<s@x>")[3], 0x40000000);
  EXPECT_NE(EventLog().find("Duplicate Article downloaded! (<s@x>)"), std::string::npos);

  flag_xpost = 1;
  xm_group = "alt.other";
  sBuf = Line(1, "<h1@x>");
  ASSERT_EQ(XmanAddNew("label", 2), 0);
  xm_group = "alt.test";
  ASSERT_EQ(XmanAddNew("label", 2), 0);
  EXPECT_EQ(Record("<h1@x>")[0], 0x201);
  EXPECT_EQ(Group("alt.test").grp_headmax, before);
  flag_xpost = 0;
}

// Serves ranges to a peer on a real socket and returns what it read.
class Served : public HeaderStore {
 protected:
  void SetUp() override {
    HeaderStore::SetUp();
    LoopReset();
    ws_reset_all();
    LoopInit();
    hwnd_ = RegisterWindow(Proc);
    listener_ = ws_socket();
    ASSERT_EQ(ws_bind(listener_, 0x0100007F, 0), 0);
    ASSERT_EQ(ws_listen(listener_, 4), 0);
    ASSERT_EQ(ws_getsockname(listener_, nullptr, &port_), 0);
  }
  void TearDown() override {
    ws_reset_all();
    LoopReset();
    slots[1] = Slot{};
    HeaderStore::TearDown();
  }
  static LRESULT Proc(HWND, UINT msg, WPARAM w, LPARAM l) {
    if (msg != WM_USER + 7 || WSAGETSELECTEVENT(l) != FD_WRITE) return 0;
    Slot& k = slots[1];
    if (k.sMode == MODE_FAST_XOVER) {
      ++resumed_;
      if (XmanNonBlockXover(static_cast<SOCKET>(w), 1) == 1) {
        SocketSendData(static_cast<SOCKET>(w), ".\r\n");
        k.sMode = MODE_COMMAND;
      }
    }
    return 0;
  }
  std::string Serve(const std::string& group, long first, long last, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = 0x0100007F;
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    SOCKET s = INVALID_SOCKET;
    for (int i = 0; i < 200 && s == INVALID_SOCKET; ++i) {
      LoopPoll(5);
      s = ws_accept(listener_);
    }
    WSAAsyncSelect(s, hwnd_, WM_USER + 7, FD_WRITE | FD_CLOSE);
    slots[1] = Slot{};
    slots[1].sUse = 1;
    slots[1].sMode = MODE_COMMAND;
    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      char b[16384];
      for (;;) {
        if (rcvbuf) usleep(100);
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) break;
        got.append(b, static_cast<size_t>(n));
        if (got.size() >= 3 && got.compare(got.size() - 3, 3, ".\r\n") == 0 &&
            (got.size() == 3 || got.compare(got.size() - 5, 5, "\r\n.\r\n") == 0))
          break;
      }
      done = true;
    });
    XoverLocal(s, 1, group, first, last);
    MSG m;
    for (int i = 0; i < 4000 && !done; ++i) {
      LoopPoll(5);
      while (PeekMessage(m)) DispatchMessage(m);
    }
    reader.join();
    close(fd);
    ws_abort(s);
    return got;
  }
  static inline int resumed_ = 0;
  HWND hwnd_ = 0;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

TEST_F(Served, RangesAndStreaming) {
  AddGroup("alt.test");
  pad_ = std::string(3000, 'p');  // enough to fill every socket buffer
  ASSERT_EQ(XmanAddNew(Xov("alt.test", "a.xov", Lines(1, 3000)), 0), 0);  // headers 2..3001
  std::string expect;
  for (long n = 2; n <= 3001; ++n) expect += Stored(n);
  expect += ".\r\n";
  resumed_ = 0;
  std::string fast = Serve("alt.test", 1, 5000, 0);
  EXPECT_TRUE(fast == expect) << fast.size() << " bytes instead of " << expect.size();
  std::string slow = Serve("alt.test", 1, 5000, 2048);
  EXPECT_TRUE(slow == expect) << "a slow reader gets the same bytes: " << slow.size() << " of " << expect.size();
  pad_.clear();
  EXPECT_GT(resumed_, 0) << "the transfer was suspended and resumed";
  EXPECT_EQ(slots[1].sFile, nullptr);

  // Lowest header 3, a deleted line, and index entries of expired headers.
  std::string head = PathJoin(GroupDir("alt.test"), "x-head.dat");
  std::string text = Slurp(head);
  size_t l4 = text.find("+000000000\t4\t");
  text[l4] = '*';
  Spit(head, text);
  Group("alt.test").grp_headmin = 3;
  std::string idx = Slurp(PathJoin(GroupDir("alt.test"), "x-idx.dat")).substr(4);
  Spit(PathJoin(GroupDir("alt.test"), "x-idx.dat"), idx);
  pad_ = std::string(3000, 'p');
  EXPECT_EQ(Serve("alt.test", 2, 5, 0), Stored(3) + Stored(5) + ".\r\n");
  std::string holes = idx;
  for (int e : {0, 1, 3}) holes.replace(static_cast<size_t>(e) * 4, 4, std::string(4, '\xff'));
  Spit(PathJoin(GroupDir("alt.test"), "x-idx.dat"), holes);
  // Edges on entries of expired headers move inwards; the lines between
  // still carry their own numbers.
  EXPECT_EQ(Serve("alt.test", 3, 6, 0), Stored(5) + Stored(6) + ".\r\n");
  EXPECT_EQ(Serve("alt.test", 9000, 9001, 0), ".\r\n");

  // Header numbers to Message-IDs.
  Spit(PathJoin(GroupDir("alt.test"), "x-idx.dat"), idx);
  struct Case {
    long number;
    int result;
    const char* msgid;
  } const cases[] = {{3, 0, "<h2@x>"}, {4, 1, ""}, {2, 1, ""}, {3002, 1, ""}};
  for (const Case& c : cases) {
    res_msgid.clear();
    EXPECT_EQ(XmanGetMsgId("alt.test", c.number), c.result) << c.number;
    EXPECT_EQ(res_msgid, c.msgid);
  }
  EXPECT_EQ(res_lines, 5);
  // An index that points at another header's line: not available.
  std::string shifted = idx;
  shifted.replace(0, 4, idx.substr(8, 4));
  Spit(PathJoin(GroupDir("alt.test"), "x-idx.dat"), shifted);
  EXPECT_EQ(XmanGetMsgId("alt.test", 3), 1);
  EXPECT_EQ(XmanGetMsgId("alt.none", 3), -1);
  Spit(PathJoin(GroupDir("alt.test"), "x-idx.dat"), idx);
  // Resolved to its Message-ID, the order reaches the download queue, whose
  // stand-in refuses it: nothing would fetch it.
  EXPECT_EQ(OrderByArticle("alt.test", 5), 1);
  EXPECT_FALSE(res_msgid.empty());
}

}  // namespace
