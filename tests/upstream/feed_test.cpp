// Feeding: posts made by readers reach the upstream server (INN by POST
// through nnrpd, and by IHAVE through innd), and the list of a target that
// refuses, defers, drops the connection or is stopped keeps every entry not
// delivered.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "store/article.h"
#include "store/base.h"
#include "store/groups.h"
#include "tests/common/fake_nntp.h"
#include "tests/common/inn_server.h"
#include "tests/upstream/session_fixture.h"
#include "upstream/feed.h"

namespace {

using brisel_test::FakeNntp;
using brisel_test::FakeReply;
using brisel_test::FakeSession;
using brisel_test::InnServer;

// Builds a minimal article with From, Newsgroups, Subject and Message-ID headers, a blank line and
// `body` appended as given, so callers pass a body already ending in CR LF and already
// dot-stuffed. The terminating ".\r\n" is not added here; PostArticle appends it.
std::string Article(const std::string& group, const std::string& id, const std::string& body) {
  return "From: poster@x.example\r\nNewsgroups: " + group + "\r\nSubject: Subject of " + id + "\r\nMessage-ID: " + id +
         "\r\n\r\n" + body;
}

// What a scripted target saw, shared with its connection threads.
struct Seen {
  // Guards all three vectors: the fake target's connection threads append to them while the test
  // thread reads them, so every read outside Commands() and Articles() must take this lock too.
  std::mutex mu;
  std::vector<std::string> commands;               // command lines of every connection, in order
  // An entry is opened when an article starts (a 340 or 335 go-ahead, or TAKETHIS). Line endings
  // are stripped and a single "\n" is put back, so wire size is size() plus one CR per "\n".
  // Dot-stuffed lines are kept as they arrived, not unstuffed.
  std::vector<std::string> articles;               // each article as received, lines joined with "\n"
  // Parallel to `articles`: one vector per article, with one timestamp per received line, header
  // lines and the final "." line included. The terminator is therefore always the last element.
  std::vector<std::vector<int64_t>> line_ms;       // arrival of each article line (steady clock)
  // Returns a copy taken under the lock, so callers can iterate while connection threads keep
  // appending.
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> l(mu);
    return commands;
  }
  std::vector<std::string> Articles() {
    std::lock_guard<std::mutex> l(mu);
    return articles;
  }
};

// Steady-clock milliseconds, unaffected by wall-clock changes. Only differences between two values
// carry meaning.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A target: `answer(command, connection)` gives the reply to each command
// line ("" for the defaults below); `after(id, connection)` the reply after
// an article. Defaults: everything accepted.
using Answer = std::function<FakeReply(const std::string& cmd, int conn)>;
using After = std::function<FakeReply(const std::string& id, int conn)>;

// Returns a factory that the fake server calls once per accepted connection. Connections are
// numbered from 0 through a counter shared by all of them, so scripts can tell a first run (conn
// 0) from a retry (conn 1). Per-connection state sits behind shared_ptrs because the respond
// lambda captures by value yet must change that state from call to call.
std::function<FakeSession()> Target(std::shared_ptr<Seen> seen, Answer answer, After after) {
  auto conn_counter = std::make_shared<std::atomic<int>>(0);
  return [=] {
    // Post-increment on the atomic: the first connection sees 0, the second 1, even if they are
    // accepted concurrently.
    int conn = (*conn_counter)++;
    auto in_article = std::make_shared<bool>(false);
    auto streaming_flag = std::make_shared<bool>(false);
    auto id = std::make_shared<std::string>();
    FakeSession s;
    s.greeting = "200 target ready\r\n";
    // Called with each received line. CR and LF are stripped so that scripted comparisons such as
    // "stat <a@x>" and the stored text are free of line endings.
    s.respond = [=](const std::string& raw) -> FakeReply {
      std::string line = raw;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      // While an article is being received, every line gets a timestamp, and each non-terminator
      // line is stored and answered with an empty reply, so nothing is written back mid-article.
      if (*in_article) {
        {
          std::lock_guard<std::mutex> l(seen->mu);
          seen->line_ms.back().push_back(NowMs());
          if (line != ".") {
            seen->articles.back() += line + "\n";
            return FakeReply("");
          }
        }
        *in_article = false;
        const bool streaming = *streaming_flag;
        FakeReply r = after ? after(*id, conn) : FakeReply("");
        // The default applies only when `after` returned neither bytes nor an action. A reply of
        // empty bytes with kClose or kReset is passed through, so the connection ends with the
        // article unanswered. Defaults: 240 after POST, "239 <id>" when streaming, 235 after
        // IHAVE.
        if (r.bytes.empty() && r.after == FakeReply::After::kNothing)
          r.bytes = *id == "post" ? "240 ok\r\n" : streaming ? "239 " + *id + "\r\n" : "235 ok\r\n";
        return r;
      }
      {
        std::lock_guard<std::mutex> l(seen->mu);
        // Recorded before the script is asked, so scripted commands appear in Commands() as well.
        seen->commands.push_back(line);
      }
      // A scripted reply wins when it carries bytes or an action. Otherwise the built-in defaults
      // below decide.
      FakeReply r = answer ? answer(line, conn) : FakeReply("");
      if (!r.bytes.empty() || r.after != FakeReply::After::kNothing) {
        // A scripted go-ahead must still switch to article mode, or the article lines would be
        // answered as commands. For 335, the id is the text after "ihave " (six characters):
        // "ihave <b@x>" gives "<b@x>".
        if (r.bytes.rfind("340", 0) == 0 || r.bytes.rfind("335", 0) == 0) {
          *in_article = true;
          *id = r.bytes.rfind("340", 0) == 0 ? "post" : line.substr(6);
          std::lock_guard<std::mutex> l(seen->mu);
          seen->articles.emplace_back();
          seen->line_ms.emplace_back();
        }
        return r;
      }
      // First word, lowercased. "mode stream" is tested on the whole line before the generic
      // "mode" case, which answers as a reader.
      std::string cmd = Lower(line.substr(0, line.find(' ')));
      if (Lower(line) == "mode stream") return FakeReply("203 streaming permitted\r\n");
      if (cmd == "mode") return FakeReply("200 reader\r\n");
      // "takethis " is nine characters, so substr(9) yields the Message-ID. The empty reply sends
      // nothing now; the 239 default or `after` answers once the terminator arrives.
      if (cmd == "takethis") {
        // The answer comes after the article, with no go-ahead before it.
        *streaming_flag = true;
        *in_article = true;
        *id = line.substr(9);
        std::lock_guard<std::mutex> l(seen->mu);
        seen->articles.emplace_back();
        seen->line_ms.emplace_back();
        return FakeReply("");
      }
      // "group " is six characters: "group alt.test" is answered "211 1 1 1 alt.test".
      if (cmd == "group") return FakeReply("211 1 1 1 " + line.substr(6) + "\r\n");
      // By default STAT reports the article missing, so the feed goes on to send it.
      if (cmd == "stat") return FakeReply("430 no such article\r\n");
      // The connection closes after the reply, which lets tests wait for OpenConnections() to
      // reach zero.
      if (cmd == "quit") return FakeReply("205 bye\r\n", FakeReply::After::kClose);
      if (cmd == "post" || cmd == "ihave") {
        *in_article = true;
        *id = cmd == "post" ? "post" : line.substr(6);
        std::lock_guard<std::mutex> l(seen->mu);
        seen->articles.emplace_back();
        seen->line_ms.emplace_back();
        return FakeReply(cmd == "post" ? "340 send it\r\n" : "335 send it\r\n");
      }
      // Any command not handled above, such as AUTHINFO when unscripted, gets a 500.
      return FakeReply("500 what?\r\n");
    };
    return s;
  };
}

