// Feeding, the action on a connection: the list worked through entry by
// entry (GROUP, STAT and POST or IHAVE), the stored article sent paced to
// the target's speed or as fast as the connection takes it, the replies,
// and the end of a run with its stop code.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "store/article.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "upstream/feed.h"
#include "upstream/feed_internal.h"
#include "upstream/session.h"
#include "upstream/session_internal.h"

using namespace upstream_session;

namespace upstream_feed {

namespace {

int (*local_check)(int slot) = nullptr;

// Bodies up to this size go out with their header in one write.
constexpr int64_t kOneWrite = 256 * 1024;
// A paced feed waits while the connection holds this much unsent.
constexpr size_t kPacedBacklog = 64 * 1024;

FeedConn& C(int slot) { return conns[static_cast<size_t>(slot)]; }

void CountDone(long long size, bool sent) {
  if (afeed_anz > 0) --afeed_anz;
  afeed_size = std::max(0LL, afeed_size - size);
  if (sent) {
    ++bfeed_anz;
    bfeed_size += size;
  } else {
    ++cfeed_anz;
    cfeed_size += size;
  }
}

// The entry in hand is finished: marked done in its list.
void EntryDone(int slot) {
  FeedConn& c = C(slot);
  if (!c.entry_open) return;
  MarkEntryDone(c.list.fd(), c.entry_at, S(slot).as_timeline);
  c.entry_open = false;
}

// Counted as failed and finished; the next entry follows.
void Skip(int slot, SOCKET s, bool next = true) {
  CountDone(S(slot).sLength, false);
  EntryDone(slot);
  if (next) FeedNext(slot, s);
}

// The target has the article already: done, and no failure. After a crash
// the post that was on its way is offered again, and this is its answer.
void AlreadyThere(int slot, SOCKET s, const std::string& answer) {
  print("Feed: Article already there (%s): done.\r\n", CutCr(answer).c_str());
  if (afeed_anz > 0) --afeed_anz;
  afeed_size = std::max(0LL, afeed_size - S(slot).sLength);
  ++dfeed_anz;
  EntryDone(slot);
  FeedNext(slot, s);
}

// An answer that says the target has the article already: 435, 438 and 439
// by their meaning (not wanted, do not offer it again; INN answers a
// repeated TAKETHIS with a bare "439 <id>"), a refusal after the article
// only when it says "duplicate" (INN answers a repeated post "441 435
// Duplicate", a repeated IHAVE transfer "437 Duplicate").
// 439 is also a streaming server's answer to an article it refuses (innd
// sends a bare "439 <id>" for both), so without words that say so it is a
// refusal: counting a refused article as delivered would hide its loss.
bool SaysAlreadyThere(long code, const std::string& text) {
  if (code == 435 || code == 438) return true;
  if (code != 437 && code != 439 && code != 441) return false;
  const std::string t = Lower(text);
  return t.find("duplicate") != std::string::npos || t.find("already") != std::string::npos;
}

// Step 9: into the failure list, kept for a repost.
void ToFailList(int slot, SOCKET s) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  if (!AppendFail(c.fail, k.as_timeline)) {
    // Without the failure list the entry would be lost: it stays in the
    // feed list instead.
    eprint("Feed: Cannot create feed-fail-file. Failed article lost. (%s)\r\n", c.fail.c_str());
    FeedEnd(slot, s, FEED_REFUSED);
    return;
  }
  Skip(slot, s);
}

std::string FirstGroup(std::string_view groups) {
  size_t comma = groups.find(',');
  return Trim(groups.substr(0, comma));
}

void Send(int slot, SOCKET s, const std::string& cmd, UpstreamState state) {
  Slot& k = S(slot);
  k.asMode = state;
  k.sTimerAct = to_feed;
  if (asOut(slot, s, cmd) != 0) {
    print("(f%d) Terminate feed with error\r\n", slot);
    k.asMode = kUpFeedStopped;
    FeedEvent(slot, s, EV_FEEDLOST);
  }
}

// Step 6, first half: the article of the entry in hand, opened as c.art.
// 0 found, 1 to be skipped (logged), -1 the index failed.
int Lookup(int slot) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  const std::string& id = k.as_msgid;
  int saved = tree_nr;
  tree_nr = 1;
  long found = TreeFind(id);
  uint32_t flags = found > 0 ? TreeFlags() : 0;
  tree_nr = saved;
  if (found < 0) {
    // A defective index says nothing about the article: it waits.
    eprint("Upstream: Fatal Error in MainTree (%ld)(%s)!\r\n", found, id.c_str());
    return -1;
  }
  if (found == 0) {
    print("UpStream: Article-ID not found in MainTree: (%s) - Skipped.\r\n", id.c_str());
    return 1;
  }
  if ((flags & kMsgCancelled) && c.type <= 0) {
    print("Upstream: Article was cancelled. Skip it.(%ld)(%s)!\r\n", found, id.c_str());
    return 1;
  }
  if ((flags & kMsgHeader) && !(flags & (kMsgGroupFile | kMsgDataFile))) {
    print("UpStream: Just header available: (%s) - Skipped.\r\n", id.c_str());
    return 1;
  }
  DropArticle(slot);
  FILE* saved_fp = base_fp;
  base_fp = nullptr;
  int r = DataGetArticle(2, id, 0, k.as_newsgroup);
  FILE* f = base_fp;
  base_fp = saved_fp;
  if (r != 0 || !f) {
    print("UpstreamSendArticle(): Could not find the message (%s). Skipped!\r\n", id.c_str());
    return 1;
  }
  int64_t start = ftello(f);
  int64_t len = base_length;
  int fd = dup(fileno(f));
  cclose(f);
  if (len <= 0 || fd < 0) {
    if (fd >= 0) close(fd);
    print("UpstreamSendArticle(): File is empty. (%s). Skipped!\r\n", id.c_str());
    return 1;
  }
  c.art = UniqueFd(fd);
  c.art_pos = start;
  c.art_end = start + len;
  k.sLength = static_cast<long>(len);
  return 0;
}

