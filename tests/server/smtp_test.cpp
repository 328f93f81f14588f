// Mail intake over real connections: what a delivered message looks like on
// disk, how recipients choose (or fail to choose) a mailbox, the refusals and
// their codes, and what a message that does not end well leaves (nothing).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/netdate.h"
#include "server/nntp.h"
#include "server/smtp.h"
#include "tests/server/listener_fixture.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Smtp : public Listener {
 protected:
  void SetUp() override {
    Listener::SetUp();
    smtp_port_ = FreePort();
    portSmtp = smtp_port_;
    bind_smtp = "127.0.0.1";
    ASSERT_EQ(StartServer(), 0);
    ASSERT_TRUE(server_open & 4);
    mail_ = dir_ + "/Mail";
    ASSERT_TRUE(MakeDir(mail_));
    // Without a list only this machine's names are taken; the tests mail to
    // example.org.
    std::ofstream(mail_ + "/!domains.txt") << "example.org\r\n";
  }
  void TearDown() override {
    post_in_progress = 0;
    Listener::TearDown();
  }
  // A mail client connected from `from`; its greeting is checked unless the
  // caller wants to see it.
  int Mailer(const char* from = "127.0.0.1", std::string* greeting = nullptr) {
    uint16_t nntp = port_;
    port_ = smtp_port_;
    int fd = Connect(from);
    port_ = nntp;
    std::string g = Line(fd);
    if (greeting)
      *greeting = g;
    else
      EXPECT_EQ(g, "220 Brisel <testhost> Welcome OK\r\n");
    return fd;
  }
  std::string Ask(int fd, const std::string& cmd) {
    Send(fd, cmd + "\r\n");
    return Line(fd);
  }
  // MAIL and RCPT; the code of the RCPT answer.
  std::string Envelope(int fd, const std::string& rcpt) {
    EXPECT_EQ(Ask(fd, "MAIL FROM:<sender@example.net>"), "250 sender ok\r\n");
    return Ask(fd, "RCPT TO:" + rcpt).substr(0, 3);
  }
  // DATA with `text` (ending in CR LF, without the end line); the final answer.
  std::string Message(int fd, const std::string& text) {
    std::string go = Ask(fd, "DATA");
    if (go.rfind("354 ", 0) != 0) return go;
    SendAll(fd, text + ".\r\n");
    return Line(fd);
  }
  // Sends everything, serving the connection while the socket is full.
  void SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0)
        done += static_cast<size_t>(n);
      else
        Pump(1);
    }
  }
  std::vector<std::string> Files(const std::string& box) { return ListDir(mail_ + "/" + box); }
  std::vector<std::string> Boxes() { return ListDir(mail_, "*", true); }
  // Everything below the start directory, so that a test sees what appeared.
  std::vector<std::string> Tree(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& d : ListDir(root, "*", true)) {
      out.push_back(d + "/");
      for (const auto& f : Tree(root + "/" + d)) out.push_back(d + "/" + f);
    }
    for (const auto& f : ListDir(root)) out.push_back(f);
    return out;
  }
  // Runs a shell command on a thread while the loop serves; its output.
  std::string RunWhileServing(const std::string& cmd, int* code) {
    std::atomic<bool> done{false};
    std::string out;
    std::thread t([&] {
      FILE* p = popen((cmd + " 2>&1").c_str(), "r");
      if (p) {
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
        int st = pclose(p);
        *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      done = true;
    });
    int64_t end = LoopNowMs() + 60000;
    while (!done && LoopNowMs() < end) Pump(5);
    t.join();
    return out;
  }

  uint16_t smtp_port_ = 0;
  std::string mail_;
};

const char kBody[] =
    "From: Sender <sender@example.net>\r\n"
    "To: user@example.org\r\n"
    "Subject: a test\r\n"
    "\r\n"
    "first line\r\n"
    "..a line the client doubled at its leading dot\r\n"
    "\tindented, with trailing blanks   \r\n"
    "bare line feed\n"
    "\r\n"
    "last line\r\n";