// Each test starts with a fresh base holding the four groups and the store hook linked to
// FeedArticle, so every stored post is queued at once. The default feed is on, automatic feeding
// is off and pacing is off; tests that use numbered feeds switch feed_default and feed_flag
// themselves.
class Feeding : public Upstream {
 protected:
  void SetUp() override {
    Upstream::SetUp();
    base_maxlen = 1;
    BaseInit();
    for (const char* g : {"alt.test", "alt.test.private", "local.news", "de.test"})
      ASSERT_EQ(AddNewGroup(g, 1, 0, 0), 0);
    CreateReco();
    // FeedArticle in this slot is why a post through PostArticle appears in Waiting() right away,
    // without any explicit queueing call.
    SetStoreLinks(StoreLinks{nullptr, FeedArticle, nullptr, nullptr});
    feed_default = 1;
    feed_automatic = 0;
    feed_servermode = 1;
    feed_anz = 0;
    feed_flag = 0;
    feed_local_fullspeed = 0;
    feed_speed = 0;
    to_feed = 10;
    FeedInit();
    // Console output goes to a temporary file so the password test can read it back. When
    // BRISEL_TEST_LOG is set, output stays on its usual stream instead.
    console_ = tmpfile();
    if (!getenv("BRISEL_TEST_LOG")) ConsoleSetStream(console_);
  }
  void TearDown() override {
    // The fake target is stopped first, before the store hook and feed settings are reset and
    // FeedInit runs again with the feeds off.
    fake.Stop();
    SetStoreLinks(StoreLinks{});
    feed_default = 0;
    feed_flag = 0;
    feed_anz = 0;
    FeedInit();
    Upstream::TearDown();
    BaseShutdown();
    if (console_) fclose(console_);
  }
  // A post through the reader service; the final reply.
  std::string PostArticle(const std::string& group, const std::string& id, const std::string& body = "") {
    // Opens a reader connection and sends POST. Any reply other than the 340 go-ahead is returned
    // at once. Otherwise it sends the article plus ".\r\n" and returns the final status line.
    // Without a body, "Body of <id>" is used.
    int fd = Reader();
    std::string go = Ask(fd, "post");
    if (go.substr(0, 3) != "340") return go;
    Send(fd, Article(group, id, body.empty() ? "Body of " + id + "\r\n" : body) + ".\r\n");
    std::string r = Line(fd);
    close(fd);
    return r;
  }
  void DefaultTo(const std::string& address, int port) {
    // Sets the target of the default feed (type 0) with authentication off.
    feed_server = address;
    feed_port = port;
    feed_auth = 0;
  }
  // Numbered feed n with the given settings lines.
  void NumberedFeed(int n, const std::string& settings) {
    // feed_anz is raised to at least n, so it holds the highest numbered feed written so far. The
    // file is datadir/feed<n>.ini with a [feed] section holding the key=value lines given.
    feed_anz = std::max(feed_anz, n);
    std::ofstream(PathJoin(datadir, "feed" + std::to_string(n) + ".ini")) << "[feed]\n" << settings;
  }
  // Runs the default feed (type 0) or numbered feed n to its end; the stop code.
  int Run(int type = 0) {
    // feed_lastcode is cleared so a code left by an earlier run cannot be mistaken for this one. A
    // start that fails returns 1000 plus its own result, which keeps it apart from stop codes:
    // 1066 in the young-entry test means the start returned 66.
    feed_lastcode = -1;
    int r = type == 0 ? FeedDefaultStart() : FeedAsyncStart(type);
    if (r != 0) return 1000 + r;
    // Waits until neither the default feed nor a numbered feed is active; only then is
    // feed_lastcode final.
    EXPECT_TRUE(PumpUntil([] { return !feed_defactive && !feed_active; }, 20000, 1000));
    return feed_lastcode;
  }
  // Message-IDs of the entries of a list not done yet.
  std::vector<std::string> Waiting(int type = 0) {
    // A missing list file gives an empty result, which is what a fully worked list looks like
    // since it is deleted. Lines that fail to parse are skipped, as are entries marked deleted,
    // which are done but can still sit in the file.
    std::string text;
    std::vector<std::string> ids;
    if (!ReadWholeFile(FeedListPath(type), text)) return ids;
    for (std::string_view l : SplitLines(text)) {
      XoverFields f;
      if (ScanXover(l, &f) == 0 && !f.sx_deleted) ids.emplace_back(f.msgid);
    }
    return ids;
  }
  // Unlike Waiting(), no deleted filter is applied: every parsable entry of the failure list
  // counts.
  std::vector<std::string> Failed(int type = 0) {
    std::string text;
    std::vector<std::string> ids;
    if (!ReadWholeFile(FeedFailPath(type), text)) return ids;
    for (std::string_view l : SplitLines(text)) {
      XoverFields f;
      if (ScanXover(l, &f) == 0) ids.emplace_back(f.msgid);
    }
    return ids;
  }
  void Serve(Answer answer = nullptr, After after = nullptr) {
    // A fresh Seen per call keeps one case's records from mixing with the next. Loops call
    // fake.Stop() before calling this again.
    seen = std::make_shared<Seen>();
    ASSERT_TRUE(fake.Start());
    fake.Serve(Target(seen, std::move(answer), std::move(after)));
  }
  // Sets the queueing time of every entry of a list `age` seconds back.
  void Age(int type, const std::vector<long>& ages) {
    std::string text, out;
    ASSERT_TRUE(ReadWholeFile(FeedListPath(type), text));
    size_t i = 0;
    for (std::string_view l : SplitLines(text)) {
      std::string e(l);
      while (!e.empty() && (e.back() == '\r' || e.back() == '\n')) e.pop_back();
      if (e.empty()) continue;
      size_t rs = e.rfind('\x1e');
      // An ASSERT inside a void helper returns only from Age, so the calling test continues after
      // the failure is recorded.
      ASSERT_NE(rs, std::string::npos);
      long age = i < ages.size() ? ages[i] : 0;
      out += e.substr(0, rs + 1) + std::to_string(time(nullptr) - age) + "\r\n";
      ++i;
    }
    std::ofstream(FeedListPath(type), std::ios::binary | std::ios::trunc) << out;
  }
  // One fake server per test, restarted by loops through Stop() and Serve().
  FakeNntp fake;
  std::shared_ptr<Seen> seen;
  FILE* console_ = nullptr;
};

