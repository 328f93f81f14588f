// Articles ordered through the download queue arrive from a server over the
// engine's connections and are stored whole: lines split across reads, long
// lines, NUL bytes, wrong deliveries, throttled connections, and readers who
// wait for an article while it is relayed to them.
#include <dirent.h>
#include <strings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "server/reader_internal.h"
#include "session_fixture.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "tests/common/line_client.h"
#include "upstream/queue_internal.h"

namespace {

namespace ft = brisel_test;
using ft::FakeNntp;
using ft::FakeScript;
using ft::NewsDesk;
using ft::FakeSession;

class Fetch : public Upstream {
 protected:
  void SetUp() override {
    Upstream::SetUp();
    ASSERT_EQ(AddNewGroup("alt.test", 1, 0, 0), 0);
    flag_loc_proxy = 1;
  }
  std::string MissingList() { return Slurp(MissingFilePath()); }
  // Copies of articles in every bag under the bag directory.
  int BagCopies(const std::string& id) {
    int n = 0;
    std::vector<std::string> dirs{bagdir};
    while (!dirs.empty()) {
      std::string d = dirs.back();
      dirs.pop_back();
      DIR* dp = opendir(d.c_str());
      if (!dp) continue;
      while (dirent* e = readdir(dp)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string p = d + "/" + name;
        if (e->d_type == DT_DIR) {
          dirs.push_back(p);
          continue;
        }
        std::string text = Slurp(p);
        for (size_t at = 0; (at = text.find("Message-ID: " + id, at)) != std::string::npos; ++at) ++n;
      }
      closedir(dp);
    }
    return n;
  }
  static std::string Slurp(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    char b[65536];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
    fclose(f);
    return out;
  }
};

TEST_F(Fetch, ArticlesArriveWholeWhateverTheReadsCutThem) {
  NewsDesk desk;
  std::string lines;
  for (size_t len : {1023u, 1024u, 1025u, 1026u, 3000u, 8193u}) lines += std::string(len, 'L') + "\n";
  const struct {
    const char* id;
    std::string body;
  } articles[] = {
      {"<plain@t>", "hello\nworld\n"},
      {"<long@t>", lines},
      {"<dots@t>", ".\n..\n.x\nlast\n"},
      {"<nul@t>", std::string("a\0b\n", 4) + std::string(1, '\0') + "\n"},
  };
  for (const auto& a : articles) desk.AddArticle("alt.test", a.id, NewsDesk::MakeArticle("alt.test", a.id, "s", a.body));
  desk.AddArticle("alt.test", "<path@t>",
                  "Path: up.example!not-for-mail\r\n" + NewsDesk::MakeArticle("alt.test", "<path@t>", "s", "x\n"));
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.SetPacing(700, 1);  // every long line is cut by the reads
  fake.Serve(desk.Sessions());
  Host("127.0.0.1", fake.Port());
  const std::vector<std::string> ids{"<plain@t>", "<long@t>", "<dots@t>", "<nul@t>", "<path@t>"};
  for (const auto& id : ids) ASSERT_EQ(OrderDownload("alt.test", id, 10), 0) << id;
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& id : ids)
      if (!Stored(id)) return false;
    return true;
  }));
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    std::string want = ft::StuffBody(desk.Text(id));
    for (char& c : want)
      if (c == '\0') c = '@';
    if (id == "<path@t>") want.replace(0, 6, "Path: testhost-brisel!");
    EXPECT_EQ(Served(id), want);
  }
  EXPECT_EQ(fake.Accepted(), 1) << "one connection fetched them all";
}

