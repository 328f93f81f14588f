// Feeding, the queue and start side: entries appended to the lists, the
// starts of the default, numbered and auto-poster feeds, the rewrite of an
// interrupted list and the statistics.
#include "upstream/feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "store/article.h"
#include "store/base.h"
#include "store/groups.h"
#include "upstream/feed_internal.h"
#include "upstream/session.h"
#include "upstream/session_internal.h"

// Entries appended to the default list since the automatic feed last started; FeedAutoTick starts
// a run when it is positive.
int feed_defanz = 0;
// The running flags are set before StartJob so that a start reached again in the meantime sees
// them; they are cleared when no run started, or through FeedFlagOff and FeedAllow.
int feed_defactive = 0, feed_active = 0, feed_apactive = 0, feed_activenumber = 0;
// While nonzero, NextFeed and FeedAutoTick start nothing new of that kind.
int feed_stop = 0, feed_defstop = 0, feed_defput = 0;
// Per run: t scanned in the list, a still to send, b sent, c failed, d already at the target;
// sizes are bytes, shown in units of 1000.
long tfeed_anz = 0, afeed_anz = 0, bfeed_anz = 0, cfeed_anz = 0;
long dfeed_anz = 0;
long long tfeed_size = 0, afeed_size = 0, bfeed_size = 0, cfeed_size = 0;
// -1 until a run has ended; FeedStatus prints the last run only once this is 0 or more, or while a
// feed runs.
int feed_lastcode = -1;
int feed_retry_seconds = 60;

namespace upstream_feed {

// Indexed by slot number; the loops use 1 to sMax.
std::array<FeedConn, kSlotCount> conns;
// The job handed to the slot's setup: it is set just before FeedSetupSlot or StartUpstreamAction
// runs.
FeedJob pending;
// 0 means no start time, and FeedStat then prints no speed or duration.
int64_t feed_started_ms = 0;

// ---- the list reader ---------------------------------------------------------

bool ListReader::Open(const std::string& path) {
  Close();
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  fd_ = UniqueFd(fd);
  return true;
}

void ListReader::Close() {
  fd_.reset();
  buf_.clear();
  at_ = 0;
  base_ = pos_ = 0;
  eof_ = false;
}

// Drops the bytes already taken, moves base_ on by that many, and reads 64 KiB at the file offset
// just past the buffer. With base_ 0, at_ 100 and 150 bytes held, this gives base_ 100 with 50
// bytes held, and the read starts at offset 150. pread leaves the file position alone.
bool ListReader::Fill() {
  // Never sticky: entries appended while a run reads the list are read too.
  if (at_ > 0) {
    base_ += static_cast<off_t>(at_);
    buf_.erase(0, at_);
    at_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + 65536);
  ssize_t n;
  do {
    n = pread(fd_.get(), buf_.data() + old, 65536, base_ + static_cast<off_t>(old));
  } while (n < 0 && errno == EINTR);
  buf_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
  if (n <= 0) eof_ = true;
  return n > 0;
}

// Returns one line without CR or LF, sets *start to its file offset and leaves Position() just
// past it. A line longer than kMaxLine comes back with *overlong set and only its first kMaxLine
// bytes; the rest is read off up to its LF. False only when no byte is left.
bool ListReader::Next(std::string* line, off_t* start, bool* overlong) {
  *overlong = false;
  line->clear();
  if (!fd_.valid()) return false;
  *start = base_ + static_cast<off_t>(at_);
  for (;;) {
    size_t lf = buf_.find('\n', at_);
    if (lf != std::string::npos) {
      size_t len = lf - at_;
      // kMaxLine + 1 bytes are enough for the check below to see that the line is too long.
      if (!*overlong) line->assign(buf_, at_, std::min(len, kMaxLine + 1));
      at_ = lf + 1;
      break;
    }
    if (!*overlong && buf_.size() - at_ > kMaxLine) {
      // Keep the start for the log; the rest is read off, never held.
      line->assign(buf_, at_, kMaxLine);
      *overlong = true;
    }
    // While inside an over-long line the whole buffer is dropped on each round, so memory stays at
    // about one read.
    if (*overlong) at_ = buf_.size();
    if (!Fill()) {
      // The last line may lack its line end.
      if (!*overlong) line->assign(buf_, at_, buf_.size() - at_);
      bool any = buf_.size() > at_ || *overlong;
      at_ = buf_.size();
      pos_ = base_ + static_cast<off_t>(at_);
      if (!any) return false;
      break;
    }
  }
  if (line->size() > kMaxLine) *overlong = true;
  while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
  pos_ = base_ + static_cast<off_t>(at_);
  return true;
}

// ---- list files --------------------------------------------------------------

namespace {

bool AppendEntry(const std::string& path, const std::string& entry) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  UniqueFd f(fd);
  // One write: a reader never meets half an entry, and a crash leaves
  // the entry whole or not at all.
  return WriteAllFd(fd, entry);
}

// A field of a list entry: tabs, CR, LF and the record separator become
// blanks or go.
std::string Clean(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\r' || c == '\n') continue;
    out += (c == '\t' || c == '\x1e') ? ' ' : c;
  }
  return out;
}