// ---- against INN ----------------------------------------------------------

TEST_F(Feeding, ReaderPostsReachInnByPostWithTheirBodyIntact) {
  // One INN shared between tests, so Message-IDs carry the process id to avoid colliding with
  // articles left by earlier runs.
  InnServer* inn = InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << InnServer::SharedError();
  ASSERT_TRUE(inn->AddGroup("alt.test"));
  DefaultTo(inn->Address(), inn->Port());
  // The ".." line is the reader's dot-stuffed form of a line starting with one dot. The inner
  // empty line checks that a blank line in the body does not end the article.
  const std::string body = "first line\r\n..a line that begins with a dot\r\n\r\nlast line\r\n";
  const std::string id1 = "<feed-inn-1." + std::to_string(getpid()) + "@poster.example>";
  const std::string id2 = "<feed-inn-2." + std::to_string(getpid()) + "@poster.example>";
  ASSERT_EQ(PostArticle("alt.test", id1, body), "240 article posted ok\r\n");
  ASSERT_EQ(PostArticle("alt.test", id2), "240 article posted ok\r\n");
  ASSERT_EQ(PostArticle("local.news", "<feed-local@poster.example>"), "240 article posted ok\r\n");
  // local.news is not fed upstream, so only the two alt.test posts are queued.
  EXPECT_EQ(Waiting(), (std::vector<std::string>{id1, id2})) << "local groups are not fed upstream";
  EXPECT_EQ(feed_defanz, 2);

  // bfeed_anz counts articles sent in the latest run. The second run below expects 0, so the
  // counters restart with each run.
  EXPECT_EQ(Run(), FEED_DONE);
  EXPECT_FALSE(FileExists(FeedListPath(0))) << "a list worked through is deleted";
  EXPECT_EQ(bfeed_anz, 2);
  auto got = inn->ArticleBytes(id1);
  ASSERT_TRUE(got.has_value());
  size_t blank = got->find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  // The reader sent the dot-stuffed form; INN serves it unstuffed, as we do.
  EXPECT_EQ(got->substr(blank + 4), "first line\r\n.a line that begins with a dot\r\n\r\nlast line\r\n");
  EXPECT_NE(got->find("Message-ID: " + id1), std::string::npos);
  EXPECT_TRUE(inn->ArticleBytes(id2).has_value());

  // The same posts queued again: STAT finds them there, nothing is sent
  // twice, and nothing failed.
  ASSERT_EQ(FeedArticle("alt.test", "dummy", id1), 0);
  ASSERT_EQ(FeedArticle("alt.test", "dummy", id2), 0);
  EXPECT_EQ(Run(), FEED_DONE);
  EXPECT_EQ(bfeed_anz, 0);
  EXPECT_EQ(dfeed_anz, 2);
  EXPECT_EQ(cfeed_anz, 0);
}

TEST_F(Feeding, NumberedFeedReachesInndByIhaveWithoutSwitchingItToReading) {
  InnServer inn;
  brisel_test::InnOptions o;
  o.address = "127.0.0.3";
  o.groups = {"alt.test"};
  o.peers = {"127.0.0.1"};  // the feed's source address: innd takes IHAVE from it
  if (!inn.Start(o)) GTEST_SKIP() << "INN not available: " << inn.Error();
  NumberedFeed(1, "server=" + inn.Address() + "\nport=" + std::to_string(inn.Port()) + "\nnewsgroup=alt.test\n");
  // Switches from the default feed to numbered feeds, so posts queue into list 1.
  feed_default = 0;
  feed_flag = 1;
  const std::string id = "<feed-ihave." + std::to_string(getpid()) + "@poster.example>";
  ASSERT_EQ(PostArticle("alt.test", id), "240 article posted ok\r\n");
  ASSERT_EQ(Waiting(1), std::vector<std::string>{id});
  EXPECT_EQ(Run(1), FEED_DONE);
  EXPECT_EQ(bfeed_anz, 1);
  auto got = inn.ArticleBytes(id);
  ASSERT_TRUE(got.has_value()) << "innd stored the article";
  EXPECT_NE(got->find("Body of " + id), std::string::npos);
  // Offered again, innd has it: nothing sent, nothing kept, nothing failed.
  ASSERT_EQ(FeedArticle("alt.test", "dummy", id), 0);
  EXPECT_EQ(Run(1), FEED_DONE);
  EXPECT_EQ(dfeed_anz, 1);
  EXPECT_EQ(cfeed_anz, 0);
  EXPECT_TRUE(Failed(1).empty());
}

// ---- targets that refuse, defer, drop or are stopped ----------------------

TEST_F(Feeding, StatFindsTheArticleThereAndNothingIsSent) {
  // Only <a@x> is reported present by STAT (223). <b@x> gets the default 430 and must go by POST.
  Serve([](const std::string& cmd, int) -> FakeReply {
    if (cmd == "stat <a@x>") return FakeReply("223 0 <a@x>\r\n");
    return FakeReply("");
  });
  DefaultTo(fake.Address(), fake.Port());
  ASSERT_EQ(PostArticle("alt.test", "<a@x>"), "240 article posted ok\r\n");
  ASSERT_EQ(PostArticle("alt.test", "<b@x>"), "240 article posted ok\r\n");
  EXPECT_EQ(Run(), FEED_DONE);
  // Waiting for the close makes sure the closing "quit" is recorded before the comparison.
  ASSERT_TRUE(PumpUntil([&] { return fake.OpenConnections() == 0; }));
  // The expected order shows that all STATs of a group come first, then POST for those not found,
  // then QUIT.
  EXPECT_EQ(seen->Commands(), (std::vector<std::string>{"mode reader", "group alt.test", "stat <a@x>", "stat <b@x>",
                                                        "post", "quit"}));
  ASSERT_EQ(seen->Articles().size(), 1u);
  EXPECT_NE(seen->Articles()[0].find("Message-ID: <b@x>"), std::string::npos);
  EXPECT_EQ(bfeed_anz, 1);
  EXPECT_EQ(dfeed_anz, 1);
  EXPECT_EQ(cfeed_anz, 0);
}