// A server set for N connections gets N at once (no tick runs meanwhile),
// and the queue hands its items to all of them: the server holds every
// ARTICLE until N of them wait at the same time. Two server entries naming
// one address and port are two servers, each with connections of its own.
TEST_F(Fetch, EveryConnectionOfAServerOpensAtOnceAndTakesItems) {
  NewsDesk desk;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    ids.push_back("<multi" + std::to_string(i) + "@t>");
    desk.AddArticle("alt.test", ids.back(), NewsDesk::MakeArticle("alt.test", ids.back(), "s", "x\n"));
  }
  constexpr int kWanted = 3;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0, peak = 0, target = kWanted;
  std::map<std::thread::id, int> articles_per_connection;
  auto sessions = desk.Sessions();
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve([&] {
    FakeSession s = sessions();
    auto answer = s.respond;
    s.respond = [&, answer](const std::string& line) {
      if (strncasecmp(line.c_str(), "ARTICLE ", 8) == 0) {
        std::unique_lock<std::mutex> g(mu);
        ++articles_per_connection[std::this_thread::get_id()];
        peak = std::max(peak, ++waiting);
        cv.notify_all();
        // Bounded: without enough connections the others never come.
        cv.wait_for(g, std::chrono::seconds(5), [&] { return peak >= target; });
        --waiting;
      }
      return answer(line);
    };
    return s;
  });
  int h = Host("127.0.0.1", fake.Port());
  host[static_cast<size_t>(h)].connections = kWanted;
  for (const auto& id : ids) ASSERT_EQ(MarkForDownload("alt.test", id, 10, 1), 0);
  ASSERT_EQ(DownloadStart(h, 1), 0);
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (const auto& id : ids)
          if (!Stored(id)) return false;
        return true;
      },
      20000, 0));
  EXPECT_EQ(peak, kWanted) << "connections fetching at the same time";
  EXPECT_EQ(fake.Accepted(), kWanted);
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(articles_per_connection.size(), static_cast<size_t>(kWanted)) << "every connection took items";
  }
  EXPECT_TRUE(fake.Failures().empty());

  // A second entry for the same address and port: its items are not refused
  // as "already in progress" while the first entry's connections are up.
  std::vector<std::string> more{"<other1@t>", "<other2@t>"};
  for (const auto& id : more) desk.AddArticle("alt.test", id, NewsDesk::MakeArticle("alt.test", id, "s", "y\n"));
  int h2 = HostAdd("127.0.0.1#2", "UseNet-2", fake.Port(), "Usenet", HM_USENET);
  host[static_cast<size_t>(h2)].connections = 2;
  {
    std::lock_guard<std::mutex> g(mu);
    peak = 0;
    target = 2;
  }
  const int before = fake.Accepted();
  for (const auto& id : more) {
    ASSERT_EQ(MarkForDownload("alt.test", id, 10, 1), 0);
    QueueMark(*QueueItem(id), h);  // only the second entry may take them
  }
  ASSERT_EQ(DownloadStart(h2, 1), 0);
  ASSERT_TRUE(PumpUntil([&] { return Stored(more[0]) && Stored(more[1]); }, 20000, 0));
  EXPECT_EQ(fake.Accepted() - before, 2) << "the second entry opened its own two connections";
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(peak, 2);
}

TEST_F(Fetch, ATransferCutOffByAKillLeavesNoFileForGood) {
  // What a run killed during a transfer left; another file stays.
  ASSERT_TRUE(WriteFileAtomic(PathJoin(msgdir, "00000042.ntx"), "Message-ID: <half@t>\r\n\r\nhalf of"));
  ASSERT_TRUE(WriteFileAtomic(PathJoin(msgdir, "notes.ntx"), "mine"));
  NewsDesk desk;
  desk.AddArticle("alt.test", "<next@t>", NewsDesk::MakeArticle("alt.test", "<next@t>", "s", "x\n"));
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  Host("127.0.0.1", fake.Port());
  ASSERT_EQ(OrderDownload("alt.test", "<next@t>", 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return Stored("<next@t>"); }));
  EXPECT_FALSE(FileExists(PathJoin(msgdir, "00000042.ntx")));
  EXPECT_TRUE(FileExists(PathJoin(msgdir, "notes.ntx")));
}