TEST_F(Smtp, DeliveredMessageIsFiledWithItsReceivedLines) {
  int fd = Mailer();
  EXPECT_EQ(Ask(fd, "EHLO client.example").substr(0, 4), "500 ");
  EXPECT_EQ(Ask(fd, "HELO client.example"), "250 testhost Hello 127.0.0.1\r\n");
  ASSERT_EQ(Envelope(fd, "<User@Example.ORG>"), "250");
  EXPECT_EQ(Message(fd, kBody), "250 Email received OK\r\n");
  ASSERT_EQ(Files("example.org(user)"), std::vector<std::string>{"00000001.in"});
  std::string text = Slurp(mail_ + "/example.org(user)/00000001.in");
  // RFC 5321 4.4: who the client said it was, its address as seen, this
  // server, the id and the recipient, then the date.
  const std::string head =
      "Return-Path: <sender@example.net>\r\n"
      "Received: from client.example ([127.0.0.1])\r\n"
      "\tby testhost (Brisel) with SMTP id 00000001\r\n"
      "\tfor <User@Example.ORG>; ";
  ASSERT_EQ(text.substr(0, head.size()), head);
  size_t eol = text.find("\r\n", head.size());
  ASSERT_NE(eol, std::string::npos);
  EXPECT_EQ(eol - head.size(), CreateNetDate().size()) << text.substr(head.size(), eol - head.size());
  eol -= 1;  // the body follows the line's CR LF
  std::string body = kBody;
  body.replace(body.find("feed\n"), 5, "feed\r\n");
  EXPECT_EQ(text.substr(eol + 3), body) << "the message as received, CR LF line ends";
  // The next message of the connection draws the next number.
  ASSERT_EQ(Envelope(fd, "<user@example.org>"), "250");
  EXPECT_EQ(Message(fd, "Subject: two\r\n\r\n..\r\n"), "250 Email received OK\r\n") << "a line of one dot, stuffed";
  EXPECT_EQ(Files("example.org(user)"), (std::vector<std::string>{"00000001.in", "00000002.in"}));
  std::string second = Slurp(mail_ + "/example.org(user)/00000002.in");
  EXPECT_EQ(second.substr(second.size() - 8), "\r\n\r\n..\r\n");
  EXPECT_EQ(Ask(fd, "QUIT"), "221 closing connection - goodbye !\r\n");
  EXPECT_EQ(post_in_progress, 0);
}

// Python's standard SMTP client: EHLO is refused, it falls back to HELO and
// delivers.
TEST_F(Smtp, PythonSmtplibDelivers) {
  int code = -1;
  if (std::system("python3 -c 'import smtplib' 2>/dev/null") != 0) GTEST_SKIP() << "python3 missing";
  std::string out = RunWhileServing(
      "python3 " BRISEL_SOURCE_DIR "/tests/server/smtplib_session.py " + std::to_string(smtp_port_), &code);
  ASSERT_EQ(code, 0) << out;
  ASSERT_EQ(Files("example.org(reader)").size(), 1u) << out;
  std::string text = Slurp(mail_ + "/example.org(reader)/" + Files("example.org(reader)")[0]);
  const std::string tail =
      "Subject: from smtplib\r\n\r\nfirst line\r\n..dot line\r\nlast line\r\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  EXPECT_NE(text.find("\tfor <reader@example.org>; "), std::string::npos) << text;
  EXPECT_EQ(text.find("Received: from "), text.find("\r\n") + 2) << text;
  EXPECT_FALSE(DirExists(mail_ + "/example.org(other)")) << "the deferred recipient has no copy";
}