// Servermode 1 keeps Message-ID, Date and X-Newsreader; 0 drops them too; both drop Path and Xref.
// Date and X-Newsreader are not in Article(), so they are added on the way through the store.
TEST_F(Feeding, TheHeaderGoesWithoutTheLinesTheTargetMustNotGet) {
  struct Case {
    int servermode;
    std::vector<const char*> kept, dropped;
  };
  const Case cases[] = {
      {1, {"Message-ID: ", "Date: ", "X-Newsreader: Brisel", "Subject: "}, {"Path: ", "Xref: "}},
      {0, {"Subject: ", "From: "}, {"Path: ", "Xref: ", "Message-ID: ", "Date: ", "X-Newsreader: Brisel"}},
  };
  Serve();
  DefaultTo(fake.Address(), fake.Port());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("servermode " + std::to_string(c.servermode));
    feed_servermode = c.servermode;
    std::string id = "<h" + std::to_string(n++) + "@x>";
    ASSERT_EQ(PostArticle("alt.test", id), "240 article posted ok\r\n");
    ASSERT_EQ(Run(), FEED_DONE);
    ASSERT_FALSE(seen->Articles().empty());
    // The leading "\n" lets find("\nName: ") match only at the start of a line, the first header
    // line included. `head` ends at the first blank line, and the +1 keeps the last header's
    // newline.
    std::string art = "\n" + seen->Articles().back();
    std::string head = art.substr(0, art.find("\n\n") + 1);
    for (const char* k : c.kept) EXPECT_NE(head.find(std::string("\n") + k), std::string::npos) << k;
    for (const char* d : c.dropped) EXPECT_EQ(head.find(std::string("\n") + d), std::string::npos) << d;
    EXPECT_NE(art.find("\n\nBody of " + id + "\n"), std::string::npos);
  }
}

TEST_F(Feeding, RefusedGroupsAndDeferralsKeepEveryEntryNotDelivered) {
  // 436 to IHAVE means "try later": the entry and everything after it stay
  // for the next run, which delivers them.
  Serve([](const std::string& cmd, int conn) -> FakeReply {
    // Only the first connection defers <b@x>; the second run, on connection 1, gets the defaults
    // and delivers.
    if (cmd.rfind("ihave <b@x>", 0) == 0 && conn == 0) return FakeReply("436 try later\r\n");
    return FakeReply("");
  });
  // ihave=2 makes the numbered feed offer by IHAVE, as the recorded commands in these tests show.
  NumberedFeed(1, "server=" + fake.Address() + "\nport=" + std::to_string(fake.Port()) + "\nnewsgroup=*\nihave=2\n");
  feed_default = 0;
  feed_flag = 1;
  for (const char* id : {"<a@x>", "<b@x>", "<c@x>"}) ASSERT_EQ(PostArticle("alt.test", id), "240 article posted ok\r\n");
  EXPECT_EQ(Run(1), FEED_LATER);
  EXPECT_EQ(Waiting(1), (std::vector<std::string>{"<b@x>", "<c@x>"}));
  // Only <a@x> was received: the 436 came before the article, and <c@x> was not offered after the
  // deferral.
  EXPECT_EQ(seen->Articles().size(), 1u);
  EXPECT_EQ(Run(1), FEED_DONE);
  EXPECT_EQ(seen->Articles().size(), 3u);
  EXPECT_FALSE(FileExists(FeedListPath(1)));
}