// Step 6: the article is looked up and offered.
void Offer(int slot, SOCKET s) {
  Slot& k = S(slot);
  const std::string& id = k.as_msgid;
  int r = Lookup(slot);
  if (r < 0) {
    FeedEnd(slot, s, FEED_REFUSED);
    return;
  }
  if (r > 0) {
    Skip(slot, s);
    return;
  }
  if (k.as_ihave == 0) {
    Send(slot, s, "stat " + id + "\r\n", kUpStatSent);
  } else {
    print("iHave: Message(%s) [%s]\r\n", id.c_str(), k.as_newsgroup.c_str());
    Status(slot, "iHave: Message", "(" + id + ")");
    Send(slot, s, "ihave " + id + "\r\n", kUpIhaveSent);
  }
}

long Speed(int slot) {
  const Slot& k = S(slot);
  const FeedConn& c = C(slot);
  if (feed_local_fullspeed && local_check && local_check(slot)) return 0;
  long v = c.type == kFeedAutoPost && k.as_outspeed == 0 ? feed_speed_autopost : k.as_outspeed;
  return v > 0 ? v : 0;
}

// The header as it goes out: the lines this target must not get are left
// out. Returns false on a read error; *hlen is the stored header's length.
bool BuildHeader(int slot, std::string* out, int64_t* hlen) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  std::string head;
  int64_t at = c.art_pos;
  size_t end = std::string::npos;
  // Header lines are read in pieces until the empty line.
  while (end == std::string::npos && at < c.art_end) {
    size_t before = head.size();
    size_t want = static_cast<size_t>(std::min<int64_t>(65536, c.art_end - at));
    if (!PreadAppend(c.art.get(), at, want, head)) return false;
    at += static_cast<int64_t>(head.size() - before);
    size_t from = before >= 3 ? before - 3 : 0;
    size_t p = head.find("\n\r\n", from);
    size_t q = head.find("\n\n", from);
    if (p != std::string::npos) end = p + 3;
    if (q != std::string::npos && (end == std::string::npos || q + 2 < end)) end = q + 2;
    if (head.size() > 4 * 1024 * 1024 && end == std::string::npos) break;
  }
  if (end == std::string::npos) {
    print("Feed: EOF during sending headers !\r\n");
    end = head.size();
  }
  head.resize(end);
  *hlen = static_cast<int64_t>(end);
  const bool drop_path = c.type <= 0;
  const bool own_lines = k.sFirst == 2;
  out->clear();
  out->reserve(head.size());
  size_t p = 0;
  bool dropping = false;
  while (p < head.size()) {
    size_t lf = head.find('\n', p);
    size_t n = (lf == std::string::npos ? head.size() : lf + 1) - p;
    std::string_view line(head.data() + p, n);
    p += n;
    bool cont = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!cont) {
      // Xref names this base's own numbers: it never leaves it (a server
      // taking a post refuses it).
      dropping = StartsNoCase(line, "Xref:") || (drop_path && StartsNoCase(line, "Path:")) ||
                 (own_lines && (StartsNoCase(line, "Message-ID:") || StartsNoCase(line, "Date:") ||
                                StartsNoCase(line, "X-Newsreader: Brisel")));
    }
    if (!dropping) out->append(line);
  }
  return true;
}

}  // namespace

void DropArticle(int slot) {
  FeedConn& c = C(slot);
  c.art.reset();
  c.art_pos = c.art_end = 0;
  ++c.generation;
  CancelThrottle(S(slot));
  S(slot).sBuffer.clear();
  S(slot).sOffset = 0;
}