TEST_F(Fetch, AnOverlongLineEndingInADotDoesNotEndTheArticle) {
  const std::string head = "220 0 <c@t>\r\nMessage-ID: <c@t>\r\nNewsgroups: alt.test\r\n\r\n";
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve(FakeScript{ft::Send("200 hi\r\n"), ft::Expect("MODE READER"), ft::Send("200 ok\r\n"), ft::Expect("GROUP"),
                        ft::Send("211 1 1 1 alt.test\r\n"), ft::Expect("ARTICLE <c@t>"),
                        ft::SendChunks({head + std::string(1100, 'x'), ".\r\nafter\r\n.\r\n"}, 50), ft::Hold()});
  Host("127.0.0.1", fake.Port());
  ASSERT_EQ(OrderDownload("alt.test", "<c@t>", 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return Stored("<c@t>"); }));
  EXPECT_EQ(Served("<c@t>"), "Message-ID: <c@t>\r\nNewsgroups: alt.test\r\n\r\n" + std::string(1100, 'x') + ".\r\nafter\r\n");
}

TEST_F(Fetch, AWrongArticleTwiceIsBaggedTwiceAndListedMissing) {
  NewsDesk desk;
  // The server answers for <want@t> with another article.
  desk.AddArticle("alt.test", "<want@t>", NewsDesk::MakeArticle("alt.test", "<other@t>", "s", "x\n"));
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  Host("127.0.0.1", fake.Port());
  ASSERT_EQ(OrderDownload("alt.test", "<want@t>", 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return MissingList().find("<want@t>") != std::string::npos; }));
  EXPECT_FALSE(Stored("<want@t>"));
  EXPECT_FALSE(Stored("<other@t>")) << "a wrong delivery is not stored under any name";
  int articles = 0;
  for (const auto& l : fake.Lines(0))
    if (l == "ARTICLE <want@t>") ++articles;
  EXPECT_EQ(articles, 2) << "one retry";
  EXPECT_EQ(BagCopies("<other@t>"), 2);
}

TEST_F(Fetch, MissingOnOneServerComesFromTheNextAndOnNoneIsListedOnce) {
  NewsDesk one, two;
  one.AddGroup("alt.test");
  two.AddArticle("alt.test", "<second@t>", NewsDesk::MakeArticle("alt.test", "<second@t>", "s", "from two\n"));
  FakeNntp a, b;
  ASSERT_TRUE(a.Start("127.0.0.1"));
  ASSERT_TRUE(b.Start("127.0.0.3"));
  a.Serve(one.Sessions());
  b.Serve(two.Sessions());
  Host("127.0.0.1", a.Port());
  Host("127.0.0.3", b.Port());
  ASSERT_EQ(OrderDownload("alt.test", "<second@t>", 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return Stored("<second@t>"); }));
  ASSERT_EQ(OrderDownload("alt.test", "<nowhere@t>", 10), 0);
  ASSERT_TRUE(PumpUntil([&] { return MissingList().find("<nowhere@t>") != std::string::npos; }));
  Pump(200);
  int asked_a = 0;
  for (size_t c = 0; c < static_cast<size_t>(a.Accepted()); ++c)
    for (const auto& l : a.Lines(c))
      if (l == "ARTICLE <second@t>") ++asked_a;
  EXPECT_EQ(asked_a, 1) << "the first server is not asked again";
  const std::string miss = MissingList();
  EXPECT_EQ(miss.find("<nowhere@t>"), miss.rfind("<nowhere@t>")) << "listed once";
  EXPECT_EQ(miss.find("<second@t>"), std::string::npos);
}