// The list entry of a stored article, empty when it cannot be read.
std::string BuildEntry(const std::string& group, const std::string& msgid) {
  // The store's caller may still use its article handle.
  FILE* saved_fp = base_fp;
  std::string saved_name = base_fname;
  long saved_len = base_length;
  base_fp = nullptr;
  std::string head;
  long long size = 0;
  if (DataGetArticle(2, msgid, 0, group) == 0 && base_fp) {
    size = base_length;
    // Only the header is needed: it is read in pieces up to its end (at
    // most 64 KiB), not the whole start of a large article.
    const size_t limit = static_cast<size_t>(std::min<long long>(size, 65536));
    // Stops at the blank line, at the limit or at a short read, whichever comes first.
    while (head.size() < limit && head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
      size_t old = head.size(), want = std::min<size_t>(8192, limit - old);
      head.resize(old + want);
      size_t got = fread(head.data() + old, 1, want, base_fp);
      head.resize(old + got);
      if (got < want) break;
    }
    cclose(base_fp);
  }
  base_fp = saved_fp;
  base_fname = saved_name;
  base_length = saved_len;
  if (head.empty()) return {};
  size_t end = head.find("\r\n\r\n");
  if (end == std::string::npos) end = head.find("\n\n");
  // Keeps the line end of the last header line, so FindHeader sees a whole last field.
  if (end != std::string::npos) head.resize(end + 2);
  auto field = [&](const char* name) {
    std::string v;
    FindHeader(head, name, &v);
    return Clean(v);
  };
  std::string groups = field("Newsgroups");
  if (groups.empty()) groups = group;
  std::string lines = field("Lines");
  if (lines.empty()) lines = "0";
  std::string entry = "+000000000\t0\t" + field("Subject") + "\t" + field("From") + "\t" + field("Date") + "\t" +
                      Clean(msgid) + "\t";
  std::string tail = "\t" + std::to_string(size) + "\t" + lines + "\t\t" + groups + "\t";
  std::string refs = field("References");
  // The entry must stay readable as one line: long reference chains lose
  // their oldest Message-IDs first, never the entry itself.
  const size_t room = ListReader::kMaxLine - 24;
  if (entry.size() + tail.size() > room) {
    // Only Subject and From can be this long: they are cut, the article
    // itself goes as it is.
    std::string subject = field("Subject").substr(0, 1000), from = field("From").substr(0, 1000);
    entry = "+000000000\t0\t" + subject + "\t" + from + "\t" + field("Date").substr(0, 200) + "\t" + Clean(msgid) + "\t";
    // With a long tail, Newsgroups is replaced by the group the article is stored in, and Lines is
    // cut to 20 bytes.
    if (tail.size() > room / 2) tail = "\t" + std::to_string(size) + "\t" + lines.substr(0, 20) + "\t\t" + group + "\t";
    if (entry.size() + tail.size() > room) return {};
  }
  // References are cut from the front, then to the first "<" left, so only whole IDs remain: "<a>
  // <b> <c>" with room for 6 gives "b> <c>" and then "<c>".
  if (entry.size() + refs.size() + tail.size() > room) {
    size_t keep = room - entry.size() - tail.size();
    refs = refs.substr(refs.size() - keep);
    size_t lt = refs.find('<');
    refs = lt == std::string::npos ? std::string() : refs.substr(lt);
  }
  entry += refs + tail;
  entry += '\x1e';
  entry += std::to_string(static_cast<long long>(time(nullptr)));
  entry += "\r\n";
  return entry;
}

// "newsgroup" and "notgroup" of a numbered feed: names or wildcard forms,
// separated by commas or blanks; a name matches only as a whole.
bool GroupListed(std::string_view setting, const std::string& group) {
  std::string s(setting);
  for (char& c : s)
    if (c == ',' || c == ';') c = ' ';
  for (std::string_view w : SplitWords(s)) {
    bool neg = !w.empty() && w[0] == '!';
    if (neg) w.remove_prefix(1);
    if (!w.empty() && MaskMatch(w, group)) return !neg;
  }
  return false;
}

std::string FeedIni(int n) { return PathJoin(datadir, "feed" + std::to_string(n) + ".ini"); }

// A settings file that holds a password is kept private.
void KeepPrivate(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077)) {
    chmod(path.c_str(), 0600);
    wprint("Settings with a feed password (%s) were readable by others: now private.\r\n", path.c_str());
  }
}

