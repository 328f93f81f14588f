// The event rules of the socket layer, each shown on real loopback sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop.h"
#include "platform/wsock.h"
#include "tests/platform/socket_fixture.h"

namespace {

using namespace socket_test;

TEST_P(SocketRulesEither, ReadEventIsPostedAgainOnlyAfterReceive) {
  int peer = Peer();
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  ASSERT_EQ(PeerSend(peer, "abcdef", 6), 6);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_READ) == 1; }));
  ASSERT_EQ(PeerSend(peer, "ghi", 3), 3);
  // Pump(100) gives a wrongly repeated FD_READ a fixed window in which to arrive. An event that
  // came later than that window would go unseen.
  Pump(100);
  EXPECT_EQ(Count(s, FD_READ), 1) << "a second FD_READ before the owner received";
  char buf[4];
  // Taking 4 of the 9 buffered bytes leaves 5 behind. That remainder is what re-arms exactly one
  // more FD_READ, and taking all 5 re-arms none.
  ASSERT_EQ(ws_recv(s, buf, 4), 4);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_READ) == 2; })) << "data remains: FD_READ again";
  char rest[16];
  EXPECT_EQ(ws_recv(s, rest, sizeof rest), 5);
  Pump(100);
  EXPECT_EQ(Count(s, FD_READ), 2);
  EXPECT_EQ(Count(s, FD_CLOSE), 0);
}

// FD_WRITE comes once when ws_watch selects it on a socket that is already writable. It comes
// again only after a send has failed with EWOULDBLOCK and the peer has made room.
TEST_P(SocketRulesEither, WriteEventOnlyAfterSelectionAndAfterWouldBlock) {
  int peer = Peer();
  SOCKET s = Accept(FD_READ | FD_WRITE | FD_CLOSE);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_WRITE) == 1; })) << "selection on a writable socket";
  Pump(150);
  EXPECT_EQ(Count(s, FD_WRITE), 1) << "never merely because the socket is writable";

  std::string chunk(65536, 'x');
  long sent = 0;
  // Fills the kernel's send buffer in 64 KiB chunks until ws_send refuses. `sent` counts the
  // accepted bytes so the drain thread knows when it has them all, and any error other than
  // EWOULDBLOCK fails the test.
  for (;;) {
    int n = ws_send(s, chunk.data(), static_cast<int>(chunk.size()));
    if (n == SOCKET_ERROR) {
      ASSERT_EQ(ws_last_error(), EWOULDBLOCK);
      break;
    }
    sent += n;
  }
  Pump(100);
  EXPECT_EQ(Count(s, FD_WRITE), 1) << "still full: no FD_WRITE yet";
  // The drain runs on its own thread because this thread must keep pumping the loop to dispatch
  // the FD_WRITE. A PeerRecv result of zero or less ends the drain instead of spinning.
  std::thread drain([&] {
    std::vector<char> b(65536);
    long got = 0;
    while (got < sent) {
      ssize_t n = PeerRecv(peer, b.data(), b.size());
      if (n <= 0) break;
      got += n;
    }
  });
  bool woke = PumpUntil([&] { return Count(s, FD_WRITE) == 2; }, 5000);
  // The join comes before the check so that the thread, which captures locals by reference, has
  // ended even when the wait timed out.
  drain.join();
  EXPECT_TRUE(woke) << "FD_WRITE once the blocked send can go on";
  Pump(100);
  EXPECT_EQ(Count(s, FD_WRITE), 2);
}

// Two peers connect, but only one FD_ACCEPT comes until ws_accept takes a connection. The second
// waiting connection then raises the second event. The out-parameter receives the peer address,
// and the second call leaves it out.
TEST_F(SocketRules, AcceptEventWaitsForAccept) {
  ws_watch(listener_, FD_ACCEPT, Proc);
  Peer();
  Peer();
  ASSERT_TRUE(PumpUntil([&] { return Count(listener_, FD_ACCEPT) == 1; }));
  Pump(100);
  EXPECT_EQ(Count(listener_, FD_ACCEPT), 1);
  // addr starts at 0, so if ws_accept leaves it unwritten the comparison with kLoopback fails.
  uint32_t addr = 0;
  SOCKET a = ws_accept(listener_, &addr);
  ASSERT_NE(a, INVALID_SOCKET);
  EXPECT_EQ(addr, kLoopback);
  ASSERT_TRUE(PumpUntil([&] { return Count(listener_, FD_ACCEPT) == 2; })) << "a second caller waits";
  ASSERT_NE(ws_accept(listener_), INVALID_SOCKET);
  Pump(100);
  EXPECT_EQ(Count(listener_, FD_ACCEPT), 2);
}

