// The reader service over real connections: commands, replies, delivery by
// number and by Message-ID, pacing and hostile input.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/xover.h"
#include "server/newnews.h"
#include "upstream/batch.h"
#include "upstream/hosts.h"
#include "tests/server/listener_fixture.h"

namespace {

// Fixture with test.group holding articles 1 to 3. Each article is an .ntx file, an entry in the
// group's index file and a record in the message-ID tree. Answer reads a reply by its code.
class Reader : public ReaderService {
 protected:
  void SetUp() override {
    ReaderService::SetUp();
    // Lowered from the 40 that ReaderService sets.
    share_max = 20;
    ASSERT_EQ(AddNewGroup("test.group", 1, 0, 0), 0);
    // The group number indexes grp_tab below; a number of zero or less fails the assert.
    g_ = GetGroupNumber("test.group");
    ASSERT_GT(g_, 0);
    std::string idx;
    for (int n = 1; n <= 3; ++n) {
      std::string id = "<art" + std::to_string(n) + "@test>";
      // Each body has a line beginning with a dot, stored dot-stuffed as ..dotted; BODY must send
      // it exactly as stored.
      std::string text = "From: a@b\r\nNewsgroups: test.group\r\nSubject: number " + std::to_string(n) +
                         "\r\nMessage-ID: " + id + "\r\nLines: 2\r\n\r\nbody line one\r\n..dotted\r\n";
      // Only article 3 gets a 6000-character line, which makes it large enough to need several
      // chunks when output is paced at 1460 bytes a tick.
      if (n == 3) text += std::string(6000, 'z') + "\r\n";
      char name[32];
      // The file name is the article number in eight zero-padded digits, so 3 becomes
      // /00000003.ntx.
      snprintf(name, sizeof name, "/%08d.ntx", n);
      std::ofstream(serverdir + "/test.group" + name, std::ios::binary) << text;
      // Index lines read number,Message-ID, for example 1,<art1@test>.
      idx += std::to_string(n) + "," + id + "\r\n";
      uint8_t rec[16] = {};
      // The record holds the group's code in bytes 4 and 5, low byte first, and the article number
      // in byte 8.
      long code = grp_tab[static_cast<size_t>(g_)].grp_code;
      rec[0] = 2;
      rec[4] = static_cast<uint8_t>(code);
      rec[5] = static_cast<uint8_t>(code >> 8);
      rec[8] = static_cast<uint8_t>(n);
      tree_nr = 1;
      ASSERT_EQ(TreeAddRecord(id, rec), 0);
    }
    std::ofstream(serverdir + "/test.group/!index.txt", std::ios::binary) << idx;
    // The group's low, high and count are set by hand to match the three files written directly
    // above.
    GroupEntry& e = grp_tab[static_cast<size_t>(g_)];
    e.grp_min = 1;
    e.grp_max = 3;
    e.grp_anz = 3;
    CreateReco();
  }
  // A reply: its first line, and the rest up to "." for the multi-line ones.
  std::string Answer(int fd) {
    std::string first = Line(fd);
    // Only replies with these codes carry a body that ends with a lone dot. Any other first line
    // is returned on its own, so an error reply never leaves Answer waiting for a dot that will
    // not come.
    static const std::string kMulti[] = {"100", "101", "215", "220", "221", "222", "224", "225", "230", "231"};
    if (std::find(std::begin(kMulti), std::end(kMulti), first.substr(0, 3)) == std::end(kMulti)) return first;
    std::string l;
    // An empty string means Line timed out, and <eof> means the server closed. Either one ends the
    // read, so a broken reply fails the check instead of hanging.
    while (!(l = Line(fd)).empty() && l != "<eof>") {
      first += l;
      if (l == ".\r\n") break;
    }
    return first;
  }
  int Reader127() { return ReaderService::Reader(); }
  int g_ = 0;
};

TEST_F(Reader, PipelinedAndSplitCommandsAreAnsweredInOrder) {
  int fd = Reader127();
  // Three commands in one send must get three replies, in order. The date reply's text changes
  // from run to run, so only its code and the space after it are checked.
  Send(fd, "date\r\nmode reader\r\ngroup test.group\r\n");
  EXPECT_EQ(Line(fd).substr(0, 4), "111 ");
  EXPECT_EQ(Line(fd), "200 OK\r\n");
  EXPECT_EQ(Line(fd), "211 3 1 3 test.group group selected\r\n");
  // Each byte of "stat 2" goes in its own send, so the server has to join the pieces before it
  // sees a whole line.
  for (char c : std::string("stat 2\r\n")) Send(fd, std::string(1, c));
  EXPECT_EQ(Line(fd), "223 2 <art2@test> article exists\r\n");
}

TEST_F(Reader, ArticlesByNumberAndByMessageId) {
  int fd = Reader127();
  // No group is selected yet, so a number refers to nothing and the reply is 412.
  EXPECT_EQ(Ask(fd, "article 1").substr(0, 3), "412");
  EXPECT_EQ(Ask(fd, "group test.group").substr(0, 3), "211");
  Send(fd, "head 1\r\n");
  std::string head = Block(fd);
  EXPECT_EQ(head.rfind("221 1 <art1@test>", 0), 0u) << head;
  EXPECT_NE(head.find("Subject: number 1\r\n"), std::string::npos);
  EXPECT_EQ(head.find("body line one"), std::string::npos) << "HEAD sends the head only";
  Send(fd, "body\r\n");
  std::string body = Block(fd);
  EXPECT_EQ(body, "222 1 <art1@test> body follows\r\nbody line one\r\n..dotted\r\n.\r\n");
  EXPECT_EQ(Ask(fd, "next"), "223 2 <art2@test> article exists\r\n");
  EXPECT_EQ(Ask(fd, "last"), "223 1 <art1@test> article exists\r\n");
  // From article 1 there is no earlier article, so LAST answers 422.
  EXPECT_EQ(Ask(fd, "last").substr(0, 3), "422");
  // By Message-ID the article comes from the group its record names.
  Send(fd, "article <art3@test>\r\n");
  std::string a3 = Block(fd);
  // Fetched by Message-ID, the reply carries 0 where the article number would be.
  EXPECT_EQ(a3.rfind("220 0 <art3@test>", 0), 0u);
  EXPECT_NE(a3.find("Subject: number 3"), std::string::npos);
  // Message-IDs are compared as they are (RFC 5536 3.1.3).
  EXPECT_EQ(Ask(fd, "article <art3@TEST>").substr(0, 3), "430");
  EXPECT_EQ(Ask(fd, "article <nothere@test>").substr(0, 3), "430");
  EXPECT_EQ(Ask(fd, "stat <art2@test>").substr(0, 3), "223");
}

TEST_F(Reader, ListsAndOverview) {
  int fd = Reader127();
  Send(fd, "list\r\n");
  std::string list = Block(fd);
  EXPECT_EQ(list.rfind("215 ", 0), 0u);
  // An active line reads name, high, low, posting flag; here that is 3 1 y.
  EXPECT_NE(list.find("\r\ntest.group 3 1 y\r\n"), std::string::npos) << list;
  Send(fd, "list overview.fmt\r\n");
  EXPECT_NE(Block(fd).find("Subject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\nReferences:\r\n:bytes\r\n:lines\r\n"),
            std::string::npos);
  Send(fd, "list newsgroups\r\n");
  EXPECT_EQ(Block(fd), "215 descriptions follow\r\nbrisel.announce\t\r\ntest.group\t\r\n.\r\n")
      << "no descriptions are kept: the names with empty ones";
  EXPECT_EQ(Ask(fd, "list distributions").substr(0, 3), "503");
  // HDR is announced, so LIST HEADERS answers (RFC 3977 8.6): any header,
  // and the metadata items, in every form.
  Send(fd, "capabilities\r\n");
  EXPECT_NE(Block(fd).find("\r\nHDR\r\n"), std::string::npos);
  for (const char* form : {"list headers", "LIST HEADERS MSGID", "list headers range"}) {
    Send(fd, std::string(form) + "\r\n");
    EXPECT_EQ(Block(fd), "215 headers and metadata items supported:\r\n:\r\n:bytes\r\n:lines\r\n.\r\n") << form;
  }
  EXPECT_EQ(Ask(fd, "list headers sideways").substr(0, 3), "501");
  Ask(fd, "group test.group");
  Send(fd, "xover 1-\r\n");
  std::string ov = Block(fd);
  EXPECT_EQ(ov.rfind("224 ", 0), 0u);
  EXPECT_NE(ov.find("\n1\tnumber 1\ta@b\t\t<art1@test>\t\t"), std::string::npos) << ov;
  EXPECT_NE(ov.find("\n3\tnumber 3"), std::string::npos);
  Send(fd, "xover 1-2000000000\r\n");
  // An upper bound far past the group gives the same output as the open range 1-.
  EXPECT_EQ(Block(fd), ov) << "the range is clamped to the group";
  Send(fd, "xhdr subject 2-3\r\n");
  EXPECT_EQ(Block(fd), "221 Header follows\r\n2 number 2\r\n3 number 3\r\n.\r\n");
  Send(fd, "newgroups 19700101 000000 GMT\r\n");
  EXPECT_NE(Block(fd).find("test.group"), std::string::npos);
  Send(fd, "newgroups 20991231 000000\r\n");
  EXPECT_EQ(Block(fd), "231 list of new newsgroups follows\r\n.\r\n");
  // A six-digit date takes a century: 991231 is in 1999, so the group, created during the test,
  // counts as new.
  Send(fd, "newgroups 991231 235959\r\n");
  EXPECT_NE(Block(fd).find("test.group"), std::string::npos) << "99 is 1999";
}

// A local reader sees the overview index; a long range streams on write
// events, ends with ".", and leaves the current article where it was.
TEST_F(Reader, LongLocalOverviewStreamEnds) {
  flag_all_headers = 1;
  std::string xov = "Server: news.example\r\nNewsgroup: test.group\r\n";
  // 20000 overview lines make a reply far too long for one write.
  for (long n = 1; n <= 20000; ++n)
    xov += std::to_string(n) + "\tsubject " + std::to_string(n) + "\tme <a@b>\t1 Jan 2024 10:00:00 GMT\t<h" +
           std::to_string(n) + "@x>\t\t100\t5\t\r\n";
  std::string path = serverdir + "/test.group/h.xov";
  std::ofstream(path, std::ios::binary) << xov;
  ASSERT_EQ(FileNewHeaders(path, 0), 0);
  int fd = Reader127();
  std::string g = Ask(fd, "group test.group");
  ASSERT_EQ(g.substr(0, 3), "211") << g;
  // The date command follows xover in the same send; its 111 may only arrive after the stream's
  // closing dot.
  Send(fd, "xover 1-\r\ndate\r\n");
  std::string ov = Block(fd);
  // 20000 lines plus the 224 line and the dot make 20002 newlines.
  EXPECT_EQ(std::count(ov.begin(), ov.end(), '\n'), 20002) << ov.substr(0, 200) << " ... " << ov.substr(ov.size() - 200);
  EXPECT_EQ(Line(fd).substr(0, 3), "111") << "the next command waited for the stream";
}

TEST_F(Reader, BadInputGetsItsReplyAndServiceGoesOn) {
  int fd = Reader127();
  int other = Reader127();
  struct Case {
    std::string cmd;
    std::string code;
  } cases[] = {
      {std::string(1200, 'x'), "501"},
      {std::string("da\0te", 5), "500"},
      {"frobnicate", "500"},
      {"article 0", "412"},
      {"group test.group", "211"},
      {"article 0", "423"},
      {"article 77", "423"},
      {"article abc", "501"},
      {"stat <no-end", "501"},
      {"article <no-end", "501"},
      {"xover 5-3", "224"},
      {"group no.such.group", "411"},
      {"group ../../etc", "411"},
  };
  for (const auto& c : cases) {
    Send(fd, c.cmd + "\r\n");
    std::string l = Line(fd);
    EXPECT_EQ(l.substr(0, 3), c.code) << c.cmd.substr(0, 40);
    // The inverted range 5-3 still gets a 224 reply with an empty body; its closing dot is read
    // off before the next case.
    if (c.cmd == "xover 5-3") {
      EXPECT_EQ(Line(fd), ".\r\n");
    }
  }
  // A line of 100,000 characters without end, then a normal command.
  Send(fd, std::string(100000, 'y'));
  Send(fd, "\r\ndate\r\n");
  std::string l1 = Line(fd);
  EXPECT_EQ(l1.substr(0, 3), "501");
  EXPECT_EQ(Line(fd).substr(0, 3), "111");
  EXPECT_EQ(Ask(other, "date").substr(0, 3), "111");
  // The ../../etc group name must not have created anything outside the temporary directory.
  EXPECT_FALSE(std::ifstream(dir_ + "/../etc").good());
}

// An over-long command line is read off to its end and answered once, in
// its turn: the replies after it answer the commands after it.
TEST_F(Reader, AnOverLongLineIsAnsweredOnceWhateverItsLength) {
  struct Case {
    const char* what;
    std::string line;       // without its end
    size_t piece;           // sent in pieces of this size
  } cases[] = {
      {"1,001 characters", std::string(1001, 'a'), 1001},
      {"1,002 characters and CR", std::string(1002, 'b') + "\r", 7},
      {"1,003 characters, CR alone last", std::string(1003, 'c') + "\r", 1003},
      {"64 KB", std::string(65 * 1024, 'd'), 4096},
      {"1 MB in one go", std::string(1 << 20, 'e'), 1 << 20},
      {"1 MB in pieces", "group " + std::string(1 << 20, 'f'), 1000},
  };
  int fd = Reader127();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sends date, then the long line ended by LF. The date reply comes first, the long
    // line gets exactly one 501, and the group command sent after it gets its own 211.
    std::string all = "date\r\n" + c.line + "\n";
    // On the nonblocking socket a send may take fewer bytes than offered or fail when the buffer
    // is full. The loop advances by what was sent, and otherwise pumps the server so it drains the
    // buffer.
    for (size_t at = 0; at < all.size();) {
      size_t n = std::min(c.piece, all.size() - at);
      ssize_t sent = send(fd, all.data() + at, n, 0);
      if (sent > 0)
        at += static_cast<size_t>(sent);
      else
        Pump(1);
    }
    Send(fd, "group test.group\r\n");
    EXPECT_EQ(Line(fd).substr(0, 3), "111");
    EXPECT_EQ(Line(fd), "501 command line too long\r\n");
    EXPECT_EQ(Line(fd), "211 3 1 3 test.group group selected\r\n") << "the next command gets its own answer";
  }
  // After all six cases the connection still works and test.group is still selected.
  EXPECT_EQ(Ask(fd, "stat 2").substr(0, 6), "223 2 ");
}