namespace {

enum class Read { kEntry, kEnd, kYoung, kMore };

// The next entry of the list to work on: as_timeline, as_msgid, sLength
// and the entry's place set, its first group in *group. Finished, broken
// and too old entries are passed over, a long run of them in turns (kMore).
Read ReadEntry(int slot, std::string* group) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  std::string line;
  off_t at;
  bool overlong;
  for (int turn = 0; turn < 2000; ++turn) {
    if (!c.list.Next(&line, &at, &overlong)) return Read::kEnd;
    if (line.empty()) continue;
    if (overlong || line[0] != '+') {
      print("UpStream: Illegal line in post-file (%s): [%s]. Skipped. \r\n", k.as_filename.c_str(),
            line.substr(0, 200).c_str());
      continue;
    }
    XoverFields f;
    int bad = ScanXover(line, &f);
    if (f.sx_deleted) {
      if (aDsp) print("Upstream: Message was deleted. skipped.\r\n");
      continue;
    }
    if (bad || f.msgid.empty()) {
      print("(f%d) Error in FeedLine (%d)\r\n", slot, f.stage);
      continue;
    }
    k.as_timeline = line;
    c.entry_at = at;
    c.entry_open = true;
    k.as_msgid = std::string(f.msgid);
    k.sLength = f.size;
    if (c.type > 0 && f.subject.find("cmsg ") != std::string_view::npos) {
      EntryDone(slot);
      CountDone(f.size, false);
      continue;
    }
    if ((k.as_min_age > 0 || k.as_max_age > 0) && f.sx_creation > 0) {
      long age = static_cast<long>(time(nullptr)) - f.sx_creation;
      if (k.as_min_age > 0 && age < k.as_min_age) {
        if (tDsp) print("Feed: Message too young (Age: %ld sec). Feeding stop and continued later.\r\n", age);
        return Read::kYoung;
      }
      if (k.as_max_age > 0 && age > k.as_max_age) {
        print("Feed: Message too old (Age: %ld sec). Skipped.\r\n", age);
        EntryDone(slot);
        CountDone(f.size, false);
        continue;
      }
    }
    *group = FirstGroup(f.sx_ext2);
    if (group->empty()) {
      print("(f%d) Error in FeedLine (%d)\r\n", slot, 10);
      EntryDone(slot);
      CountDone(f.size, false);
      continue;
    }
    Status(slot, "Send: ", std::string(f.subject));
    return Read::kEntry;
  }
  return Read::kMore;
}

// The list is worked through: it goes, and the run ends well.
void EndOfList(int slot, SOCKET s) {
  Slot& k = S(slot);
  print("(%d) End of posting file reached. Post terminated normally.\r\n", slot);
  C(slot).list.Close();
  if (!RemoveFile(k.as_filename) && errno != ENOENT)
    print("Could not remove PostFile (%s) [code:%d]\r\n", k.as_filename.c_str(), errno);
  FeedEnd(slot, s, FEED_DONE);
}

// Another turn of `step` from the loop, unless the run changed meanwhile.
void Later(int slot, void (*step)(int, SOCKET), unsigned ms = 0) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  const uint64_t gen = c.generation;
  const int sid = k.sId;
  CancelThrottle(k);
  k.as_timer = SetCallbackTimer(ms, [slot, gen, sid, step] {
    Slot& t = S(slot);
    t.as_timer = 0;
    if (t.sUse == kSlotInUse && t.sId == sid && C(slot).running && C(slot).generation == gen) step(slot, static_cast<SOCKET>(sid));
  });
}

int StopLevel(const FeedConn& c) { return c.type > 0 ? feed_stop : feed_defstop; }

void StopByUser(int slot, SOCKET s, int level) {
  if (C(slot).type > 0)
    wprint("(%d) Feed#%d: Stopped by users request\r\n", slot, C(slot).type);
  else
    print("(%d) UpStream: Stopped manually by User\r\n", slot);
  FeedEnd(slot, s, level >= 2 ? FEED_USER_NOW : FEED_USER);
}

}  // namespace

// Step 5.
void FeedNext(int slot, SOCKET s) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  if (!c.running) return;
  c.entry_open = false;
  k.as_timeline.clear();
  DropArticle(slot);
  if (int level = StopLevel(c)) {
    StopByUser(slot, s, level);
    return;
  }
  std::string group;
  for (;;) {
    switch (ReadEntry(slot, &group)) {
      case Read::kEnd:
        EndOfList(slot, s);
        return;
      case Read::kYoung:
        FeedEnd(slot, s, FEED_YOUNG);
        return;
      case Read::kMore:
        Later(slot, FeedNext);
        return;
      case Read::kEntry:
        break;
    }
    if (group == k.as_newsgroup && c.refused_group == group) {
      // Refused for an entry before in this pass: no need to ask again.
      if (!AppendFail(c.fail, k.as_timeline)) {
        eprint("Feed: Cannot create feed-fail-file. Failed article lost. (%s)\r\n", c.fail.c_str());
        FeedEnd(slot, s, FEED_REFUSED);
        return;
      }
      CountDone(k.sLength, false);
      EntryDone(slot);
      continue;
    }
    break;
  }
  if (group == k.as_newsgroup || k.as_ihave == 2) {
    k.as_newsgroup = group;
    Offer(slot, s);
    return;
  }
  k.as_newsgroup = group;
  c.refused_group.clear();
  Status(slot, "Post:", "Group(" + group + ")");
  Send(slot, s, "group " + group + "\r\n", kUpFeedGroupSent);
}

