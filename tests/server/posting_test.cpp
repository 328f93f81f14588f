// Posting intake over real connections: cross-posts, refusals with their
// reasons, and the temporary files a post leaves (none).
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "server/nntp.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "tests/server/listener_fixture.h"

namespace {

class Posting : public ReaderService {
 protected:
  void SetUp() override {
    ReaderService::SetUp();
    base_maxlen = 1;
    BaseInit();
    for (const char* g : {"test.one", "test.two"}) ASSERT_EQ(AddNewGroup(g, 1, 0, 0), 0);
    CreateReco();
  }
  void TearDown() override {
    BaseShutdown();
    ReaderService::TearDown();
  }
  // Sends an article after POST (or IHAVE id) and returns the final reply.
  std::string Post(int fd, const std::string& article, const std::string& cmd = "post") {
    std::string go = Ask(fd, cmd);
    if (go.substr(0, 1) != "3") return go;
    Send(fd, article + ".\r\n");
    return Line(fd);
  }
  std::vector<std::string> TempFiles() { return ListDir(tempdir, "post*"); }
  // Sends everything, serving the connection while the socket is full.
  void SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = send(fd, data.data() + done, data.size() - done, 0);
      if (n > 0)
        done += static_cast<size_t>(n);
      else
        Pump(1);
    }
  }
  static void Spit(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
};

TEST_F(Posting, CrossPostIsFiledOnceAndListedInEveryGroup) {
  for (bool data_store : {false, true}) {
    SCOPED_TRACE(data_store ? "data-file storage" : "group-file storage");
    grp_tab[static_cast<size_t>(GetGroupNumber("test.one"))].grp_base = data_store;
    int fd = Reader();
    std::string id = data_store ? "<x2@poster.example>" : "<x1@poster.example>";
    std::string r = Post(fd, "From: me@here\r\nNewsgroups: test.one, not.here,test.two\r\nSubject: both\r\n"
                             "Message-ID: " + id + "\r\nXref: elsewhere test.one:77\r\n\r\nhello\r\n");
    ASSERT_EQ(r, "240 article posted ok\r\n");
    long n = data_store ? 3 : 2;
    std::string xref = "Xref: testhost test.one:" + std::to_string(n) + " test.two:" + std::to_string(n);
    for (const char* g : {"test.one", "test.two"}) {
      SCOPED_TRACE(g);
      std::string want = "211 " + std::to_string(n - 1) + " 2 " + std::to_string(n) + " " + g + " ";
      EXPECT_EQ(Ask(fd, std::string("group ") + g).substr(0, want.size()), want);
      std::string art = Ask(fd, "article " + std::to_string(n));
      EXPECT_EQ(art, "220 " + std::to_string(n) + " " + id + " head and body follows\r\n");
      std::string text = Block(fd);
      EXPECT_NE(text.find("\r\n" + xref + "\r\n"), std::string::npos) << text;
      EXPECT_EQ(text.find("elsewhere"), std::string::npos) << "the poster's Xref is not kept";
      EXPECT_EQ(Ask(fd, "over " + std::to_string(n)).substr(0, 3), "224");
      std::string over = Block(fd);
      // Number and the eight fields OVERVIEW.FMT announces, Xref last.
      std::string line = over.substr(0, over.find("\r\n"));
      EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 8) << line;
      EXPECT_EQ(line.substr(line.rfind('\t') + 1), xref);
    }
    EXPECT_EQ(Ask(fd, "stat " + id).substr(0, 3), "223");
    // Stored once.
    EXPECT_EQ(FileExists(ArticlePath("test.two", n)), false);
    EXPECT_EQ(FileExists(ArticlePath("test.one", n)), !data_store);
  }
  // Only groups that are not here: refused, naming them.
  int fd = Reader();
  EXPECT_EQ(Post(fd, "From: me@here\r\nNewsgroups: a.b,c.d\r\nSubject: s\r\n\r\nx\r\n"),
            "441 posting failed! Newsgroup not found (a.b,c.d)!\r\n");
}