// Which mailbox a recipient reaches, under which lists; refusals are 550
// (never try again) and change nothing on disk.
TEST_F(Smtp, RecipientsChooseMailboxesThroughTheLists) {
  struct Case {
    const char* domains;  // "!domains.txt", nullptr for none
    const char* rcpt;
    const char* reply;    // the RCPT answer's first line
    const char* box;      // where the message lands, nullptr for nowhere
  } cases[] = {
      {nullptr, "<postmaster>", "250 recipient ok\r\n", "!error"},
      // Without a list, this machine's names only: taking every domain
      // would make the server a drop box for anybody's mail.
      {nullptr, "<@relay.example:Joe@LocalHost>", "250 recipient ok\r\n", "localhost(joe)"},
      {nullptr, "joe@testhost", "250 recipient ok\r\n", "testhost(joe)"},
      {nullptr, "joe@plain.example", "550 recipient not valid (joe@plain.example)\r\n", nullptr},
      {nullptr, "<joe@example.org>", "550 recipient not valid (<joe@example.org>)\r\n", nullptr},
      {"example.org\r\n!closed.org\r\n", "<postmaster>", "550 recipient not valid (<postmaster>)\r\n", nullptr},
      {"example.org\r\n!closed.org\r\n", "<a@EXAMPLE.org>", "250 recipient ok\r\n", "example.org(a)"},
      {"example.org\r\n!closed.org\r\n", "<a@other.org>", "550 recipient not valid (<a@other.org>)\r\n", nullptr},
      {"example.org\r\n!closed.org\r\n", "<new@closed.org>", "550 recipient not valid (<new@closed.org>)\r\n",
       nullptr},
      {"example.org\r\n!closed.org\r\n", "<old@closed.org>", "250 recipient ok\r\n", "closed.org(old)"},
      {"example.org\r\n", "<spam@example.org>",
       "550 recipient not valid (<spam@example.org>) - Tip: write to ham@ instead\r\n", nullptr},
  };
  std::ofstream(mail_ + "/!killbox.txt") << "other(x) no\r\nEXAMPLE.ORG(spam) write to ham@ instead\r\n";
  ASSERT_TRUE(MakeDir(mail_ + "/closed.org(old)"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rcpt);
    RemoveFile(mail_ + "/!domains.txt");
    if (c.domains) std::ofstream(mail_ + "/!domains.txt") << c.domains;
    std::vector<std::string> before = Tree(mail_);
    int fd = Mailer();
    EXPECT_EQ(Ask(fd, "MAIL FROM:<s@example.net>"), "250 sender ok\r\n");
    EXPECT_EQ(Ask(fd, std::string("RCPT TO:") + c.rcpt), c.reply);
    std::string end = Message(fd, "Subject: x\r\n\r\nhello\r\n");
    if (c.box) {
      EXPECT_EQ(end, "250 Email received OK\r\n");
      EXPECT_EQ(Files(c.box).size(), 1u);
      RemoveFile(mail_ + "/" + c.box + "/" + Files(c.box)[0]);
    } else {
      EXPECT_EQ(end.substr(0, 4), "503 ");
      EXPECT_EQ(Tree(mail_), before) << "a refused recipient leaves nothing";
    }
  }
}

// A mailbox name becomes a directory: whatever the recipient says, nothing
// is written outside the mail directory.
TEST_F(Smtp, RecipientCannotLeaveTheMailDirectory) {
  const char* evil[] = {"<x@../../outside>", "<x@..>", "<../../x@y>", "<a/b@c>", "<x@.hidden>", "<x@a/../../b>",
                        "<x@a\\b>", "<x@~user>", "<x!y@z>", "<x@y.z\tw>"};
  std::string parent = dir_.substr(0, dir_.rfind('/'));
  std::vector<std::string> dirs_before = ListDir(dir_, "*", true);
  std::vector<std::string> before = Tree(mail_);
  int fd = Mailer();
  for (const char* rcpt : evil) {
    SCOPED_TRACE(rcpt);
    EXPECT_EQ(Ask(fd, "MAIL FROM:<s@example.net>"), "250 sender ok\r\n");
    EXPECT_EQ(Ask(fd, std::string("RCPT TO:") + rcpt), "550 recipient not valid (" + std::string(rcpt) + ")\r\n");
    EXPECT_EQ(Message(fd, "x\r\n").substr(0, 4), "503 ");
  }
  EXPECT_EQ(Tree(mail_), before);
  EXPECT_EQ(ListDir(dir_, "*", true), dirs_before);
  EXPECT_FALSE(DirExists(parent + "/outside(x)"));
}

