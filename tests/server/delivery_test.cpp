// Article delivery over real connections: articles go out from their files
// byte for byte, readers that stop reading cost little and slow nobody, and
// a reader never waits for ever for an article that is only a header.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text.h"
#include "server/reader_internal.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "tests/server/listener_fixture.h"

namespace {

// An article of `lines` long lines (some dot-stuffed) after a head.
std::string MakeArticle(const std::string& id, size_t lines, bool final_lf) {
  // The head ends with the blank line "\r\n\r\n" on which Head and Body split the article.
  std::string a = "From: a@b\r\nNewsgroups: big.group\r\nSubject: big one\r\nMessage-ID: " + id + "\r\n\r\n";
  a.reserve(a.size() + lines * 130);
  char line[160];
  for (size_t i = 0; i < lines; ++i) {
    // Each line starts with its 7-digit number, and every 97th line (i = 0, 97, 194…) is prefixed
    // with "..". Padding with a letter that cycles from a to z fills the line to 120 characters,
    // or 122 bytes with CRLF. For i = 97 that is "..0000097 " followed by 110 't'.
    int n = snprintf(line, sizeof line, "%s%07zu ", i % 97 == 0 ? ".." : "", i);
    a.append(line, static_cast<size_t>(n));
    a.append(120 - static_cast<size_t>(n), static_cast<char>('a' + i % 26));
    a += "\r\n";
  }
  // Without final_lf the article ends in a line with no CRLF, which Terminated makes up before
  // ".\r\n".
  if (!final_lf) a += "no line end at the end";
  return a;
}

// Adds big.group to the reader service and keeps its number in g_ for the group-table lookups
// below.
class Delivery : public ReaderService {
 protected:
  void SetUp() override {
    ReaderService::SetUp();
    ASSERT_EQ(AddNewGroup("big.group", 1, 0, 0), 0);
    g_ = GetGroupNumber("big.group");
    ASSERT_GT(g_, 0);
  }
  void Record(const std::string& id, uint32_t flags, int32_t where, int32_t number) {
    // Builds a 16-byte record with little-endian flags at offset 0, where at 4 and number at 8;
    // the last four bytes stay zero. tree_nr is set to 1 before every TreeAddRecord.
    uint8_t rec[16] = {};
    std::span<uint8_t> r(rec);
    PutLe32(r.subspan(0, 4), flags);
    PutLe32(r.subspan(4, 4), static_cast<uint32_t>(where));
    PutLe32(r.subspan(8, 4), static_cast<uint32_t>(number));
    tree_nr = 1;
    ASSERT_EQ(TreeAddRecord(id, rec), 0);
  }
  // Stores articles 1..n of big.group as group files.
  void Store(const std::vector<std::string>& texts) {
    std::string idx;
    // Article i becomes number i + 1 with id <bigN@test>. It gets a file at ArticlePath, a line
    // "N,<id>" in !index.txt and a record holding the group's grp_code and the number. The group's
    // bounds are set and CreateReco runs only after everything has been written.
    for (size_t i = 0; i < texts.size(); ++i) {
      long n = static_cast<long>(i + 1);
      std::string id = "<big" + std::to_string(n) + "@test>";
      std::ofstream(ArticlePath("big.group", n), std::ios::binary) << texts[i];
      idx += std::to_string(n) + "," + id + "\r\n";
      Record(id, kMsgGroupFile, static_cast<int32_t>(grp_tab[static_cast<size_t>(g_)].grp_code), static_cast<int32_t>(n));
    }
    std::ofstream(serverdir + "/big.group/!index.txt", std::ios::binary) << idx;
    GroupEntry& e = grp_tab[static_cast<size_t>(g_)];
    e.grp_min = 1;
    e.grp_max = static_cast<long>(texts.size());
    e.grp_anz = e.grp_max;
    CreateReco();
  }
  // Stores an article framed inside data file 1, behind other bytes.
  void StoreInData(const std::string& id, const std::string& text) {
    std::string before(777, 'x');
    // Writes 777 filler bytes, then the rhead/rnews frame with the text's size, the text itself
    // and 500 NUL bytes. The record's number is -777, the negated offset at which the frame
    // starts.
    std::string frame = "#! rhead " + id + "\r\n#! rnews " + std::to_string(text.size()) + "\r\n";
    std::ofstream(DataFileName(1), std::ios::binary) << before << frame << text << std::string(500, '\0');
    Record(id, kMsgDataFile, -1, -static_cast<int32_t>(before.size()));
  }
  // Exactly `n` bytes from the server, running the loop meanwhile.
  std::string Read(int fd, size_t n, int ms = 20000) {
    // Bytes read past n stay in pending_[fd] for the next Read on the same fd. An empty read pumps
    // the loop for 1 ms; end of stream or the deadline returns fewer than n bytes.
    std::string& buf = pending_[fd];
    std::vector<char> b(1 << 16);
    int64_t end = LoopNowMs() + ms;
    while (buf.size() < n && LoopNowMs() < end) {
      ssize_t r = recv(fd, b.data(), b.size(), 0);
      if (r > 0) {
        buf.append(b.data(), static_cast<size_t>(r));
        continue;
      }
      if (r == 0) break;
      Pump(1);
    }
    std::string out = buf.substr(0, std::min(n, buf.size()));
    buf.erase(0, out.size());
    return out;
  }
  // Reads a reply of the size of `want` into a small buffer and compares it
  // as it comes: a client that holds no copy, so the process's memory shows
  // what the server holds.
  bool ReadSame(int fd, const std::string& want, int ms = 20000) {
    char b[1 << 16];
    size_t at = 0;
    bool same = true;
    int64_t end = LoopNowMs() + ms;
    while (at < want.size() && LoopNowMs() < end) {
      // Each recv asks for no more than the rest of `want`, so bytes of the next reply stay in the
      // socket. After a mismatch, reading goes on so that the whole reply is still consumed.
      ssize_t r = recv(fd, b, std::min(sizeof b, want.size() - at), 0);
      if (r > 0) {
        same = same && memcmp(b, want.data() + at, static_cast<size_t>(r)) == 0;
        at += static_cast<size_t>(r);
        continue;
      }
      if (r == 0) break;
      Pump(1);
    }
    return same && at == want.size();
  }
  static long RssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }
  static double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User plus system CPU time of the whole process, in seconds.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }
  int g_ = 0;
};

