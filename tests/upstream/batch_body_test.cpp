// The batch engine's body download: what it asks for, what it stores, how
// it stays in step with a server that sends stale lines, and what becomes
// of the list when a run ends early.
#include "upstream/batch_body.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "binaries/filenames.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/wsock.h"
#include "session_fixture.h"
#include "store/base.h"
#include "tests/binaries/encoders.h"
#include "tests/common/inn_server.h"
#include "tests/common/line_client.h"
#include "upstream/batch.h"
#include "upstream/queue.h"

namespace {

namespace ft = brisel_test;

// One line of a download list for an article of a group.
std::string Entry(const std::string& id, const std::string& group = "alt.test") {
  return "+000000000\t0\tSubject of " + id + "\tposter@x.example\tSat, 12 Dec 2026 10:00:00 +0000\t" + id +
         "\t\t1000\t3\tupstream\t" + group + "\t\x1e" + "1765533600\t\r\n";
}

std::string Article(const std::string& id, const std::string& extra_head = "", const std::string& body = "") {
  return "From: poster@x.example\r\nNewsgroups: alt.test\r\nSubject: Subject of " + id + "\r\nMessage-ID: " + id +
         "\r\n" + extra_head + "\r\n" + (body.empty() ? "line one of " + id + "\r\nline two\r\n" : body);
}

class BatchBody : public Upstream {
 protected:
  void SetUp() override {
    Upstream::SetUp();
    auto_timeout = 10;
    max_messages = 0;
    max_kbytes = 0;
    mdelay = 0;
    flag_keep_bags = 0;
    autodecodeflag = 0;
    MyName = "here";
    ASSERT_EQ(AddNewGroup("alt.test", 1, 1, 1), 0);
    console_ = tmpfile();
    if (!getenv("BRISEL_TEST_LOG")) ConsoleSetStream(console_);
  }
  void TearDown() override {
    fake.Stop();
    Upstream::TearDown();
    if (console_) fclose(console_);
  }
  std::string List() { return PathJoin(tempdir, "DownFile-" + HostFileName(fake.Address(), fake.Port()) + ".txt"); }
  void WriteList(const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) text += Entry(id);
    ASSERT_TRUE(WriteFileAtomic(List(), text));
  }
  std::string Read(const std::string& path) {
    std::string text;
    ReadWholeFile(path, text);
    return text;
  }
  // Mode 3 over a connection of the engine's own.
  int Run(const ft::FakeNntp& server) {
    const long saved = auto_mode;
    auto_mode = 3;
    int r = RunSpecialJob(server.Address(), server.Port(), "");
    auto_mode = saved;
    return r;
  }
  // The article commands connection i sent, in order.
  std::vector<std::string> Requests(size_t i) {
    std::vector<std::string> out;
    for (const std::string& l : fake.Lines(i))
      if (Lower(l) != "mode reader" && Lower(l) != "quit") out.push_back(l);
    return out;
  }
  void Flag(const std::string& id, uint32_t flags) {
    uint8_t rec[16] = {};
    std::span<uint8_t> r(rec);
    PutLe32(r.subspan(0, 4), flags);
    tree_nr = 1;
    ASSERT_EQ(TreeAddRecord(id, rec), 0);
  }
  ft::NewsDesk desk;
  ft::FakeNntp fake;
  FILE* console_ = nullptr;
};

TEST_F(BatchBody, ArticlesAreFetchedByMessageIdAndFlagsDecideWhichOnes) {
  for (const char* id : {"<a@x>", "<b@x>", "<c@x>", "<d@x>"}) desk.AddArticle("alt.test", id, Article(id));
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  Flag("<b@x>", kMsgHeader | kMsgGroupFile);  // stored already: skipped
  Flag("<c@x>", kMsgHeader | kMsgDataFile);   // only in a data file: fetched again
  Flag("<d@x>", kMsgHeader);
  WriteList({"<a@x>", "<b@x>", "<c@x>", "<d@x>"});
  ASSERT_EQ(Run(fake), 0);
  EXPECT_EQ(Requests(0), (std::vector<std::string>{"ARTICLE <a@x>", "ARTICLE <c@x>", "ARTICLE <d@x>"}));
  // The store keeps the copy in its data file; the fetch is what counts here.
  for (const char* id : {"<a@x>", "<d@x>"}) {
    EXPECT_TRUE(Stored(id)) << id;
    EXPECT_NE(Served(id).find(std::string("line one of ") + id + "\r\n"), std::string::npos) << id;
  }
  EXPECT_FALSE(FileExists(List())) << "a list worked through is deleted";
  EXPECT_EQ(suck_result_incomplete, 0);
}