TEST_F(Fetch, ThrottledConnectionsShareTheConfiguredSpeed) {
  NewsDesk desk;
  // The first 8 kB come with the reply; the rest is throttled.
  const std::string body(17200, 'b');
  std::string text;
  for (size_t i = 0; i < body.size(); i += 100) text += body.substr(i, 98) + "\n";
  for (const char* id : {"<s1@t>", "<s2@t>"}) desk.AddArticle("alt.test", id, NewsDesk::MakeArticle("alt.test", id, "s", text));
  FakeNntp a, b;
  ASSERT_TRUE(a.Start("127.0.0.1"));
  ASSERT_TRUE(b.Start("127.0.0.3"));
  a.Serve(desk.Sessions());
  b.Serve(desk.Sessions());
  // Two hosts, each one connection, one article each.
  int h1 = Host("127.0.0.1", a.Port());
  int h2 = Host("127.0.0.3", b.Port());
  order_speed = 3000;
  ASSERT_EQ(MarkForDownload("alt.test", "<s1@t>", 10, 1), 0);
  ASSERT_EQ(MarkForDownload("alt.test", "<s2@t>", 10, 1), 0);
  const int64_t start = LoopNowMs();
  ASSERT_EQ(DownloadStart(h1, 1), 0);
  ASSERT_EQ(DownloadStart(h2, 1), 0);
  ASSERT_TRUE(PumpUntil([&] { return Stored("<s1@t>") && Stored("<s2@t>"); }, 20000, 1000));
  const double secs = static_cast<double>(LoopNowMs() - start) / 1000.0;
  order_speed = 0;
  // Some 9 kB each after the reply's read: the first second at the full
  // 3000 B/s each (nothing counted yet), then 1500 B/s each: about five
  // seconds, where one connection alone would take three and no limit none.
  EXPECT_GT(secs, 3.8);
  EXPECT_LT(secs, 8.0);
}

TEST_F(Fetch, AHostAtItsAllowanceStopsAfterTheArticleAndIsSwitchedOff) {
  NewsDesk desk;
  for (const char* id : {"<v1@t>", "<v2@t>"})
    desk.AddArticle("alt.test", id, NewsDesk::MakeArticle("alt.test", id, "s", "x\n"));
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  int h = Host("127.0.0.1", fake.Port());
  AHOST2& x = host[static_cast<size_t>(h)];
  x.ilimit = 5;
  x.volin = 5 * 1048576.0;  // exactly the allowance: used up
  flag_volstop = 1;
  ASSERT_EQ(MarkForDownload("alt.test", "<v1@t>", 10, 1), 0);
  ASSERT_EQ(MarkForDownload("alt.test", "<v2@t>", 10, 1), 0);
  ASSERT_EQ(DownloadStart(h, 1), 0);
  bool stopped = PumpUntil([&] { return x.disable != 0; });
  flag_volstop = 0;
  ASSERT_TRUE(stopped);
  Pump(200);
  EXPECT_EQ(Stored("<v1@t>") + Stored("<v2@t>"), 1) << "the article under way is kept, no further one fetched";
  EXPECT_EQ(x.disable, 1);
}

TEST_F(Fetch, AWaitingReaderGetsTheArticleAsItArrives) {
  NewsDesk desk;
  std::string body;
  for (int i = 0; i < 400; ++i) body += (i % 9 == 0 ? "." : "") + std::string(90, 'r') + "\n";
  desk.AddArticle("alt.test", "<far@t>",
                  "Path: up.example!not-for-mail\r\n" + NewsDesk::MakeArticle("alt.test", "<far@t>", "s", body));
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.SetPacing(4000, 20);
  fake.Serve(desk.Sessions());
  Host("127.0.0.1", fake.Port());
  HeaderOnly("<far@t>");
  int r1 = Reader();
  int r2 = Reader();
  Send(r1, "article <far@t>\r\ndate\r\n");
  Pump(20);
  Send(r2, "article <far@t>\r\n");
  const std::string wire = ft::StuffBody(desk.Text("<far@t>"));
  std::string got1 = Block(r1, 10000);
  EXPECT_EQ(got1, "220 0 <far@t> head and body follows\r\n" + wire + ".\r\n") << "relayed with its own Path";
  EXPECT_EQ(Line(r1).substr(0, 4), "111 ") << "the pipelined command is answered after it";
  std::string got2 = Block(r2, 10000);
  EXPECT_EQ(got2.substr(0, 4), "220 ");
  EXPECT_NE(got2.find("Path: testhost-brisel!up.example"), std::string::npos) << "the second reader gets the stored copy";
  EXPECT_TRUE(Stored("<far@t>"));
}