// ---- streaming (RFC 4644) ----------------------------------------------------
//
// A target that takes MODE STREAM gets its articles by TAKETHIS without a
// round trip each: up to kWindow are on the way, and the answers, which come
// in order, mark each entry done or stop the run. A stop keeps every entry
// on the way whose answer has not come.

namespace {

constexpr size_t kWindow = 16;
// Bytes held in the send queue before more articles are read.
constexpr size_t kStreamBacklog = 1 << 20;

void StreamFill(int slot, SOCKET s) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  if (!c.running) return;
  k.asMode = kUpStreaming;
  k.sTimerAct = to_feed;
  if (c.young) {
    if (c.flight.empty()) FeedEnd(slot, s, FEED_YOUNG);
    return;
  }
  if (c.flight.empty() && ws_pending_out(s) >= kStreamBacklog) {
    // Nothing will answer before the queue drains: look again soon.
    Later(slot, StreamFill, 20);
    return;
  }
  while (c.flight.size() < kWindow && ws_pending_out(s) < kStreamBacklog) {
    if (int level = StopLevel(c)) {
      if (c.flight.empty()) StopByUser(slot, s, level);
      return;
    }
    std::string group;
    switch (ReadEntry(slot, &group)) {
      case Read::kEnd:
        // Entries queued while the last answers come are read then.
        if (c.flight.empty()) EndOfList(slot, s);
        return;
      case Read::kYoung:
        // The young entry stays in hand (and in the list) until the
        // answers on the way have come: nothing after it goes first.
        c.young = true;
        if (c.flight.empty()) FeedEnd(slot, s, FEED_YOUNG);
        return;
      case Read::kMore:
        Later(slot, StreamFill);
        return;
      case Read::kEntry:
        break;
    }
    int r = Lookup(slot);
    if (r > 0) {
      Skip(slot, s, false);
      continue;
    }
    if (r < 0) {
      FeedEnd(slot, s, FEED_REFUSED);
      return;
    }
    k.sFirst = 1;
    std::string out = "takethis " + k.as_msgid + "\r\n", header;
    int64_t hlen = 0;
    if (!BuildHeader(slot, &header, &hlen)) {
      print("Asnyc feeding: error reading file (%d)! Sending aborted.\r\n", errno);
      FeedEnd(slot, s, FEED_LOST);
      return;
    }
    out += header;
    c.art_pos += hlen;
    const int64_t rest = c.art_end - c.art_pos;
    std::string last;
    const bool crlf = c.art_end - c.art_pos < 2 ? (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0)
                                                : PreadAppend(c.art.get(), c.art_end - 2, 2, last) && last == "\r\n";
    const char* end = crlf ? ".\r\n" : "\r\n.\r\n";
    bool ok;
    if (rest <= kOneWrite) {
      ok = PreadAppend(c.art.get(), c.art_pos, static_cast<size_t>(rest), out);
      out += end;
      ok = ok && SocketSendData(s, out) == 1;
    } else {
      int fd = dup(c.art.get());
      ok = SocketSendData(s, out) == 1 && fd >= 0 &&
           ws_send_file(s, UniqueFd(fd), c.art_pos, static_cast<size_t>(rest)) == 1 && SocketSendData(s, end) == 1;
    }
    if (!ok) {
      print("Async feeding:  Could not Send Data(send): Error: %s\r\n", SocketErrorText(ws_last_error()).c_str());
      FeedEnd(slot, s, FEED_LOST);
      return;
    }
    ++k.ssMessages;
    k.sTrafout += static_cast<long>(out.size() + (rest > kOneWrite ? static_cast<size_t>(rest) + strlen(end) : 0));
    c.flight.push_back(Flight{c.entry_at, k.as_timeline, k.as_msgid, k.sLength});
    c.entry_open = false;
    k.as_timeline.clear();
    DropArticle(slot);
  }
}