TEST_F(BatchBody, TheReceiveRulesShapeTheStoredHead) {
  const std::string long_path = "Path: " + std::string(2100, 'p') + "!not-for-mail";
  const std::string groups = "Newsgroups: " + std::string(1500, 'g');
  struct Case {
    const char* id;
    std::string head;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"<s@x>", "Supersedes: <old@x>\r\nPath: feed!poster\r\n", {"Path: here-brisel!feed!poster\r\n"},
       {"Supersedes:"}},
      {"<p@x>", long_path + "\r\n", {long_path + "\r\n"}, {"here-brisel"}},
      {"<n@x>", groups + "\r\n", {groups.substr(0, 1000) + "\r\n"}, {groups.substr(0, 1001)}},
  };
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    desk.AddArticle("alt.test", c.id, Article(c.id, c.head));
    ids.push_back(c.id);
  }
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  WriteList(ids);
  ASSERT_EQ(Run(fake), 0);
  for (const Case& c : cases) {
    std::string a = Served(c.id);
    for (const std::string& s : c.present) EXPECT_NE(a.find(s), std::string::npos) << c.id;
    for (const std::string& s : c.absent) EXPECT_EQ(a.find(s), std::string::npos) << c.id;
  }
}

// A reply for another Message-ID (the remains of an earlier transfer, with
// a line that mentions "220 ") is read off to its "." and none of it is
// stored; the run goes on in step with the entry after.
TEST_F(BatchBody, StaleLinesAreNeverStoredUnderTheNextId) {
  ASSERT_TRUE(fake.Start());
  fake.Serve({ft::Send("200 ready\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Expect("ARTICLE <b@x>"),
              ft::Send("rest of a, see 220 above\r\n\r\n220 0 <a@x> still a\r\nlast of a\r\n.\r\n"),
              ft::Expect("ARTICLE <c@x>"), ft::Send("220 0 <c@x> article\r\n" + Article("<c@x>") + ".\r\n"),
              ft::Expect("QUIT"), ft::Send("205 bye\r\n"), ft::Close()});
  WriteList({"<b@x>", "<c@x>"});
  ASSERT_EQ(Run(fake), 0);
  EXPECT_TRUE(fake.Failures().empty()) << fake.Failures()[0];
  EXPECT_FALSE(Stored("<b@x>"));
  ASSERT_TRUE(Stored("<c@x>"));
  EXPECT_EQ(Served("<c@x>").find("of a"), std::string::npos);
  EXPECT_EQ(Read(List()), Entry("<b@x>")) << "the lost entry waits for the next run";
  EXPECT_EQ(suck_result_incomplete, 1);
}

// A server that stalls inside an article: after the time-out nothing more is
// asked on that connection (the rest of the article would come as the
// answer to the next request, after a second time-out); it is closed, and
// every entry waits for the next run, which fetches them on a new one.
TEST_F(BatchBody, AStallInsideAnArticleClosesTheConnection) {
  auto_timeout = 1;
  desk.AddArticle("alt.test", "<b@x>", Article("<b@x>"));
  desk.AddArticle("alt.test", "<c@x>", Article("<c@x>"));
  desk.AddArticle("alt.test", "<a@x>", Article("<a@x>", "Lines: 5\r\n", "first\r\n"));
  ASSERT_TRUE(fake.Start());
  // The stall: the first connection sends part of <a@x> and then nothing.
  std::vector<ft::FakeScript> scripts = {
      {ft::Send("200 ready\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Expect("ARTICLE <a@x>"),
       ft::Send("220 0 <a@x>\r\n" + Article("<a@x>", "Lines: 5\r\n", "first\r\n")), ft::Hold()}};
  fake.Serve(scripts);
  WriteList({"<a@x>", "<b@x>", "<c@x>"});
  const int64_t t0 = LoopNowMs();
  ASSERT_EQ(Run(fake), 0);
  EXPECT_LT(LoopNowMs() - t0, 1900) << "a second time-out was waited for";
  EXPECT_EQ(Requests(0), (std::vector<std::string>{"ARTICLE <a@x>"}));
  EXPECT_TRUE(PumpUntil([&] { return fake.OpenConnections() == 0; }, 3000)) << "the stalled connection stays open";
  EXPECT_FALSE(Stored("<a@x>"));
  EXPECT_EQ(Read(List()), Entry("<a@x>") + Entry("<b@x>") + Entry("<c@x>"));
  EXPECT_EQ(suck_result_incomplete, 1);
  // The next run gets all three on a connection of its own.
  fake.Serve(desk.Sessions());
  ASSERT_EQ(Run(fake), 0);
  EXPECT_EQ(Requests(1), (std::vector<std::string>{"ARTICLE <a@x>", "ARTICLE <b@x>", "ARTICLE <c@x>"}));
  for (const char* id : {"<a@x>", "<b@x>", "<c@x>"}) EXPECT_TRUE(Stored(id)) << id;
  EXPECT_FALSE(FileExists(List()));
}

TEST_F(BatchBody, ALimitKeepsTheRestOfTheListForTheNextRun) {
  struct Case {
    int messages;
    long kbytes;
  } cases[] = {{2, 0}, {0, 1}};
  const std::string body(600, 'b');
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  size_t conn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.messages);
    max_messages = c.messages;
    max_kbytes = c.kbytes;
    std::vector<std::string> ids;
    for (int i = 1; i <= 4; ++i) {
      ids.push_back("<" + std::to_string(i) + "." + std::to_string(conn) + "@x>");
      desk.AddArticle("alt.test", ids.back(), Article(ids.back(), "", body + "\r\n"));
    }
    WriteList(ids);
    ASSERT_EQ(Run(fake), 0);
    EXPECT_EQ(Requests(conn++).size(), 2u);
    EXPECT_EQ(Read(List()), Entry(ids[2]) + Entry(ids[3]));
    EXPECT_EQ(suck_result_incomplete, 1);
    max_messages = 0;
    max_kbytes = 0;
    ASSERT_EQ(Run(fake), 0);
    EXPECT_EQ(Requests(conn++), (std::vector<std::string>{"ARTICLE " + ids[2], "ARTICLE " + ids[3]}));
    EXPECT_FALSE(FileExists(List()));
    EXPECT_EQ(suck_result_incomplete, 0);
    for (const std::string& id : ids) EXPECT_TRUE(Stored(id)) << id;
  }
}