void ResetStats() {
  tfeed_anz = afeed_anz = bfeed_anz = cfeed_anz = dfeed_anz = 0;
  tfeed_size = afeed_size = bfeed_size = cfeed_size = 0;
}

// 0 means no retry is waiting.
int64_t retry_at = 0;  // the automatic default feed waits until then after a failure
bool first_tick = true;

// Step 3: scan the list, then reuse a connection or open one.
int StartJob(const FeedJob& job) {
  print("FeedOut(%s): Now sending upstream...\r\n", job.list.c_str());
  if (!FileExists(job.list)) {
    print("No articles found for sending upstream (%s). Job terminated.\r\n", job.list.c_str());
    return 1;
  }
  ListReader scan;
  if (!scan.Open(job.list)) {
    print("Cannot open PostFile(%s) [code:%d]!\r\n", job.list.c_str(), errno);
    return 2;
  }
  ResetStats();
  std::string line;
  off_t at;
  bool overlong;
  long first_created = -1;
  while (scan.Next(&line, &at, &overlong)) {
    if (overlong || line.empty() || line[0] != '+') continue;
    XoverFields f;
    if (ScanXover(line, &f) != 0 || f.sx_deleted) continue;
    if (first_created < 0) first_created = f.sx_creation;
    ++tfeed_anz;
    tfeed_size += f.size;
  }
  scan.Close();
  afeed_anz = tfeed_anz;
  afeed_size = tfeed_size;
  // With min_age 600 and a first entry created 200 s ago, the age 200 is below 600, so the whole
  // list waits (66).
  if (job.target.min_age > 0 && first_created > 0) {
    long age = static_cast<long>(time(nullptr)) - first_created;
    if (age < job.target.min_age) {
      print("Feed: Entire feed too young (Age: %ld sec). Trying later.\r\n", age);
      return 66;
    }
  }
  print("(f%d) Posting file scanned.\r\n", job.type);
  print("Feeding: %ld messages ( %.3f kBytes)\r\n", tfeed_anz, static_cast<double>(tfeed_size) / 1000.0);
  if (tfeed_anz == 0) {
    // Everything in it is done: no connection for nothing.
    print("(f%d) End of posting file reached. Post terminated normally.\r\n", job.type);
    if (!RemoveFile(job.list)) print("Could not remove PostFile (%s) [code:%d]\r\n", job.list.c_str(), errno);
    return 0;
  }
  const int port = job.target.port > 0 ? job.target.port : 119;
  // One run per list, however far its connection has got.
  for (int i = 1; i <= sMax; ++i) {
    const Slot& k = slots[static_cast<size_t>(i)];
    if (k.sUse == kSlotInUse && k.sMode == MODE_UPSTREAM && conns[static_cast<size_t>(i)].running && k.as_filename == job.list) {
      print("Upload: Already in progress (on sock#%d).\r\n", i);
      return 6;
    }
  }
  // Reuses an idle or feed-stopped connection to the same place, with the same user and the same
  // choice between IHAVE and POST; the slot is set up and sent EV_LOGIN as if it had just logged
  // in.
  for (int i = 1; i <= sMax; ++i) {
    Slot& k = slots[static_cast<size_t>(i)];
    FeedConn& c = conns[static_cast<size_t>(i)];
    if (k.sUse != kSlotInUse || k.sMode != MODE_UPSTREAM || !c.fed || k.sId < 0 || k.sId != c.sock) continue;
    if (!upstream_session::SamePlace(k, job.target.server, port, false)) continue;
    if (c.running) {
      print("Upload: Already in progress (on sock#%d).\r\n", i);
      return 6;
    }
    if (k.asMode != kUpFeedStopped && k.asMode != kUpIdle) continue;
    if (k.as_user != job.target.user || (job.target.ihave != 0) != (k.as_ihave != 0)) continue;
    print("Upload: Server (%s) already connected. Start directly.\r\n", job.target.server.c_str());
    pending = job;
    k.sAction = ACT_FEED;
    FeedSetupSlot(i);
    FeedEvent(i, static_cast<SOCKET>(k.sId), EV_LOGIN);
    return 0;
  }
  // A new connection reads its target from the post_* globals. post_ip stays empty unless the
  // server name parses as an address. The callers clear post_authpass after the start.
  pending = job;
  post_hostname = job.target.server;
  post_ip = NetAddr{};
  NetAddr ip;
  if (ParseAddr(job.target.server, &ip)) post_ip = ip;
  post_port = port;
  post_authflag = job.target.authflag;
  post_authuser = job.target.user;
  post_authpass = job.target.pass;
  post_servernumber = 0;
  post_filename = job.list;
  am_downmode = 0;
  // Only 5 counts as a failure here; any other result leaves the connection to report later.
  if (StartUpstreamAction(ACT_FEED) == 5) {
    print("UpstreamEvent(FEED): Cannot get a logical socket for posting (max reached?)! ");
    return 5;
  }
  return 0;
}

}  // namespace