TEST_F(Feeding, AGroupAnswersDecideBetweenPostingAnywayAndTheFailureList) {
  struct Case {
    const char* reply;
    bool posted;  // else in the failure list
  };
  // 480 and 502 to GROUP still let the feed post, while 411 and 403 send both articles to the
  // failure list unsent.
  const Case cases[] = {{"480 login first\r\n", true}, {"502 no permission\r\n", true},
                        {"411 no such group\r\n", false}, {"403 broken\r\n", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // A new fake and a fresh Seen per case, and the failure list is cleared, so each case sees
    // only its own two posts. n advances twice per case: <g0@x>, <g1@x>, then <g2@x>, and so on.
    fake.Stop();
    const std::string reply = c.reply;
    Serve([reply](const std::string& cmd, int) -> FakeReply {
      if (cmd.rfind("group", 0) == 0) return FakeReply(reply);
      return FakeReply("");
    });
    DefaultTo(fake.Address(), fake.Port());
    RemoveFile(FeedFailPath(0));
    std::string id = "<g" + std::to_string(n++) + "@x>";
    std::string id2 = "<g" + std::to_string(n++) + "@x>";
    ASSERT_EQ(PostArticle("alt.test", id), "240 article posted ok\r\n");
    ASSERT_EQ(PostArticle("alt.test", id2), "240 article posted ok\r\n");
    EXPECT_EQ(Run(), FEED_DONE);
    EXPECT_EQ(seen->Articles().size(), c.posted ? 2u : 0u);
    const std::vector<std::string> none, both{id, id2};
    EXPECT_EQ(Failed(), c.posted ? none : both);
    // A refused group is asked once per pass, not once per article.
    int groups = 0;
    // Counts the lines beginning with "group" across the pass: one, despite two articles.
    for (const std::string& l : seen->Commands()) groups += l.rfind("group", 0) == 0;
    EXPECT_EQ(groups, 1);
  }
  // The failure list goes back into the feed list on request.
  ASSERT_EQ(FeedRepost(0), 0);
  EXPECT_EQ(Waiting().size(), 2u);
  EXPECT_FALSE(FileExists(FeedFailPath(0)));
}

TEST_F(Feeding, AConnectionLostInTheMiddleKeepsTheRestOfTheList) {
  // The second article is answered by a close; the first is delivered and
  // not sent again.
  Serve(nullptr, [](const std::string& id, int conn) -> FakeReply {
    // A reset right after the whole of <b@x> arrives on the first connection, so the feed sees the
    // connection drop while awaiting its answer.
    if (id == "<b@x>" && conn == 0) return FakeReply("", FakeReply::After::kReset);
    return FakeReply("");
  });
  NumberedFeed(1, "server=" + fake.Address() + "\nport=" + std::to_string(fake.Port()) + "\nnewsgroup=*\nihave=2\n");
  feed_default = 0;
  feed_flag = 1;
  for (const char* id : {"<a@x>", "<b@x>", "<c@x>"}) ASSERT_EQ(PostArticle("alt.test", id), "240 article posted ok\r\n");
  EXPECT_EQ(Run(1), FEED_LOST);
  EXPECT_EQ(Waiting(1), (std::vector<std::string>{"<b@x>", "<c@x>"}));
  EXPECT_EQ(Run(1), FEED_DONE);
  std::vector<std::string> offered;
  for (const std::string& l : seen->Commands())
    if (l.rfind("ihave", 0) == 0) offered.push_back(l.substr(6));
  // <b@x> appears twice, once on each connection. <a@x> once, since its 235 came before the loss.
  EXPECT_EQ(offered, (std::vector<std::string>{"<a@x>", "<b@x>", "<b@x>", "<c@x>"}));
}

// The post on its way when the run ended without its answer (the daemon
// killed, the connection lost) is offered again by the next run, and the
// target answers that it has it already: that is a success, not a failure,
// and nothing goes to the failure list. A refusal that is no duplicate
// still fails.
TEST_F(Feeding, AnArticleOfferedAgainAfterALostAnswerIsDoneWhenTheTargetHasIt) {
  // On connection 0, `after` closes right after each article, so the first run always ends
  // FEED_LOST with the entry kept. On connection 1 the case decides: either `answer` replies to
  // the offer command itself, or the default go-ahead is followed by `after`. The duplicate
  // wordings count as already there, the others as failed.
  struct Case {
    const char* what;
    const char* settings;  // of numbered feed 1; "" the default feed (POST)
    const char* offer;     // the command of the second offer, "ID" its Message-ID
    const char* answer;    // to it ("" then `after`)
    const char* after;     // the answer after the article
    bool there;
  } cases[] = {
      {"POST, 441 duplicate", "", "post", "", "441 435 Duplicate\r\n", true},
      {"IHAVE, 435", "ihave=2\n", "ihave ID", "435 Duplicate\r\n", "", true},
      {"IHAVE, 437 duplicate after the article", "ihave=2\n", "ihave ID", "", "437 Duplicate article\r\n", true},
      {"TAKETHIS, 439 duplicate", "ihave=2\nstreaming=1\n", "takethis ID", "", "439 ID Duplicate\r\n", true},
      {"POST, 441 for its content", "", "post", "", "441 bad header\r\n", false},
      {"IHAVE, 437 for its content", "ihave=2\n", "ihave ID", "", "437 bad header\r\n", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.Stop();
    // Both lists of both feed types are removed, so a case never inherits entries or failures from
    // the one before.
    for (int type : {0, 1}) {
      RemoveFile(FeedListPath(type));
      RemoveFile(FeedFailPath(type));
    }
    const std::string id = "<again" + std::to_string(n++) + "@x>";
    // Replaces only the first "ID" in a template: "takethis ID" becomes, e.g., "takethis
    // <again3@x>".
    auto with_id = [&id](std::string t) {
      if (size_t at = t.find("ID"); at != std::string::npos) t.replace(at, 2, id);
      return t;
    };
    const std::string offer = with_id(c.offer), answer = with_id(c.answer), after = with_id(c.after);
    // The first connection ends after the article, before its answer.
    Serve([offer, answer](const std::string& cmd, int conn) -> FakeReply {
      // The command is lowercased before comparison, so the match does not depend on how the feed
      // capitalizes it; the offer templates are all lowercase.
      if (conn == 1 && !answer.empty() && Lower(cmd) == offer) return FakeReply(answer);
      return FakeReply("");
    },
          [after](const std::string&, int conn) -> FakeReply {
            if (conn == 0) return FakeReply("", FakeReply::After::kClose);
            return FakeReply(after);
          });
    // An empty settings string selects the default feed, which posts by POST; any other string
    // selects numbered feed 1.
    const bool numbered = *c.settings != 0;
    if (numbered) {
      NumberedFeed(1, "server=" + fake.Address() + "\nport=" + std::to_string(fake.Port()) + "\nnewsgroup=*\n" +
                          c.settings);
      feed_default = 0;
      feed_flag = 1;
    } else {
      DefaultTo(fake.Address(), fake.Port());
      feed_default = 1;
      feed_flag = 0;
    }
    const int type = numbered ? 1 : 0;
    ASSERT_EQ(PostArticle("alt.test", id), "240 article posted ok\r\n");
    EXPECT_EQ(Run(type), FEED_LOST);
    EXPECT_EQ(Waiting(type), std::vector<std::string>{id}) << "the post on its way stays";
    EXPECT_EQ(Run(type), FEED_DONE);
    EXPECT_TRUE(Waiting(type).empty());
    EXPECT_EQ(dfeed_anz, c.there ? 1 : 0);
    EXPECT_EQ(cfeed_anz, c.there ? 0 : 1);
    EXPECT_EQ(Failed(type), c.there ? std::vector<std::string>{} : std::vector<std::string>{id});
    // FeedStatus reports the same counters as text, so both the counts and their wording are
    // checked.
    EXPECT_NE(FeedStatus().find(c.there ? "already there 1  failed 0" : "already there 0  failed 1"),
              std::string::npos)
        << FeedStatus();
  }
}

TEST_F(Feeding, YoungEntriesWaitAndAStopKeepsWhatIsNotDone) {
  // The answer to <b@x> waits until the test has raised the stop level.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Holds back the answer to <b@x> for as long as release is false, up to 1000 × 5 ms = 5 s, so
  // the test can act while the feed awaits it.
  Serve(nullptr, [release](const std::string& id, int) -> FakeReply {
    for (int i = 0; id == "<b@x>" && !*release && i < 1000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return FakeReply("");
  });
  NumberedFeed(1, "server=" + fake.Address() + "\nport=" + std::to_string(fake.Port()) +
                      "\nnewsgroup=*\nihave=2\nmin_age=600\n");
  feed_default = 0;
  feed_flag = 1;
  for (const char* id : {"<a@x>", "<b@x>", "<c@x>"}) ASSERT_EQ(PostArticle("alt.test", id), "240 article posted ok\r\n");
  // A young first entry: the feed does not even connect.
  EXPECT_EQ(Run(1), 1066);
  EXPECT_EQ(fake.Accepted(), 0);
  // A young middle entry stops the feed after the entries before it.
  Age(1, {3600, 60, 3600});
  *release = true;
  EXPECT_EQ(Run(1), FEED_YOUNG);
  *release = false;
  EXPECT_EQ(seen->Articles().size(), 1u);
  EXPECT_EQ(Waiting(1), (std::vector<std::string>{"<b@x>", "<c@x>"}));
  // Stop level 1 during the run: the entry in hand is finished, the list
  // keeps the rest.
  Age(1, {3600, 3600});
  feed_lastcode = -1;
  ASSERT_EQ(FeedAsyncStart(1), 0);
  // Articles() reaches two as soon as <b@x> gets its go-ahead. The target then withholds its
  // answer, so the stop lands while that entry is in hand.
  ASSERT_TRUE(PumpUntil([&] { return seen->Articles().size() == 2; }));
  feed_stop = 1;  // while the target still holds back its answer to <b@x>
  *release = true;
  // At stop level 1 the entry in hand is completed before the feed stops with FEED_USER, which is
  // why only <c@x> remains.
  ASSERT_TRUE(PumpUntil([] { return !feed_active; }));
  EXPECT_EQ(feed_lastcode, FEED_USER);
  EXPECT_EQ(Waiting(1), std::vector<std::string>{"<c@x>"});
  feed_stop = 0;
  EXPECT_EQ(Run(1), FEED_DONE);
  EXPECT_EQ(seen->Articles().size(), 3u);
}

TEST_F(Feeding, PacedAt20000BytesASecondSendsABlockEvery409Ms) {
  Serve();
  DefaultTo(fake.Address(), fake.Port());
  // At 20000 bytes a second, one 8192-byte block takes 8192 / 20000 = 409.6 ms.
  feed_speed = 20000;
  // Five blocks of 8,192 bytes of body: the first with the header at once,
  // the last four 409.6 ms apart (the header's bytes count against the
  // pace too).
  std::string body;
  // Each line is 62 characters plus CR LF = 64 bytes; 640 lines make 40,960 = 5 × 8192.
  for (int i = 0; i < 640; ++i) body += std::string(62, static_cast<char>('a' + i % 26)) + "\r\n";
  ASSERT_EQ(body.size(), 5u * 8192u);
  ASSERT_EQ(PostArticle("alt.test", "<paced@x>", body), "240 article posted ok\r\n");
  EXPECT_EQ(Run(), FEED_DONE);
  std::lock_guard<std::mutex> l(seen->mu);
  ASSERT_EQ(seen->line_ms.size(), 1u);
  const std::vector<int64_t>& t = seen->line_ms[0];
  ASSERT_GE(t.size(), 641u);
  // The last timestamp is the "." line, so index size-1-640 is the first body line and size-2 the
  // last body line. The span covers the four later blocks: 4 × 409.6 = 1638.4 ms, within 5%.
  const int64_t first_body = t[t.size() - 1 - 640], last = t[t.size() - 2];
  const double span = static_cast<double>(last - first_body);
  EXPECT_NEAR(span, 4 * 409.6, 4 * 409.6 * 0.05);
}

TEST_F(Feeding, ThePaceHoldsAcrossSmallArticles) {
  // Articles smaller than a block: each goes in one write, and the next one
  // waits until the bytes before it have had their time.
  Serve();
  DefaultTo(fake.Address(), fake.Port());
  feed_speed = 20000;
  // 3998 'q's plus CR LF make a single 4000-byte body line, well under one 8192-byte block.
  const std::string body(4000 - 2, 'q');
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(PostArticle("alt.test", "<small" + std::to_string(i) + "@x>", body + "\r\n"), "240 article posted ok\r\n");
  EXPECT_EQ(Run(), FEED_DONE);
  std::lock_guard<std::mutex> l(seen->mu);
  ASSERT_EQ(seen->articles.size(), 5u);
  // Bytes on the wire of the first four: lines with CR LF, and ".\r\n".
  double bytes = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string& a = seen->articles[static_cast<size_t>(i)];
    // The stored text holds one "\n" per line; adding the count of "\n" restores the CRs, and 3
    // more bytes account for ".\r\n". POST commands and their replies are not counted.
    bytes += static_cast<double>(a.size() + static_cast<size_t>(std::count(a.begin(), a.end(), '\n')) + 3);
  }
  // Compares the first line of article 0 with the first line of article 4: at 20000 bytes a
  // second, the four earlier articles' bytes should take bytes × 1000 / 20000 ms.
  const double expected = bytes * 1000 / 20000, span = static_cast<double>(seen->line_ms[4][0] - seen->line_ms[0][0]);
  EXPECT_NEAR(span, expected, expected * 0.05);
}

TEST_F(Feeding, NumberedFeedsMatchWholeGroupNames) {
  struct Case {
    const char* newsgroup;
    const char* notgroup;
    // "alt.test" does not match alt.test.private and "alt.test.*" does not match alt.test, so
    // patterns match whole names. A comma list and notgroup exclusions also apply.
    std::vector<std::string> fed;  // of alt.test, alt.test.private, de.test
  };
  const Case cases[] = {
      {"alt.test.private", "", {"alt.test.private"}},
      {"alt.test", "", {"alt.test"}},
      {"alt.test.*", "", {"alt.test.private"}},
      {"alt.*, de.test", "alt.test.private", {"alt.test", "de.test"}},
      {"*", "de.*", {"alt.test", "alt.test.private"}},
  };
  feed_default = 0;
  feed_flag = 1;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.newsgroup) + " / " + c.notgroup);
    RemoveFile(FeedListPath(1));
    // server=x.example is never contacted: the test only posts and inspects list 1, with no run.
    NumberedFeed(1, std::string("server=x.example\nnewsgroup=") + c.newsgroup + "\nnotgroup=" + c.notgroup + "\n");
    std::vector<std::string> fed;
    for (const char* g : {"alt.test", "alt.test.private", "de.test"}) {
      std::string id = "<m" + std::to_string(n++) + "@x>";
      ASSERT_EQ(PostArticle(g, id), "240 article posted ok\r\n");
      // A group counts as fed when its post's Message-ID shows up in list 1.
      for (const std::string& w : Waiting(1))
        if (w == id) fed.push_back(g);
    }
    EXPECT_EQ(fed, c.fed);
  }
}

