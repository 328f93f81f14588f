// The control channel's framing, ordering and file mode.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/control.h"
#include "platform/loop.h"

namespace {

TEST(ControlFrame, DotLinesAreStuffedAndTheReplyEnds) {
  // Text without a final line end gains one, then the terminating ".\n" line is added.
  EXPECT_EQ(ControlFrame("ok"), "ok\n.\n");
  // CR LF becomes LF and a line that starts with a dot gets a second dot, so it cannot be mistaken
  // for the terminator.
  EXPECT_EQ(ControlFrame(".hidden\r\nline\n"), "..hidden\nline\n.\n");
  // Empty text is framed as the terminator alone.
  EXPECT_EQ(ControlFrame(""), ".\n");
}

TEST(ControlChannel, CommandsOfOneConnectionAreAnsweredInOrder) {
  // Reset before Init gives this test an empty queue and no timers left by another test.
  LoopReset();
  LoopInit();
  char tmpl[] = "/tmp/brisel-c-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/brisel.sock";
  // Holds the connection id so the timer callback can answer on it one loop turn later.
  uint64_t deferred = 0;
  // "later" is answered only after the next loop turn, yet the command sent
  // after it must still come second.
  ASSERT_TRUE(ControlOpen(path, [&](uint64_t conn, const std::string& line) {
    if (line == "later") {
      deferred = conn;
      SetCallbackTimer(30, [&deferred] { ControlReply(deferred, "late answer"); });
    } else {
      ControlReply(conn, "echo " + line);
    }
  }));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Mode 0600 lets only the owner connect to the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string got;
  // The client runs on its own thread because the server answers only while this thread polls and
  // pumps the loop.
  std::thread client([&] {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    // "first\r\n" also checks that a CR LF line arrives at the handler as "first".
    const char* msg = "later\nfirst\r\n";
    send(fd, msg, std::strlen(msg), 0);
    // Shutting the write side tells the server no more commands follow; recv then reads until the
    // server closes.
    shutdown(fd, SHUT_WR);
    char buf[256];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fd);
  });
  int64_t end = LoopNowMs() + 3000;
  // Waits at most 3 s, stopping as soon as the second framed reply has arrived.
  while (LoopNowMs() < end && got.find("echo first\n.\n") == std::string::npos) {
    LoopPoll(10);
    LoopPumpAll();
  }
  // Let the client see the end of the connection.
  for (int i = 0; i < 20; ++i) {
    LoopPoll(10);
    LoopPumpAll();
  }
  client.join();
  // "first" was answered at once yet its reply comes second: replies of one connection go out in
  // the order of their commands.
  EXPECT_EQ(got, "late answer\n.\necho first\n.\n");
  ControlClose();
  EXPECT_NE(stat(path.c_str(), &st), 0) << "the socket file is removed";
  std::system(("rm -rf " + std::string(tmpl)).c_str());
  LoopReset();
}

TEST(ControlFrame, UnframeGivesBackTheTextAndSaysWhetherItEnded) {
  struct Case {
    const char* received;
    const char* text;
    bool complete;
  };
  const Case cases[] = {
      {"ok\n.\n", "ok\n", true},
      {"..hidden\nline\n.\n", ".hidden\nline\n", true},
      {".\n", "", true},
      {"a\n.\nafter the end\n", "a\n", true},
      {"cut short\n", "cut short\n", false},
      {"line\n.", "line\n", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    std::string text;
    // True only once the terminator line ".\n" is seen; anything after it is dropped, and
    // "line\n." without the final LF is not yet complete.
    EXPECT_EQ(ControlUnframe(c.received, &text), c.complete) << c.received;
    EXPECT_EQ(text, c.text) << c.received;
  }
  std::string back;
  // Round trip: stuffed dots are taken off again, and text without a final line end comes back
  // with one.
  ASSERT_TRUE(ControlUnframe(ControlFrame(".a\n..b\nc"), &back));
  EXPECT_EQ(back, ".a\n..b\nc\n");
}

TEST(ControlChannel, ClientCallGetsTheWholeReplyOrSaysWhyNot) {
  LoopReset();
  LoopInit();
  char tmpl[] = "/tmp/brisel-c-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/brisel.sock";
  std::string received;
  errno = 0;
  EXPECT_EQ(ControlCall(path, "status", &received), kControlNoServer);
  // No socket file exists yet, so ControlCall reports kControlNoServer and errno is ENOENT.
  EXPECT_EQ(errno, ENOENT);
  // A path longer than sockaddr_un's sun_path can hold is refused before any connect.
  EXPECT_EQ(ControlCall(std::string(200, 'd') + "/brisel.sock", "status", &received), kControlPathTooLong);

  ASSERT_TRUE(ControlOpen(path, [](uint64_t conn, const std::string& line) {
    // The reply's own line end and its ".dot" line check that ControlCall hands back the framed
    // bytes, dot stuffing included.
    ControlReply(conn, "echo " + line + "\n.dot");
  }));
  int result = -1;
  std::atomic<bool> done{false};
  // ControlCall blocks until the reply ends, so it runs off this thread while the loop is pumped
  // here; done tells the wait loop to stop.
  std::thread client([&] {
    result = ControlCall(path, "status now", &received);
    done = true;
  });
  int64_t end = LoopNowMs() + 5000;
  while (!done && LoopNowMs() < end) {
    LoopPoll(10);
    LoopPumpAll();
  }
  ControlClose();  // a client still waiting sees the end instead of hanging
  client.join();
  EXPECT_EQ(result, 0);
  // received holds the raw framed reply, terminator included, not the unframed text.
  EXPECT_EQ(received, "echo status now\n..dot\n.\n");
  LoopReset();
  std::system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

}  // namespace