// ---- shared with the sending side ----------------------------------------------

void MarkEntryDone(int fd, off_t at, const std::string& line) {
  if (fd < 0 || at < 0 || line.size() < 3 || line[0] != '+') return;
  char c = static_cast<char>(0x30 | (line[2] & 0x0F) | 8);
  ssize_t n;
  do {
    n = pwrite(fd, &c, 1, at + 2);
  } while (n < 0 && errno == EINTR);
  if (n != 1) print("Feed: Cannot mark the entry done in its list (code:%d)\r\n", errno);
}

// The entry comes without its line end; CRLF is added here.
bool AppendFail(const std::string& path, const std::string& entry) { return AppendEntry(path, entry + "\r\n"); }

// Numbered types share feed_active; kFeedAutoPost has feed_apactive; anything else is the default
// feed's. The reference lets FeedFlagOff clear the right one.
int& RunningFlag(int type) {
  if (type > 0) return feed_active;
  if (type == kFeedAutoPost) return feed_apactive;
  return feed_defactive;
}

// The new list is, in order: streamed entries still waiting for an answer, the entry in hand, and
// the unread rest of the old list from Position(). It is written to "feed.tmp", synced and renamed
// over the list. When nothing is left, both files are removed. 11, 12 and 13 are write, remove and
// rename failures.
int RewriteList(int slot) {
  Slot& k = slots[static_cast<size_t>(slot)];
  FeedConn& c = conns[static_cast<size_t>(slot)];
  const std::string& path = k.as_filename;
  if (path.empty()) {
    eprint("Feed-CopyRest: FATAL ! Filename lost.\r\n");
    return FEED_LOSTNAME;
  }
  // Without the list open nothing was read: it stays as it is.
  if (!c.list.IsOpen()) return 0;
  print("Upstream(%d): Create a reduced new Feed-File (%s) \r\n", slot, path.c_str());
  const std::string tmp = PathJoin(datadir, "feed.tmp");
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    eprint("Upstream(): Cannot create the new feed-file(%s) old:(%s)\r\n", tmp.c_str(), path.c_str());
    return 11;
  }
  UniqueFd o(out);
  bool ok = true;
  auto put = [&](const char* p, size_t n) { ok = ok && WriteAllFd(out, std::string_view(p, n)); };
  size_t written = 0;
  // Streamed articles whose answers never came, in list order, before the
  // entry in hand.
  for (const Flight& f : c.flight) {
    std::string e = f.line + "\r\n";
    put(e.data(), e.size());
    written += e.size();
  }
  if (c.entry_open && !k.as_timeline.empty()) {
    std::string e = k.as_timeline + "\r\n";
    put(e.data(), e.size());
    written += e.size();
  }
  if (c.list.IsOpen()) {
    std::vector<char> buf(65536);
    off_t from = c.list.Position();
    for (;;) {
      ssize_t n = pread(c.list.fd(), buf.data(), buf.size(), from);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      put(buf.data(), static_cast<size_t>(n));
      written += static_cast<size_t>(n);
      from += n;
    }
  }
  // Synced before the rename, so the rename never puts an unwritten file in the list's place.
  if (ok && fsync(out) != 0) ok = false;
  o.reset();
  if (!ok) {
    eprint("Upstream(): Cannot create the new feed-file(%s) old:(%s)\r\n", tmp.c_str(), path.c_str());
    RemoveFile(tmp);
    return 11;
  }
  // Closed before the list is removed or replaced.
  c.list.Close();
  if (written == 0) {
    RemoveFile(tmp);
    // A list that is already gone counts as removed.
    if (!RemoveFile(path) && errno != ENOENT) {
      eprint("Upstream: Could not remove the old feed-file (%s) [code:%d]\r\n", path.c_str(), errno);
      return 12;
    }
    print("Upstream: New Feed-File is written \r\n");
    return 0;
  }
  // One rename replaces the list: a crash leaves the old or the new one.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    eprint("Upstream: Could not rename tmp to the new feed-file (%s)->(%s) [code:%d]\r\n", tmp.c_str(), path.c_str(),
           errno);
    return 13;
  }
  print("Upstream: New Feed-File is written \r\n");
  return 0;
}

}  // namespace upstream_feed

using namespace upstream_feed;

std::string FeedListPath(int type) {
  if (type == kFeedAutoPost) return PathJoin(datadir, "upstream.txt");
  if (type > 0) return PathJoin(datadir, "feed" + std::to_string(type) + ".dat");
  return PathJoin(datadir, "feed-def.txt");
}