TEST_F(Reader, HiddenGroupsStayHiddenFromRemoteReaders) {
  // Created with 0 as the second argument, where the visible groups in these tests use 1.
  ASSERT_EQ(AddNewGroup("hidden.group", 0, 0, 0), 0);
  int remote = Connect("127.0.0.5");
  ASSERT_EQ(Line(remote).substr(0, 3), "200");
  EXPECT_EQ(Ask(remote, "group hidden.group").substr(0, 3), "411");
  EXPECT_EQ(Ask(remote, "listgroup hidden.group").substr(0, 3), "411");
  int local = Reader127();
  EXPECT_EQ(Ask(local, "group hidden.group").substr(0, 3), "211");
}

TEST_F(Reader, RemoteReaderIsPacedAtTheOutputSpeed) {
  // Paced at 1460 bytes a tick with no LAN exemption, article 3, which is over 6000 bytes, needs
  // several ticks.
  send_bytes = 1460;
  send_lan_fullspeed = 0;
  int fd = Connect("127.0.0.5");
  ASSERT_EQ(Line(fd).substr(0, 3), "200");
  Ask(fd, "group test.group");
  Send(fd, "article 3\r\n");
  // 200 ms of pumping without a SlotTimers call lets only the first chunk out.
  Pump(200);
  std::string got;
  char b[16384];
  ssize_t n;
  while ((n = recv(fd, b, sizeof b, 0)) > 0) got.append(b, static_cast<size_t>(n));
  EXPECT_LE(got.size(), 1460u) << "only the first chunk before the next tick";
  EXPECT_GT(got.size(), 0u);
  // Each SlotTimers call is a tick that releases the next chunk. Ten ticks of 1460 bytes cover the
  // article's six thousand and more bytes and its closing dot.
  for (int i = 0; i < 10; ++i) {
    SlotTimers();
    Pump(20);
  }
  while ((n = recv(fd, b, sizeof b, 0)) > 0) got.append(b, static_cast<size_t>(n));
  EXPECT_EQ(got.substr(got.size() - 5), "\r\n.\r\n");
  EXPECT_GT(got.size(), 6000u);
}