TEST_F(BatchBody, ArticlesTheServerLacksGoToTheMissingList) {
  desk.AddArticle("alt.test", "<here@x>", Article("<here@x>"));
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  WriteList({"<gone@x>", "<here@x>"});
  ASSERT_EQ(Run(fake), 0);
  EXPECT_TRUE(Stored("<here@x>"));
  EXPECT_EQ(Read(MissingFilePath()), Entry("<gone@x>"));
  EXPECT_FALSE(FileExists(List()));
}

// An article over max_article_bytes is read off and given up: not stored,
// not kept for the next run and not listed missing (whose run would fetch
// it again); the next article comes over the same connection.
TEST_F(BatchBody, AnArticleOverTheSizeLimitIsReadOffAndGivenUp) {
  const long saved = max_article_bytes;
  max_article_bytes = 4096;
  desk.AddArticle("alt.test", "<big@x>", Article("<big@x>", "", std::string(200, 'b') + "\r\n" +
                                                                  [] {
                                                                    std::string body;
                                                                    for (int i = 0; i < 100; ++i)
                                                                      body += std::string(70, 'x') + "\r\n";
                                                                    return body;
                                                                  }()));
  desk.AddArticle("alt.test", "<small@x>", Article("<small@x>"));
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  WriteList({"<big@x>", "<small@x>"});
  ASSERT_EQ(Run(fake), 0);
  max_article_bytes = saved;
  EXPECT_FALSE(Stored("<big@x>"));
  EXPECT_TRUE(Stored("<small@x>"));
  EXPECT_EQ(Requests(0), (std::vector<std::string>{"ARTICLE <big@x>", "ARTICLE <small@x>"}));
  EXPECT_EQ(fake.Accepted(), 1);
  EXPECT_FALSE(FileExists(MissingFilePath()) && !Read(MissingFilePath()).empty());
  EXPECT_FALSE(FileExists(List())) << "nothing is kept for the next run";
}

TEST_F(BatchBody, TheGetFileListKeepsWhatTheServerLacks) {
  desk.AddArticle("alt.test", "<here@x>", Article("<here@x>"));
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  const std::string list = PathJoin(tempdir, "GetFile.txt");
  ASSERT_TRUE(WriteFileAtomic(list, Entry("<gone@x>") + Entry("<here@x>")));
  ASSERT_EQ(SuckGetFile(fake.Address(), fake.Port()), 0);
  EXPECT_EQ(Requests(0), (std::vector<std::string>{"ARTICLE <gone@x>", "ARTICLE <here@x>"}));
  EXPECT_TRUE(Stored("<here@x>"));
  EXPECT_EQ(Read(list), Entry("<gone@x>"));
  EXPECT_FALSE(FileExists(MissingFilePath()));
  EXPECT_EQ(suck_result_incomplete, 1);
}