// One recipient a message: a second is told to come again (452), so no
// accepted recipient loses its copy; a refused one does not count.
TEST_F(Smtp, SecondRecipientIsDeferred) {
  int fd = Mailer();
  ASSERT_EQ(Envelope(fd, "<one@example.org>"), "250");
  EXPECT_EQ(Ask(fd, "RCPT TO:<two@example.org>").substr(0, 4), "452 ");
  EXPECT_EQ(Message(fd, "Subject: x\r\n\r\nhello\r\n"), "250 Email received OK\r\n");
  EXPECT_EQ(Files("example.org(one)").size(), 1u);
  EXPECT_FALSE(DirExists(mail_ + "/example.org(two)"));
  std::ofstream(mail_ + "/!killbox.txt") << "example.org(one) gone\r\n";
  ASSERT_EQ(Envelope(fd, "<one@example.org>"), "550");
  EXPECT_EQ(Ask(fd, "RCPT TO:<two@example.org>"), "250 recipient ok\r\n");
  EXPECT_EQ(Message(fd, "Subject: y\r\n\r\nhello\r\n"), "250 Email received OK\r\n");
  EXPECT_EQ(Files("example.org(one)").size(), 1u);
  EXPECT_EQ(Files("example.org(two)").size(), 1u);
}

// A recipient costs nothing on disk: its mailbox is made when a message for
// it is stored. One connection names at most 100 recipients, then is told to
// come again (452), while the messages it sends are still taken.
TEST_F(Smtp, RecipientsWithoutMessagesLeaveNothingAndAreBounded) {
  int fd = Mailer();
  std::vector<std::string> before = Tree(mail_);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(Envelope(fd, "<u" + std::to_string(i) + "@example.org>"), "250") << i;
  EXPECT_EQ(Tree(mail_), before) << "no directory for a recipient without a message";
  EXPECT_EQ(Ask(fd, "MAIL FROM:<s@example.net>"), "250 sender ok\r\n");
  EXPECT_EQ(Ask(fd, "RCPT TO:<u100@example.org>"), "452 Too many recipients on this connection: come again later\r\n");
  EXPECT_EQ(Ask(fd, "RSET"), "250 OK\r\n");
  EXPECT_EQ(Ask(fd, "MAIL FROM:<s@example.net>"), "250 sender ok\r\n");
  EXPECT_EQ(Ask(fd, "RCPT TO:<u101@example.org>").substr(0, 4), "452 ") << "a new transaction does not reset the count";
  EXPECT_EQ(Tree(mail_), before);
  // A new connection delivers; its message makes its mailbox.
  int other = Mailer();
  ASSERT_EQ(Envelope(other, "<u7@example.org>"), "250");
  EXPECT_EQ(Tree(mail_), before);
  EXPECT_EQ(Message(other, "Subject: x\r\n\r\nhello\r\n"), "250 Email received OK\r\n");
  EXPECT_EQ(Boxes(), std::vector<std::string>{"example.org(u7)"});
  EXPECT_EQ(Files("example.org(u7)").size(), 1u);
}

// Only "." between two CR LF ends a message (RFC 5321 4.1.1.4): a dot line
// after or before a bare LF is text, stored stuffed, so that the end one
// program sees is the end every program sees, and what follows it is never
// taken for commands.
TEST_F(Smtp, OnlyCrLfDotCrLfEndsTheMessage) {
  struct Case {
    const char* sent;    // the text before the real end line
    const char* stored;  // how it is filed after the header lines
  } cases[] = {
      {"a\n.\nMAIL FROM:<x@y>\r\n", "a\r\n..\r\nMAIL FROM:<x@y>\r\n"},
      {"a\r\n.\nRSET\r\n", "a\r\n..\r\nRSET\r\n"},
      {"a\n.\r\nQUIT\r\n", "a\r\n..\r\nQUIT\r\n"},
      {"a\r\n.\rb\r\n", "a\r\n.b\r\n"},
      {"a\r\n..\r\nb\r\n", "a\r\n..\r\nb\r\n"},
  };
  int fd = Mailer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    ASSERT_EQ(Envelope(fd, "<dots@example.org>"), "250");
    ASSERT_EQ(Message(fd, std::string("Subject: dots\r\n\r\n") + c.sent), "250 Email received OK\r\n");
    ASSERT_EQ(Files("example.org(dots)").size(), 1u);
    std::string path = mail_ + "/example.org(dots)/" + Files("example.org(dots)")[0];
    std::string text = Slurp(path);
    std::string want = std::string("Subject: dots\r\n\r\n") + c.stored;
    ASSERT_GE(text.size(), want.size());
    EXPECT_EQ(text.substr(text.size() - want.size()), want);
    RemoveFile(path);
  }
  EXPECT_EQ(Ask(fd, "NOOP"), "250 OK\r\n") << "nothing of the text was taken for a command";
}