TEST_F(Reader, PostedArticleIsStoredAndReadBack) {
  int fd = Reader127();
  // 340 invites the article, and a lone dot line ends it.
  EXPECT_EQ(Ask(fd, "post").substr(0, 3), "340");
  Send(fd, "From: me@here\r\nNewsgroups: test.group\r\nSubject: posted\r\n\r\nhello\r\n.\r\n");
  std::string r = Line(fd);
  EXPECT_EQ(r.substr(0, 3), "240") << r;
  EXPECT_EQ(Ask(fd, "post").substr(0, 3), "340");
  // The article and a date command go in one send. The server must stop reading the article at the
  // dot line and take date as the next command.
  Send(fd, "Subject: nowhere\r\n\r\nx\r\n.\r\ndate\r\n");
  EXPECT_EQ(Line(fd), "441 posting failed: no Newsgroups header\r\n");
  EXPECT_EQ(Line(fd).substr(0, 3), "111") << "bytes after the end line are the next command";
}

// Everything the system wrote while `f` ran: the console and every file
// below the start directory.
std::string Written(const std::string& dir, FILE* console) {
  // Reads the console file from its start, then appends every regular file under dir except
  // access.dat, the file the test itself writes the passwords into.
  std::string all;
  fflush(console);
  rewind(console);
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, console)) > 0) all.append(b, n);
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().filename() == "access.dat") continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  return all;
}