// Head keeps the head's last CRLF but drops the blank line. Body starts right after the blank
// line.
std::string Head(const std::string& a) { return a.substr(0, a.find("\r\n\r\n") + 2); }
std::string Body(const std::string& a) { return a.substr(a.find("\r\n\r\n") + 4); }
std::string Terminated(const std::string& piece) {
  // Adds CRLF when the piece lacks a final LF, then the ".\r\n" terminator. An empty piece becomes
  // ".\r\n" alone, as with body 4.
  return piece + (piece.empty() || piece.back() == '\n' ? "" : "\r\n") + ".\r\n";
}

TEST_F(Delivery, ArticlesGoOutFromTheirFilesByteForByte) {
  const std::string big = MakeArticle("<big1@test>", 30000, true);       // about 3.8 MB
  const std::string open_end = MakeArticle("<big2@test>", 30000, false);  // last line without LF
  const std::string small = MakeArticle("<big3@test>", 20, false);
  const std::string no_body = "From: a@b\r\nSubject: only a head\r\n";
  const std::string in_data = MakeArticle("<data@test>", 20000, true);
  Store({big, open_end, small, no_body});
  StoreInData("<data@test>", in_data);
  struct Case {
    const char* command;
    std::string status;
    std::string text;
  };
  const Case cases[] = {
      {"article 1", "220 1 <big1@test> head and body follows\r\n", Terminated(big)},
      {"head 1", "221 1 <big1@test> head follows\r\n", Terminated(Head(big))},
      {"body 1", "222 1 <big1@test> body follows\r\n", Terminated(Body(big))},
      {"article 2", "220 2 <big2@test> head and body follows\r\n", Terminated(open_end)},
      {"body 2", "222 2 <big2@test> body follows\r\n", Terminated(Body(open_end))},
      {"body 3", "222 3 <big3@test> body follows\r\n", Terminated(Body(small))},
      {"head 4", "221 4 <big4@test> head follows\r\n", Terminated(no_body)},
      {"body 4", "222 4 <big4@test> body follows\r\n", ".\r\n"},
      {"article <data@test>", "220 0 <data@test> head and body follows\r\n", Terminated(in_data)},
      {"body <data@test>", "222 0 <data@test> body follows\r\n", Terminated(Body(in_data))},
  };
  int fd = Reader();
  ASSERT_EQ(Ask(fd, "group big.group").substr(0, 3), "211");
  // All at once: the replies come in order, each whole.
  std::string all;
  for (const Case& c : cases) all += std::string(c.command) + "\r\n";
  // All ten commands and date go out in one write. Each reply is read by its exact length, and
  // date's 111 after them shows nothing extra came in between. Articles found in the data file
  // report number 0.
  Send(fd, all + "date\r\n");
  for (const Case& c : cases) {
    std::string want = c.status + c.text;
    std::string got = Read(fd, want.size());
    ASSERT_EQ(got.size(), want.size()) << c.command;
    EXPECT_TRUE(got == want) << c.command << ": first difference at "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
  }
  EXPECT_EQ(Line(fd).substr(0, 4), "111 ") << "the command after the articles";
}