// A non-blocking connect returns SOCKET_ERROR with EWOULDBLOCK. Success is reported as one
// FD_CONNECT with err 0, together with FD_WRITE. A refused connect gives FD_CONNECT carrying
// ECONNREFUSED and neither FD_WRITE nor FD_CLOSE.
TEST_F(SocketRules, ConnectReportsItsOutcome) {
  SOCKET c = ws_socket();
  ws_watch(c, FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE, Proc);
  ASSERT_EQ(ws_connect(c, kLoopback, port_), SOCKET_ERROR);
  EXPECT_EQ(ws_last_error(), EWOULDBLOCK);
  ASSERT_TRUE(PumpUntil([&] { return Count(c, FD_WRITE) == 1; }));
  ASSERT_NE(Find(c, FD_CONNECT), nullptr);
  EXPECT_EQ(Find(c, FD_CONNECT)->err, 0u);
  EXPECT_EQ(Count(c, FD_CONNECT), 1);

  // A port nobody listens on: the listener's port after closing it.
  uint16_t dead = port_;
  ws_closesocket(listener_);
  SOCKET r = ws_socket();
  ws_watch(r, FD_CONNECT | FD_WRITE | FD_READ | FD_CLOSE, Proc);
  ws_connect(r, kLoopback, dead);
  ASSERT_TRUE(PumpUntil([&] { return Find(r, FD_CONNECT) != nullptr; }));
  EXPECT_EQ(Find(r, FD_CONNECT)->err, static_cast<unsigned>(ECONNREFUSED));
  Pump(100);
  EXPECT_EQ(Count(r, FD_WRITE), 0);
  EXPECT_EQ(Count(r, FD_CLOSE), 0);
}

// The peer sends 3 bytes and closes. FD_READ comes first, and FD_CLOSE is held until ws_recv has
// taken those 3 bytes. The graceful close carries err 0, a further ws_recv returns 0 for end of
// stream, and neither event repeats.
TEST_P(SocketRulesEither, CloseComesOnceAfterTheRemainingData) {
  int peer = Peer();
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  ASSERT_EQ(PeerSend(peer, "bye", 3), 3);
  Unpeer(peer);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_READ) == 1; }));
  Pump(100);
  EXPECT_EQ(Count(s, FD_CLOSE), 0) << "unread data comes first";
  char buf[16];
  ASSERT_EQ(ws_recv(s, buf, sizeof buf), 3);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_CLOSE) == 1; }));
  EXPECT_EQ(Find(s, FD_CLOSE)->err, 0u);
  EXPECT_EQ(ws_recv(s, buf, sizeof buf), 0);
  Pump(100);
  EXPECT_EQ(Count(s, FD_CLOSE), 1);
  EXPECT_EQ(Count(s, FD_READ), 1);
}

TEST_P(SocketRulesEither, ResetGivesCloseWithConnReset) {
  int peer = Peer();
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  // With false, Unpeer ends the peer abruptly. The layer turns that into exactly one FD_CLOSE
  // carrying ECONNRESET.
  Unpeer(peer, false);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_CLOSE) == 1; }));
  EXPECT_EQ(Find(s, FD_CLOSE)->err, static_cast<unsigned>(ECONNRESET));
  Pump(100);
  EXPECT_EQ(Count(s, FD_CLOSE), 1);
}