// A header pass with the file-name check: a subject naming a file the group
// already has is not chosen; a reply never names a file.
TEST_F(BatchBody, AKnownFileNameInASubjectBlocksTheDownload) {
  max_firstcontact = 1000;
  xmax = 10000;
  xfirst = xlast = xpercent = 0;
  speedup_headers = 0;
  speedup_headers_ctr = 10;
  flag_too_old = flag_old_headers = 0;
  global_filters = 0;
  hostdir = dir_ + "/hosts";
  MakeDir(hostdir);
  ReadFileTypes();
  check_filenames = 1;
  onlygood = replyflag = max_lines = 0;
  grp_tab[static_cast<size_t>(GetGroupNumber("alt.test"))].grp_downmode = 0;
  ASSERT_EQ(AddFileName("alt.test", "beach.jpg"), 0);
  const std::vector<std::string> subjects = {"Holiday \"Beach.JPG\" (1/1)", "other.jpg (1/1)", "Re: beach.jpg"};
  for (size_t i = 0; i < subjects.size(); ++i) {
    std::string id = "<" + std::to_string(i + 1) + "@x>";
    desk.AddArticle("alt.test", id, Article(id));
  }
  ASSERT_TRUE(fake.Start());
  fake.Serve([&] {
    return ft::FakeSession{"200 ready\r\n", [&](const std::string& l) -> ft::FakeReply {
                             std::string u = Lower(l);
                             if (u == "mode reader") return "200 reader\r\n";
                             if (u == "quit") return {"205 bye\r\n", ft::FakeReply::After::kClose};
                             if (u == "group alt.test") return "211 3 1 3 alt.test\r\n";
                             if (u.rfind("xover ", 0) == 0) {
                               std::string out = "224 overview follows\r\n";
                               for (size_t i = 0; i < subjects.size(); ++i)
                                 out += std::to_string(i + 1) + "\t" + subjects[i] +
                                        "\tposter@x.example\tSat, 12 Dec 2026 10:00:00 +0000\t<" +
                                        std::to_string(i + 1) + "@x>\t\t900\t3\tXref: x alt.test:" +
                                        std::to_string(i + 1) + "\r\n";
                               return out + ".\r\n";
                             }
                             if (u.rfind("article ", 0) == 0) {
                               std::string id = l.substr(8);
                               return "220 0 " + id + "\r\n" + desk.Text(id) + ".\r\n";
                             }
                             return "500 what?\r\n";
                           }};
  });
  ASSERT_EQ(SuckNowFrom(fake.Address(), fake.Port(), false), 0);
  std::vector<std::string> fetched;
  for (const std::string& r : Requests(0))
    if (r.rfind("ARTICLE", 0) == 0) fetched.push_back(r);
  EXPECT_EQ(fetched, (std::vector<std::string>{"ARTICLE <2@x>", "ARTICLE <3@x>"}));
  EXPECT_TRUE(Stored("<2@x>"));
  EXPECT_FALSE(FileTreeOpen());
  check_filenames = 0;
}

// INN as the server: articles fetched by Message-ID without a GROUP, stored
// as INN serves them except for the receive rules.
TEST_F(BatchBody, FetchesFromInn) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  const std::string group = "local.batch.body";
  ASSERT_TRUE(inn->AddGroup(group));
  ASSERT_EQ(AddNewGroup(group, 1, 0, 1), 0);
  std::vector<std::string> ids;
  ASSERT_TRUE(inn->PostMany(5, [&](size_t i) {
    ids.push_back("<body" + std::to_string(i) + "@inn.test>");
    return ft::InnArticle{group, ids.back(), "body " + std::to_string(i),
                          "line one\n..dotted\n\nlast " + std::to_string(i) + "\n",
                          i == 2 ? "Supersedes: <old@inn.test>\n" : ""};
  }));
  std::string text;
  for (const std::string& id : ids) text += Entry(id, group);
  const std::string list = PathJoin(tempdir, "DownFile-" + HostFileName(inn->Address(), inn->Port()) + ".txt");
  ASSERT_TRUE(WriteFileAtomic(list, text));
  const long saved = auto_mode;
  auto_mode = 3;
  EXPECT_EQ(RunSpecialJob(inn->Address(), inn->Port(), ""), 0);
  auto_mode = saved;
  EXPECT_FALSE(FileExists(list));
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    auto want = inn->ArticleBytes(id);
    ASSERT_TRUE(want.has_value());
    ASSERT_TRUE(Stored(id));
    // INN's article with "here-brisel!" in its Path and no Supersedes line.
    std::string expect = *want;
    size_t path = expect.find("Path: ");
    ASSERT_NE(path, std::string::npos);
    expect.insert(path + 6, "here-brisel!");
    size_t sup = expect.find("Supersedes: ");
    ASSERT_EQ(sup != std::string::npos, id == ids[2]);
    if (sup != std::string::npos) expect.erase(sup, expect.find("\r\n", sup) + 2 - sup);
    EXPECT_EQ(Served(id), ft::StuffBody(expect));
  }
}