TEST_F(Feeding, AnEntryWithAVeryLongReferenceChainStaysReadable) {
  Serve();
  DefaultTo(fake.Address(), fake.Port());
  std::string refs;
  // Each reference takes 39 to 41 characters, about 16,290 bytes for the 400 of them, all on one
  // References line.
  for (int i = 0; i < 400; ++i) refs += "<reference-number-" + std::to_string(i) + "@somewhere.example> ";
  // An article from upstream may carry it on one line: the reader service
  // refuses such lines, the store does not.
  std::string art = "From: p@x.example\r\nNewsgroups: alt.test\r\nSubject: long thread\r\nMessage-ID: <long@x>\r\n"
                    "References: " + refs + "\r\n\r\nbody\r\n";
  ASSERT_GT(refs.size(), 9000u);
  // Stored straight into the store, since the reader service refuses lines this long; the store
  // hook still queues it for the default feed.
  ASSERT_EQ(StorePosting({GetGroupNumber("alt.test")}, art, "<long@x>", "incoming"), 0);
  // The list entry for such an article still parses, so Waiting() finds it.
  ASSERT_EQ(Waiting(), std::vector<std::string>{"<long@x>"});
  EXPECT_EQ(Run(), FEED_DONE);
  ASSERT_EQ(seen->Articles().size(), 1u);
  EXPECT_NE(seen->Articles()[0].find("<reference-number-0@somewhere.example>"), std::string::npos)
      << "the article itself keeps every reference";
}