std::string FeedFailPath(int type) {
  if (type == kFeedAutoPost) return PathJoin(datadir, "upstream.fail");
  if (type > 0) return PathJoin(datadir, "feed" + std::to_string(type) + ".fail");
  return PathJoin(datadir, "feed-def.fail");
}

// Builds the entry once, then appends it to the default list and to each numbered list that takes
// the group. Results: 0; 1 an unknown group, an unreadable article or a failed default append; 2 a
// failed numbered append, which replaces 1.
int FeedArticle(const std::string& group, const std::string& source, const std::string& msgid) {
  int n = GetGroupNumber(group);
  if (n == 0) {
    print("Attempt to feed article to a non existing newsgroup (%s)\r\n", group.c_str());
    return 1;
  }
  const bool numbered = feed_flag && feed_anz > 0;
  if (!feed_default && !numbered) return 0;
  const std::string entry = BuildEntry(group, msgid);
  if (entry.empty()) {
    eprint("! FeedArticle: Cannot read the stored article (%s) (%s) !\r\n", msgid.c_str(), group.c_str());
    return 1;
  }
  int result = 0;
  const GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  if (feed_default) {
    if (g.grp_expost) {
      if (aDsp) print("Group is flagged as 'exPost'. Feeding skipped!\r\n");
    } else if (group.rfind("brisel.", 0) == 0) {
      print("Brisel-Articles are NOT fed upstream. Feeding skipped!\r\n");
    } else if (group.rfind("local.", 0) == 0) {
      print("Local Articles are NOT fed upstream. Feeding skipped!\r\n");
    } else if (group.find('.') == std::string::npos) {
      print("Articles to folders are NOT fed upstream. Feeding skipped!\r\n");
    } else if (!AppendEntry(FeedListPath(kFeedDefault), entry)) {
      eprint("! FeedArticle: Cannot extend Default FeedFile(%s) !\r\n", FeedListPath(kFeedDefault).c_str());
      result = 1;
    } else {
      ++feed_defanz;
      // A running default run reads the new entry too, since its reader is never sticky at the
      // end, so its totals grow with it.
      if (feed_defactive) {
        // The running default feed reads it in this pass too.
        XoverFields f;
        long long size = ScanXover(entry, &f) == 0 ? f.size : 0;
        ++tfeed_anz, ++afeed_anz;
        tfeed_size += size, afeed_size += size;
      }
    }
  }
  if (!numbered) return result;
  if (g.grp_exfeed) {
    if (aDsp) print("Group is flagged as 'exFeed'. Feeding skipped!\r\n");
    return result;
  }
  if (aDsp) print("FeedArticle (%s) (%s) (%s)\r\n", group.c_str(), source.c_str(), msgid.c_str());
  // Each numbered feed's ini is read again for every article. A missing "newsgroup" skips that
  // feed; "*" takes every group; "notgroup" is checked after "newsgroup" and wins over it.
  for (int i = 1; i <= feed_anz; ++i) {
    ProfileSnapshot ini = ProfileRead(FeedIni(i));
    auto ng = ini.Get("feed", "newsgroup");
    if (!ng || Trim(*ng).empty()) {
      print("Feed: no 'newsgroup=' in feed-ini-file (%s)\r\n", FeedIni(i).c_str());
      continue;
    }
    std::string wanted = Trim(*ng);
    if (wanted != "*" && !GroupListed(wanted, group)) {
      print("Feed#%d: skipped. Group not included (%s)\r\n", i, group.c_str());
      continue;
    }
    std::string denied = ini.Str("feed", "notgroup", "");
    if (!Trim(denied).empty() && GroupListed(denied, group)) {
      print("Feed#%d: skipped. Group denied (%s)\r\n", i, group.c_str());
      continue;
    }
    if (!AppendEntry(FeedListPath(i), entry)) {
      eprint("Feed#%d: Article: Cannot extend PostFile(%s) !\r\n", i, FeedListPath(i).c_str());
      result = 2;
      continue;
    }
    print("Feed#%d: Article added to upstream-queue.\r\n", i);
  }
  return result;
}

// The flag stays set only when a slot really runs the default feed afterwards. An empty list that
// was removed returns 0 with the flag cleared.
int FeedDefaultStart() {
  if (feed_defactive) {
    print("Feeding default server: still active.\r\n");
    return 6;
  }
  print("Start feeding to upstream server (%s)\r\n", feed_server.c_str());
  FeedJob job;
  job.type = kFeedDefault;
  job.list = FeedListPath(kFeedDefault);
  job.fail = FeedFailPath(kFeedDefault);
  job.target.server = feed_server;
  job.target.port = feed_port;
  job.target.authflag = feed_auth;
  job.target.user = feed_user;
  job.target.pass = feed_pass;
  // The main settings file holds this password, so it is made private.
  if (!feed_pass.empty()) KeepPrivate(PathJoin(startdir, ininame.empty() ? "brisel.ini" : ininame));
  job.target.ihave = 0;
  job.target.speed = feed_speed;
  feed_defactive = 1;
  int r = StartJob(job);
  post_authpass.clear();
  if (r == 0 && FeedDefaultRunning()) {
    print("Feeding default server in progress....\r\n");
  } else {
    if (r != 0) print("Feeding default server failed !\r\n");
    feed_defactive = 0;
  }
  return r;
}