// ws_closesocket removes events already queued on the loop for the socket. After it, nothing
// reaches Proc even when the peer closes, and the handle is no longer valid, so ws_recv fails with
// ENOTSOCK.
TEST_P(SocketRulesEither, NothingAfterLocalCloseAndQueuedEventsAreDropped) {
  int peer = Peer();
  SOCKET s = Accept(FD_READ | FD_WRITE | FD_CLOSE);
  g_events.clear();
  ASSERT_EQ(PeerSend(peer, "x", 1), 1);
  // Let the events be queued but not dispatched: FD_WRITE of the selection
  // and FD_READ (over TLS the FD_WRITE came with the handshake, in Accept).
  const size_t queued = tls_ ? 1 : 2;
  // Polls at most 20 times for 10 ms each, about 200 ms in all, until the expected number of
  // events sits in the loop's queue.
  for (int i = 0; i < 20 && LoopQueuedCount() < queued; ++i) LoopPoll(10);
  ASSERT_GE(LoopQueuedCount(), queued);
  ws_closesocket(s);
  EXPECT_EQ(LoopQueuedCount(), 0u);
  Unpeer(peer);
  Pump(100);
  EXPECT_TRUE(g_events.empty());
  EXPECT_FALSE(ws_valid(s));
  char b;
  EXPECT_EQ(ws_recv(s, &b, 1), SOCKET_ERROR);
  EXPECT_EQ(ws_last_error(), ENOTSOCK);
}

// Creates and closes 50 sockets one after another. Each new handle must differ from every earlier
// one, so a stale handle kept after a close can never name a later socket.
TEST_F(SocketRules, HandlesAreNeverReused) {
  std::vector<SOCKET> seen;
  for (int i = 0; i < 50; ++i) {
    SOCKET s = ws_socket();
    for (SOCKET old : seen) ASSERT_NE(s, old);
    seen.push_back(s);
    ws_closesocket(s);
  }
}

// Queues kSendQueueLimit bytes in 64 KiB blocks while nobody reads. Each ws_send_all must return 1
// at once, and the whole batch must take under a second.
TEST_P(SocketRulesEither, QueuedSendKeepsOrderAndNeverWaits) {
  int peer = Peer();
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  const size_t total = kSendQueueLimit;
  std::string block(1 << 16, 0);
  int64_t t0 = LoopNowMs();
  for (size_t off = 0; off < total; off += block.size()) {
    // The byte at absolute position p is p * 7 % 251. A dropped, repeated or reordered block
    // therefore shows up as a mismatch at the reader; for example, p = 40 gives 280 % 251 = 29.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((off + i) * 7 % 251);
    ASSERT_EQ(ws_send_all(s, block.data(), block.size()), 1);
  }
  EXPECT_LT(LoopNowMs() - t0, 1000) << "queueing must not wait for the reader";
  EXPECT_GT(ws_pending_out(s), 0u);
  std::atomic<bool> ok{true};
  std::atomic<size_t> got{0};
  // The reader recomputes the pattern from its running total `got`. `got` is atomic because
  // PumpUntil polls it on the loop thread, and `ok` is written here and read after the join.
  std::thread reader([&] {
    std::vector<char> b(65536);
    while (got < total) {
      ssize_t n = PeerRecv(peer, b.data(), b.size());
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i)
        if (b[static_cast<size_t>(i)] != static_cast<char>((got + static_cast<size_t>(i)) * 7 % 251)) ok = false;
      got += static_cast<size_t>(n);
    }
  });
  // The loop must keep pumping so queued bytes move into the socket as the reader frees room. Once
  // everything has arrived, ws_pending_out must be 0.
  ASSERT_TRUE(PumpUntil([&] { return got.load() >= total; }, 10000));
  reader.join();
  EXPECT_TRUE(ok) << "bytes arrived out of order";
  EXPECT_EQ(ws_pending_out(s), 0u);
}

SOCKET g_stalled = 0;
void StallHook(SOCKET s) { g_stalled = s; }

// The peer never reads and its receive buffer is cut to 4096 bytes, so the 4 MiB queue cannot
// drain. After the 300 ms stall limit the layer calls the stall hook with the socket and reports
// FD_CLOSE with ECONNABORTED. The queue is emptied, and later sends return 0.
TEST_P(SocketRulesEither, StalledReaderFailsTheConnection) {
  SetSendStallMs(300);
  SetSendStallHook(StallHook);
  g_stalled = 0;
  int peer = Peer();
  int sz = 4096;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  std::string big(4u << 20, 'z');
  ASSERT_EQ(ws_send_all(s, big.data(), big.size()), 1);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_CLOSE) == 1; }, 3000));
  EXPECT_EQ(Find(s, FD_CLOSE)->err, static_cast<unsigned>(ECONNABORTED));
  EXPECT_EQ(g_stalled, s);
  EXPECT_EQ(ws_send_all(s, "x", 1), 0);
  EXPECT_EQ(ws_pending_out(s), 0u);
}