TEST_F(Feeding, ALossWhileWaitingForAnAnswerKeepsTheListAndTheAutomaticFeedRunsAgain) {
  struct Case {
    const char* when;
    bool at_group;  // else after the article
    size_t articles;  // received in all, the unanswered one included
  };
  // Closing on GROUP on the first connection means no article gets through there, so 2 arrive in
  // all. Closing after the first article means it arrives unanswered, then both arrive again,
  // making 3.
  const Case cases[] = {{"waiting for the GROUP answer", true, 2}, {"waiting for the answer to the article", false, 3}};
  feed_automatic = 1;
  // A one-second retry lets the automatic feed restart quickly after the loss.
  feed_retry_seconds = 1;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    fake.Stop();
    const bool at_group = c.at_group;
    Serve(
        [at_group](const std::string& cmd, int conn) -> FakeReply {
          if (at_group && conn == 0 && cmd.rfind("group", 0) == 0) return FakeReply("", FakeReply::After::kClose);
          return FakeReply("");
        },
        [at_group](const std::string&, int conn) -> FakeReply {
          if (!at_group && conn == 0) return FakeReply("", FakeReply::After::kClose);
          return FakeReply("");
        });
    DefaultTo(fake.Address(), fake.Port());
    std::vector<std::string> ids = {"<l" + std::to_string(n++) + "@x>", "<l" + std::to_string(n++) + "@x>"};
    for (const std::string& id : ids) ASSERT_EQ(PostArticle("alt.test", id), "240 article posted ok\r\n");
    feed_lastcode = -1;
    // The one-second tick starts the feed, and after a loss starts it again.
    std::vector<int> codes;
    // Ends when two stop codes have been collected and the default feed is idle again, or after 15
    // s. FeedAutoTick runs every 100 ms in place of the daemon's timer.
    int64_t end = LoopNowMs() + 15000, next_tick = 0;
    while (LoopNowMs() < end && !(codes.size() == 2 && !feed_defactive)) {
      Pump(2);
      if (feed_lastcode >= 0) {
        codes.push_back(feed_lastcode);
        if (codes.size() == 1) {
          EXPECT_EQ(Waiting(), ids) << "every entry is kept";
        }
        // Cleared after each read, so every run's code is collected exactly once.
        feed_lastcode = -1;
      }
      if (LoopNowMs() >= next_tick) {
        FeedAutoTick();
        next_tick = LoopNowMs() + 100;
      }
    }
    EXPECT_EQ(codes, (std::vector<int>{FEED_LOST, FEED_DONE}));
    EXPECT_EQ(seen->Articles().size(), c.articles);
    EXPECT_FALSE(FileExists(FeedListPath(0)));
  }
}

TEST_F(Feeding, StopLevelTwoAbortsAnArticleInTheMiddleAndKeepsIt) {
  auto answered = std::make_shared<std::atomic<int>>(0);
  // Counts every end-of-article answer, so a count of zero proves no article terminator arrived.
  Serve(nullptr, [answered](const std::string&, int) -> FakeReply {
    ++*answered;
    return FakeReply("");
  });
  DefaultTo(fake.Address(), fake.Port());
  // Pacing stretches the 40,960-byte body over about two seconds, so the stop lands mid-article.
  feed_speed = 20000;
  std::string body;
  for (int i = 0; i < 640; ++i) body += std::string(62, 'z') + "\r\n";
  ASSERT_EQ(PostArticle("alt.test", "<big@x>", body), "240 article posted ok\r\n");
  feed_lastcode = -1;
  ASSERT_EQ(FeedDefaultStart(), 0);
  ASSERT_TRUE(PumpUntil([&] {
    std::lock_guard<std::mutex> l(seen->mu);
    // More than 100 timestamped lines means the article is well under way and its terminator not
    // yet sent.
    return !seen->line_ms.empty() && seen->line_ms[0].size() > 100;
  }));
  // Stop level 2 aborts mid-article, ending with FEED_USER_NOW and keeping the entry in the list.
  feed_defstop = 2;
  ASSERT_TRUE(PumpUntil([] { return !feed_defactive; }));
  EXPECT_EQ(feed_lastcode, FEED_USER_NOW);
  EXPECT_EQ(*answered, 0) << "the article was never ended, so the target never took it";
  EXPECT_EQ(Waiting(), std::vector<std::string>{"<big@x>"});
  FeedAllow(false);
  // Pacing off for the retry, so this second run delivers without waiting.
  feed_speed = 0;
  EXPECT_EQ(Run(), FEED_DONE);
  EXPECT_EQ(*answered, 1);
}

TEST_F(Feeding, ATargetsPasswordStaysPrivateAndOutOfTheLog) {
  Serve([](const std::string& cmd, int) -> FakeReply {
    // Only the exact user and password are accepted; any other AUTHINFO gets 481.
    if (cmd == "authinfo user feeder") return FakeReply("381 more\r\n");
    if (cmd == "authinfo pass s3cret-word") return FakeReply("281 ok\r\n");
    if (cmd.rfind("authinfo", 0) == 0) return FakeReply("481 no\r\n");
    return FakeReply("");
  });
  NumberedFeed(1, "server=" + fake.Address() + "\nport=" + std::to_string(fake.Port()) +
                      "\nnewsgroup=*\nposting=1\nauthflag=1\nauthuser=feeder\nauthpass=s3cret-word\n");
  const std::string ini = PathJoin(datadir, "feed1.ini");
  // Made world-readable first, so the later check shows that the feed itself tightened the mode.
  ASSERT_EQ(chmod(ini.c_str(), 0644), 0);
  feed_default = 0;
  feed_flag = 1;
  ASSERT_EQ(PostArticle("alt.test", "<auth@x>"), "240 article posted ok\r\n");
  ioDsp = 1;  // every command line traced
  EXPECT_EQ(Run(1), FEED_DONE);
  ioDsp = 0;
  EXPECT_EQ(seen->Articles().size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(ini.c_str(), &st), 0);
  // Masking with 077 leaves only the group and other permission bits; both must be cleared.
  EXPECT_EQ(st.st_mode & 077, 0u) << "the settings file with the password is private now";
  // The tmpfile is flushed and rewound, then read whole to check the trace.
  fflush(console_);
  rewind(console_);
  std::string log;
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, console_)) > 0) log.append(buf, got);
  EXPECT_NE(log.find("authinfo user feeder"), std::string::npos) << "the exchange is traced";
  EXPECT_EQ(log.find("s3cret-word"), std::string::npos);
}

