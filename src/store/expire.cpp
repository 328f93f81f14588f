/*
 * Expires the local overview, article index, header stores and header-list files of groups, with
 * the shared run state, pacing and file-swap helpers these steps use. Long passes go through
 * Pacer, which lets the event loop handle queued work every 20 ms (or when long_job_turn_hook says
 * so) and reports the operator's stop request; RunGuard counts nested runs and clears the stop
 * request and phase when the outermost ends. Files are rewritten into a ".new" file, and only a
 * complete one replaces the old, by rename or by SwapIn, which links the current file aside first.
 * Deletion marks are written in place as single bytes: a '*' over an overview line's first digit,
 * or bit 8 in a header line's third info character. HeaderThinning copies the surviving header
 * lines and index entries, takes over headers appended while it ran, and swaps both files under a
 * marker holding the new counters so that ExpireFinishSwap can complete a swap a crash
 * interrupted.
 */
#include "store/expire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "store/article.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/expire_internal.h"
#include "store/groups.h"
#include "store/verify.h"

// expire_active counts nested RunGuard scopes; exp_stop, the stop request, is polled by
// Pacer::Step and reset to 0 when the outermost scope ends.
int expire_active = 0;
int exp_stop = 0;
long exp_sum = 0, exp_done = 0, exp_percent = 0;
long bex_total = 0, bex_expired = 0, bex_valid = 0, hsum_expired = 0, hsum_remain = 0;
long exp_last_expired = 0, exp_last_available = 0;
bool exp_last_stopped = false;
long clx_min = 0, clx_max = 0, clx_anz = 0;
// Called by SwapIn after steps 2 and 3, and by HeaderThinning::Run after step 4.
void (*expire_step_hook)(int step) = nullptr;

namespace expire_detail {

namespace {
constexpr int64_t kStepMs = 20;
// The text Phase returns; SetPhase replaces it and the outermost RunGuard clears it.
std::string g_phase;
}  // namespace

// The interval starts at construction, so without the hook the first pump comes no earlier than 20
// ms after a pass begins.
Pacer::Pacer() : last_(LoopNowMs()) {}

// A turn comes when long_job_turn_hook, if set, says so, else once 20 ms have passed since the
// last turn; it handles at most 256 queued loop events, stopping early when none is left, then
// restarts the interval. pumped_ records whether this call pumped, so callers can recheck state
// the handlers may have changed. The stop request is returned on every call, not only on turns.
bool Pacer::Step() {
  pumped_ = false;
  if (long_job_turn_hook ? long_job_turn_hook() : LoopNowMs() - last_ >= kStepMs) {
    for (int i = 0; i < 256 && LoopPumpOne(); ++i) {
    }
    // The searches in this file set tree_nr to 1 before TreeFind; it is set back to 1 here after
    // the pumped handlers have run.
    tree_nr = 1;
    pumped_ = true;
    last_ = LoopNowMs();
  }
  return exp_stop != 0;
}

void SetPhase(const std::string& phase) { g_phase = phase; }

// Adds the units done and derives the percent: with exp_sum 200 and exp_done 50 it is 25.
void Progress(long units) {
  exp_done += units;
  // The total is counted from the group records ahead of the run; the
  // files may hold more: what was done is never more than the whole.
  if (exp_done > exp_sum) exp_sum = exp_done;
  long pc = exp_sum > 0 ? std::min(100L, exp_done * 100 / exp_sum) : 0;
  // Printed only when the percent changed and exp_done is a multiple of 16, which keeps the output
  // sparse.
  if (pc != exp_percent && iDsp && (exp_done & 15) == 0)
    print("Progress:  %ld %% (%ld of %ld done)\r\n", pc, exp_done, exp_sum);
  exp_percent = pc;
}

// owner_ is true only for the outermost guard, the one that found no run active.
RunGuard::RunGuard() {
  owner_ = expire_active == 0;
  ++expire_active;
}

RunGuard::~RunGuard() {
  // Only the last guard to end resets the stop request and phase, so an inner run cannot clear a
  // stop meant for the outer one.
  if (--expire_active == 0) {
    exp_stop = 0;
    g_phase.clear();
  }
}

std::string Phase() { return g_phase; }

}  // namespace expire_detail

namespace {
// A reference into grp_tab by the number GetGroupNumber returns; the callers here use it only
// after checking that the number is nonzero.
GroupEntry& G(int n) { return grp_tab[static_cast<size_t>(n)]; }
}  // namespace

namespace expire_detail {

// The current time in GMT as weekday, day, month name, year and clock time; gmtime_r fills a local
// tm, not a shared one.
std::string NowText() {
  char b[64];
  time_t t = time(nullptr);
  tm g{};
  gmtime_r(&t, &g);
  strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return b;
}

// Field n of a tab-separated line, counting from 0: for "a\tb\tc" field 1 is "b", and field 3 is
// empty, as is any field past the last tab.
std::string_view TabField(std::string_view line, int n) {
  for (int i = 0; i < n; ++i) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find('\t'));
}

// Strips leading blanks and tabs and trailing blanks, CR and LF, so IDs compare equal however the
// line was padded.
std::string_view TrimId(std::string_view id) {
  while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\n')) id.remove_suffix(1);
  return id;
}

// The value of up to 18 leading digits, which always fits in a long; -1 when the text does not
// start with a digit, as for a line marked with '*'. For "123\tSubject" it is 123.
long LeadingNumber(std::string_view s) {
  long n = 0;
  size_t d = 0;
  while (d < s.size() && d < 18 && s[d] >= '0' && s[d] <= '9') n = n * 10 + (s[d++] - '0');
  return d == 0 ? -1 : n;
}

