// The reader service over real connections: commands, replies, delivery by
// number and by Message-ID, pacing and hostile input.
#include <algorithm>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/xover.h"
#include "tests/server/listener_fixture.h"

namespace {

class Reader : public Listener {
 protected:
  void SetUp() override {
    Listener::SetUp();
    serverdir = dir_ + "/server";
    tempdir = dir_ + "/temp";
    MakeDir(serverdir);
    MakeDir(tempdir);
    flag_all_headers = 0;
    flag_lan_headers = 0;
    share_max = 20;
    ASSERT_EQ(TreeStart(0), 0);
    ReadGroupList();
    ASSERT_EQ(AddNewGroup("test.group", 1, 0, 0), 0);
    g_ = GetGroupNumber("test.group");
    ASSERT_GT(g_, 0);
    std::string idx;
    for (int n = 1; n <= 3; ++n) {
      std::string id = "<art" + std::to_string(n) + "@test>";
      std::string text = "From: a@b\r\nNewsgroups: test.group\r\nSubject: number " + std::to_string(n) +
                         "\r\nMessage-ID: " + id + "\r\nLines: 2\r\n\r\nbody line one\r\n..dotted\r\n";
      if (n == 3) text += std::string(6000, 'z') + "\r\n";
      char name[32];
      snprintf(name, sizeof name, "/%08d.ntx", n);
      std::ofstream(serverdir + "/test.group" + name, std::ios::binary) << text;
      idx += std::to_string(n) + "," + id + "\r\n";
      uint8_t rec[16] = {};
      long code = grp_tab[static_cast<size_t>(g_)].grp_code;
      rec[0] = 2;
      rec[4] = static_cast<uint8_t>(code);
      rec[5] = static_cast<uint8_t>(code >> 8);
      rec[8] = static_cast<uint8_t>(n);
      tree_nr = 1;
      ASSERT_EQ(TreeAddRecord(id, rec), 0);
    }
    std::ofstream(serverdir + "/test.group/!index.txt", std::ios::binary) << idx;
    GroupEntry& e = grp_tab[static_cast<size_t>(g_)];
    e.grp_min = 1;
    e.grp_max = 3;
    e.grp_anz = 3;
    CreateReco();
  }
  void TearDown() override {
    TreeStop();
    Listener::TearDown();
  }
  // A reply line and, for multi-line replies, the lines up to ".".
  std::string Block(int fd) {
    std::string out, l;
    while (!(l = Line(fd)).empty() && l != "<eof>") {
      out += l;
      if (l == ".\r\n") break;
    }
    return out;
  }
  std::string Ask(int fd, const std::string& cmd) {
    Send(fd, cmd + "\r\n");
    return Line(fd);
  }
  int Reader127() {
    int fd = Connect("127.0.0.1");
    EXPECT_EQ(Line(fd).substr(0, 3), "200");
    return fd;
  }
  int g_ = 0;
};

TEST_F(Reader, PipelinedAndSplitCommandsAreAnsweredInOrder) {
  int fd = Reader127();
  Send(fd, "date\r\nmode reader\r\ngroup test.group\r\n");
  EXPECT_EQ(Line(fd).substr(0, 4), "111 ");
  EXPECT_EQ(Line(fd), "200 OK\r\n");
  EXPECT_EQ(Line(fd), "211 3 1 3 test.group group selected\r\n");
  for (char c : std::string("stat 2\r\n")) Send(fd, std::string(1, c));
  EXPECT_EQ(Line(fd), "223 2 <art2@test> article retrieved - request text seperatly\r\n");
}

TEST_F(Reader, ArticlesByNumberAndByMessageId) {
  int fd = Reader127();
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
  EXPECT_EQ(Ask(fd, "next"), "223 2 <art2@test> article retrieved - request text seperatly\r\n");
  EXPECT_EQ(Ask(fd, "last"), "223 1 <art1@test> article retrieved - request text seperatly\r\n");
  EXPECT_EQ(Ask(fd, "last").substr(0, 3), "422");
  // By Message-ID the article comes from the group its record names.
  Send(fd, "article <art3@TEST>\r\n");
  std::string a3 = Block(fd);
  EXPECT_EQ(a3.rfind("220 0 <art3@TEST>", 0), 0u);
  EXPECT_NE(a3.find("Subject: number 3"), std::string::npos);
  EXPECT_EQ(Ask(fd, "article <nothere@test>").substr(0, 3), "430");
  EXPECT_EQ(Ask(fd, "stat <art2@test>").substr(0, 3), "223");
}

TEST_F(Reader, ListsAndOverview) {
  int fd = Reader127();
  Send(fd, "list\r\n");
  std::string list = Block(fd);
  EXPECT_EQ(list.rfind("215 ", 0), 0u);
  EXPECT_NE(list.find("\r\ntest.group 3 1 y\r\n"), std::string::npos) << list;
  Send(fd, "list overview.fmt\r\n");
  EXPECT_NE(Block(fd).find("Subject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\nReferences:\r\n:bytes\r\n:lines\r\n"),
            std::string::npos);
  Send(fd, "list newsgroups\r\n");
  EXPECT_EQ(Block(fd), "215 descriptions follow\r\n.\r\n");
  EXPECT_EQ(Ask(fd, "list distributions").substr(0, 3), "503");
  Ask(fd, "group test.group");
  Send(fd, "xover 1-\r\n");
  std::string ov = Block(fd);
  EXPECT_EQ(ov.rfind("224 ", 0), 0u);
  EXPECT_NE(ov.find("\n1\tnumber 1\ta@b\t\t<art1@test>\t\t"), std::string::npos) << ov;
  EXPECT_NE(ov.find("\n3\tnumber 3"), std::string::npos);
  Send(fd, "xover 1-2000000000\r\n");
  EXPECT_EQ(Block(fd), ov) << "the range is clamped to the group";
  Send(fd, "xhdr subject 2-3\r\n");
  EXPECT_EQ(Block(fd), "221 Header follows\r\n2 number 2\r\n3 number 3\r\n.\r\n");
  Send(fd, "newgroups 19700101 000000 GMT\r\n");
  EXPECT_NE(Block(fd).find("test.group"), std::string::npos);
  Send(fd, "newgroups 20991231 000000\r\n");
  EXPECT_EQ(Block(fd), "231 list of new newsgroups follows\r\n.\r\n");
  Send(fd, "newgroups 991231 235959\r\n");
  EXPECT_NE(Block(fd).find("test.group"), std::string::npos) << "99 is 1999";
}

// A local reader sees the overview index; a long range streams on write
// events, ends with ".", and leaves the current article where it was.
TEST_F(Reader, LongLocalOverviewStreamEnds) {
  flag_all_headers = 1;
  std::string xov = "Server: news.example\r\nNewsgroup: test.group\r\n";
  for (long n = 1; n <= 20000; ++n)
    xov += std::to_string(n) + "\tsubject " + std::to_string(n) + "\tme <a@b>\t1 Jan 2024 10:00:00 GMT\t<h" +
           std::to_string(n) + "@x>\t\t100\t5\t\r\n";
  std::string path = serverdir + "/test.group/h.xov";
  std::ofstream(path, std::ios::binary) << xov;
  ASSERT_EQ(XmanAddNew(path, 0), 0);
  int fd = Reader127();
  std::string g = Ask(fd, "group test.group");
  ASSERT_EQ(g.substr(0, 3), "211") << g;
  Send(fd, "xover 1-\r\ndate\r\n");
  std::string ov = Block(fd);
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
  EXPECT_FALSE(std::ifstream(dir_ + "/../etc").good());
}

TEST_F(Reader, HiddenGroupsStayHiddenFromRemoteReaders) {
  ASSERT_EQ(AddNewGroup("hidden.group", 0, 0, 0), 0);
  int remote = Connect("127.0.0.5");
  ASSERT_EQ(Line(remote).substr(0, 3), "200");
  EXPECT_EQ(Ask(remote, "group hidden.group").substr(0, 3), "411");
  EXPECT_EQ(Ask(remote, "listgroup hidden.group").substr(0, 3), "411");
  int local = Reader127();
  EXPECT_EQ(Ask(local, "group hidden.group").substr(0, 3), "211");
}

TEST_F(Reader, RemoteReaderIsPacedAtTheOutputSpeed) {
  send_bytes = 1460;
  send_lan_fullspeed = 0;
  int fd = Connect("127.0.0.5");
  ASSERT_EQ(Line(fd).substr(0, 3), "200");
  Ask(fd, "group test.group");
  Send(fd, "article 3\r\n");
  Pump(200);
  std::string got;
  char b[16384];
  ssize_t n;
  while ((n = recv(fd, b, sizeof b, 0)) > 0) got.append(b, static_cast<size_t>(n));
  EXPECT_LE(got.size(), 1460u) << "only the first chunk before the next tick";
  EXPECT_GT(got.size(), 0u);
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
  EXPECT_EQ(Ask(fd, "post").substr(0, 3), "340");
  Send(fd, "From: me@here\r\nNewsgroups: test.group\r\nSubject: posted\r\n\r\nhello\r\n.\r\n");
  std::string r = Line(fd);
  EXPECT_EQ(r.substr(0, 3), "240") << r;
  EXPECT_EQ(Ask(fd, "post").substr(0, 3), "340");
  Send(fd, "Subject: nowhere\r\n\r\nx\r\n.\r\ndate\r\n");
  EXPECT_EQ(Line(fd), "441 posting failed: no Newsgroups header\r\n");
  EXPECT_EQ(Line(fd).substr(0, 3), "111") << "bytes after the end line are the next command";
}

}  // namespace