void StreamReply(int slot, SOCKET s, long code, const std::string& text) {
  FeedConn& c = C(slot);
  if (c.flight.empty()) {
    print("(%d) Feed: Answer without an article on the way ignored (%s)\r\n", slot, text.c_str());
    return;
  }
  const Flight f = c.flight.front();
  // Answers come in order and name their article: one that names another
  // means the two sides are out of step, and nothing can be marked done.
  std::string named;
  if (size_t lt = text.find('<'); lt != std::string::npos) named = text.substr(lt, text.find('>', lt) - lt + 1);
  if ((code == 239 || code == 439) && !named.empty() && named != f.msgid) {
    print("! Answer for (%s) while (%s) was expected !\r\n", named.c_str(), f.msgid.c_str());
    FeedEnd(slot, s, FEED_REFUSED);
    return;
  }
  if (code == 239 || code == 439) {
    c.flight.pop_front();
    if (code == 439 && SaysAlreadyThere(code, text)) {
      print("Feed: Article already there (%s): done.\r\n", CutCr(text).c_str());
      if (afeed_anz > 0) --afeed_anz;
      afeed_size = std::max(0LL, afeed_size - f.size);
      ++dfeed_anz;
    } else {
      if (code == 439) print("Feed: Article not wanted (%s). skipped.\r\n", CutCr(text).c_str());
      CountDone(f.size, code == 239);
    }
    MarkEntryDone(c.list.fd(), f.at, f.line);
    StreamFill(slot, s);
    return;
  }
  print("! Expected (239 article transferred ok) for (%s) !\r\n", f.msgid.c_str());
  print("! Answer was: (%s)\r\n", text.c_str());
  FeedEnd(slot, s, code == 436 || code == 400 ? FEED_LATER : FEED_REFUSED);
}

}  // namespace

// Step 7.
void SendArticleStart(int slot, SOCKET s) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  k.asMode = kUpArticleStarting;
  if (!GetGroupNumber(k.as_newsgroup))
    print("Feed(#%d): Warning: Newsgroup not found (%s)\r\n", c.type, k.as_newsgroup.c_str());
  if (!c.art.valid()) {
    print("UpstreamSendArticle(): Could not find the message (%s). Skipped!\r\n", k.as_msgid.c_str());
    // The server waits for an article now: an empty one is refused by it,
    // and the stream stays in step.
    k.asMode = kUpArticleSent;
    if (asOut(slot, s, ".\r\n") != 0) FeedEvent(slot, s, EV_FEEDLOST);
    return;
  }
  ++k.ssMessages;
  // IHAVE offers the article by its Message-ID: it goes with it and its Date.
  k.sFirst = (c.type > 0 || (c.type == kFeedAutoPost && c.peer) || k.as_ihave != 0) ? 1 : (feed_servermode ? 1 : 2);
  std::string header;
  int64_t hlen = 0;
  if (!BuildHeader(slot, &header, &hlen)) {
    print("Asnyc feeding: error reading file (%d)! Sending aborted.\r\n", errno);
    k.asMode = kUpFeedStopped;
    FeedEvent(slot, s, EV_FEEDLOST);
    return;
  }
  c.art_pos += hlen;
  // A stored article ends in CR LF; one that does not gets it before the
  // terminator, or the terminator would end its last line.
  std::string last;
  if (c.art_end - 2 >= c.art_pos - hlen && PreadAppend(c.art.get(), c.art_end - 2, 2, last))
    c.art_ends_in_crlf = last == "\r\n";
  else
    c.art_ends_in_crlf = !header.empty() && header.back() == '\n' && c.art_pos >= c.art_end;
  c.speed = Speed(slot);
  k.sBuffer = header;
  k.sOffset = 0;
  k.asMode = kUpArticleSending;
  SendMore(slot, s);
}

namespace {

void SendFailed(int slot, SOCKET s) {
  print("Async feeding:  Could not Send Data(send): Error: %s\r\n", SocketErrorText(ws_last_error()).c_str());
  print("(f%d) Terminate feed with error\r\n", slot);
  S(slot).asMode = kUpFeedStopped;
  FeedEvent(slot, s, EV_FEEDLOST);
}

void Finish(int slot, SOCKET s) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  if (aDsp) print("Feed sending done.\r\n");
  std::string end = c.art_ends_in_crlf ? ".\r\n" : "\r\n.\r\n";
  DropArticle(slot);
  k.asMode = kUpArticleSent;
  k.sTimerAct = to_feed;
  if (SocketSendData(s, end) != 1) {
    SendFailed(slot, s);
    return;
  }
  k.sTrafout += static_cast<long>(end.size());
}

}  // namespace