// An over-long command line, however it arrives, is read off to its end
// and answered once: the commands behind it get their own answers.
TEST_F(Smtp, AnOverlongLineIsAnsweredOnceWhateverItsLength) {
  struct Case {
    const char* what;
    std::string line;
  } const cases[] = {
      {"1,200 characters", std::string(1200, 'x') + "\r\n"},
      {"64 KiB", std::string(65536, 'x') + "\r\n"},
      {"1 MB", std::string(1000000, 'x') + "\r\n"},
      {"1 MB ended by LF alone", std::string(1000000, 'x') + "\n"},
      {"1 MB with CRs in it", std::string(500000, 'x') + "\r" + std::string(500000, 'y') + "\r\n"},
  };
  int fd = Mailer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendAll(fd, c.line + "NOOP\r\nRSET\r\n");
    EXPECT_EQ(Line(fd), "501 Your command was faaar too long !\r\n");
    EXPECT_EQ(Line(fd), "250 OK\r\n");
    EXPECT_EQ(Line(fd), "250 OK\r\n");
    EXPECT_EQ(Ask(fd, "NOOP"), "250 OK\r\n") << "nothing more was answered";
  }
}

TEST_F(Smtp, CommandsOutOfSequenceAre503) {
  int fd = Mailer();
  EXPECT_EQ(Ask(fd, "DATA"), "503 Error: Sender undefined. Dont try again.\r\n");
  EXPECT_EQ(Ask(fd, "RCPT TO:<a@example.org>").substr(0, 4), "503 ");
  EXPECT_EQ(Ask(fd, "MAIL FROM:<s@example.net>"), "250 sender ok\r\n");
  EXPECT_EQ(Ask(fd, "DATA"), "503 Error: Receiver undefined. Dont try again.\r\n");
  EXPECT_EQ(Ask(fd, "RCPT TO:<a@example.org>"), "250 recipient ok\r\n");
  EXPECT_EQ(Ask(fd, "NOOP"), "250 OK\r\n");
  EXPECT_EQ(Ask(fd, "RSET"), "250 OK\r\n");
  EXPECT_EQ(Ask(fd, "DATA").substr(0, 4), "503 ") << "RSET ends the transaction";
  EXPECT_EQ(Ask(fd, "MAIL FROM:"), "501 Syntax: MAIL FROM:<address>\r\n");
  EXPECT_EQ(Ask(fd, "VRFY a"), "500 Command not recognized (VRFY a)\r\n");
  EXPECT_EQ(Ask(fd, std::string(1200, 'x')), "501 Your command was faaar too long !\r\n");
  // An endless line is answered once, and the connection goes on after it.
  Send(fd, std::string(70000, 'y'));
  EXPECT_EQ(Line(fd), "501 Your command was faaar too long !\r\n");
  Send(fd, "yyy\r\n");
  EXPECT_EQ(Ask(fd, "NOOP"), "250 OK\r\n");
  EXPECT_EQ(Ask(fd, "MAIL FROM:<s@example.net>"), "250 sender ok\r\n");
  EXPECT_EQ(Ask(fd, "RCPT TO:<a@example.org>"), "250 recipient ok\r\n");
  EXPECT_EQ(Message(fd, "hello\r\n"), "250 Email received OK\r\n");
  EXPECT_EQ(Ask(fd, "DATA").substr(0, 4), "503 ") << "a message ends its transaction";
  EXPECT_TRUE(Boxes() == std::vector<std::string>{"example.org(a)"});
}