TEST_F(Delivery, PacedReaderGetsTheArticleChunkByChunkFromItsFile) {
  const std::string a = MakeArticle("<big1@test>", 200, false);  // about 26 KB
  Store({a});
  send_bytes = 4000;
  send_lan_fullspeed = 0;
  int fd = Reader("127.0.0.5");
  ASSERT_EQ(Ask(fd, "group big.group").substr(0, 3), "211");
  Send(fd, "body 1\r\ndate\r\n");
  const std::string status = "222 1 <big1@test> body follows\r\n";
  // The read asks for more than one chunk within 300 ms but must get exactly send_bytes = 4000
  // bytes, with the status line inside them.
  std::string first = Read(fd, status.size() + 8000, 300);
  EXPECT_EQ(first.size(), 4000u) << "one chunk, the status line in it, before the next tick";
  std::string got = first;
  const std::string want = status + Terminated(Body(a));
  for (int i = 0; i < 20 && got.size() < want.size(); ++i) {
    // Each SlotTimers call lets the next chunk go; 20 ticks of 4000 bytes, 80 000 in all, cover
    // the article of about 26 KB.
    SlotTimers();
    got += Read(fd, want.size() - got.size(), 50);
  }
  EXPECT_TRUE(got == want);
  EXPECT_EQ(Line(fd).substr(0, 4), "111 ") << "the next command waits for the paced article";
}

// send_bytes 0: a reader from outside the LAN gets the article at once,
// not a chunk per tick.
TEST_F(Delivery, UnpacedReaderGetsTheWholeArticleAtOnce) {
  const std::string a = MakeArticle("<big1@test>", 200, false);  // about 26 KB
  Store({a});
  send_bytes = 0;
  send_lan_fullspeed = 0;
  int fd = Reader("127.0.0.5");
  ASSERT_EQ(Ask(fd, "group big.group").substr(0, 3), "211");
  Send(fd, "body 1\r\n");
  const std::string want = "222 1 <big1@test> body follows\r\n" + Terminated(Body(a));
  std::string got = Read(fd, want.size(), 2000);
  EXPECT_TRUE(got == want) << got.size() << " of " << want.size() << " bytes without a tick";
}

// 20 readers cut to 4096-byte receive buffers each request the 8 MB article twice and never read.
// Pumping for a second must then cost under 0.3 s of CPU, RSS must grow by under 40 MB, and five
// deliveries to the live reader must take under 8 s.
TEST_F(Delivery, StalledReadersCostLittleAndSlowNobody) {
  const std::string a = MakeArticle("<big1@test>", 64000, true);  // about 8 MB
  Store({a});
  const std::string want = "220 1 <big1@test> head and body follows\r\n" + Terminated(a);
  int live = Reader();
  ASSERT_EQ(Ask(live, "group big.group").substr(0, 3), "211");
  // Warm up: the buffers of one delivery are counted before the baseline.
  Send(live, "article 1\r\n");
  ASSERT_TRUE(ReadSame(live, want));
  // The baseline is taken after one whole delivery, so buffers that are allocated once and then
  // reused are not counted as growth.
  long rss_before = RssKb();
  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) {
    int fd = Reader();
    int sz = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
    Send(fd, "group big.group\r\narticle 1\r\narticle 1\r\n");
    stalled.push_back(fd);
  }
  Pump(300);
  double cpu0 = CpuSeconds();
  Pump(1000);
  double idle_cpu = CpuSeconds() - cpu0;
  EXPECT_LT(idle_cpu, 0.3) << "the loop spins on sockets that cannot take data";
  int64_t t0 = LoopNowMs();
  for (int round = 0; round < 5; ++round) {
    Send(live, "article 1\r\n");
    EXPECT_TRUE(ReadSame(live, want)) << "round " << round;
  }
  int64_t ms = LoopNowMs() - t0;
  long grown_mb = (RssKb() - rss_before) / 1024;
  EXPECT_LT(grown_mb, 40) << "20 stalled readers of an 8 MB article";
  EXPECT_LT(ms, 8000) << "five 8 MB articles to the live reader";
  // Slots are numbered 1 to sMax; each one in use may hold at most 4 queued file segments.
  for (int i = 1; i <= sMax; ++i) {
    if (slots[static_cast<size_t>(i)].sUse == 1) {
      EXPECT_LE(ws_pending_files(static_cast<SOCKET>(slots[static_cast<size_t>(i)].sId)), 4u);
    }
  }
}