void SendMore(int slot, SOCKET s) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  if (k.asMode != kUpArticleSending || !c.art.valid()) return;
  const int level = c.type > 0 ? feed_stop : feed_defstop;
  if (level >= 2) {
    print("Feeding Socket (%d) [%d] aborted by Users request\r\n", slot, k.sId);
    // The article cannot be ended cleanly: the connection goes, the entry
    // stays in the list.
    FeedEnd(slot, s, FEED_USER_NOW);
    return;
  }
  k.sTimerAct = to_feed;
  const int64_t rest = c.art_end - c.art_pos;
  if (c.speed == 0) {
    // As fast as the connection takes it: the whole article is queued at
    // once, a large body as a file segment that never sits in memory.
    std::string out;
    out.swap(k.sBuffer);
    bool ok;
    if (rest <= kOneWrite) {
      if (!PreadAppend(c.art.get(), c.art_pos, static_cast<size_t>(rest), out)) {
        print("Asnyc feeding: error reading file (%d)! Sending aborted.\r\n", errno);
        k.asMode = kUpFeedStopped;
        FeedEvent(slot, s, EV_FEEDLOST);
        return;
      }
      out += c.art_ends_in_crlf ? ".\r\n" : "\r\n.\r\n";
      ok = SocketSendData(s, out) == 1;
      k.sTrafout += static_cast<long>(out.size());
      c.art_pos = c.art_end;
      if (!ok) {
        SendFailed(slot, s);
        return;
      }
      DropArticle(slot);
      k.asMode = kUpArticleSent;
      return;
    }
    ok = out.empty() || SocketSendData(s, out) == 1;
    int fd = ok ? dup(c.art.get()) : -1;
    ok = ok && fd >= 0 && ws_send_file(s, UniqueFd(fd), c.art_pos, static_cast<size_t>(rest)) == 1;
    if (!ok) {
      SendFailed(slot, s);
      return;
    }
    k.sTrafout += static_cast<long>(out.size() + static_cast<size_t>(rest));
    c.art_pos = c.art_end;
    Finish(slot, s);
    return;
  }
  // Paced: one block per period, and every byte counts against the pace,
  // the header and the end line too. The pace belongs to the connection,
  // not to the article: the next article's first block waits out the
  // period the last one started, so small articles are paced as well.
  const int64_t now = LoopNowMs();
  if (now >= c.next_ms && ws_pending_out(s) <= kPacedBacklog) {
    std::string out;
    out.swap(k.sBuffer);
    int64_t block = std::clamp<int64_t>(std::min<int64_t>(c.speed, 8192), 128, 8192);
    block = std::min(block, rest);
    if (block > 0 && !PreadAppend(c.art.get(), c.art_pos, static_cast<size_t>(block), out)) {
      print("Asnyc feeding: error reading file (%d)! Sending aborted.\r\n", errno);
      k.asMode = kUpFeedStopped;
      FeedEvent(slot, s, EV_FEEDLOST);
      return;
    }
    c.art_pos += block;
    const bool last = c.art_pos >= c.art_end;
    // The end line goes in the same write: alone it would wait for the
    // acknowledgement of the block before it.
    if (last) out += c.art_ends_in_crlf ? ".\r\n" : "\r\n.\r\n";
    if (tDsp) print("[feed:%ld]\r\n", static_cast<long>(block));
    if (SocketSendData(s, out) != 1) {
      SendFailed(slot, s);
      return;
    }
    k.sTrafout += static_cast<long>(out.size());
    // From the time this block was due, so that a late timer does not slow
    // the pace; after an idle spell from now.
    const int64_t base = c.next_ms > now - 1000 ? c.next_ms : now;
    c.next_ms = base + static_cast<int64_t>(out.size()) * 1000 / c.speed;
    if (last) {
      if (aDsp) print("Feed sending done.\r\n");
      DropArticle(slot);
      k.asMode = kUpArticleSent;
      return;
    }
  }
  const int64_t wait = std::max<int64_t>(c.next_ms - now, 20);
  if (aDsp) print("Next Feed-Timer: %ld mSec\r\n", static_cast<long>(wait));
  CancelThrottle(k);
  const uint64_t gen = c.generation;
  const int sid = k.sId;
  k.as_timer = SetCallbackTimer(static_cast<unsigned>(wait), [slot, gen, sid] {
    Slot& t = S(slot);
    t.as_timer = 0;
    if (t.sUse != kSlotInUse || t.sId != sid || C(slot).generation != gen) return;
    SendMore(slot, static_cast<SOCKET>(sid));
  });
}

// Step 8.
void FeedEnd(int slot, SOCKET s, int code) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  if (!c.running) return;
  DropArticle(slot);
  c.running = false;
  if (code != FEED_DONE) {
    int r = RewriteList(slot);
    if (r) code = r;
  }
  c.list.Close();
  c.flight.clear();
  c.entry_open = false;
  k.as_timeline.clear();
  feed_lastcode = code;
  FeedStat(code);
  RunningFlag(c.type) = 0;
  if (c.type == kFeedDefault && code == FEED_DONE) feed_defanz = 0;
  if (c.type == kFeedDefault && code != FEED_DONE && code != FEED_USER && code != FEED_USER_NOW)
    FeedRetryLater(kFeedDefault);
  if (code == FEED_DONE) {
    Status(slot, "Feed:", "finished OK.");
  } else if (code == FEED_YOUNG) {
    Status(slot, "Feed:", "done. Young messages waiting.");
  } else {
    Status(slot, "Feed:", "abnormal termination.");
  }
  const bool alive = k.sUse == kSlotInUse && k.sId >= 0 && k.sId == static_cast<int>(s);
  const int type = c.type;
  if (alive) {
    if (code == FEED_LOST || code == FEED_USER_NOW) {
      // In the middle of an exchange: the stream cannot be used again.
      c.fed = false;
      KillAndRelease(slot);
    } else if (code == FEED_REFUSED) {
      print("Upstream-Error: Close the socket.\r\n");
      c.fed = false;
      AsQuit(slot);
    } else if (k.as_ihave == 0 && (code != FEED_DONE || (type >= 0 && feed_automatic))) {
      GoIdle(slot, code == FEED_DONE ? "Feed: idle" : "Feed: abnormal termination.");
    } else {
      c.fed = false;
      AsQuit(slot);
    }
  }
  if (type > 0) NextFeed();
}

}  // namespace upstream_feed