namespace {
// Overwrites one byte at a file offset without moving any stream position, so a file can be read
// through stdio and patched through a second descriptor.
bool PutByte(int fd, int64_t off, char c) { return pwrite(fd, &c, 1, static_cast<off_t>(off)) == 1; }
}  // namespace

// Puts a '*' over the first byte of each overview line whose number is in numbers, which must be
// sorted for the binary search; lines already starting with '*' are skipped. Returns how many were
// marked, or -1 when the file cannot be opened for both reading and writing; where, if given, gets
// each marked number with its line offset for UnmarkXoverLine.
long MarkXoverLines(const std::string& group, const std::vector<long>& numbers,
                    std::vector<std::pair<long, int64_t>>* where) {
  if (numbers.empty()) return 0;
  std::string path = PathJoin(GroupDir(group), "!xoverloc.txt");
  CFile f(path, "rb");
  int wfd = f ? open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (!f || wfd < 0) {
    if (wfd >= 0) close(wfd);
    return -1;
  }
  LineStream in(f.get());
  std::string line;
  int64_t off;
  long marked = 0;
  while (in.Next(&line, &off)) {
    if (line.empty() || line[0] == '*') continue;
    long nr = LeadingNumber(line);
    if (nr > 0 && std::binary_search(numbers.begin(), numbers.end(), nr)) {
      // A failed write is logged and the line left as it was; the count covers only written marks.
      if (PutByte(wfd, off, '*')) {
        ++marked;
        if (where) where->emplace_back(nr, off);
      } else
        eprint("Overview expiry: Cannot write the '*' to art-nr in the xover file (%s - %ld). REPAIR ! \r\n",
               group.c_str(), nr);
    }
  }
  close(wfd);
  return marked;
}

// Undoes a mark of MarkXoverLines: the '*' replaced the line's first character, the first digit of
// its number, so writing that digit back restores the line. Example: "*711\t..." becomes
// "4711\t..." again for number 4711. False when the file cannot be opened or the byte not written.
bool UnmarkXoverLine(const std::string& group, int64_t offset, long number) {
  std::string path = PathJoin(GroupDir(group), "!xoverloc.txt");
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = PutByte(fd, offset, std::to_string(number)[0]);
  close(fd);
  return ok;
}