// Closing right after queueing 2 MiB and a final line is graceful. Every queued byte still reaches
// the peer before end of stream, and no event reaches the owner.
TEST_P(SocketRulesEither, GracefulCloseDeliversQueuedBytes) {
  int peer = Peer();
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  std::string big(2u << 20, 'q');
  big += "205 bye\r\n";
  ASSERT_EQ(ws_send_all(s, big.data(), big.size()), 1);
  ws_closesocket(s);
  std::atomic<size_t> got{0};
  std::atomic<bool> eof{false};
  std::string tail;
  std::thread reader([&] {
    std::vector<char> b(65536);
    for (;;) {
      ssize_t n = PeerRecv(peer, b.data(), b.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      // `tail` keeps only the last chunk read, so finding the closing line in it shows that those
      // bytes came at the end.
      tail.assign(b.data(), static_cast<size_t>(n));
    }
    eof = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return eof.load(); }, 10000));
  reader.join();
  EXPECT_EQ(got.load(), big.size());
  EXPECT_NE(tail.find("205 bye"), std::string::npos);
  EXPECT_TRUE(g_events.empty()) << "nothing reaches the owner after its close";
}

// Inside a's FD_READ handler, the test sends more data to both peers and pumps for 200 ms. The new
// data for a must not re-enter a's handler while it runs, but b's events are dispatched during
// that pump. a's deferred FD_READ comes after the handler returns, which brings the count to 2.
TEST_P(SocketRulesEither, NestedPumpDefersTheServedSocket) {
  int pa = Peer();
  SOCKET a = Accept(FD_READ | FD_CLOSE);
  int pb = Peer();
  SOCKET b = Accept(FD_READ | FD_CLOSE);
  g_events.clear();
  int depth = 0, max_depth_a = 0;
  bool b_inside = false, sent_more = false;
  // depth counts nested calls for socket a only. An event for b seen while depth > 0 shows that b
  // was served from within a's handler.
  g_on_event = [&](const Event& e) {
    if (e.s == b && depth > 0) b_inside = true;
    if (e.s != a || e.ev != FD_READ) return;
    ++depth;
    max_depth_a = std::max(max_depth_a, depth);
    char buf[64];
    ws_recv(a, buf, sizeof buf);
    // sent_more limits the nested pump to the first FD_READ. The deferred second FD_READ therefore
    // only receives and returns, which lets the test end.
    if (depth == 1 && !sent_more) {
      sent_more = true;
      PeerSend(pa, "more", 4);
      PeerSend(pb, "other", 5);
      // A long job pumping messages inside the handler.
      int64_t end = LoopNowMs() + 200;
      while (LoopNowMs() < end) {
        LoopPoll(5);
        LoopPumpAll();
      }
    }
    --depth;
  };
  ASSERT_EQ(PeerSend(pa, "first", 5), 5);
  ASSERT_TRUE(PumpUntil([&] { return Count(a, FD_READ) >= 2; }));
  EXPECT_EQ(max_depth_a, 1) << "the handler was re-entered for its own connection";
  EXPECT_TRUE(b_inside) << "other connections are served meanwhile";
}

// An owner hands work to a later turn with ws_post_event (a reader whose
// reply waits, a throttled download): the event goes to the handler chosen
// last, with its data; it waits while that socket's handler runs, and a close
// drops it.
void Tagged(uint32_t s, unsigned event, int error, void* data) {
  // Records the event through Proc without the data pointer, then counts it in the int that
  // ws_watch was given. One posted FD_READ plus one posted FD_WRITE brings the count to 2.
  Proc(s, event, error, nullptr);
  *static_cast<int*>(data) += 1;
}