int FeedDefaultRunning() {
  if (!feed_defactive) return 0;
  for (int i = 1; i <= sMax; ++i)
    if (conns[static_cast<size_t>(i)].running && conns[static_cast<size_t>(i)].type == kFeedDefault &&
        slots[static_cast<size_t>(i)].sUse == kSlotInUse)
      return 1;
  return 0;
}

// Tries feed n, then n+1 and so on, until one starts a run (0). Missing lists and lists with
// nothing left are passed over. Waiting results (66, 6, 1) go on with the next feed but keep the
// first error for the result; any other error stops the loop. With n below 1 nothing is tried and
// 0 is returned.
int FeedAsyncStart(int n) {
  if (feed_active) {
    print("Feed is still active. Not restarted!\r\n");
    return 1;
  }
  int first_error = 0;
  for (; n >= 1; ++n) {
    print("Feed: Starting for feed #%d\r\n", n);
    if (n > feed_anz) {
      print("FeedAync: Illegal feed nr (%d > %d)\r\n", n, feed_anz);
      return first_error;
    }
    const std::string list = FeedListPath(n);
    if (!FileExists(list)) {
      print("Nothing to feed #%d (%s).\r\n", n, list.c_str());
      continue;
    }
    const std::string path = FeedIni(n);
    ProfileSnapshot ini = ProfileRead(path);
    FeedJob job;
    job.type = n;
    job.list = list;
    job.fail = FeedFailPath(n);
    FeedTarget& t = job.target;
    t.server = Trim(ini.Str("feed", "server", ""));
    if (t.server.empty()) {
      eprint("Error in Feed.Ini-file: %s (%s). Feed aborted!\r\n", "Server", path.c_str());
      return -1;
    }
    // While the auto-poster runs, a numbered feed's ini must set "newsgroup", "authuser" and
    // "authpass".
    if (feed_apactive) {
      for (const char* key : {"newsgroup", "authuser", "authpass"})
        if (!ini.Get("feed", key)) {
          eprint("Error in Feed.Ini-file: %s (%s). Feed aborted!\r\n",
                 std::string(key) == "newsgroup" ? "Newsgroup" : key, path.c_str());
          return -1;
        }
    }
    t.port = static_cast<int>(ini.Long("feed", "port", 119));
    t.authflag = static_cast<int>(ini.Long("feed", "authflag", 0));
    t.user = ini.Str("feed", "authuser", "*");
    t.pass = ini.Str("feed", "authpass", "*");
    if (ini.Get("feed", "authpass")) KeepPrivate(path);
    // posting=1 forces POST (0); otherwise ihave defaults to 1, and any value outside 0 to 2
    // becomes 1; streaming is only for IHAVE modes.
    t.ihave = ini.Long("feed", "posting", 0) ? 0 : static_cast<int>(ini.Long("feed", "ihave", 1));
    if (t.ihave < 0 || t.ihave > 2) t.ihave = 1;
    t.streaming = t.ihave != 0 && ini.Long("feed", "streaming", 0) != 0;
    t.min_age = ini.Long("feed", "min_age", 0);
    t.max_age = ini.Long("feed", "max_age", 0);
    t.speed = ini.Long("feed", "speed", 0);
    print("Feed: Server (%s)[%d]\r\n", t.server.c_str(), t.port);
    feed_active = 1;
    feed_stop = 0;
    feed_activenumber = n;
    int r = StartJob(job);
    post_authpass.clear();
    bool running = false;
    for (int i = 1; i <= sMax && !running; ++i)
      running = conns[static_cast<size_t>(i)].running && conns[static_cast<size_t>(i)].type == n &&
                slots[static_cast<size_t>(i)].sUse == kSlotInUse;
    if (r == 0 && running) {
      print("Feed: Server #%d (%s)in progress....\r\n", n, t.server.c_str());
      return 0;
    }
    feed_active = 0;
    if (r == 0) continue;  // the list held nothing left to send
    print("Feed: Starting feed failed !\r\n");
    // A list that waits (too young, busy target) keeps the others from
    // nothing: they go on.
    if (first_error == 0) first_error = r;
    if (r != 66 && r != 6 && r != 1) return r;
  }
  return first_error;
}

int Feed() { return FeedAsyncStart(1); }