TEST_F(Reader, LoginWithoutAccessRulesKeepsReading) {
  int fd = Reader127();
  // With no access rules in force, any user and password get 281 and reading goes on.
  EXPECT_EQ(Ask(fd, "authinfo user bob"), "381 password required\r\n");
  EXPECT_EQ(Ask(fd, "authinfo pass anything"), "281 OK\r\n");
  EXPECT_EQ(Ask(fd, "group test.group").substr(0, 3), "211");
  Send(fd, "article 1\r\n");
  EXPECT_EQ(Block(fd).substr(0, 4), "220 ");
  Send(fd, "xover 1-3\r\n");
  EXPECT_EQ(Block(fd).substr(0, 4), "224 ");
  Send(fd, "list\r\n");
  EXPECT_EQ(Block(fd).substr(0, 4), "215 ");
}

// Passwords in any spacing never reach a log, a status line or a reply,
// with every trace on ("trace all" and the tree and file traces); failed
// logins are answered later each time and end the connection.
TEST_F(Reader, LoginFailuresAndPasswordsInAnySpacing) {
  // access_selective turns on the rules in access.dat. carol's password contains a space and a
  // tab.
  access_selective = 1;
  std::ofstream(datadir + "/access.dat")
      << "u, alice, Secret-1, rxg\r\nu, carol, pa ss\tsecret-5, rpx\r\n+ everybody logs in\r\n";
  FILE* console = tmpfile();
  ConsoleSetStream(console);
  // Every trace flag is on, so any command that is logged shows up in the collected output.
  iDsp = aDsp = dDsp = sDsp = ioDsp = cDsp = hDsp = tDsp = 1;
  int ok = Connect("127.0.0.5");
  ASSERT_EQ(Line(ok).substr(0, 3), "200");
  // Tabs work as separators just as spaces do.
  EXPECT_EQ(Ask(ok, "AUTHINFO\tUSER\talice"), "381 password required\r\n");
  EXPECT_EQ(Ask(ok, "AUTHINFO\tPASS\tSecret-1"), "281 OK\r\n");
  Send(ok, "list\r\n");
  EXPECT_EQ(Block(ok).substr(0, 4), "215 ");

  int fd = Connect("127.0.0.6");
  ASSERT_EQ(Line(fd).substr(0, 3), "200");
  EXPECT_EQ(Ask(fd, "authinfo user alice"), "381 password required\r\n");
  // The first wrong password is answered within 800 ms. The second is held at least 900 ms and the
  // third at least 1900 ms.
  int64_t t0 = LoopNowMs();
  EXPECT_EQ(Ask(fd, "AUTHINFO\tPASS wrongpw-1"), "481 authentication error\r\n");
  EXPECT_LT(LoopNowMs() - t0, 800) << "the first failure is answered at once";
  t0 = LoopNowMs();
  // The date sent behind the second attempt waits as well, then gets 480 because the connection is
  // not logged in.
  Send(fd, "AUTHINFO  PASS wrongpw-2\r\ndate\r\n");
  EXPECT_EQ(Line(fd), "481 authentication error\r\n");
  EXPECT_GE(LoopNowMs() - t0, 900) << "the second attempt waits";
  EXPECT_EQ(Line(fd).substr(0, 3), "480") << "the command behind it waited too";
  EXPECT_EQ(Ask(ok, "date").substr(0, 3), "111") << "others are served meanwhile";
  t0 = LoopNowMs();
  EXPECT_EQ(Ask(fd, "authinfo pass wrongpw-3", 4000), "481 authentication error\r\n");
  EXPECT_GE(LoopNowMs() - t0, 1900) << "and the third longer";
  // Two timer ticks give the server the chance to close the connection after the third failure.
  SlotTimers();
  SlotTimers();
  EXPECT_EQ(Line(fd, 1000), "<eof>") << "three failures end the connection";

  // Unknown commands are echoed by their word, cut short.
  std::string r = Ask(ok, "XAUTHINFO PASS wrongpw-4");
  EXPECT_EQ(r, "500 Command not recognized (xauthinfo)\r\n");
  r = Ask(ok, std::string(100, 'q') + " x");
  EXPECT_EQ(r, "500 Command not recognized (" + std::string(40, 'q') + ")\r\n");

  // Collected before the traces are switched off and the file is closed.
  std::string all = Written(dir_, console);
  iDsp = aDsp = dDsp = sDsp = ioDsp = cDsp = hDsp = tDsp = 0;
  ConsoleSetStream(nullptr);
  fclose(console);
  // secret-1 would catch a lower-cased copy of alice's password.
  for (const char* pw : {"Secret-1", "secret-1", "secret-5", "wrongpw-1", "wrongpw-2", "wrongpw-3", "wrongpw-4"})
    EXPECT_EQ(all.find(pw), std::string::npos) << pw << " was written";
  // The trace keeps the command word and replaces the password with eight stars.
  EXPECT_NE(all.find("PASS ********"), std::string::npos) << "the trace still shows the command";
}