// A message that does not reach its end line leaves no ".in" file (bag
// reading would take it for complete) and no unfinished one either, however
// the connection ends.
TEST_F(Smtp, MessageCutOffLeavesNoFile) {
  enum Way { kClientCloses, kClientResets, kKilled, kTimedOut };
  for (Way way : {kClientCloses, kClientResets, kKilled, kTimedOut}) {
    SCOPED_TRACE(way);
    to_incoming = 2;
    int fd = Mailer();
    ASSERT_EQ(Envelope(fd, "<cut@example.org>"), "250");
    ASSERT_EQ(Ask(fd, "DATA").substr(0, 4), "354 ");
    SendAll(fd, "Subject: cut\r\n\r\n" + std::string(200000, 'z') + "\r\nmore\r\n");
    Pump(50);
    int slot = 0;
    for (int i = 1; i <= sMax; ++i)
      if (slots[static_cast<size_t>(i)].sUse == 1) slot = i;
    ASSERT_GT(slot, 0);
    ASSERT_EQ(slots[static_cast<size_t>(slot)].sMode, MODE_SMTP_DATA);
    EXPECT_EQ(post_in_progress, 1);
    EXPECT_EQ(Files("example.org(cut)").size(), 1u) << "the message is written as it comes";
    switch (way) {
      case kClientCloses:
        close(fd);
        break;
      case kClientResets: {
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(fd);
        break;
      }
      case kKilled:
        EXPECT_EQ(SocketKill(slot), "killed");
        close(fd);
        break;
      case kTimedOut:
        SlotTimers();
        SlotTimers();
        close(fd);
        break;
    }
    clients_.erase(std::find(clients_.begin(), clients_.end(), fd));
    Pump(100);
    EXPECT_EQ(sAnz, 0);
    EXPECT_EQ(post_in_progress, 0);
    EXPECT_TRUE(Files("example.org(cut)").empty());
  }
}

TEST_F(Smtp, StartupRemovesUnfinishedMessagesOnly) {
  ASSERT_TRUE(MakeDir(mail_ + "/example.org(a)"));
  for (const char* f : {"00000007.tmp", "00000008.in", "notes.tmp", "0000000x.tmp"})
    std::ofstream(mail_ + "/example.org(a)/" + f) << "x";
  SmtpStartupClean();
  EXPECT_EQ(Files("example.org(a)"), (std::vector<std::string>{"00000008.in", "0000000x.tmp", "notes.tmp"}));
}

// Over the size limit: the message is read to its end and refused with 552,
// nothing is kept, and the connection goes on.
TEST_F(Smtp, MessageOverTheLimitIs552) {
  smtp_max_bytes = 100000;
  int fd = Mailer();
  ASSERT_EQ(Envelope(fd, "<big@example.org>"), "250");
  std::string big = "Subject: big\r\n\r\n";
  while (big.size() < 300000) big += std::string(998, 'b') + "\r\n";
  EXPECT_EQ(Message(fd, big), "552 Message exceeds fixed maximum message size\r\n");
  EXPECT_TRUE(Files("example.org(big)").empty());
  ASSERT_EQ(Envelope(fd, "<big@example.org>"), "250");
  EXPECT_EQ(Message(fd, big.substr(0, 90000) + "\r\n"), "250 Email received OK\r\n");
  EXPECT_EQ(post_in_progress, 0);
}