using namespace upstream_feed;

void FeedSetLocalCheck(int (*check)(int slot)) { local_check = check; }

void FeedSetupSlot(int slot) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  c.list.Close();
  c.art.reset();
  c.type = pending.type;
  c.fail = pending.fail;
  c.peer = pending.target.peer;
  c.stream = pending.target.streaming;
  c.flight.clear();
  c.young = false;
  c.entry_open = false;
  c.entry_at = -1;
  c.refused_group.clear();
  c.fed = true;
  c.running = true;
  c.next_ms = 0;
  ++c.generation;
  k.as_feedtype = pending.type;
  k.as_ihave = pending.target.ihave;
  k.as_min_age = pending.target.min_age;
  k.as_max_age = pending.target.max_age;
  k.as_outspeed = static_cast<int>(std::clamp<long>(pending.target.speed, 0, 1L << 30));
  k.as_filename = pending.list;
  k.as_timeline.clear();
  k.as_newsgroup = "No.Group.Selected";
  if (!c.list.Open(pending.list)) print("Cannot open PostFile(%s) [code:%d]!\r\n", pending.list.c_str(), errno);
}

bool FeedIhave(int slot) {
  if (slot <= 0 || slot >= kSlotCount) return false;
  return S(slot).sAction == ACT_FEED && S(slot).as_ihave != 0;
}

int FeedEvent(int slot, SOCKET s, int event) {
  if (slot <= 0 || slot >= kSlotCount) return -1;
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  switch (event) {
    case EV_LOGIN:
      if (!c.running) {
        // A reused connection whose run ended meanwhile.
        return 0;
      }
      if (!c.list.IsOpen()) {
        FeedEnd(slot, s, 11);
        return 0;
      }
      feed_started_ms = LoopNowMs();
      c.started_ms = feed_started_ms;
      c.sock = k.sId;
      if (c.stream && k.as_ihave != 0 && Speed(slot) == 0) {
        Send(slot, s, "mode stream\r\n", kUpModeStreamSent);
        return 0;
      }
      FeedNext(slot, s);
      return 0;
    case -2:
      // A write event: the send queue drains by itself; a stream may go on.
      if (c.running && k.asMode == kUpStreaming) StreamFill(slot, s);
      return 0;
    case EV_FEEDLOST:
      if (!c.running) return 0;
      print("Feed: posting failed.\r\n");
      ++feed_defput;
      FeedEnd(slot, s, FEED_LOST);
      return 0;
    case EV_STOP:
      if (!c.running) return 0;
      print("Feed: sending stopped; the rest of the list is kept.\r\n");
      ++feed_defput;
      FeedEnd(slot, s, FEED_REFUSED);
      return 0;
    default:
      print("(%d) Feed: socket %d, event %d is not one a feed takes (state %d).\r\n", slot, static_cast<int>(s), event, k.asMode);
      return -1;
  }
}