// STAT by Message-ID answers 223 exactly when ARTICLE would send the
// article from the base.
TEST_F(Reader, StatAndArticleAgreeByMessageId) {
  flag_loc_proxy = 0;
  uint8_t rec[16] = {};
  // A tree record of kind kMsgHeader with no stored article. Article 2's file is then removed, so
  // its record points at nothing.
  rec[0] = kMsgHeader;
  tree_nr = 1;
  ASSERT_EQ(TreeAddRecord("<header-only@test>", rec), 0);
  std::remove((serverdir + "/test.group/00000002.ntx").c_str());
  int fd = Reader127();
  struct Case {
    const char* id;
    const char* code;
  } cases[] = {{"<art1@test>", "223"}, {"<header-only@test>", "430"}, {"<art2@test>", "430"}, {"<none@test>", "430"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Ask(fd, std::string("stat ") + c.id).substr(0, 3), c.code) << c.id;
    Send(fd, std::string("article ") + c.id + "\r\n");
    std::string a = Answer(fd);
    // A 223 to STAT pairs with a 220 to ARTICLE; otherwise both replies are 430.
    EXPECT_EQ(a.substr(0, 3), std::string(c.code) == "223" ? "220" : "430") << c.id;
  }
}

TEST_F(Reader, ArgumentsFollowRfc3977) {
  for (const char* g : {"alt.one", "alt.two", "comp.x"}) ASSERT_EQ(AddNewGroup(g, 1, 0, 0), 0);
  int fd = Reader127();
  // Each bad date is impossible in one field: month 13, April 31, 29 February 2023, hour 25,
  // minute 60, a zone other than GMT, a seven-digit date.
  struct Case {
    std::string cmd;
    std::string code;
  } cases[] = {
      {"group", "501"},
      {"group a b", "501"},
      {"group\ttest.group", "211"},
      {"GROUP Test.Group", "211"},
      {"article 1 2", "501"},
      {"xhdr", "501"},
      {"newgroups 99999999 999999", "501"},
      {"newgroups 20241301 000000", "501"},
      {"newgroups 20240431 000000", "501"},
      {"newgroups 20230229 000000", "501"},
      {"newgroups 20240101 250000", "501"},
      {"newgroups 20240101 006000", "501"},
      {"newgroups 20240101 000000 UTC", "501"},
      {"newgroups 2024011 000000", "501"},
      {"newnews * 20241301 000000", "501"},
      {"newnews * 20240101 240000 GMT", "501"},
      {"newnews a[b] 20240101 000000", "501"},
      {"list active a,,b", "501"},
  };
  // Answer also reads bodies, so a multi-line reply sent by mistake cannot leave lines behind for
  // the next case to misread.
  for (const auto& c : cases) {
    Send(fd, c.cmd + "\r\n");
    std::string l = Answer(fd);
    EXPECT_EQ(l.substr(0, 3), c.code) << c.cmd << " -> " << l;
  }
  struct ListCase {
    std::string cmd;
    std::string body;
  } lists[] = {
      {"list active alt.*", "alt.one 1 2 y\r\nalt.two 1 2 y\r\n"},
      {"LIST\tACTIVE\talt.*,!alt.two", "alt.one 1 2 y\r\n"},
      {"list active *,!alt.*,comp.?", "brisel.announce 1 2 y\r\ntest.group 3 1 y\r\ncomp.x 1 2 y\r\n"},
      {"list active !*", ""},
      {"list newsgroups alt.t*", "alt.two\t\r\n"},
  };
  // Terms are read left to right and the last matching term decides. alt.*,!alt.two keeps only
  // alt.one, and *,!alt.*,comp.? lets comp.x back in after alt.* is excluded.
  for (const auto& c : lists) {
    Send(fd, c.cmd + "\r\n");
    std::string l = Answer(fd);
    ASSERT_EQ(l.substr(0, 4), "215 ") << c.cmd;
    // The body is everything after the 215 line, compared with the closing dot added.
    EXPECT_EQ(l.substr(l.find('\n') + 1), c.body + ".\r\n") << c.cmd;
  }
}