TEST_F(Posting, RefusalsSayWhatIsWrongAndLeaveNoFile) {
  const std::string ok_head = "From: me@here\r\nNewsgroups: test.one\r\nSubject: s\r\n";
  struct Case {
    const char* what;
    std::string article;
    std::string post, ihave;  // expected replies
  };
  const Case cases[] = {
      {"a 100 KB header line", ok_head + "X-Long: " + std::string(100000, 'a') + "\r\n\r\nbody\r\n",
       "441 posting failed: header line too long\r\n", "437 article rejected - header line too long\r\n"},
      {"a 600-character Message-ID", ok_head + "Message-ID: <" + std::string(590, 'm') + "@x.example>\r\n\r\nb\r\n",
       "441 posting failed: Message-ID too long or malformed\r\n",
       "437 article rejected - Message-ID too long or malformed\r\n"},
      {"a Message-ID without @", ok_head + "Message-ID: <nothing>\r\n\r\nb\r\n",
       "441 posting failed: Message-ID too long or malformed\r\n",
       "437 article rejected - Message-ID too long or malformed\r\n"},
      {"no Newsgroups", "From: me@here\r\nSubject: s\r\n\r\nb\r\n", "441 posting failed: no Newsgroups header\r\n",
       "437 article rejected - no Newsgroups header\r\n"},
      {"no such group", "From: me@here\r\nNewsgroups: no.where\r\nSubject: s\r\n\r\nb\r\n",
       "441 posting failed! Newsgroup not found (no.where)!\r\n",
       "437 article rejected - Newsgroup not found (no.where)\r\n"},
      {"duplicate Message-ID", ok_head + "Message-ID: <dup@x.example>\r\n\r\nb\r\n",
       "441 posting failed: duplicate Message-ID\r\n", "437 article rejected - duplicate Message-ID\r\n"},
  };
  int fd = Reader();
  ASSERT_EQ(Post(fd, ok_head + "Message-ID: <dup@x.example>\r\n\r\nfirst\r\n"), "240 article posted ok\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Post(fd, c.article), c.post);
    // IHAVE names another Message-ID, so that the offer itself is taken.
    EXPECT_EQ(Post(fd, c.article, "ihave <offer@peer.example>"), c.ihave);
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_EQ(Ask(fd, "date").substr(0, 3), "111") << "the connection goes on";
  }
  // An article that ends with its header is complete; a large one goes
  // through a posting file, which goes with it.
  EXPECT_EQ(Post(fd, ok_head), "240 article posted ok\r\n");
  EXPECT_EQ(Ask(fd, "post").substr(0, 3), "340");
  SendAll(fd, ok_head + "\r\n" + std::string(2 << 20, 'x') + "\r\n.\r\n");
  EXPECT_EQ(Line(fd, 10000), "240 article posted ok\r\n");
  EXPECT_TRUE(TempFiles().empty());
}

// Message-IDs are compared as they are (RFC 5536 3.1.3): an id that
// differs from a stored one only in case is another article, and each is
// served by its own id.
TEST_F(Posting, MessageIdsDifferingInCaseAreDifferentArticles) {
  const std::string head = "From: me@here\r\nNewsgroups: test.one\r\nSubject: s\r\n";
  int fd = Reader();
  ASSERT_EQ(Post(fd, head + "Message-ID: <abc@x>\r\n\r\nlower\r\n"), "240 article posted ok\r\n");
  EXPECT_EQ(Post(fd, head + "Message-ID: <ABC@x>\r\n\r\nupper\r\n"), "240 article posted ok\r\n");
  EXPECT_EQ(Post(fd, head + "Message-ID: <ABC@x>\r\n\r\nagain\r\n"), "441 posting failed: duplicate Message-ID\r\n");
  struct Case {
    const char* id;
    std::string reply;
  } cases[] = {
      {"<abc@x>", "222 0 <abc@x> body follows\r\nlower\r\n.\r\n"},
      {"<ABC@x>", "222 0 <ABC@x> body follows\r\nupper\r\n.\r\n"},
      {"<Abc@x>", "430"},
  };
  for (const Case& c : cases) {
    Send(fd, std::string("body ") + c.id + "\r\n");
    std::string r = c.reply.size() == 3 ? Line(fd).substr(0, 3) : Block(fd);
    EXPECT_EQ(r, c.reply) << c.id;
    EXPECT_EQ(Ask(fd, std::string("stat ") + c.id).substr(0, 3), c.reply.size() == 3 ? "430" : "223") << c.id;
  }
}

TEST_F(Posting, UnfinishedPostsLeaveNoFile) {
  // The client goes away in the middle of an article large enough to go
  // to a posting file.
  const std::string big = "From: me@here\r\nNewsgroups: test.one\r\n\r\n" + std::string(3 << 20, 'b') + "\r\n";
  int fd = Reader();
  EXPECT_EQ(Ask(fd, "post").substr(0, 3), "340");
  SendAll(fd, big);
  Pump(50);
  EXPECT_EQ(TempFiles().size(), 1u);
  close(fd);
  clients_.clear();
  for (int i = 0; i < 100 && !TempFiles().empty(); ++i) Pump(10);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(post_in_progress, 0);
  // An article past the size limit is refused; what came of it is gone at
  // once, not when it ends.
  fd = Reader();
  const size_t saved_max = post_max_bytes;
  post_max_bytes = 4u << 20;
  EXPECT_EQ(Ask(fd, "post").substr(0, 3), "340");
  std::string chunk = "Newsgroups: test.one\r\n\r\n" + std::string(1 << 20, 'b') + "\r\n";
  for (int i = 0; i < 5; ++i) SendAll(fd, chunk);
  Pump(200);
  EXPECT_TRUE(TempFiles().empty());
  Send(fd, ".\r\n");
  EXPECT_EQ(Line(fd, 10000), "441 posting failed: article too large\r\n");
  post_max_bytes = saved_max;
  // A post running at exit, and files a killed run left.
  EXPECT_EQ(Ask(fd, "post").substr(0, 3), "340");
  SendAll(fd, big);
  Pump(50);
  EXPECT_EQ(TempFiles().size(), 1u);
  PostShutdown();
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(post_in_progress, 0);
  Spit(PathJoin(tempdir, "post0042.txt"), "Newsgroups: test.one\r\n");
  Spit(PathJoin(tempdir, "other.txt"), "kept");
  PostStartupClean();
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(FileExists(PathJoin(tempdir, "other.txt")));
}

}  // namespace