void FeedReply(int slot, SOCKET s, const std::string& reply) {
  Slot& k = S(slot);
  FeedConn& c = C(slot);
  const long code = ReplyCode(reply);
  const std::string text = CutCr(reply);
  if (!c.running) {
    print("(%d) Feed: Answer after the end of the feed ignored (%s)\r\n", slot, text.c_str());
    return;
  }
  const bool post = k.as_ihave == 0;
  switch (k.asMode) {
    case kUpModeStreamSent:
      if (code == 203) {
        StreamFill(slot, s);
      } else {
        print("Feed: the server does not stream (%s): IHAVE one at a time.\r\n", text.c_str());
        FeedNext(slot, s);
      }
      return;
    case kUpStreaming:
      StreamReply(slot, s, code, text);
      return;
    case kUpFeedGroupSent:
      if (code == 211) {
        if (tDsp) print("Feed: Group-Messages: (%s)\r\n", text.c_str());
        Offer(slot, s);
      } else if (code == 411) {
        if (post) {
          eprint("Upstream: Group not found (%s)!  Skipped & Try later.\r\n", k.as_newsgroup.c_str());
          c.refused_group = k.as_newsgroup;
          ToFailList(slot, s);
        } else {
          print("Upstream: Group not found (%s)!  Skipped.\r\n", k.as_newsgroup.c_str());
          Skip(slot, s);
        }
      } else if ((code == 500 || code == 401) && !post) {
        // A transit server knows no GROUP (or only after a mode change that
        // would end its IHAVE); IHAVE needs none.
        print("Feed: the server knows no GROUP: offering without it.\r\n");
        k.as_ihave = 2;
        Offer(slot, s);
      } else if (code == 502 || code == 480) {
        print(code == 502 ? "! 502 no permission to read that group. \r\n"
                          : "! 480 permission denied to access that group. \r\n");
        print("Post anyway to (%s)!\r\n", k.as_newsgroup.c_str());
        Offer(slot, s);
      } else {
        print("(%d) [%s] Group Selection error: \r\n", slot, HostLabel(k));
        print("! Can select group (211 missing) (%s) Answer:(%s)!\r\n", k.as_newsgroup.c_str(), text.c_str());
        c.refused_group = k.as_newsgroup;
        ToFailList(slot, s);
      }
      return;
    case kUpStatSent:
      if (code == 223) {
        AlreadyThere(slot, s, text);
      } else if (code == 430) {
        Status(slot, "Post: Message", "(" + k.as_msgid + ") [" + k.as_newsgroup + "]");
        Send(slot, s, "post\r\n", kUpPostSent);
      } else {
        print("Feed: Unknown answer for 'stat %s': (%s). Abort this.\r\n", k.as_msgid.c_str(), text.c_str());
        FeedEnd(slot, s, FEED_REFUSED);
      }
      return;
    case kUpPostSent:
      if (code == 340) {
        SendArticleStart(slot, s);
      } else {
        print("Feed: Posting not possible here(%s)!\r\n", HostLabel(k));
        print("Feed: Expected (340) Answer was: (%s)\r\n", text.c_str());
        FeedEnd(slot, s, FEED_REFUSED);
      }
      return;
    case kUpIhaveSent:
      if (code == 335) {
        SendArticleStart(slot, s);
      } else if (SaysAlreadyThere(code, text)) {
        AlreadyThere(slot, s, text);
      } else if (code == 437) {
        print("Feed: 437 Article rejected. dont try again.. skip it.\r\n");
        ToFailList(slot, s);
      } else if (code == 436) {
        print("Feed: 436 Transfer failed. try later.. stop and keep the rest.\r\n");
        FeedEnd(slot, s, FEED_LATER);
      } else {
        print("Feed: Posting not possible here(%s)!\r\n", HostLabel(k));
        print("Feed: Expected (335) Answer was: (%s)\r\n", text.c_str());
        FeedEnd(slot, s, FEED_REFUSED);
      }
      return;
    case kUpArticleStarting:
    case kUpArticleSending:
      // The server answers before the article is complete: it refuses it,
      // and what is still queued cannot be taken back.
      print("(%d) Feed: Answer while sending (%s)\r\n", slot, text.c_str());
      FeedEnd(slot, s, FEED_LOST);
      return;
    case kUpArticleSent:
      if (!post) {
        if (code == 235) {
          print("Article sent OK.\r\n");
          CountDone(k.sLength, true);
          EntryDone(slot);
          FeedNext(slot, s);
        } else if (SaysAlreadyThere(code, text)) {
          AlreadyThere(slot, s, text);
        } else if (code == 437) {
          print("Answer: (%s) Forget this article (%s)\r\n", text.c_str(), k.as_msgid.c_str());
          ToFailList(slot, s);
        } else if (code == 436) {
          print("Feed: 436 Transfer failed. try later.. stop and keep the rest.\r\n");
          FeedEnd(slot, s, FEED_LATER);
        } else {
          print("! Expected (235 article transfered ok) !\r\n");
          print("! Answer was: (%s)\r\n", text.c_str());
          FeedEnd(slot, s, FEED_REFUSED);
        }
      } else {
        if (code == 240) {
          print("Article sent OK.\r\n");
          CountDone(k.sLength, true);
          EntryDone(slot);
          FeedNext(slot, s);
        } else if (SaysAlreadyThere(code, text)) {
          AlreadyThere(slot, s, text);
        } else if (code == 441) {
          // Refused for its content: kept in the failure list for a repost.
          eprint("Posting failed (%s) (%s). Kept in the failure list.\r\n", text.c_str(), k.as_msgid.c_str());
          ToFailList(slot, s);
        } else {
          print("! Expected (240 article posted ok) !\r\n");
          print("! Answer was: (%s)\r\n", text.c_str());
          FeedEnd(slot, s, FEED_REFUSED);
        }
      }
      return;
    default:
      print("(%d) Feed: Answer in state %d ignored (%s)\r\n", slot, k.asMode, text.c_str());
      return;
  }
}

void FeedRelease(int slot) {
  if (slot <= 0 || slot >= kSlotCount) return;
  FeedConn& c = C(slot);
  if (c.running) {
    // The list is whole: what was done is marked in it, the rest waits.
    c.running = false;
    ++feed_defput;
    DropArticle(slot);
    c.list.Close();
    c.flight.clear();
    RunningFlag(c.type) = 0;
    feed_lastcode = FEED_LOST;
    if (c.type == kFeedDefault) FeedRetryLater(kFeedDefault);
    if (c.type > 0) NextFeed();
  }
  c.fed = false;
}