TEST(Wildmat, Rfc3977Patterns) {
  struct Case {
    const char* wildmat;
    const char* text;
    bool match;
  } cases[] = {
      {"*", "a.b", true},          {"a.*", "a.b.c", true},          {"a.*", "ab", false},
      {"a.?", "a.b", true},        {"a.?", "a.bc", false},          {"a.?", "a.\xc3\xa9", true},
      {"*.b", "a.b", true},        {"*a*b*", "xxaxxbxx", true},     {"*a*b", "xxaxxbx", false},
      {"a*,!a.b", "a.b", false},   {"a*,!a.b", "a.c", true},        {"!a.b,a*", "a.b", true},
      {"!*", "a", false},          {"a.b", "a.b", true},            {"a.b", "A.B", false},
  };
  // !a.b,a* matches a.b because the later positive term wins. Matching is case-sensitive. ?
  // matches the two-byte UTF-8 sequence as a single character, yet does not match the two
  // characters bc.
  for (const auto& c : cases) EXPECT_EQ(WildmatMatch(c.wildmat, c.text), c.match) << c.wildmat << " " << c.text;
  // Empty terms, brackets and a bare ! are refused.
  EXPECT_FALSE(WildmatValid("a,,b"));
  EXPECT_FALSE(WildmatValid("a[bc]"));
  EXPECT_FALSE(WildmatValid("!"));
  EXPECT_TRUE(WildmatValid("a.*,!a.b.*,c?"));
}

TEST(NewsDate, ImpossibleMomentsAreRefused) {
  time_t t;
  // 235960 is accepted: second 60 is allowed, unlike hour 24 below.
  ASSERT_TRUE(ParseNewsDate("20240229", "235960", true, &t));
  ASSERT_TRUE(ParseNewsDate("20240101", "000000", true, &t));
  // 1704067200 is 2024-01-01 00:00:00 UTC.
  EXPECT_EQ(t, 1704067200);
  ASSERT_TRUE(ParseNewsDate("991231", "000000", true, &t));
  EXPECT_EQ(t, 946598400) << "99 is 1999";
  ASSERT_TRUE(ParseNewsDate("240101", "000000", true, &t));
  EXPECT_EQ(t, 1704067200) << "24 is 2024";
  // Refused, in order: month 13, month 00, day 00, 29 February 2023, hour 24, a letter in the
  // date, a five-digit time.
  for (auto [d, h] : {std::pair{"20241301", "000000"}, {"20240001", "000000"}, {"20240100", "000000"},
                      {"20230229", "000000"}, {"20240101", "240000"}, {"2024010a", "000000"}, {"20240101", "00000"}})
    EXPECT_FALSE(ParseNewsDate(d, h, true, &t)) << d << " " << h;
}

// Sets the file time of article `n` of test.group.
void Age(const std::string& serverdir, long n, time_t t) {
  char name[32];
  snprintf(name, sizeof name, "/%08ld.ntx", n);
  // Sets both the access and the modification time to t.
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (serverdir + "/test.group" + name).c_str(), ts, 0), 0);
}

TEST_F(Reader, NewnewsListsArticlesStoredSince) {
  // Article 1 is dated 2020 and article 2 the start of June 2024; article 3 keeps the time it was
  // written, during the test.
  Age(serverdir, 1, 1577836800);  // 2020-01-01
  Age(serverdir, 2, 1717200000);  // 2024-06-01
  // Article 4 lives in a data file whose record says when it was stored.
  std::string saved_base = basedir;
  basedir = dir_ + "/Base";
  MakeDir(basedir);
  // The rhead line gives 1720000000 as the storing time, which is later than 15 June 2024, so
  // data4 is listed whenever the cutoff is before it.
  std::string rec4 = "#! rhead 1720000000,1,4\tsubject\r\n#! rnews 5\r\nabc\r\n#! eof\r\n";
  std::ofstream(DataFileName(1), std::ios::binary) << rec4;
  uint8_t rec[16] = {};
  MsgRecord(rec, kMsgDataFile, -1, 0, 0);
  tree_nr = 1;
  ASSERT_EQ(TreeAddRecord("<data4@test>", rec), 0);
  // Appended to the index so the group scan finds number 4.
  std::ofstream(serverdir + "/test.group/!index.txt", std::ios::binary | std::ios::app) << "00000004,<data4@test>\r\n";
  ASSERT_EQ(AddNewGroup("alt.other", 1, 0, 0), 0);
  int fd = Reader127();
  struct Case {
    std::string cmd;
    std::string ids;
  } cases[] = {
      {"newnews * 20240101 000000 GMT", "<art2@test>\r\n<art3@test>\r\n<data4@test>\r\n"},
      {"NEWNEWS\ttest.group\t20190101\t000000", "<art1@test>\r\n<art2@test>\r\n<art3@test>\r\n<data4@test>\r\n"},
      {"newnews test.* 240615 000000 GMT", "<art3@test>\r\n<data4@test>\r\n"},
      {"newnews alt.* 19900101 000000", ""},
      {"newnews *,!test.* 19900101 000000", ""},
      {"newnews * 20991231 000000", ""},
  };
  // 240615 is a six-digit date in 2024, which leaves out art2, stored on 1 June.
  for (const auto& c : cases) {
    Send(fd, c.cmd + "\r\n");
    EXPECT_EQ(Answer(fd), "230 list of new articles by message-id follows\r\n" + c.ids + ".\r\n") << c.cmd;
  }
  basedir = saved_base;
}