TEST_F(Fetch, AFailingOrderDoesNotDisturbAReaderBeingRelayedAnother) {
  NewsDesk desk;
  std::string body;
  for (int i = 0; i < 2000; ++i) body += std::string(90, 'r') + "\n";
  desk.AddArticle("alt.test", "<slow@t>", NewsDesk::MakeArticle("alt.test", "<slow@t>", "s", body));
  FakeNntp a;
  ASSERT_TRUE(a.Start("127.0.0.1"));
  a.SetPacing(2000, 10);
  a.Serve(desk.Sessions());
  Host("127.0.0.1", a.Port());
  HeaderOnly("<slow@t>");
  HeaderOnly("<gone@t>");
  int r1 = Reader();
  Send(r1, "article <slow@t>\r\n");
  EXPECT_EQ(Line(r1, 5000), "220 0 <slow@t> head and body follows\r\n");
  // Another reader's order fails everywhere while the first is relayed.
  int r2 = Reader();
  Send(r2, "article <gone@t>\r\n");
  std::string rest = Block(r1, 20000);
  EXPECT_EQ(rest, ft::StuffBody(desk.Text("<slow@t>")) + ".\r\n");
  EXPECT_EQ(Line(r2, 10000).substr(0, 4), "430 ");
}

// The marked list shrinks as its articles arrive. A kill is taken where it
// hurts most: right as the third article is filed (a hook of the store), the
// list on disk is what the next start finds.
std::string marked_at_kill;
int filed_before_kill = 0;
void SnapshotAtThirdArticle(const std::string&, const std::string&, long) {
  if (++filed_before_kill == 3) ReadWholeFile(MarkedFilePath(), marked_at_kill);
}