namespace {
bool AnyRunning(bool numbered) {
  for (int i = 1; i <= sMax; ++i) {
    const FeedConn& c = conns[static_cast<size_t>(i)];
    if (c.running && slots[static_cast<size_t>(i)].sUse == kSlotInUse && (c.type > 0) == numbered) return true;
  }
  return false;
}
}  // namespace

void FeedAllow(bool numbered) {
  // A running flag goes only when no such feed runs: clearing it under a
  // running feed would let a second one start on the same list.
  if (numbered) {
    feed_stop = 0;
    if (!AnyRunning(true)) feed_active = 0;
  } else {
    feed_defstop = 0;
    if (!AnyRunning(false)) feed_defactive = feed_apactive = 0;
  }
}

// Called when a numbered feed ends: it starts the next number from a zero-delay timer, and nothing
// after the last feed.
void NextFeed() {
  if (feed_activenumber <= 0 || feed_stop || feed_active) return;
  if (feed_activenumber < feed_anz) {
    const int next = feed_activenumber + 1;
    print("Starting next feed (#%d)\r\n", next);
    // From the loop: a run ends inside a start or another run's handler,
    // which must not find a new run under its feet.
    SetCallbackTimer(0, [next] {
      if (!feed_active && !feed_stop) FeedAsyncStart(next);
    });
  }
}

// A speed of 0 takes the auto-poster's own default. The flag stays set only when some slot runs
// the auto-post type.
int FeedUploadStart(const FeedTarget& target) {
  if (feed_apactive) {
    print("Upload: Already in progress.\r\n");
    return 6;
  }
  FeedJob job;
  job.type = kFeedAutoPost;
  job.list = FeedListPath(kFeedAutoPost);
  job.fail = FeedFailPath(kFeedAutoPost);
  job.target = target;
  if (job.target.speed == 0) job.target.speed = feed_speed_autopost;
  feed_apactive = 1;
  int r = StartJob(job);
  post_authpass.clear();
  bool running = false;
  for (int i = 1; i <= sMax && !running; ++i)
    running = conns[static_cast<size_t>(i)].running && conns[static_cast<size_t>(i)].type == kFeedAutoPost;
  if (!running) feed_apactive = 0;
  return r;
}

// Slot numbers outside 1 to kSlotCount - 1 are ignored.
void FeedFlagOff(int slot) {
  if (slot <= 0 || slot >= kSlotCount) return;
  RunningFlag(conns[static_cast<size_t>(slot)].type) = 0;
}

void FeedStat(int code) {
  int64_t ms = feed_started_ms ? LoopNowMs() - feed_started_ms : 0;
  print("Feed-Statistics:  (Code: %d)  %s\r\n", code, UsenetDate(time(nullptr)).c_str());
  print("Total: %ld   (%lld KB)\r\n", tfeed_anz, tfeed_size / 1000);
  print("Todo : %ld   (%lld KB)\r\n", afeed_anz, afeed_size / 1000);
  print("Sent : %ld   (%lld KB)\r\n", bfeed_anz, bfeed_size / 1000);
  print("There: %ld   (already at the target)\r\n", dfeed_anz);
  print("Fail : %ld   (%lld KB)\r\n", cfeed_anz, cfeed_size / 1000);
  if (ms > 0 && bfeed_size > 0) {
    // Bytes per millisecond equal units of 1000 bytes per second: 500000 bytes in 2000 ms give
    // 250.0 KB/s.
    print("Speed: %.1f KB/s\r\n", static_cast<double>(bfeed_size) / static_cast<double>(ms));
  } else {
    print("Speed: %s\r\n", "<none>");
  }
  if (ms > 0)
    print("Time : %.1f s\r\n", static_cast<double>(ms) / 1000.0);
  else
    print("Time : %s\r\n", "<none>");
  print("--------------------------\r\n");
}

// Called from the loop. On the first tick a list left behind schedules a retry at once. A run
// starts when entries have been added or a retry is due, no default run is active, no stop is set
// and the list exists. Any result other than 0 or 1 schedules the next try feed_retry_seconds
// later.
void FeedAutoTick() {
  if (!feed_default || !feed_automatic) return;
  const int64_t now = LoopNowMs();
  if (first_tick) {
    // A list left by the last run (a crash, a stop) is sent at start.
    first_tick = false;
    if (FileExists(FeedListPath(kFeedDefault))) retry_at = now;
  }
  bool retry = retry_at != 0 && now >= retry_at;
  if (feed_defanz <= 0 && !retry) return;
  if (feed_defactive) {
    if (FeedDefaultRunning()) {
      if (aDsp) print("AutoFeed: Default Feed already active.\r\n");
      // The running feed reads the new entries itself, so they no longer call for a start.
      feed_defanz = 0;
    }
    return;
  }
  if (feed_defstop || (retry_at != 0 && !retry)) return;
  retry_at = 0;
  feed_defanz = 0;
  if (!FileExists(FeedListPath(kFeedDefault))) return;
  int r = FeedDefaultStart();
  if (r != 0 && r != 1) FeedRetryLater(kFeedDefault);
}