// A large group: only the new tail of its index is read, the reply is
// streamed in slices, and the loop keeps turning meanwhile.
TEST_F(Reader, NewnewsOfALargeGroupStreamsWithoutHoldingTheLoop) {
  // 12000 articles from 2020 and 8000 from mid-2024, one second apart, so the new articles form
  // the tail of the index.
  constexpr long kCount = 20000, kNew = 8000;
  std::string idx;
  for (long n = 1; n <= kCount; ++n) {
    char name[32];
    snprintf(name, sizeof name, "/%08ld.ntx", n);
    std::string path = serverdir + "/test.group" + name;
    std::ofstream(path, std::ios::binary) << "x";
    // From n = 12001 onward the time is in 2024.
    time_t t = n <= kCount - kNew ? 1577836800 + n : 1717200000 + n;
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
    snprintf(name, sizeof name, "%08ld,", n);
    idx += name + std::string("<big") + std::to_string(n) + "@test>\r\n";
  }
  std::ofstream(serverdir + "/test.group/!index.txt", std::ios::binary) << idx;
  // A run of cancelled articles among the new ones, where the bisection
  // probes: it must not be taken for the old part.
  constexpr long kHoleFrom = 14500, kHoleTo = 15499;
  for (long n = kHoleFrom; n <= kHoleTo; ++n) {
    char name[32];
    snprintf(name, sizeof name, "/%08ld.ntx", n);
    std::remove((serverdir + "/test.group" + name).c_str());
  }
  int fd = Reader127();
  Send(fd, "newnews test.group 20240101 000000 GMT\r\ndate\r\n");
  // The loop is run here to time each dispatch in thread CPU time: wall time
  // would count the moments other processes had the core.
  auto cpu_us = [] {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  };
  // A 60 s limit stops a stuck stream. The read ends once the 111 for the date sent behind NEWNEWS
  // arrives.
  int64_t worst = 0, end = LoopNowMs() + 60000;
  std::string got;
  while (LoopNowMs() < end && got.find("\r\n111 ") == std::string::npos) {
    char b[65536];
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n > 0) {
      got.append(b, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    LoopPoll(2);
    // Dispatches run one at a time with LoopPumpOne so each one's CPU time can be measured; worst
    // keeps the largest.
    for (;;) {
      int64_t c0 = cpu_us();
      if (!LoopPumpOne()) break;
      worst = std::max(worst, cpu_us() - c0);
    }
  }
  size_t dot = got.find("\r\n.\r\n");
  ASSERT_NE(dot, std::string::npos);
  std::string reply = got.substr(0, dot + 5);
  EXPECT_EQ(got.substr(dot + 5, 4), "111 ") << "the next command waited for the stream";
  EXPECT_EQ(reply.rfind("230 ", 0), 0u);
  // 8000 new minus 1000 removed leaves 7000 ids; with the 230 line and the dot that makes 7002
  // newlines.
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), kNew - (kHoleTo - kHoleFrom + 1) + 2);
  // Article 12000 is the last old one and must be absent; 12001 is the first new one and must be
  // listed.
  EXPECT_EQ(reply.find("<big" + std::to_string(kCount - kNew) + "@test>"), std::string::npos);
  EXPECT_NE(reply.find("\r\n<big" + std::to_string(kCount - kNew + 1) + "@test>\r\n"), std::string::npos);
  // No single dispatch may take 20 ms of CPU time.
  EXPECT_LT(worst, 20000) << "one turn of the stream held the loop";
}

// A group a server's list names is subscribed by selecting it (as with
// leafnode): from this machine and the LAN, or after a login; not when the
// setting is off, and never a name no server carries.
TEST_F(Reader, SelectingAnUpstreamGroupSubscribesIt) {
  std::string sum;
  // 3000 names in the upstream group summary, from g00000 to g02999.
  for (int i = 0; i < 3000; ++i) {
    char name[40];
    snprintf(name, sizeof name, "alt.up.g%05d y\r\n", i);
    sum += name;
  }
  std::ofstream(datadir + "/grp-sum.dat", std::ios::binary) << sum;
  int local = Reader127();
  // The new group is empty: its count is 0 and its low of 2 is above its high of 1.
  EXPECT_EQ(Ask(local, "group alt.up.g02999"), "211 0 2 1 alt.up.g02999 group selected\r\n");
  int g = GetGroupNumber("alt.up.g02999");
  ASSERT_GT(g, 0);
  EXPECT_EQ(grp_tab[static_cast<size_t>(g)].grp_usenet, 1) << "fetched from upstream from now on";
  // A mixed-case name matches the lower-case summary entry, and the group is created under the
  // lower-case name.
  EXPECT_EQ(Ask(local, "GROUP Alt.Up.G00000").substr(0, 3), "211");
  EXPECT_GT(GetGroupNumber("alt.up.g00000"), 0);
  EXPECT_EQ(Ask(local, "group alt.up.g03000").substr(0, 3), "411") << "no server carries it";
  // alt.up is only a prefix of the names and matches none of them.
  EXPECT_EQ(Ask(local, "group alt.up").substr(0, 3), "411");
  int remote = Connect("127.0.0.5");
  ASSERT_EQ(Line(remote).substr(0, 3), "200");
  EXPECT_EQ(Ask(remote, "group alt.up.g01000").substr(0, 3), "411") << "from outside the LAN without a login";
  // With reader_subscribe off, even the local reader is refused; the sum below shows that neither
  // attempt created a group.
  reader_subscribe = 0;
  EXPECT_EQ(Ask(local, "group alt.up.g01001").substr(0, 3), "411");
  EXPECT_EQ(GetGroupNumber("alt.up.g01000") + GetGroupNumber("alt.up.g01001"), 0);
}