// 100 MB of DATA against the default limit: read in pieces while a reader
// on the same loop keeps getting its answers at once.
TEST_F(Smtp, HugeMessageDoesNotStallReaders) {
  ASSERT_EQ(smtp_max_bytes, 64L << 20);
  int reader = Connect("127.0.0.1");
  ASSERT_EQ(Line(reader).substr(0, 4), "200 ");
  int fd = Mailer();
  ASSERT_EQ(Envelope(fd, "<huge@example.org>"), "250");
  ASSERT_EQ(Ask(fd, "DATA").substr(0, 4), "354 ");
  timeval tv{60, 0};
  for (int c : {fd, reader}) {
    fcntl(c, F_SETFL, 0);
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::atomic<bool> sent{false}, asked_all{false};
  std::string reply;
  std::thread sender([&] {
    std::string block;
    while (block.size() < (1u << 20)) block += std::string(78, 'h') + "\r\n";
    for (int i = 0; i < 100; ++i)
      if (send(fd, block.data(), block.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(block.size())) break;
    send(fd, ".\r\n", 3, MSG_NOSIGNAL);
    char b[256];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n > 0) reply.assign(b, static_cast<size_t>(n));
    sent = true;
  });
  // The reader is another program: it asks and waits on its own thread.
  int64_t worst = 0;
  int asked = 0, answered = 0;
  std::thread client([&] {
    while (!sent) {
      int64_t t0 = LoopNowMs();
      if (send(reader, "date\r\n", 6, MSG_NOSIGNAL) != 6) break;
      ++asked;
      char b[256];
      ssize_t n = recv(reader, b, sizeof b, 0);
      if (n <= 0) break;
      if (std::string(b, static_cast<size_t>(n)).rfind("111 ", 0) == 0) ++answered;
      worst = std::max(worst, LoopNowMs() - t0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    asked_all = true;
  });
  int64_t end = LoopNowMs() + 100000;
  while (!(sent && asked_all) && LoopNowMs() < end) Pump(5);
  sender.join();
  client.join();
  EXPECT_EQ(reply, "552 Message exceeds fixed maximum message size\r\n");
  EXPECT_GT(asked, 10);
  EXPECT_EQ(answered, asked);
  RecordProperty("reader_worst_ms", static_cast<int>(worst));
  EXPECT_LT(worst, 250) << "a reader waited " << worst << " ms";
  EXPECT_TRUE(Files("example.org(huge)").empty());
}

// Callers the service turns away, with the codes a mail server retries on
// (421) or gives up on (554).
TEST_F(Smtp, RefusedCallers) {
  std::string g;
  // Lock-out list and access file.
  std::ofstream(datadir + "/NoAccess.txt") << "127.0.0.9\r\n";
  Mailer("127.0.0.9", &g);
  EXPECT_EQ(g, "554 Brisel-Mail-Server: You are locked out!\r\n");
  access_selective = 1;
  std::ofstream(datadir + "/access.dat") << "127.0.0.1, rx\r\n127.0.0.3, k\r\n+ everybody else logs in\r\n";
  for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
    Mailer(from, &g);
    EXPECT_EQ(g, "554 Brisel-SMTP-Server: You have no permission to talk.\r\n") << from;
  }
  Mailer("127.0.0.1");
  access_selective = 0;
  // One remote address, one connection.
  remote_per_ip = 1;
  Mailer("127.0.0.5");
  Mailer("127.0.0.5", &g);
  EXPECT_EQ(g, "421 Brisel-SMTP-Server: Too many connections from your address.\r\n");
  // A full table.
  sMax = sAnz;
  Mailer("127.0.0.1", &g);
  EXPECT_EQ(g, "421 Brisel-SMTP-Server: Overload. Try later.\r\n");
  sMax = 90;
  // A stopped server closes open connections at their next command.
  int fd = Mailer();
  StopServer();
  EXPECT_EQ(Ask(fd, "NOOP"), "421 Server closed now - bye bye.\r\n");
  for (int i = 0; i < 2; ++i) SlotTimers();
  EXPECT_EQ(Line(fd), "<eof>");
}

TEST_F(Smtp, MailCounterIsOneFileInTheDataDirectory) {
  long first = NextMailNumber();
  ASSERT_GT(first, 0);
  EXPECT_EQ(NextMailNumber(), first + 1);
  long stored = CreateNumber(datadir, "!mailctr.txt", 1);
  EXPECT_GT(stored, first) << "the counter file is ahead of every number handed out";
  EXPECT_FALSE(FileExists(mail_ + "/!mailctr.txt"));
}

}  // namespace