// Calling ws_watch again on a watched socket switches its handler and attaches data. The first
// handler call posts FD_WRITE and pumps, and the posted event must not be dispatched until that
// handler has returned.
TEST_P(SocketRulesEither, PostedEventsFollowTheSocketRules) {
  Peer();
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  int tagged = 0;
  ASSERT_EQ(ws_watch(s, FD_READ | FD_CLOSE, Tagged, &tagged), 0);
  g_events.clear();
  int depth = 0, max_depth = 0, posted_inside = 0;
  g_on_event = [&](const Event& e) {
    if (e.s != s) return;
    ++depth;
    max_depth = std::max(max_depth, depth);
    // The post-increment is zero only on the first call for s, so the later FD_WRITE call returns
    // at once.
    if (posted_inside++ == 0) {
      ASSERT_EQ(ws_post_event(s, FD_WRITE), 0);
      LoopPumpAll();  // a long job inside the handler: the posted event waits
      EXPECT_EQ(Count(s, FD_WRITE), 0);
    }
    --depth;
  };
  ASSERT_EQ(ws_post_event(s, FD_READ), 0);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_WRITE) == 1; }));
  EXPECT_EQ(max_depth, 1) << "the handler was re-entered for its own connection";
  EXPECT_EQ(tagged, 2) << "both events reached the chosen handler with its data";

  g_on_event = nullptr;
  // An FD_READ posted just before the close is never delivered, so the count stays at the 1 from
  // the first round. Posting to the closed handle then fails with ENOTSOCK.
  ASSERT_EQ(ws_post_event(s, FD_READ), 0);
  ws_closesocket(s);
  Pump(50);
  EXPECT_EQ(Count(s, FD_READ), 1) << "an event posted before the close is dropped with it";
  EXPECT_EQ(ws_post_event(s, FD_READ), SOCKET_ERROR);
  EXPECT_EQ(ws_last_error(), ENOTSOCK);
}

// Errors read as the system's words with errno's name; lookups as plain words.
TEST(SocketErrors, ReadInPlainWords) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {ECONNREFUSED, "connection refused (ECONNREFUSED)"},
      {ETIMEDOUT, "timed out (ETIMEDOUT)"},
      {ECONNRESET, "connection reset by the other side (ECONNRESET)"},
      {kLookupNotFound, "name not found"},
      {kLookupNoAddress, "the name has no address"},
      {EPROTO, "protocol error (EPROTO)"},
  };
  // System codes read as words with the errno name in brackets. The two lookup codes read as plain
  // words without a name.
  for (const Case& c : cases) EXPECT_EQ(SocketErrorText(c.code), c.text) << c.code;
  // SockErrno folds EPIPE into ECONNRESET and EINPROGRESS into EWOULDBLOCK, so callers test for
  // one code each.
  EXPECT_EQ(SockErrno(EPIPE), ECONNRESET) << "a broken pipe is a reset";
  EXPECT_EQ(SockErrno(EINPROGRESS), EWOULDBLOCK);
}

// Hold the socket and limit from the hook's last call. The test zeroes g_limit_sock before each
// phase, so a later check shows whether the hook ran.
SOCKET g_limit_sock = 0;
size_t g_limit = 0;
void LimitHook(SOCKET s, size_t limit) {
  g_limit_sock = s;
  g_limit = limit;
}