// Sets bit 8 in the third character of the info field of each header-store line whose Message-ID
// is in ids; HeaderThinning::Expired and ExpireBoxes read that bit as deleted. Returns the count
// written, or -1 when the file cannot be opened both ways.
long MarkHeaderLines(const std::string& group, const std::unordered_set<std::string>& ids) {
  if (ids.empty()) return 0;
  std::string path = PathJoin(GroupDir(group), "x-head.dat");
  CFile f(path, "rb");
  int wfd = f ? open(path.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (!f || wfd < 0) {
    if (wfd >= 0) close(wfd);
    return -1;
  }
  LineStream in(f.get());
  std::string line;
  int64_t off;
  long marked = 0;
  while (in.Next(&line, &off)) {
    // Only lines with an info field carry flags.
    if (line.size() < 11 || line[0] != '+' || line.find('\t') != 10) continue;
    // Field 5 counts the 10-character info field as 0, then number, subject, from and date.
    std::string id(TrimId(TabField(line, 5)));
    if (!ids.count(id)) continue;
    // A bit already set is written again unchanged, so a line marked before is counted again.
    char c = static_cast<char>(line[2] | 8);
    if (PutByte(wfd, off + 2, c)) ++marked;
  }
  close(wfd);
  return marked;
}

// expire_days, when nonzero, wins over expire_hours: 3 days give 72 hours.
long DefaultHours() { return expire_days ? static_cast<long>(expire_days) * 24 : expire_hours; }

namespace {

// Days since 1970 of a civil date (proleptic Gregorian).
long DayNumber(long y, long m, long d) {
  // Counting years from March puts the leap day last, so each era of 400 years has 146097 days;
  // the offset 719468 makes the Unix epoch day 0: DayNumber(1970, 1, 1) gives y 1969, era 4, yoe
  // 369, doy 306, doe 135080 and 584388 + 135080 - 719468 = 0.
  y -= m <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The day number of a header's Date text; false when it is no date.
bool HeaderDay(std::string_view date, long* day) {
  // The text counts as no date when ConvertDate returns it unchanged, shorter than 10 characters
  // or without dots at positions 2 and 5.
  std::string c = ConvertDate(date);
  // "dd.mm.yyyy hh:mm:ss"
  if (c == date || c.size() < 10 || c[2] != '.' || c[5] != '.') return false;
  // strtol stops at each dot, so the three calls read day, month and year from their fixed
  // positions; years before 1900 and fields out of range are refused.
  long d = strtol(c.c_str(), nullptr, 10), m = strtol(c.c_str() + 3, nullptr, 10),
       y = strtol(c.c_str() + 6, nullptr, 10);
  if (d < 1 || d > 31 || m < 1 || m > 12 || y < 1900) return false;
  *day = DayNumber(y, m, d);
  return true;
}


}  // namespace

// Appends one index entry as 4 little-endian bytes; -1 marks a number without a header.
void PutEntry(std::string* out, int32_t v) {
  uint8_t b[4];
  PutLe32(b, static_cast<uint32_t>(v));
  out->append(reinterpret_cast<const char*>(b), 4);
}

// Replaces dat by fresh and keeps the previous file as old: dat is hard-linked to old, then fresh
// is renamed over dat. The rename is atomic, so dat names the old or the new file at every point.
// When dat does not exist no link is made; a failed link returns false before dat is touched.
bool SwapIn(const std::string& dat, const std::string& fresh, const std::string& old) {
  // link fails when old exists, so an earlier old is removed first.
  unlink(old.c_str());
  if (FileExists(dat) && link(dat.c_str(), old.c_str()) != 0) return false;
  if (expire_step_hook) expire_step_hook(2);
  if (rename(fresh.c_str(), dat.c_str()) != 0) return false;
  if (expire_step_hook) expire_step_hook(3);
  return true;
}

}  // namespace expire_detail

using namespace expire_detail;

// ---------------------------------------------------------------------------
// Local overview and article index

int ExpireXoverArticle(const std::string& group, long artnr) {
  // Lines come in rising number order: lower numbers are passed, marked lines too since their
  // number reads as -1, and the first higher number means artnr has no line. Only the one byte is
  // rewritten, in place.
  std::string path = PathJoin(GroupDir(group), "!xoverloc.txt");
  CFile f(path, "rb");
  if (!f) return -1;
  LineStream in(f.get(), 9000);
  std::string line;
  int64_t off;
  while (in.Next(&line, &off)) {
    long nr = LeadingNumber(line);
    if (nr < artnr) continue;
    if (nr > artnr) {
      eprint("Overview expiry: Hole! Cannot find art-nr !xoverloc.txt (%s - %ld). expired. \r\n", group.c_str(),
             artnr);
      return -3;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      eprint("Overview expiry: Cannot seek back to art-nr in the xover file (%s - %ld). REPAIR ! \r\n", group.c_str(),
             artnr);
      return -4;
    }
    bool ok = PutByte(fd, off, '*');
    close(fd);
    if (!ok) {
      eprint("Overview expiry: Cannot write the '*' to art-nr in the xover file (%s - %ld). REPAIR ! \r\n",
             group.c_str(), artnr);
      return -5;
    }
    return 0;
  }
  eprint("Overview expiry: Cannot find art-nr in !xoverloc.txt (%s - %ld). REPAIR ! \r\n", group.c_str(), artnr);
  return -2;
}

namespace {

// The range and count of the lines a cleanup keeps.
struct KeptLines {
  // lo and hi are the smallest and largest kept numbers, anz their count; all stay 0 when nothing
  // is kept.
  long lo = 0, hi = 0, anz = 0;
  std::vector<long> numbers;  // in file order
};

// Whether the first live line of the overview names an article the
// message-ID index knows as not expired; damaged or dead lines before it
// go (they are what a crash or an expiry left).
bool FirstLineLive(const std::string& group, const std::string& line, long nr) {
  // A negative TreeFind result keeps the line, as does a hit without the expired flag; only a
  // missing ID (0) or an expired hit drops it.
  XoverFields fx;
  ScanXover(line, &fx);
  if (TrimId(fx.msgid).empty()) {
    eprint("Overview cleanup of %s: damaged line of article %ld dropped\r\n", group.c_str(), nr);
    return false;
  }
  std::string id(TrimId(fx.msgid));
  long r = TreeFind(id);
  if (r == 0) {
    wprint("Overview cleanup of %s: article %ld is not in the message-ID index; line dropped\r\n", group.c_str(), nr);
    return false;
  }
  if (r > 0 && (TreeFlags() & kMsgExpired)) {
    wprint("Overview cleanup of %s: article %ld has expired; line dropped\r\n", group.c_str(), nr);
    return false;
  }
  return true;
}

// "!xoverloc.txt" without its deleted and dead lines: 0, 1 no file and
// nothing to keep, or CleanXover's codes.
int CleanOverviewList(const std::string& group, const std::string& xov, bool empty_group, KeptLines* kept) {
  // The temporary name swaps the last four characters, the ".txt", for ".new".
  const std::string xnew = xov.substr(0, xov.size() - 4) + ".new";
  {
    CFile in(xov, "rb");
    if (!in) {
      if (empty_group && errno == ENOENT) return 1;
      eprint("Overview cleanup of %s: cannot open %s (%s); repair the group\r\n", group.c_str(), xov.c_str(),
             strerror(errno));
      return -1;
    }
    CFile out(xnew, "wb");
    if (!out) {
      eprint("Overview cleanup of %s: cannot create %s (%s); repair the group\r\n", group.c_str(), xnew.c_str(),
             strerror(errno));
      return -2;
    }
    LineStream lines(in.get(), 9000);
    std::string line;
    int64_t off;
    long last = 0;
    bool checking = true, write_failed = false;
    tree_nr = 1;
    while (lines.Next(&line, &off)) {
      if (line.empty() || line[0] == '*') continue;
      long nr = LeadingNumber(line);
      if (nr <= 0) continue;
      // Only the leading lines are checked against the index: once one passes, every later line
      // with a number is kept without lookups.
      if (checking) {
        if (!FirstLineLive(group, line, nr)) continue;
        checking = false;
      }
      // A number out of order is logged but kept; CleanXover sorts the kept numbers before the
      // index uses them.
      if (nr <= last)
        eprint("Overview cleanup of %s: article number %ld follows %ld\r\n", group.c_str(), nr, last);
      last = nr;
      if (kept->anz == 0 || nr < kept->lo) kept->lo = nr;
      if (nr > kept->hi) kept->hi = nr;
      ++kept->anz;
      kept->numbers.push_back(nr);
      line += "\r\n";
      if (fwrite(line.data(), 1, line.size(), out.get()) != line.size()) write_failed = true;
    }
    // Closing flushes the stdio buffer, so a full disk may show only here.
    if (out.reset() != 0) write_failed = true;
    if (write_failed) {
      eprint("Overview cleanup of %s: cannot write %s (%s); repair the group\r\n", group.c_str(), xnew.c_str(),
             strerror(errno));
      RemoveFile(xnew);
      return -3;
    }
  }
  // A rename over the old file: the overview is never missing.
  if (rename(xnew.c_str(), xov.c_str()) != 0) {
    eprint("Overview cleanup of %s: cannot rename %s to %s (%s)\r\n", group.c_str(), xnew.c_str(), xov.c_str(),
           strerror(errno));
    RemoveFile(xnew);
    return -5;
  }
  return 0;
}

// "!index.txt" with the lines of the numbers that stay (sorted) and those
// past `old_hi`: 0, 1 no file and nothing to keep, or CleanXover's codes.
int CleanIndexList(const std::string& group, const std::string& idx, const std::vector<long>& stays, long old_hi,
                   bool none) {
  const std::string inew = idx.substr(0, idx.size() - 4) + ".new";
  {
    CFile in(idx, "rb");
    if (!in) {
      if (errno == ENOENT && none) return 1;
      eprint("Overview cleanup of %s: cannot open %s (%s); repair the group\r\n", group.c_str(), idx.c_str(),
             strerror(errno));
      return -1;
    }
    CFile out(inew, "wb");
    if (!out) {
      eprint("Overview cleanup of %s: cannot create %s (%s); repair the group\r\n", group.c_str(), inew.c_str(),
             strerror(errno));
      return -2;
    }
    LineStream lines(in.get(), 9000);
    std::string line;
    int64_t off;
    bool write_failed = false;
    while (lines.Next(&line, &off)) {
      if (line.empty() || line[0] == '*') continue;
      long nr = LeadingNumber(line);
      // Index lines past old_hi stay whatever their number; the others stay only if in stays,
      // which must be sorted. A line without a leading number reads as -1, never past a
      // non-negative old_hi, so with the positive numbers CleanXover passes it goes.
      if (nr <= old_hi && !std::binary_search(stays.begin(), stays.end(), nr)) continue;
      line += "\r\n";
      if (fwrite(line.data(), 1, line.size(), out.get()) != line.size()) write_failed = true;
    }
    if (out.reset() != 0) write_failed = true;
    if (write_failed) {
      eprint("Overview cleanup of %s: cannot write %s (%s); repair the group\r\n", group.c_str(), inew.c_str(),
             strerror(errno));
      RemoveFile(inew);
      return -3;
    }
  }
  if (rename(inew.c_str(), idx.c_str()) != 0) {
    eprint("Overview cleanup of %s: cannot rename %s to %s (%s)\r\n", group.c_str(), inew.c_str(), idx.c_str(),
           strerror(errno));
    RemoveFile(inew);
    return -5;
  }
  return 0;
}

}  // namespace

// Rewrites the overview first, then the index from the numbers the overview kept, so both name the
// same articles. clx_min and clx_max start as the group record's range and take the kept range
// when lines remain; clx_anz is the kept count. Code 1 of either step, a missing file with nothing
// to keep, becomes 0.
int CleanXover(const std::string& group) {
  if (iDsp) print("Overview cleanup of %s\r\n", group.c_str());
  int n = GetGroupNumber(group);
  const std::string dir = GroupDir(group);
  // An empty or unknown group may lack the overview without that being an error.
  bool empty_group = n == 0 || G(n).grp_anz == 0;
  clx_min = n ? G(n).grp_min : 0, clx_max = n ? G(n).grp_max : 0, clx_anz = 0;
  // Index lines past the group's highest number belong to an article being
  // filed: they stay.
  const long old_hi = n ? G(n).grp_max : 0;
  KeptLines kept;
  int r = CleanOverviewList(group, PathJoin(dir, "!xoverloc.txt"), empty_group, &kept);
  if (r != 0) return r == 1 ? 0 : r;
  if (kept.anz > 0) clx_min = kept.lo, clx_max = kept.hi;
  clx_anz = kept.anz;
  // The numbers that stay: the article index keeps their lines only.
  std::sort(kept.numbers.begin(), kept.numbers.end());
  // The index may be missing without error when the group is empty or the overview kept nothing.
  r = CleanIndexList(group, PathJoin(dir, "!index.txt"), kept.numbers, old_hi, empty_group || kept.anz == 0);
  return r == 1 ? 0 : r;
}

// ---------------------------------------------------------------------------
// Header stores

namespace {

// The marker's presence means a header-store swap began; its text holds first, last and count of
// the new store.
std::string SwapMarker(const std::string& dir) { return PathJoin(dir, "!hswap.txt"); }

}  // namespace

int ExpireFinishSwap(const std::string& group) {
  const std::string dir = GroupDir(group);
  std::string marker;
  // No marker means nothing was interrupted: result 0.
  if (!ReadWholeFile(SwapMarker(dir), marker)) return 0;
  // The new files were complete before the marker was written, and the
  // marker holds the counters that go with them: finish what a crash
  // interrupted.
  int done = 0;
  for (const char* base : {"x-idx", "x-head"}) {
    std::string fresh = PathJoin(dir, std::string(base) + ".new"), dat = PathJoin(dir, std::string(base) + ".dat");
    // A ".new" file already renamed before the crash is gone, so only the pending renames happen;
    // done counts them.
    if (FileExists(fresh) && rename(fresh.c_str(), dat.c_str()) == 0) ++done;
  }
  long first = 0, last = 0, anz = 0;
  int n = GetGroupNumber(group);
  // headmax never goes down, since headers may have been added after the marker was written; new
  // and unread are capped at the new count.
  if (n && sscanf(marker.c_str(), "%ld %ld %ld", &first, &last, &anz) == 3) {
    GroupEntry& g = G(n);
    g.grp_headmin = first, g.grp_headmax = std::max(last, g.grp_headmax), g.grp_headanz = anz;
    if (g.grp_new > anz) g.grp_new = anz;
    if (g.grp_unread > anz) g.grp_unread = anz;
    // When the counters cannot be written the marker stays, so a later call tries again.
    if (GroupDataWrite(n) != 0) return 1;
  }
  RemoveFile(SwapMarker(dir));
  wprint("Header expiry of %s: an interrupted swap of the header store was finished (%d file(s)).\r\n", group.c_str(),
         done);
  return 1;
}

namespace {

// The parts of a header-store line that the expiry looks at.
struct HeaderFields {
  // Views into HeaderThinning's line_, valid only until the next line is read.
  std::string_view info, date, id;
  long nr = 0;
};

// One thinning of a group's header store: the lines that stay are copied
// to a new store, then the new files replace the old ones together. A step
// returns false when the run ends early, with its result in `result_`.
class HeaderThinning {
 public:
  // A negative hmax counts as 0, no count limit. The paths name the live files (.dat), the copies
  // being built (.new) and the previous versions SwapIn keeps (.old).
  HeaderThinning(const std::string& group, int n, long hdays, long hmax)
      : group_(group), n_(n), hdays_(hdays), hmax_(hmax < 0 ? 0 : hmax), dir_(GroupDir(group)),
        head_(PathJoin(dir_, "x-head.dat")), idx_(PathJoin(dir_, "x-idx.dat")), head_new_(PathJoin(dir_, "x-head.new")),
        idx_new_(PathJoin(dir_, "x-idx.new")), head_old_(PathJoin(dir_, "x-head.old")),
        idx_old_(PathJoin(dir_, "x-idx.old")) {}
  ~HeaderThinning() {
    if (hfd_ >= 0) close(hfd_);
    if (ifd_ >= 0) close(ifd_);
  }
  HeaderThinning(const HeaderThinning&) = delete;
  HeaderThinning& operator=(const HeaderThinning&) = delete;

  // The order matters: a swap left by a crash is finished first so that the counters read next
  // match the files; the pass copies the old lines, FollowAppended takes over appended headers
  // with no loop turn before the swap, and the counters are written only once both files are in
  // place. A stopped pass or a missing empty store also gives 0.
  int Run() {
    ExpireFinishSwap(group_);
    code_ = G(n_).grp_code;
    first0_ = G(n_).grp_headmin, last0_ = G(n_).grp_headmax, count0_ = G(n_).grp_headanz;
    // A header whose article is gone stays listed only while a reader can
    // still get the article: the group comes from upstream, a server to fetch
    // from is set up, and a reader's request fetches from it. Otherwise
    // readers would be offered articles nobody can serve.
    fetchable_ = G(n_).grp_usenet != 0 && (flag_loc_proxy || flag_lan_proxy) && store_links.can_fetch &&
                 store_links.can_fetch();
    if (!Open() || !Pass() || !FollowAppended()) return result_;
    Count();
    if (!Swap()) return result_;
    if (expire_step_hook) expire_step_hook(4);
    SetCounters();
    return 0;
  }

 private:
  // Every failure drops both partial new files, so the live store is never replaced by an
  // incomplete one.
  bool Fail(const char* why, const std::string& file) {
    eprint("Header expiry of %s: %s (%s)!\r\n", group_.c_str(), why, file.c_str());
    RemoveFile(head_new_);
    RemoveFile(idx_new_);
    result_ = -1;
    return false;
  }

  // The buffers are cleared even when a write fails; the caller ends the run then.
  bool Flush() {
    bool ok = WriteAllFd(hfd_, hbuf_) && WriteAllFd(ifd_, ibuf_);
    hbuf_.clear(), ibuf_.clear();
    return ok;
  }

  bool Open() {
    // surplus_ is the excess over the limit: with count0_ 1200 and hmax_ 1000 it is 200, and sound
    // lines go until 200 have been dropped for any reason, so the earliest lines go. hmax_ 0 means
    // no limit.
    surplus_ = hmax_ >= 1 && hmax_ < count0_ ? count0_ - hmax_ : 0;
    if (surplus_) print("Expire header(%s): Remove overflow headers: %ld\r\n", group_.c_str(), surplus_);
    in_.emplace(head_, "rb");
    if (!*in_) {
      // A missing store is no error when the group counts no headers.
      if (count0_ == 0) {
        if (iDsp) print(" ... no headers.\r\n");
        result_ = 0;
        return false;
      }
      return Fail("Cannot open actual header-file", head_);
    }
    struct stat sb;
    if (fstat(fileno(in_->get()), &sb) != 0) return Fail("Cannot open actual header-file", head_);
    head_size0_ = sb.st_size;
    // The index entries at the start, 4 bytes each; FollowAppended compares them with the count at
    // the end to find appended entries.
    entries0_ = static_cast<long>(std::max(0LL, FileSize(idx_)) / 4);
    hfd_ = open(head_new_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (hfd_ < 0) return Fail("Cannot create new header file", head_new_);
    ifd_ = open(idx_new_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (ifd_ < 0) return Fail("Cannot create new index file", idx_new_);
    return true;
  }

  // Every line the store had when the run began; the loop runs between
  // lines, and what is appended meanwhile is taken over at the end.
  bool Pass() {
    LineStream lines(in_->get(), 8000);
    int64_t off = 0;
    Pacer pacer;
    // Only lines starting before the size taken at the start belong to this pass; cut_ flags a
    // line longer than the buffer.
    while (lines.Next(&line_, &off, &cut_) && off < head_size0_) {
      Progress();
      HeaderFields f;
      bool drop = !Parse(&f) || Expired(f);
      // Numbers must rise strictly; a repeated or lower number is dropped as defective, so the new
      // index keeps one entry per number.
      if (!drop && f.nr <= prev_) {
        print("Article-Number goes BACK!  (%ld -> %ld)  Skipped! \r\n", prev_ + 1, f.nr);
        ++defective_;
        drop = true;
      }
      if (drop) {
        ++dropped_;
        // Every dropped line uses up the surplus, whatever rule dropped it.
        if (surplus_ > 0) --surplus_;
      } else if (!Keep(f.nr)) {
        return Fail("Error in writing new header-file (disk full?)", head_new_);
      }
      // Buffered output goes to disk every 256 KiB.
      if (hbuf_.size() >= 262144 && !Flush()) return Fail("Error in writing new header-file (disk full?)", head_new_);
      // A stop leaves the live files untouched: only the partial copies go, and the result is 0.
      if (pacer.Step()) {
        print("Header expiry of %s: stopped; the header store stays as it was.\r\n", group_.c_str());
        RemoveFile(head_new_);
        RemoveFile(idx_new_);
        result_ = 0;
        return false;
      }
      if (pacer.Pumped()) {
        // During the pump the group may have been removed or its number given to another group;
        // grp_code tells the two apart.
        n_ = GetGroupNumber(group_);
        if (n_ == 0 || G(n_).grp_code != code_) return Fail("Group removed during expiry", head_);
      }
    }
    return true;
  }

  // False (the line counted defective) when a field is missing.
  bool Parse(HeaderFields* f) {
    // A defect is counted and logged, and the line is dropped.
    auto defect = [&](const char* why) {
      if (aDsp || iDsp) print("Defective lines skipped (%s)[%s]\r\n", group_.c_str(), why);
      ++defective_;
      return false;
    };
    if (line_.empty()) return defect("Tab behind number");
    if (cut_) return defect("Line longer than 8000 chars");
    std::string_view rest(line_);
    // A line may begin with an info field ended by a tab; a '*' first means deleted.
    if (line_[0] == '+' || line_[0] == '*') {
      size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) return defect("First tab behind '+'");
      f->info = rest.substr(0, tab);
      rest.remove_prefix(tab + 1);
    }
    size_t tab = rest.find('\t');
    f->nr = LeadingNumber(rest);
    // The number must be followed by a tab; the message differs by whether an info field came
    // first.
    if (tab == std::string_view::npos) return defect(f->info.empty() ? "Tab behind number" : "2nd tab behind '+'");
    if (f->nr < 1) {
      print("Illegal article-number skipped (%s)\r\n", group_.c_str());
      ++defective_;
      return false;
    }
    static const char* const kTabs[] = {"Tab behind subject", "Tab behind from", "Tab behind date", "Tab behind msgid"};
    std::string_view r = rest.substr(tab + 1);
    std::string_view v[4];
    // Subject, from, date and message-ID must each end with a tab, so a sound line has a tab after
    // its ID.
    for (int i = 0; i < 4; ++i) {
      size_t t = r.find('\t');
      if (t == std::string_view::npos) return defect(kTabs[i]);
      v[i] = r.substr(0, t);
      r.remove_prefix(t + 1);
    }
    f->date = v[2], f->id = TrimId(v[3]);
    if (f->id.find('<') == std::string_view::npos) return defect("No open brackets on msgid");
    if (f->id.find('>') == std::string_view::npos) return defect("No close brackets on mysgid");
    return true;
  }

  // Whether the rules let a sound line go: deleted, its article expired
  // with nobody to fetch it from, too old, dated too far ahead, or over
  // the count. A line marked to keep stays unless keeping is ignored.
  bool Expired(const HeaderFields& f) {
    // Deleted means a '*' first or bit 8 in the info field's third character, the bit
    // MarkHeaderLines sets; bit 2 of its fifth character asks to keep the line.
    const bool star = line_[0] == '*';
    const bool deleted = star || (f.info.size() > 2 && (f.info[2] & 8));
    const bool keep = f.info.size() > 4 && (f.info[4] & 2);
    // The checks run in order: a '*' line goes with expire_deleted even when marked to keep, and a
    // kept line stays before any age or count test.
    if (star && expire_deleted) return true;
    if (keep && !exp_keepignore) return false;
    if (deleted && (expire_deleted || !fetchable_)) return true;
    // Without a server to fetch from, a header whose article the message-ID index marks expired
    // goes too.
    if (!fetchable_) {
      tree_nr = 1;
      if (TreeFind(f.id) > 0 && (TreeFlags() & kMsgExpired)) return true;
    }
    long day;
    // Age rules apply only with hdays_ set and a readable date. With today_ 20000: day 20040 is 40
    // days ahead, over 30, and goes; day 19990 is 10 days old and goes with hdays_ 7; day 19995
    // stays by age.
    if (hdays_ > 0 && HeaderDay(f.date, &day)) {
      if (day - today_ > 30) {
        if (pDsp) print("-NegTime-");
        return true;
      }
      if (today_ - day > hdays_) return true;
    }
    return surplus_ > 0;
  }

  // False when the new store would pass what its index can address.
  bool Keep(long nr) {
    // The first kept line fixes the store's first number; the index holds one entry per number
    // from there on.
    if (kept_ == 0) {
      new_first_ = nr;
    } else {
      // Numbers that no longer have a header read as -1, never as a
      // position: 0 would serve the first line for them.
      for (long g = prev_ + 1; g < nr; ++g) PutEntry(&ibuf_, -1);
    }
    PutEntry(&ibuf_, static_cast<int32_t>(new_len_));
    hbuf_ += line_;
    hbuf_ += "\r\n";
    new_len_ += static_cast<int64_t>(line_.size()) + 2;
    prev_ = nr;
    ++kept_;
    // Offsets are signed 32-bit, so the run fails once the new file passes 0x7FFFFFFF bytes.
    return new_len_ <= 0x7FFFFFFF;
  }

  // From here on nothing lets the loop run until the new files are in
  // place. Headers appended while the loop ran follow, with their
  // positions moved.
  bool FollowAppended() {
    // The group must still be the one the run started with.
    n_ = GetGroupNumber(group_);
    if (n_ == 0 || G(n_).grp_code != code_) return Fail("Group removed during expiry", head_);
    // last_ covers numbers up to the end of the old store even when its last lines were dropped;
    // when something was kept, those numbers get -1 entries.
    last_ = std::max(last0_, prev_);
    if (kept_ > 0)
      for (long g = prev_ + 1; g <= last_; ++g) PutEntry(&ibuf_, -1);
    struct stat sb;
    // For headers appended during the pass the old index must have had exactly one entry per
    // number from first0_ to last0_ and not have shrunk, else the new entries cannot be matched to
    // the new lines.
    if (fstat(fileno(in_->get()), &sb) == 0 && sb.st_size > head_size0_) {
      long long idx_bytes = FileSize(idx_);
      long entries = static_cast<long>(std::max(0LL, idx_bytes) / 4);
      bool aligned = first0_ > 0 && entries0_ == last0_ - first0_ + 1;
      if (!aligned || entries < entries0_) return Fail("Header store changed during expiry", idx_);
      int rfd = open(idx_.c_str(), O_RDONLY | O_CLOEXEC);
      std::string raw(static_cast<size_t>(entries - entries0_) * 4, '\0');
      bool ok = rfd >= 0 && pread(rfd, raw.data(), raw.size(), static_cast<off_t>(entries0_) * 4) ==
                                static_cast<ssize_t>(raw.size());
      if (rfd >= 0) close(rfd);
      std::string tail(static_cast<size_t>(sb.st_size - head_size0_), '\0');
      ok = ok && pread(fileno(in_->get()), tail.data(), tail.size(), head_size0_) == static_cast<ssize_t>(tail.size());
      if (!ok) return Fail("Cannot read the headers added meanwhile", head_);
      for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
        int32_t pos = static_cast<int32_t>(GetLe32(std::span<const uint8_t>(
            reinterpret_cast<const uint8_t*>(raw.data()) + i, 4)));
        // Appended positions shift by the difference in file length: with head_size0_ 5000 and
        // new_len_ 3000, offset 5200 becomes 3200; -1 stays -1.
        PutEntry(&ibuf_, pos < 0 ? -1 : static_cast<int32_t>(pos - head_size0_ + new_len_));
      }
      hbuf_ += tail;
      new_len_ += static_cast<int64_t>(tail.size());
      appended_ = entries - entries0_;
    }
    // Both files are synced before the swap, so the renames only expose complete data.
    if (!Flush() || fsync(hfd_) != 0 || fsync(ifd_) != 0)
      return Fail("Error in writing into new index-file (disk full?)", idx_new_);
    close(hfd_), close(ifd_);
    hfd_ = ifd_ = -1;
    return true;
  }

  void Count() {
    long count_now = G(n_).grp_headanz;
    // Headers counted since the start were appended and all stay: with 500 kept, count0_ 800 and
    // now 803, the new count is 503.
    new_anz_ = kept_ + std::max(0L, count_now - count0_);
    // With nothing kept the range is empty: first is one past last.
    if (kept_ == 0) new_first_ = last_ + 1;
    new_last_ = last_ + appended_;
    if (iDsp)
      print(" --> headers before: %ld, after: %ld (%ld .. %ld), expired: %ld\r\n", count0_, new_anz_, new_first_,
            new_last_, dropped_);
    hsum_expired += dropped_;
    hsum_remain += new_anz_;
  }

  // The two files change together: the marker says so to a start after a
  // crash between the renames (ExpireFinishSwap).
  bool Swap() {
    char counters[96];
    snprintf(counters, sizeof counters, "%ld %ld %ld\r\n", new_first_, new_last_, new_anz_);
    // The marker with the new counters is written before either rename, so a crash in between
    // leaves it for ExpireFinishSwap; the index is swapped first.
    if (!WriteFileAtomic(SwapMarker(dir_), counters)) return Fail("Cannot write the swap marker", dir_);
    // If the index swap fails the live files are unchanged, so only the marker goes.
    if (!SwapIn(idx_, idx_new_, idx_old_)) {
      RemoveFile(SwapMarker(dir_));
      return Fail("Cannot rename index-file", idx_new_);
    }
    if (!SwapIn(head_, head_new_, head_old_)) {
      eprint("Cannot rename header-file (%s -> %s)\r\n", head_new_.c_str(), head_.c_str());
      // The old index goes back to the old header file.
      if (rename(idx_old_.c_str(), idx_.c_str()) != 0)
        eprint("Cannot rename index-file (%s -> %s)\r\n", idx_old_.c_str(), idx_.c_str());
      RemoveFile(head_new_);
      RemoveFile(SwapMarker(dir_));
      result_ = -1;
      return false;
    }
    return true;
  }

  // The store's new range and count go to the group record, with new and unread capped at the new
  // count; the previous files are removed only when no line was defective.
  void SetCounters() {
    GroupEntry& g = G(n_);
    g.grp_headmin = new_first_;
    g.grp_headmax = new_last_;
    g.grp_headanz = new_anz_;
    if (g.grp_new > new_anz_) g.grp_new = new_anz_;
    if (g.grp_unread > new_anz_) g.grp_unread = new_anz_;
    if (aDsp) print("Expire-Header result:  first=%ld, last=%ld, anz=%ld \r\n", new_first_, new_last_, new_anz_);
    // The marker goes once the counters are on disk.
    if (GroupDataWrite(n_) == 0) RemoveFile(SwapMarker(dir_));
    if (defective_ == 0) {
      RemoveFile(head_old_);
      RemoveFile(idx_old_);
    }
  }

  const std::string group_;
  int n_;
  const long hdays_, hmax_;
  const std::string dir_, head_, idx_, head_new_, idx_new_, head_old_, idx_old_;
  // Days since the epoch in UTC, the scale DayNumber uses.
  const long today_ = static_cast<long>(time(nullptr) / 86400);
  // The group code and header counters at the start; the code tells whether the group at n_ is
  // still the same one.
  long code_ = 0, first0_ = 0, last0_ = 0, count0_ = 0;
  bool fetchable_ = false;
  int result_ = -1;
  std::optional<CFile> in_;
  int64_t head_size0_ = 0;
  long entries0_ = 0;  // index entries when the run began
  int hfd_ = -1, ifd_ = -1;
  std::string line_, hbuf_, ibuf_;
  bool cut_ = false;
  int64_t new_len_ = 0;
  // prev_ is the last number written to the new index; kept_, dropped_ and defective_ count lines
  // of the pass.
  long surplus_ = 0, kept_ = 0, dropped_ = 0, defective_ = 0, new_first_ = 0, prev_ = 0;
  long last_ = 0, appended_ = 0, new_anz_ = 0, new_last_ = 0;
};

}  // namespace

// -1 for an unknown group, else the thinning's result.
int ThinHeaderStore(const std::string& group, long hdays, long hmax) {
  int n = GetGroupNumber(group);
  if (n == 0) return -1;
  return HeaderThinning(group, n, hdays, hmax).Run();
}

int MarkHeaderDeleted(const std::string& group, long number) {
  // A nonzero result from GetArticleId means no ID was found; otherwise fBuf holds the Message-ID
  // that the header line is looked up by.
  if (GetArticleId(group, number) != 0) {
    print(" Header for article (%ld) expired earlier.\r\n", number);
    return -1;
  }
  std::unordered_set<std::string> ids{fBuf};
  // No line marked also counts as expired earlier.
  long r = MarkHeaderLines(group, ids);
  if (r <= 0) {
    print(" Header for article (%ld) expired earlier.\r\n", number);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Header-list files

int ExpireBoxes(const std::string& file) {
  if (iDsp) print("Header list expiry (%s)\r\n", file.c_str());
  // A missing file is not an error: 1, nothing to do.
  CFile in(file, "rb");
  if (!in) {
    wprint("Expire (%s): File not found [code:%d]. Nothing todo.\r\n", file.c_str(), errno);
    return 1;
  }
  std::string fresh = file + ".new", old = file + ".old";
  CFile out(fresh, "wb");
  if (!out) return -1;
  LineStream lines(in.get());
  std::string line;
  int64_t off;
  long before = 0, after = 0;
  bool ok = true;
  while (lines.Next(&line, &off)) {
    ++before;
    // A line stays only with a 10-character info field and either bit 2 of its fifth character,
    // bit 1 of its third, or no deleted bit 8 there; lines without an info field go.
    bool info = line.size() >= 10 && (line[0] == '+' || line[0] == '*') && line.find('\t') == 10;
    bool stays = info && ((line[4] & 2) || (line[2] & 1) || !(line[2] & 8));
    if (!stays) {
      if (aDsp) print("Deleted: %s\r\n", line.c_str());
      continue;
    }
    ++after;
    line += "\r\n";
    ok = ok && fwrite(line.data(), 1, line.size(), out.get()) == line.size();
  }
  in.reset();
  if (out.reset() != 0 || !ok) {
    RemoveFile(fresh);
    return -2;
  }
  print("Stats: %ld lines before expiry, %ld lines after expiry\r\n", before, after);
  // SwapIn keeps the previous file beside as ".old".
  if (!SwapIn(file, fresh, old)) {
    eprint("Expire. Rename failed (%s --> %s). Aborted. (code:%d)\r\n", fresh.c_str(), file.c_str(), errno);
    return -3;
  }
  return 0;
}