// A group subscribed by a reader gets its headers at once, as leafnode
// fetches a group once it is read: a header run is queued on the servers
// that are on and idle; a run under way works from the group list it began
// with, so one is queued to follow it.
TEST_F(Reader, SubscribingAGroupQueuesAHeaderRun) {
  std::ofstream(datadir + "/grp-sum.dat", std::ios::binary)
      << "alt.up.a y\r\nalt.up.b y\r\nalt.up.c y\r\nalt.up.d y\r\nalt.up.e y\r\n";
  // Each case sets the second server's header job and its run stage, the batch flag and whether
  // the first server is off, then checks both servers' header jobs after one GROUP.
  struct Case {
    const char* what;
    const char* group;
    int second_head;    // the second server's header job before
    int second_hdmode;  // its header run under way
    bool batch;         // a run on a connection of its own is active
    bool first_off;     // the first server is switched off
    int first_head, second_head_after;  // the servers' header jobs afterwards
  } const cases[] = {
      {"idle servers", "alt.up.a", 0, 0, false, false, 1, 1},
      {"a header job is queued", "alt.up.b", 1, 0, false, false, 1, 1},
      {"a header run is under way", "alt.up.c", 0, 3, false, false, 1, 1},
      {"a run of its own is active", "alt.up.d", 0, 0, true, false, 1, 1},
      {"a server switched off stays off", "alt.up.e", 0, 0, false, true, 0, 1},
  };
  int fd = Reader127();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The host table is rebuilt for each case, so jobs queued by one GROUP do not carry into the
    // next case.
    HostTableReset();
    const int first = HostAdd("news1.example", "UseNet-1", 119, "Usenet", HM_USENET);
    const int second = HostAdd("news2.example", "UseNet-2", 119, "Usenet", HM_USENET);
    host[static_cast<size_t>(second)].head = c.second_head;
    host[static_cast<size_t>(second)].hdmode = static_cast<HeaderStep>(c.second_hdmode);
    if (c.first_off) host[static_cast<size_t>(first)].mode = HM_USENET_OFF;
    // The batch flag is set only for the GROUP command and cleared right after it.
    flag_suck_active = c.batch ? 1 : 0;
    EXPECT_EQ(Ask(fd, std::string("group ") + c.group).substr(0, 3), "211");
    flag_suck_active = 0;
    EXPECT_EQ(host[static_cast<size_t>(first)].head, c.first_head);
    EXPECT_EQ(host[static_cast<size_t>(second)].head, c.second_head_after);
    EXPECT_EQ(host[static_cast<size_t>(first)].mode, c.first_off ? HM_USENET_OFF : HM_USENET);
  }
  HostTableReset();
}

TEST_F(Reader, GroupAutoCreationTakesTheTemplate) {
  group_autocreate = 1;
  int fd = Reader127();
  // Without a local.autocreate group, auto-creation makes nothing.
  EXPECT_EQ(Ask(fd, "group alt.new").substr(0, 3), "411") << "no template, no group";
  EXPECT_EQ(GetGroupNumber("alt.new"), 0);
  ASSERT_EQ(AddNewGroup("local.autocreate", 1, 0, 0), 0);
  int tmpl = GetGroupNumber("local.autocreate");
  // The template's download and expire modes and its option values, xmax 77 and expire_days 9,
  // must all reach the new group.
  grp_tab[static_cast<size_t>(tmpl)].grp_downmode = 2;
  grp_tab[static_cast<size_t>(tmpl)].grp_exmode = 1;
  GroupOptionsRead(tmpl);
  g_xmax = 77;
  g_exdays = 9;
  ASSERT_EQ(GroupOptionsWrite(tmpl), 0);
  // Zeroed after writing, so the values found later can only have come from the new group's
  // options file.
  g_xmax = g_exdays = 0;
  EXPECT_EQ(Ask(fd, "GROUP Alt.New"), "211 0 2 1 alt.new group selected\r\n");
  int g = GetGroupNumber("alt.new");
  ASSERT_GT(g, 0);
  EXPECT_EQ(grp_tab[static_cast<size_t>(g)].grp_downmode, 2);
  EXPECT_EQ(grp_tab[static_cast<size_t>(g)].grp_exmode, 1);
  std::ifstream f(serverdir + "/alt.new/!options.ini");
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_NE(ss.str().find("xmax=77"), std::string::npos) << ss.str();
  EXPECT_NE(ss.str().find("expire_days=9"), std::string::npos);
  EXPECT_EQ(Ask(fd, "group alt.new").substr(0, 3), "211");
  // A creation that fails half way leaves no group behind.
  MakeDir(serverdir + "/alt.broken");
  MakeDir(serverdir + "/alt.broken/!data.txt");
  long before = group_anz;
  EXPECT_EQ(Ask(fd, "group alt.broken").substr(0, 3), "411");
  EXPECT_EQ(GetGroupNumber("alt.broken"), 0);
  EXPECT_EQ(group_anz, before);
  std::ifstream list(datadir + "/grp-list.dat");
  std::stringstream ls;
  ls << list.rdbuf();
  EXPECT_EQ(ls.str().find("alt.broken"), std::string::npos);
  EXPECT_NE(ls.str().find("alt.new"), std::string::npos);
}

}  // namespace