// The whole-buffer send: done or queued is 1; a reply that would pile up past
// the bound fails the connection and is reported; a socket that is gone is a
// plain failure.
TEST_P(SocketRulesEither, WholeBufferSendReportsAQueuePastTheBound) {
  // After a small reply, 1 MiB sends are made until bytes remain queued. One send of
  // kSendQueueLimit bytes then passes the bound: it returns 0 with ENOBUFS, calls the limit hook
  // with the socket and the bound, and the connection gets FD_CLOSE with ECONNABORTED. On a closed
  // handle the send returns 0 and the hook is not called.
  SetSendLimitHook(LimitHook);
  g_limit_sock = 0;
  int peer = Peer();
  int sz = 4096;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  EXPECT_EQ(SocketSendData(s, std::string("200 ok\r\n")), 1);
  // More than the kernel takes, so the rest waits; then the bound in one go.
  std::string flood(kSendQueueLimit, 'q');
  // Each 1 MiB send must return 1 whether it was sent or queued. The loop makes at most 64 tries
  // and stops as soon as ws_pending_out shows a queue.
  for (int i = 0; i < 64 && ws_pending_out(s) == 0; ++i) ASSERT_EQ(SocketSendData(s, flood.data(), 1u << 20), 1);
  ASSERT_GT(ws_pending_out(s), 0u);
  EXPECT_EQ(SocketSendData(s, flood.data(), flood.size()), 0);
  EXPECT_EQ(ws_last_error(), ENOBUFS);
  EXPECT_EQ(g_limit_sock, s);
  EXPECT_EQ(g_limit, kSendQueueLimit);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_CLOSE) == 1; }));
  EXPECT_EQ(Find(s, FD_CLOSE)->err, static_cast<unsigned>(ECONNABORTED));
  g_limit_sock = 0;
  ws_closesocket(s);
  EXPECT_EQ(SocketSendData(s, std::string("x")), 0);
  EXPECT_EQ(g_limit_sock, 0u) << "only the bound is reported";
  SetSendLimitHook(nullptr);
}

// Reads everything until the peer's end of stream.
struct Drain {
  // `got` and `done` are declared before `t` because members are initialised in declaration order,
  // and the thread started in the constructor writes both.
  std::string got;
  std::atomic<bool> done{false};
  std::thread t;
  Drain(SocketRules* rules, int fd) : t([this, rules, fd] {
    std::vector<char> b(1 << 16);
    ssize_t n;
    while ((n = rules->PeerRecvFor(fd, b.data(), b.size())) > 0) got.append(b.data(), static_cast<size_t>(n));
    done = true;
  }) {}
  // Joining here means an ASSERT that leaves the test early never destroys a joinable std::thread,
  // which would call std::terminate.
  ~Drain() {
    if (t.joinable()) t.join();
  }
};

// Queues 1 MiB of 'h', file bytes 100 to the end, "mid\r\n", file bytes 0 to 9, and ".\r\n", in
// that order. File segments count in ws_pending_out but not against kSendQueueLimit. The file is
// unlinked while queued, and the held descriptors still read it.
TEST_P(SocketRulesEither, FileSegmentsKeepOrderWithQueuedBytesAndCostNoMemory) {
  std::string path;
  const size_t file_size = 3 * kSendQueueLimit;
  UniqueFd file = PatternFile(&path, file_size);
  size_t fds_before = OpenFds();
  int peer = Peer();
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  // Bytes before (more than the socket takes at once, so the segment queues
  // behind them), two segments of one file, bytes between and after.
  std::string head(1u << 20, 'h');
  ASSERT_EQ(ws_send_all(s, head.data(), head.size()), 1);
  // dup gives the second segment a descriptor of its own, because each ws_send_file takes the
  // UniqueFd that is moved into it.
  UniqueFd again(dup(file.get()));
  ASSERT_EQ(ws_send_file(s, std::move(file), 100, file_size - 100), 1);
  ASSERT_EQ(ws_send_all(s, "mid\r\n", 5), 1);
  ASSERT_EQ(ws_send_file(s, std::move(again), 0, 10), 1);
  ASSERT_EQ(ws_send_all(s, ".\r\n", 3), 1);
  EXPECT_GT(ws_pending_out(s), kSendQueueLimit) << "file bytes are pending but not bound by the memory limit";
  EXPECT_EQ(ws_pending_files(s), 2u);
  unlink(path.c_str());
  PeerShutdownWrite(peer);
  Drain d(this, peer);
  ASSERT_TRUE(PumpUntil([&] { return ws_pending_out(s) == 0; }, 10000));
  ws_closesocket(s);
  ASSERT_TRUE(PumpUntil([&] { return d.done.load(); }, 5000));
  d.t.join();
  std::string want = head;
  // The expected bytes take PatternFile's byte i to be i * 13 % 253; for example, byte 100 is 1300
  // % 253 = 35.
  for (size_t i = 100; i < file_size; ++i) want += static_cast<char>(i * 13 % 253);
  want += "mid\r\n";
  for (size_t i = 0; i < 10; ++i) want += static_cast<char>(i * 13 % 253);
  want += ".\r\n";
  ASSERT_EQ(d.got.size(), want.size());
  EXPECT_TRUE(d.got == want) << "bytes arrived out of order";
  EXPECT_EQ(ws_pending_files(s), 0u);
  EXPECT_EQ(OpenFds(), fds_before) << "a sent segment closes its descriptor";
}