// Small articles one after another: INN writes a reply in pieces, and a
// connection that delays its acknowledgements would wait about 40 ms for
// each article. Watched after every read: the socket is still set to
// acknowledge at once (the kernel leaves that mode by itself once requests
// and replies alternate).
int g_reads = 0, g_quick_reads = 0;
void CountAckMode(SOCKET s) {
  ++g_reads;
  if (ws_acks_at_once(s) == 1) ++g_quick_reads;
}

TEST_F(BatchBody, SmallArticlesFromInnComeWithoutAcknowledgementStalls) {
  ft::InnServer* inn = ft::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << ft::InnServer::SharedError();
  const std::string group = "local.batch.small";
  ASSERT_TRUE(inn->AddGroup(group));
  ASSERT_EQ(AddNewGroup(group, 1, 0, 1), 0);
  const int kArticles = 300;
  std::string text;
  ASSERT_TRUE(inn->PostMany(kArticles, [&](size_t i) {
    std::string id = "<small" + std::to_string(i) + "@inn.test>";
    text += Entry(id, group);
    return ft::InnArticle{group, id, "small " + std::to_string(i), "x\n"};
  }));
  ASSERT_TRUE(WriteFileAtomic(PathJoin(tempdir, "DownFile-" + HostFileName(inn->Address(), inn->Port()) + ".txt"), text));
  const long saved = auto_mode;
  auto_mode = 3;
  g_reads = g_quick_reads = 0;
  SetReadHook(CountAckMode);
  EXPECT_EQ(RunSpecialJob(inn->Address(), inn->Port(), ""), 0);
  SetReadHook(nullptr);
  auto_mode = saved;
  EXPECT_TRUE(Stored("<small" + std::to_string(kArticles - 1) + "@inn.test>"));
  EXPECT_GE(g_reads, kArticles) << "a read for every article at least";
  EXPECT_EQ(g_quick_reads, g_reads) << "reads after which the acknowledgement could wait";
}

TEST_F(BatchBody, ADecodedAttachmentIsFiledAndItsNameBecomesKnown) {
  const std::string data = ft::RandomBytes(3000, 7);
  desk.AddArticle("alt.test", "<pic@x>", Article("<pic@x>", "", ft::YencSingle("pic.jpg", data)));
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  filedir = dir_ + "/files";
  autodecodeflag = autoaddfileflag = 1;
  flag_keep_bags = 1;
  WriteList({"<pic@x>"});
  EXPECT_EQ(Run(fake), 0);
  autodecodeflag = autoaddfileflag = 0;
  EXPECT_TRUE(Stored("<pic@x>"));
  EXPECT_EQ(Read(dir_ + "/files/alt.test/pic.jpg"), data);
  EXPECT_EQ(AddFileName("alt.test", "PIC.jpg"), 1) << "the decoded name is known";
  auto bags = ListDir(bagdir, "*.bag");
  ASSERT_EQ(bags.size(), 1u);
  EXPECT_NE(Read(PathJoin(bagdir, bags[0])).find("Message-ID: <pic@x>"), std::string::npos);
}

// In a cancel group only heads are fetched; the "." after the head ends it.
TEST_F(BatchBody, CancelGroupsGetHeadsOnly) {
  ASSERT_EQ(AddNewGroup("control.cancel", 1, 1, 1), 0);
  desk.AddArticle("control.cancel", "<c1@x>", Article("<c1@x>", "Control: cancel <t@x>\r\n"));
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  ASSERT_TRUE(WriteFileAtomic(List(), Entry("<c1@x>", "control.cancel")));
  EXPECT_EQ(Run(fake), 0);
  EXPECT_EQ(Requests(0), (std::vector<std::string>{"HEAD <c1@x>"}));
  ASSERT_TRUE(Stored("<c1@x>"));
  EXPECT_NE(Served("<c1@x>").find("Control: cancel <t@x>\r\n"), std::string::npos);
  EXPECT_FALSE(FileExists(List()));
}

}  // namespace