// A produced reply of three times the queue bound, passed to reader::Deliver, must reach the
// reader whole instead of failing at the bound. Date's 111 after it shows that the slot went back
// to commands.
TEST_F(Delivery, LongProducedReplyStreamsPastTheQueueBound) {
  int fd = Reader();
  Pump(50);
  int slot = 0;
  // Takes the last slot in use, which belongs to this reader when it is the only client.
  for (int i = 1; i <= sMax; ++i)
    if (slots[static_cast<size_t>(i)].sUse == 1) slot = i;
  ASSERT_GT(slot, 0);
  std::string text;
  for (size_t i = 0; text.size() < 3 * kSendQueueLimit; ++i) text += std::to_string(i) + "\tan overview line\r\n";
  text += ".\r\n";
  SOCKET s = static_cast<SOCKET>(slots[static_cast<size_t>(slot)].sId);
  reader::Deliver(slot, s, text, MODE_XOVER, false);
  Send(fd, "date\r\n");
  std::string got = Read(fd, text.size());
  ASSERT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
  EXPECT_EQ(Line(fd).substr(0, 4), "111 ");
}

TEST_F(Delivery, HeaderOnlyArticleIsRefusedAtOnceWhenNothingFetchesIt) {
  // Stores a record with no article text behind it. The reply is an immediate 430, and the
  // pipelined date is answered right after.
  Record("<hdr@test>", 0x001, 0, 0);
  int fd = Reader();
  Send(fd, "article <hdr@test>\r\ndate\r\n");
  EXPECT_EQ(Line(fd, 2000), "430 no such article (just header available)\r\n");
  EXPECT_EQ(Line(fd).substr(0, 4), "111 ");
}

TEST_F(Delivery, ProxyWaitEndsWithATimeoutAndThePipelinedCommandsAreAnswered) {
  proxy_timeout = 1;
  int fd = Reader();
  Pump(50);
  int slot = 0;
  for (int i = 1; i <= sMax; ++i)
    if (slots[static_cast<size_t>(i)].sUse == 1) slot = i;
  ASSERT_GT(slot, 0);
  Slot& k = slots[static_cast<size_t>(slot)];
  k.sMode = MODE_ART_PROXY;
  k.as_msgid = "<far@away>";
  reader::AwaitRelay(slot);
  Send(fd, "date\r\nhelp\r\n");
  // With proxy_timeout 1, no reply comes within 500 ms, and the 430 comes within the next 2 s. The
  // pipelined date and help are answered only after that 430.
  EXPECT_EQ(Line(fd, 500), "") << "the reader waits while the article may still come";
  EXPECT_EQ(Line(fd, 2000), "430 no such article (proxy timeout)\r\n");
  EXPECT_EQ(Line(fd).substr(0, 4), "111 ");
  EXPECT_EQ(Line(fd).substr(0, 3), "100");
  EXPECT_EQ(k.sMode, MODE_COMMAND);
  // A wait that a relay ended is not cut short by the old timer.
  k.sMode = MODE_ART_PROXY;
  reader::AwaitRelay(slot);
  k.sMode = MODE_COMMAND;
  k.sMode = MODE_ART_PROXY;
  // The first wait's timeout of 1 has passed by 1.5 s, and the new timeout of 3 has not. Only a
  // timer left over from the first wait could change the mode here.
  proxy_timeout = 3;
  reader::AwaitRelay(slot);
  Pump(1500);
  EXPECT_EQ(k.sMode, MODE_ART_PROXY);
}

TEST_F(Delivery, DefaultLogSaysNothingPerArticle) {
  Store({MakeArticle("<big1@test>", 20, true), MakeArticle("<big2@test>", 2000, true)});
  StoreInData("<data@test>", MakeArticle("<data@test>", 2000, true));
  int fd = Reader();
  ASSERT_EQ(Ask(fd, "group big.group").substr(0, 3), "211");
  FILE* console = tmpfile();
  ConsoleSetStream(console);
  // Forty deliveries run with the console going to a temporary file. The per-article "<-(" marker
  // must not appear, and the whole log must stay under 200 bytes.
  for (int i = 0; i < 10; ++i) {
    for (const char* cmd : {"article 1", "head 2", "body <big2@test>", "article <data@test>"}) {
      Send(fd, std::string(cmd) + "\r\n");
      std::string status = Line(fd);
      ASSERT_EQ(status[0], '2') << cmd;
      // Skips the article's lines up to its terminator, so the next status line is read cleanly.
      while (Line(fd) != ".\r\n") {
      }
    }
  }
  ConsoleSetStream(nullptr);
  // ftell gives the number of bytes written to the temporary file. rewind and fread then bring
  // them back, and the resize trims anything fread did not return.
  std::string logged(static_cast<size_t>(ftell(console)), '\0');
  rewind(console);
  logged.resize(fread(logged.data(), 1, logged.size(), console));
  fclose(console);
  EXPECT_EQ(logged.find("<-("), std::string::npos) << logged.substr(0, 500);
  EXPECT_LT(logged.size(), 200u) << logged.substr(0, 500);
}

}  // namespace