void FeedInit() {
  retry_at = 0;
  first_tick = true;
  feed_defanz = 0;
  feed_defactive = feed_active = feed_apactive = feed_activenumber = 0;
  feed_stop = feed_defstop = 0;
  feed_lastcode = -1;
  feed_retry_seconds = 60;
}

// Only the default feed has a retry time; other types are ignored. Negative seconds count as 0.
void FeedRetryLater(int type) {
  if (type == kFeedDefault) retry_at = LoopNowMs() + static_cast<int64_t>(std::max(0, feed_retry_seconds)) * 1000;
}

namespace {

// Entries of a list (lines beginning "+" and not marked done) and bytes.
void CountList(const std::string& path, long* entries, long long* bytes) {
  *entries = 0;
  *bytes = 0;
  ListReader r;
  if (!r.Open(path)) return;
  std::string line;
  off_t at;
  bool overlong;
  while (r.Next(&line, &at, &overlong)) {
    if (overlong || line.empty() || line[0] != '+') continue;
    XoverFields f;
    if (ScanXover(line, &f) != 0 || f.sx_deleted) continue;
    ++*entries;
    *bytes += f.size;
  }
}

}  // namespace

// One line per list, with waiting and failed counts. The auto-post line appears only when its list
// exists or it runs, and it shows the default feed's stop level.
std::string FeedStatus() {
  std::string out;
  char line[512];
  auto list = [&](const char* name, int type, int running, int stop) {
    long n, fn;
    long long b, fb;
    CountList(FeedListPath(type), &n, &b);
    CountList(FeedFailPath(type), &fn, &fb);
    snprintf(line, sizeof line, "%-10s %s  waiting %ld (%lld KB)  failed %ld (%lld KB)  stop level %d\n", name,
             running ? "running" : "idle   ", n, b / 1000, fn, fb / 1000, stop);
    out += line;
  };
  snprintf(line, sizeof line, "feeding: default %s, automatic %s, numbered feeds %d, errors since start %d\n",
           feed_default ? "on" : "off", feed_automatic ? "on" : "off", feed_anz, feed_defput);
  out += line;
  list("default", kFeedDefault, feed_defactive, feed_defstop);
  for (int i = 1; i <= feed_anz; ++i) {
    std::string name = "feed#" + std::to_string(i);
    list(name.c_str(), i, feed_active && feed_activenumber == i, feed_stop);
  }
  if (FileExists(FeedListPath(kFeedAutoPost)) || feed_apactive) list("autopost", kFeedAutoPost, feed_apactive, feed_defstop);
  if (feed_lastcode >= 0 || feed_defactive || feed_active || feed_apactive) {
    snprintf(line, sizeof line,
             "last run: code %d  total %ld (%lld KB)  todo %ld (%lld KB)  sent %ld (%lld KB)  already there %ld  "
             "failed %ld (%lld KB)\n",
             feed_lastcode, tfeed_anz, tfeed_size / 1000, afeed_anz, afeed_size / 1000, bfeed_anz, bfeed_size / 1000,
             dfeed_anz, cfeed_anz, cfeed_size / 1000);
    out += line;
  }
  return out;
}

// Moves every line of the fail list back into the queue, with the digits after the last 0x1e
// replaced by the current time; lines without 0x1e go back unchanged. Results: 1 no readable fail
// list, 2 append or remove failed, 0 done. Only the default feed bumps feed_defanz, so the
// automatic tick starts it.
int FeedRepost(int n) {
  const std::string fail = FeedFailPath(n);
  std::string text;
  if (!FileExists(fail) || !ReadWholeFile(fail, text)) return 1;
  // A repost is a new queueing: the age limits count from now.
  std::string out;
  const std::string now = std::to_string(static_cast<long long>(time(nullptr)));
  for (std::string_view l : SplitLines(text)) {
    std::string e(l);
    while (!e.empty() && (e.back() == '\r' || e.back() == '\n')) e.pop_back();
    if (e.empty()) continue;
    size_t rs = e.rfind('\x1e');
    if (rs != std::string::npos) e = e.substr(0, rs + 1) + now;
    out += e + "\r\n";
  }
  if (!out.empty() && !AppendEntry(FeedListPath(n), out)) return 2;
  if (!RemoveFile(fail)) return 2;
  if (n == kFeedDefault && !out.empty()) ++feed_defanz;
  print("Feed: failed list (%s) queued again.\r\n", fail.c_str());
  return 0;
}