// When the socket is idle, a 6000-byte segment of a 5000-byte file is sent at once, its early end
// is found immediately, and ws_send_file returns 0. When the segment is queued behind bytes, the
// call returns 1 and the shortfall shows later. The peer then gets exactly the queued bytes plus
// the file's 100.
TEST_P(SocketRulesEither, FileShorterThanItsSegmentFailsTheConnection) {
  std::string path;
  int peer = Peer();
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  size_t fds_before = OpenFds();
  UniqueFd file = PatternFile(&path, 5000);
  unlink(path.c_str());
  ASSERT_EQ(ws_send_file(s, std::move(file), 0, 6000), 0) << "the whole file went at once and then it ended";
  Drain d(this, peer);
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_CLOSE) == 1 && d.done.load(); }, 3000));
  EXPECT_EQ(Find(s, FD_CLOSE)->err, static_cast<unsigned>(ECONNABORTED));
  EXPECT_LE(d.got.size(), 5000u);
  EXPECT_EQ(OpenFds(), fds_before);
  // Queued behind bytes, the shortfall shows when the segment's turn comes.
  int peer2 = Peer();
  SOCKET s2 = Accept(FD_READ | FD_CLOSE);
  std::string block(1u << 18, 'b');
  size_t sent = 0;
  // Sends 256 KiB blocks until some remain queued. The 64 MiB cap stops the loop if the kernel
  // keeps taking everything, and `sent` counts each block for the final size check.
  while (ws_pending_out(s2) == 0 && sent < (64u << 20)) {
    ASSERT_EQ(ws_send_all(s2, block.data(), block.size()), 1);
    sent += block.size();
  }
  ASSERT_GT(ws_pending_out(s2), 0u);
  ASSERT_EQ(ws_send_file(s2, PatternFile(&path, 100), 0, 200), 1);
  unlink(path.c_str());
  Drain d2(this, peer2);
  ASSERT_TRUE(PumpUntil([&] { return Count(s2, FD_CLOSE) == 1 && d2.done.load(); }, 5000));
  EXPECT_EQ(Find(s2, FD_CLOSE)->err, static_cast<unsigned>(ECONNABORTED));
  EXPECT_EQ(d2.got.size(), sent + 100) << "the queued bytes, then what the file had";
}

// The peer never reads and its receive buffer is small. 1 MiB blocks are queued until ws_send_all
// returns 0, with a 32 MiB cap. With kSendQueueLimit at its allowed maximum of 5 MiB, the accepted
// total may reach 5 + 1 + 8 = 14 MiB.
TEST_P(SocketRulesEither, BytesInMemoryAreBoundedPerConnection) {
  int peer = Peer();
  int sz = 4096;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  SOCKET s = Accept(FD_READ | FD_CLOSE);
  std::string block(1u << 20, 'm');
  int ok = 1;
  size_t queued = 0;
  // A few MiB in memory (and what the kernel takes) per connection: 20
  // readers that stopped reading must cost well under 100 MB.
  while (ok == 1 && queued < (32u << 20)) {
    ok = ws_send_all(s, block.data(), block.size());
    queued += block.size();
  }
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(ws_last_error(), ENOBUFS);
  EXPECT_LE(kSendQueueLimit, 5u << 20);
  EXPECT_LE(queued, kSendQueueLimit + block.size() + (8u << 20)) << "memory and kernel buffers";
  ASSERT_TRUE(PumpUntil([&] { return Count(s, FD_CLOSE) == 1; }));
  EXPECT_EQ(Find(s, FD_CLOSE)->err, static_cast<unsigned>(ECONNABORTED));
}

// Runs every SocketRulesEither test twice, once for each entry in Values, so each rule is checked
// on plain and TLS connections. PlainOrTls names the two instances.
INSTANTIATE_TEST_SUITE_P(PlainAndTls, SocketRulesEither, ::testing::Values(false, true), PlainOrTls);

}  // namespace