TEST_F(Fetch, TheMarkedListLosesEachArticleAsItIsStored) {
  NewsDesk desk;
  std::vector<std::string> ids;
  for (int i = 1; i <= 6; ++i) {
    std::string id = "<mark" + std::to_string(i) + "@t>";
    ids.push_back(id);
    desk.AddArticle("alt.test", id, NewsDesk::MakeArticle("alt.test", id, "s", "body " + id + "\n"));
  }
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  Host("127.0.0.1", fake.Port());
  // Both forms a user or the header list writes.
  std::string list;
  for (int i = 0; i < 4; ++i)
    list += "+000000000\t0\ts\tme\tdate\t" + ids[static_cast<size_t>(i)] + "\t\t100\t2\tMark\talt.test\t\x1e" "17\r\n";
  for (int i = 4; i < 6; ++i) list += "[alt.test]\r\n{2 lines}\r\n" + ids[static_cast<size_t>(i)] + "\r\n";
  ASSERT_TRUE(WriteFileAtomic(MarkedFilePath(), list));
  ReadMarkMiss();
  EXPECT_EQ(ds_mark_anz, 6);

  filed_before_kill = 0;
  marked_at_kill.clear();
  SetStoreLinks(StoreLinks{SnapshotAtThirdArticle, nullptr, nullptr, nullptr});
  ASSERT_EQ(DownloadMulti(0, 1, 0, 2), 0);
  EXPECT_EQ(ds_mark_anz, 6) << "queued, not yet fetched";
  // The one-second tick starts the queued job.
  ASSERT_TRUE(PumpUntil([&] {
    QueueTimer();
    return Stored(ids[5]);
  }));
  SetStoreLinks(StoreLinks{});
  ASSERT_EQ(filed_before_kill, 6);

  // The list a kill during the third article leaves: the two fetched before
  // it are done, so the next start counts four and fetches three.
  ASSERT_FALSE(marked_at_kill.empty());
  ASSERT_TRUE(WriteFileAtomic(PathJoin(datadir, "killed.txt"), marked_at_kill));
  long live = 0;
  std::string done_ids;
  {
    std::string text = marked_at_kill;
    for (size_t p = 0; p < text.size();) {
      size_t e = text.find("\r\n", p);
      std::string line = text.substr(p, e - p);
      p = e + 2;
      XoverFields fx;
      ASSERT_EQ(ScanXover(line, &fx), 0) << line;
      if (fx.sx_deleted) done_ids += std::string(fx.msgid);
      else ++live;
    }
  }
  EXPECT_EQ(live, 4);
  EXPECT_EQ(done_ids, ids[0] + ids[1]);

  // The complete run leaves nothing listed, and the status says so.
  EXPECT_FALSE(FileExists(MarkedFilePath())) << Slurp(MarkedFilePath());
  EXPECT_EQ(ds_mark_anz, 0);
  EXPECT_NE(DownloadStatus().find("marked: 0 "), std::string::npos) << DownloadStatus();
  ReadMarkMiss();
  EXPECT_EQ(ds_mark_anz, 0);

  // Read again after the kill, the list queues only what was not stored.
  ASSERT_TRUE(WriteFileAtomic(MarkedFilePath(), marked_at_kill));
  ReadMarkMiss();
  EXPECT_EQ(ds_mark_anz, 4);
  EXPECT_EQ(ReadDownloadFile(MarkedFilePath(), 1), 0) << "everything is stored by now";
  EXPECT_EQ(ds_mark_anz, 0);
}

// An article over max_article_bytes is read off and dropped: nothing of it
// is stored or kept on disk, it is not listed as missing (whose next run
// would fetch it again), and the connection goes on with the next article.
TEST_F(Fetch, AnArticleOverTheSizeLimitIsReadOffAndGivenUp) {
  const long saved = max_article_bytes;
  max_article_bytes = 1 << 20;
  NewsDesk desk;
  std::string big;
  for (int i = 0; i < 30000; ++i) big += std::string(99, 'b') + "\n";  // 3 MB
  desk.AddArticle("alt.test", "<huge@t>", NewsDesk::MakeArticle("alt.test", "<huge@t>", "s", big));
  desk.AddArticle("alt.test", "<after@t>", NewsDesk::MakeArticle("alt.test", "<after@t>", "s", "small\n"));
  FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  Host("127.0.0.1", fake.Port());
  ASSERT_TRUE(WriteFileAtomic(MarkedFilePath(), "[alt.test]\r\n{30000 lines}\r\n<huge@t>\r\n"));
  ASSERT_EQ(ReadDownloadFile(MarkedFilePath(), 1), 1);
  ASSERT_EQ(OrderDownload("alt.test", "<after@t>", 10), 0);
  bool done = PumpUntil([&] { return Stored("<after@t>") && gsanz == 0; });
  max_article_bytes = saved;
  ASSERT_TRUE(done);
  EXPECT_FALSE(Stored("<huge@t>"));
  EXPECT_EQ(MissingList().find("<huge@t>"), std::string::npos);
  EXPECT_FALSE(FileExists(MarkedFilePath())) << "given up for good: off the marked list";
  EXPECT_EQ(fake.Accepted(), 1) << "the connection stayed in step";
  DIR* d = opendir(msgdir.c_str());
  ASSERT_NE(d, nullptr);
  int left = 0;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).find(".ntx") != std::string::npos) ++left;
  closedir(d);
  EXPECT_EQ(left, 0) << "no part of it stays on disk";
}

}  // namespace
