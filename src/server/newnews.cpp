// NEWNEWS from the article indexes, and the wildmat and date arguments that
// LIST, NEWGROUPS and NEWNEWS share.
#include "server/newnews.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "server/reader_internal.h"
#include "server/slots.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"

// ---------------------------------------------------------------------------
// Wildmat.

namespace {

// One pattern (no ","): "*" any run of characters, "?" one UTF-8 character.
bool PatternMatch(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0, star_p = std::string_view::npos, star_t = 0;
  auto one_char = [&](size_t i) {
    size_t n = 1;
    while (i + n < t.size() && (static_cast<unsigned char>(t[i + n]) & 0xC0) == 0x80) ++n;
    return n;
  };
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star_p = pi++;
      star_t = ti;
    } else if (pi < p.size() && p[pi] == '?') {
      ++pi;
      ti += one_char(ti);
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star_p != std::string_view::npos) {
      // Let the last "*" take one more character and try again.
      pi = star_p + 1;
      star_t += one_char(star_t);
      ti = star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool WildmatMatch(std::string_view wildmat, std::string_view text) {
  bool result = false;
  size_t pos = 0;
  for (;;) {
    size_t comma = wildmat.find(',', pos);
    std::string_view p = wildmat.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    bool negate = !p.empty() && p[0] == '!';
    if (negate) p.remove_prefix(1);
    // The rightmost matching pattern decides.
    if (PatternMatch(p, text)) result = !negate;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return result;
}

bool WildmatValid(std::string_view wildmat) {
  size_t pos = 0;
  for (;;) {
    size_t comma = wildmat.find(',', pos);
    std::string_view p = wildmat.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (!p.empty() && p[0] == '!') p.remove_prefix(1);
    if (p.empty() || p.find_first_of("![\\]") != std::string_view::npos) return false;
    for (char c : p)
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return false;
    if (comma == std::string_view::npos) return true;
    pos = comma + 1;
  }
}

// ---------------------------------------------------------------------------
// Dates.

bool ParseNewsDate(std::string_view date, std::string_view tm_text, bool gmt, time_t* out) {
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if ((date.size() != 6 && date.size() != 8) || tm_text.size() != 6 || !digits(date) || !digits(tm_text)) return false;
  auto num = [](std::string_view s) {
    long v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
  };
  long year, month = num(date.substr(date.size() - 4, 2)), day = num(date.substr(date.size() - 2));
  if (date.size() == 8) {
    year = num(date.substr(0, 4));
  } else {
    time_t now = time(nullptr);
    struct tm u;
    gmtime_r(&now, &u);
    long this_year = u.tm_year + 1900;
    long yy = num(date.substr(0, 2));
    long century = this_year / 100 * 100;
    year = yy <= this_year % 100 ? century + yy : century - 100 + yy;
  }
  long hour = num(tm_text.substr(0, 2)), minute = num(tm_text.substr(2, 2)), second = num(tm_text.substr(4));
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;
  struct tm t {};
  t.tm_year = static_cast<int>(year - 1900);
  t.tm_mon = static_cast<int>(month - 1);
  t.tm_mday = static_cast<int>(day);
  t.tm_hour = static_cast<int>(hour);
  t.tm_min = static_cast<int>(minute);
  t.tm_sec = static_cast<int>(second);
  t.tm_isdst = -1;
  // Without "GMT" the moment is in the server's local time (RFC 3977 7.3.2).
  *out = gmt ? timegm(&t) : mktime(&t);
  return *out != static_cast<time_t>(-1);
}

// ---------------------------------------------------------------------------
// The stream.

namespace {

using reader::S;

// Arrival times of neighbouring entries may differ by file-time jitter; the
// bisection stops this much early and the per-entry test does the rest.
constexpr time_t kOrderSlack = 120;
// Below this many bytes the rest of an index is read line by line.
constexpr long long kBisectStop = 8192;
// Entries probed after a bisection point for one still stored.
constexpr int kProbeLines = 16;
constexpr size_t kIndexLineMax = 512;

struct Stream {
  int id = 0;  // the connection (sId) the stream belongs to
  std::vector<std::string> groups;
  size_t next = 0;
  std::string group;
  std::optional<CFile> index;
  time_t since = 0;
  long data_number = 0;  // the data file held open in `data`
  std::optional<CFile> data;
};

std::map<int, Stream> g_streams;

// One line of an index; false at its end. Lines longer than any index line
// are read to their end and given back empty.
bool IndexLine(FILE* f, std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = getc_unlocked(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line->size() < kIndexLineMax) line->push_back(static_cast<char>(c));
  }
  if (line->size() >= kIndexLineMax) line->clear();
  while (!line->empty() && line->back() == '\r') line->pop_back();
  return any;
}

// "%08ld,<id>": the number and the Message-ID, checked.
bool ParseEntry(const std::string& line, long* number, std::string_view* id) {
  size_t comma = line.find(',');
  if (comma == std::string::npos || comma == 0) return false;
  char* end = nullptr;
  *number = strtol(line.c_str(), &end, 10);
  if (end != line.c_str() + comma || *number <= 0) return false;
  *id = std::string_view(line).substr(comma + 1);
  return id->size() >= 3 && id->front() == '<' && id->back() == '>';
}

// The storing time of an article still in the base: the file time of its
// article file, or the time in the "#! rhead" line of its data-file record;
// -1 when it is no longer stored.
time_t Arrival(Stream& st, long number, std::string_view id) {
  struct stat sb;
  if (stat(ArticlePath(st.group, number).c_str(), &sb) == 0) return sb.st_mtime;
  int saved = tree_nr;
  tree_nr = 1;
  long r = TreeFind(id);
  uint32_t flags = r > 0 ? TreeFlags() : 0;
  int32_t where = r > 0 ? TreeInfoField(kRecWhere) : 0;
  int32_t offset = r > 0 ? TreeInfoField(kRecNumber) : 0;
  tree_nr = saved;
  if (!(flags & kMsgDataFile) || (flags & (kMsgCancelled | kMsgExpired)) || where >= 0 || offset > 0) return -1;
  long file = -static_cast<long>(where);
  if (!st.data || st.data_number != file) {
    st.data.emplace(DataFileName(file), "rb");
    st.data_number = file;
  }
  if (!*st.data) return -1;
  // One positioned read: a buffered seek and read would fetch a whole
  // buffer for the few bytes of the "#! rhead" line.
  char head[64] = {};
  ssize_t n = pread(fileno(st.data->get()), head, sizeof head - 1, -static_cast<off_t>(offset));
  if (n < 10 || std::string_view(head, 9) != "#! rhead ") return -1;
  char* end = nullptr;
  long long t = strtoll(head + 9, &end, 10);
  if (end == head + 9 || *end != ',' || t < 0) return -1;
  return static_cast<time_t>(t);
}

// Positions the open index at a line start at or before its first entry
// stored since `st.since`: the index is in storing order, so bisection skips
// the old part of a large group in a few reads.
void SeekFirstNew(Stream& st) {
  FILE* f = st.index->get();
  if (fseeko(f, 0, SEEK_END) != 0) return;
  long long lo = 0, hi = ftello(f);
  std::string line;
  while (hi - lo > kBisectStop) {
    long long mid = lo + (hi - lo) / 2;
    if (fseeko(f, mid, SEEK_SET) != 0) break;
    IndexLine(f, &line);  // the rest of the line `mid` falls into
    long long start = ftello(f);
    time_t t = -1;
    for (int i = 0; i < kProbeLines && t < 0 && ftello(f) < hi && IndexLine(f, &line); ++i) {
      long number;
      std::string_view id;
      if (ParseEntry(line, &number, &id)) t = Arrival(st, number, id);
    }
    // Expiry trims the index, so entries no longer stored are rare holes
    // (cancels); a probe that found none still stored leaves the range to
    // the line by line reading rather than risk skipping new entries.
    if (t >= 0 && t < st.since - kOrderSlack)
      lo = start;
    else
      hi = mid;
  }
  fseeko(f, lo, SEEK_SET);
}

void Finish(int slot, SOCKET s, const std::string& tail) {
  g_streams.erase(slot);
  Slot& k = S(slot);
  k.sMode = MODE_COMMAND;
  k.sTimerAct = timer_inact;
  reader::Reply(slot, tail + ".\r\n");
  Status(slot, "Newnews:", "done.");
  reader::ProcessLines(slot, s);
}

}  // namespace

void NewnewsStart(int slot, SOCKET s, std::vector<std::string> groups, time_t since) {
  g_streams.erase(slot);
  Stream& st = g_streams[slot];
  st.id = S(slot).sId;
  st.groups = std::move(groups);
  st.since = since;
  S(slot).sMode = MODE_NEWNEWS;
  reader::Reply(slot, "230 list of new articles by message-id follows\r\n");
  NewnewsNext(slot, s);
}

void NewnewsNext(int slot, SOCKET s) {
  auto it = g_streams.find(slot);
  Slot& k = S(slot);
  if (it == g_streams.end() || it->second.id != k.sId) {
    if (it != g_streams.end()) g_streams.erase(it);
    if (k.sMode == MODE_NEWNEWS) k.sMode = MODE_COMMAND;
    return;
  }
  Stream& st = it->second;
  k.sTimerAct = timer_inact;
  const int64_t t0 = LoopNowMs();
  std::string out, line;
  for (unsigned n = 0;; ++n) {
    if (n % 16 == 15) {
      bool full = false;
      if (!out.empty()) {
        reader::Reply(slot, out);
        out.clear();
        full = ws_pending_out(s) >= reader::kStreamWindow;
      }
      // A full window waits for the write event; a used-up time slice asks
      // for its next turn after the messages already queued.
      if (full) return;
      if (LoopNowMs() - t0 >= reader::kStreamSliceMs) {
        reader::ResumeDelivery(slot);
        return;
      }
    }
    if (!st.index) {
      if (st.next >= st.groups.size()) break;
      st.group = st.groups[st.next++];
      st.index.emplace(PathJoin(GroupDir(st.group), "!index.txt"), "rb");
      if (!*st.index) {
        st.index.reset();
        continue;
      }
      SeekFirstNew(st);
      continue;
    }
    if (!IndexLine(st.index->get(), &line)) {
      st.index.reset();
      continue;
    }
    long number;
    std::string_view id;
    if (!ParseEntry(line, &number, &id)) continue;
    time_t t = Arrival(st, number, id);
    if (t >= st.since) {
      out.append(id);
      out += "\r\n";
    }
  }
  Finish(slot, s, out);
}

void NewnewsRelease(int slot) { g_streams.erase(slot); }