TEST_F(Feeding, StreamingToInndDeliversEveryArticleWithoutARoundTripEach) {
  InnServer inn;
  brisel_test::InnOptions o;
  o.address = "127.0.0.3";
  o.groups = {"alt.test"};
  o.peers = {"127.0.0.1"};
  if (!inn.Start(o)) GTEST_SKIP() << "INN not available: " << inn.Error();
  NumberedFeed(1, "server=" + inn.Address() + "\nport=" + std::to_string(inn.Port()) +
                      "\nnewsgroup=alt.test\nihave=2\nstreaming=1\n");
  feed_default = 0;
  feed_flag = 1;
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("<stream" + std::to_string(i) + "." + std::to_string(getpid()) + "@poster.example>");
    // Odd-numbered posts begin with a dot-stuffed line; ids[1] is checked below to have arrived on
    // innd unstuffed.
    ASSERT_EQ(PostArticle("alt.test", ids.back(), i % 2 ? "..dotted first line\r\nsecond\r\n" : ""),
              "240 article posted ok\r\n");
  }
  EXPECT_EQ(Run(1), FEED_DONE);
  EXPECT_EQ(bfeed_anz, 40);
  for (const std::string& id : ids) EXPECT_TRUE(inn.ArticleBytes(id).has_value()) << id;
  auto odd = inn.ArticleBytes(ids[1]);
  ASSERT_TRUE(odd.has_value());
  EXPECT_NE(odd->find("\r\n\r\n.dotted first line\r\nsecond\r\n"), std::string::npos);
  // Offered again, innd answers a bare 439, its answer to a refused article
  // too: not kept, and counted as refused, never as delivered.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(FeedArticle("alt.test", "dummy", ids[static_cast<size_t>(i)]), 0);
  EXPECT_EQ(Run(1), FEED_DONE);
  EXPECT_EQ(dfeed_anz, 0);
  EXPECT_EQ(cfeed_anz, 3);
  EXPECT_FALSE(FileExists(FeedListPath(1)));
}

TEST_F(Feeding, AStreamCutOffKeepsEveryArticleWhoseAnswerDidNotCome) {
  Serve(nullptr, [](const std::string& id, int conn) -> FakeReply {
    // The first connection closes right after receiving <c@x>. <b@x> is refused with 439 on every
    // connection, so it is not offered again.
    if (id == "<c@x>" && conn == 0) return FakeReply("", FakeReply::After::kClose);
    if (id == "<b@x>") return FakeReply("439 " + id + " not wanted\r\n");
    return FakeReply("");
  });
  NumberedFeed(1, "server=" + fake.Address() + "\nport=" + std::to_string(fake.Port()) +
                      "\nnewsgroup=*\nihave=2\nstreaming=1\n");
  feed_default = 0;
  feed_flag = 1;
  for (const char* id : {"<a@x>", "<b@x>", "<c@x>", "<d@x>", "<e@x>"})
    ASSERT_EQ(PostArticle("alt.test", id), "240 article posted ok\r\n");
  EXPECT_EQ(Run(1), FEED_LOST);
  // <a@x> was answered 239 and <b@x> 439; <c@x> had no answer, and <d@x> and <e@x> follow it, so
  // all three stay.
  EXPECT_EQ(Waiting(1), (std::vector<std::string>{"<c@x>", "<d@x>", "<e@x>"}));
  EXPECT_EQ(bfeed_anz, 1);
  EXPECT_EQ(dfeed_anz, 0) << "439 not wanted: refused, not already there";
  EXPECT_EQ(cfeed_anz, 1);
  EXPECT_EQ(Run(1), FEED_DONE);
  // The counters belong to the second run only: <c@x>, <d@x> and <e@x> delivered.
  EXPECT_EQ(bfeed_anz, 3);
  std::vector<std::string> offered;
  for (const std::string& l : seen->Commands())
    if (l.rfind("takethis", 0) == 0) offered.push_back(l.substr(9));
  // The target read no further than <c@x> on the first connection.
  EXPECT_EQ(offered, (std::vector<std::string>{"<a@x>", "<b@x>", "<c@x>", "<c@x>", "<d@x>", "<e@x>"}));
}

TEST_F(Feeding, AYoungEntryEndsAStreamAfterTheAnswersOnTheWay) {
  Serve();
  NumberedFeed(1, "server=" + fake.Address() + "\nport=" + std::to_string(fake.Port()) +
                      "\nnewsgroup=*\nihave=2\nstreaming=1\nmin_age=600\n");
  feed_default = 0;
  feed_flag = 1;
  for (const char* id : {"<a@x>", "<b@x>", "<c@x>", "<d@x>"})
    ASSERT_EQ(PostArticle("alt.test", id), "240 article posted ok\r\n");
  // <c@x> is 60 s old against min_age=600; the other entries are an hour old.
  Age(1, {3600, 3600, 60, 3600});
  EXPECT_EQ(Run(1), FEED_YOUNG);
  EXPECT_EQ(Waiting(1), (std::vector<std::string>{"<c@x>", "<d@x>"})) << "nothing after the young entry goes first";
  // Only <a@x> and <b@x> arrived, and the run ended FEED_YOUNG after their answers came in.
  EXPECT_EQ(seen->Articles().size(), 2u);
}

TEST_F(Feeding, NumberedFeedsRunOneAfterTheOtherAndEachListOnce) {
  // Feed 1 fails at once (a name that is no address), feed 2 follows: one
  // connection for it, each entry sent once.
  Serve();
  // "nowhere" is not an address, so feed 1 fails without connecting, and its list stays whole.
  NumberedFeed(1, "server=nowhere\nport=119\nnewsgroup=*\nihave=2\n");
  NumberedFeed(2, "server=" + fake.Address() + "\nport=" + std::to_string(fake.Port()) + "\nnewsgroup=*\nihave=2\n");
  feed_default = 0;
  feed_flag = 1;
  for (const char* id : {"<a@x>", "<b@x>"}) ASSERT_EQ(PostArticle("alt.test", id), "240 article posted ok\r\n");
  // Feed() starts the numbered feeds; feed 2 finishing deletes list 2, which is what the wait
  // below watches for.
  Feed();
  ASSERT_TRUE(PumpUntil([] { return !FileExists(FeedListPath(2)); }, 15000));
  // A little extra time to catch a second connection, should another start.
  Pump(300);
  EXPECT_EQ(fake.Accepted(), 1);
  EXPECT_EQ(seen->Articles().size(), 2u);
  EXPECT_EQ(Waiting(1), (std::vector<std::string>{"<a@x>", "<b@x>"})) << "the failed feed keeps its list";
}

}  // namespace
