#include "store/expire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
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

int expire_active = 0;
int exp_stop = 0;
long exp_sum = 0, exp_done = 0, exp_percent = 0;
long bex_total = 0, bex_expired = 0, bex_valid = 0, hsum_expired = 0, hsum_remain = 0;
long exp_last_expired = 0, exp_last_available = 0;
bool exp_last_stopped = false;
long clx_min = 0, clx_max = 0, clx_anz = 0;
void (*expire_step_hook)(int step) = nullptr;

namespace expire_detail {

namespace {
constexpr int64_t kStepMs = 20;
std::string g_phase;
}  // namespace

Pacer::Pacer() : last_(LoopNowMs()) {}

bool Pacer::Step() {
  pumped_ = false;
  if (long_job_turn_hook ? long_job_turn_hook() : LoopNowMs() - last_ >= kStepMs) {
    for (int i = 0; i < 256 && LoopPumpOne(); ++i) {
    }
    tree_nr = 1;
    pumped_ = true;
    last_ = LoopNowMs();
  }
  return exp_stop != 0;
}

void SetPhase(const std::string& phase) { g_phase = phase; }

void Progress(long units) {
  exp_done += units;
  // The total is counted from the group records ahead of the run; the
  // files may hold more: what was done is never more than the whole.
  if (exp_done > exp_sum) exp_sum = exp_done;
  long pc = exp_sum > 0 ? std::min(100L, exp_done * 100 / exp_sum) : 0;
  if (pc != exp_percent && iDsp && (exp_done & 15) == 0)
    print("Progress:  %ld %% (%ld of %ld done)\r\n", pc, exp_done, exp_sum);
  exp_percent = pc;
}

RunGuard::RunGuard() {
  owner_ = expire_active == 0;
  ++expire_active;
}

RunGuard::~RunGuard() {
  if (--expire_active == 0) {
    exp_stop = 0;
    g_phase.clear();
  }
}

std::string Phase() { return g_phase; }

}  // namespace expire_detail

namespace {
GroupEntry& G(int n) { return grp_tab[static_cast<size_t>(n)]; }
}  // namespace

namespace expire_detail {

std::string NowText() {
  char b[64];
  time_t t = time(nullptr);
  tm g{};
  gmtime_r(&t, &g);
  strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return b;
}

std::string_view TabField(std::string_view line, int n) {
  for (int i = 0; i < n; ++i) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find('\t'));
}

std::string_view TrimId(std::string_view id) {
  while (!id.empty() && (id.front() == ' ' || id.front() == '\t')) id.remove_prefix(1);
  while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\n')) id.remove_suffix(1);
  return id;
}

long LeadingNumber(std::string_view s) {
  long n = 0;
  size_t d = 0;
  while (d < s.size() && d < 18 && s[d] >= '0' && s[d] <= '9') n = n * 10 + (s[d++] - '0');
  return d == 0 ? -1 : n;
}

namespace {
bool PutByte(int fd, int64_t off, char c) { return pwrite(fd, &c, 1, static_cast<off_t>(off)) == 1; }
}  // namespace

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
      if (PutByte(wfd, off, '*')) {
        ++marked;
        if (where) where->emplace_back(nr, off);
      } else
        eprint("ExpireXover(): Cannot write the '*' to art-nr in the xover file (%s - %ld). REPAIR ! \r\n",
               group.c_str(), nr);
    }
  }
  close(wfd);
  return marked;
}

bool UnmarkXoverLine(const std::string& group, int64_t offset, long number) {
  std::string path = PathJoin(GroupDir(group), "!xoverloc.txt");
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = PutByte(fd, offset, std::to_string(number)[0]);
  close(fd);
  return ok;
}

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
    std::string id(TrimId(TabField(line, 5)));
    if (!ids.count(id)) continue;
    char c = static_cast<char>(line[2] | 8);
    if (PutByte(wfd, off + 2, c)) ++marked;
  }
  close(wfd);
  return marked;
}

long DefaultHours() { return expire_days ? static_cast<long>(expire_days) * 24 : expire_hours; }

namespace {

// Days since 1970 of a civil date (proleptic Gregorian).
long DayNumber(long y, long m, long d) {
  y -= m <= 2;
  long era = (y >= 0 ? y : y - 399) / 400;
  long yoe = y - era * 400;
  long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The day number of a header's Date text; false when it is no date.
bool HeaderDay(std::string_view date, long* day) {
  std::string c = ConvertDate(date);
  // "dd.mm.yyyy hh:mm:ss"
  if (c == date || c.size() < 10 || c[2] != '.' || c[5] != '.') return false;
  long d = strtol(c.c_str(), nullptr, 10), m = strtol(c.c_str() + 3, nullptr, 10),
       y = strtol(c.c_str() + 6, nullptr, 10);
  if (d < 1 || d > 31 || m < 1 || m > 12 || y < 1900) return false;
  *day = DayNumber(y, m, d);
  return true;
}


}  // namespace

void PutEntry(std::string* out, int32_t v) {
  uint8_t b[4];
  PutLe32(b, static_cast<uint32_t>(v));
  out->append(reinterpret_cast<const char*>(b), 4);
}

bool SwapIn(const std::string& dat, const std::string& fresh, const std::string& old) {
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
      eprint("ExpireXoverArt(): Hole! Cannot find art-nr !xoverloc.txt (%s - %ld). expired. \r\n", group.c_str(),
             artnr);
      return -3;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
      eprint("ExpireXover(): Cannot seek back to art-nr in the xover file (%s - %ld). REPAIR ! \r\n", group.c_str(),
             artnr);
      return -4;
    }
    bool ok = PutByte(fd, off, '*');
    close(fd);
    if (!ok) {
      eprint("ExpireXover(): Cannot write the '*' to art-nr in the xover file (%s - %ld). REPAIR ! \r\n",
             group.c_str(), artnr);
      return -5;
    }
    return 0;
  }
  eprint("ExpireXoverArt(): Cannot find art-nr in !xoverloc.txt (%s - %ld). REPAIR ! \r\n", group.c_str(), artnr);
  return -2;
}

int CleanXover(const std::string& group) {
  if (iDsp) print("CleanXover(%s)\r\n", group.c_str());
  int n = GetGroupNumber(group);
  const std::string dir = GroupDir(group);
  const std::string xov = PathJoin(dir, "!xoverloc.txt"), xnew = PathJoin(dir, "!xoverloc.new");
  const std::string idx = PathJoin(dir, "!index.txt"), inew = PathJoin(dir, "!index.new");
  bool empty_group = n == 0 || G(n).grp_anz == 0;
  clx_min = n ? G(n).grp_min : 0, clx_max = n ? G(n).grp_max : 0, clx_anz = 0;
  long lo = 0, hi = 0, anz = 0;
  // Index lines past the group's highest number belong to an article being
  // filed: they stay.
  const long old_hi = n ? G(n).grp_max : 0;
  // The numbers that stay: the article index keeps their lines only.
  std::vector<long> stays;
  {
    CFile in(xov, "rb");
    if (!in) {
      if (empty_group && errno == ENOENT) return 0;
      eprint("CleanXover(): Cannot open the xover file (%s). Reason: %d REPAIR ! \r\n", xov.c_str(), errno);
      return -1;
    }
    CFile out(xnew, "wb");
    if (!out) {
      eprint("CleanXover(): Cannot create temporary xover file (%s). Reason: %d REPAIR ! \r\n", xnew.c_str(), errno);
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
      if (checking) {
        XoverFields fx;
        ScanXover(line, &fx);
        if (TrimId(fx.msgid).empty()) {
          eprint("CleanXover(%s): Corrupt msg (%ld) deleted\r\n", group.c_str(), nr);
          continue;
        }
        std::string id(TrimId(fx.msgid));
        long r = TreeFind(id);
        if (r == 0) {
          wprint("CleanXover(%s): Non History msg (%ld) deleted\r\n", group.c_str(), nr);
          continue;
        }
        if (r > 0 && (TreeFlags() & kMsgExpired)) {
          wprint("CleanXover(%s): Expired msg (%ld) deleted\r\n", group.c_str(), nr);
          continue;
        }
        checking = false;
      }
      if (nr <= last) eprint("CleanXover(%s): Illegal article number ! (%ld - last:%ld)\r\n", group.c_str(), nr, last);
      last = nr;
      if (anz == 0 || nr < lo) lo = nr;
      if (nr > hi) hi = nr;
      ++anz;
      stays.push_back(nr);
      line += "\r\n";
      if (fwrite(line.data(), 1, line.size(), out.get()) != line.size()) write_failed = true;
    }
    if (out.reset() != 0) write_failed = true;
    if (write_failed) {
      eprint("CleanXover(): Cannot write to temporary xover file (%s). Reason: %d REPAIR ! \r\n", xnew.c_str(), errno);
      RemoveFile(xnew);
      return -3;
    }
  }
  // A rename over the old file: the overview is never missing.
  if (rename(xnew.c_str(), xov.c_str()) != 0) {
    eprint("CleanXover(): Cannot rename old to new xover file (%s)->(%s). Reason: %d \r\n", xnew.c_str(), xov.c_str(),
           errno);
    RemoveFile(xnew);
    return -5;
  }
  if (anz > 0) clx_min = lo, clx_max = hi;
  clx_anz = anz;
  std::sort(stays.begin(), stays.end());
  {
    CFile in(idx, "rb");
    if (!in) {
      if (errno == ENOENT && (empty_group || anz == 0)) return 0;
      eprint("CleanXover(): Cannot open the index file (%s). Reason: %d REPAIR ! \r\n", idx.c_str(), errno);
      return -1;
    }
    CFile out(inew, "wb");
    if (!out) {
      eprint("CleanXover(): Cannot create temporary index file (%s). Reason: %d REPAIR ! \r\n", inew.c_str(), errno);
      return -2;
    }
    LineStream lines(in.get(), 9000);
    std::string line;
    int64_t off;
    bool write_failed = false;
    while (lines.Next(&line, &off)) {
      if (line.empty() || line[0] == '*') continue;
      long nr = LeadingNumber(line);
      if (nr <= old_hi && !std::binary_search(stays.begin(), stays.end(), nr)) continue;
      line += "\r\n";
      if (fwrite(line.data(), 1, line.size(), out.get()) != line.size()) write_failed = true;
    }
    if (out.reset() != 0) write_failed = true;
    if (write_failed) {
      eprint("CleanXover(): Cannot write to temporary xover file (%s). Reason: %d REPAIR ! \r\n", inew.c_str(), errno);
      RemoveFile(inew);
      return -3;
    }
  }
  if (rename(inew.c_str(), idx.c_str()) != 0) {
    eprint("CleanXover(): Cannot rename old to new index file (%s)->(%s). Reason: %d \r\n", inew.c_str(), idx.c_str(),
           errno);
    RemoveFile(inew);
    return -5;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Header stores

namespace {

std::string SwapMarker(const std::string& dir) { return PathJoin(dir, "!hswap.txt"); }

}  // namespace

int ExpireFinishSwap(const std::string& group) {
  const std::string dir = GroupDir(group);
  std::string marker;
  if (!ReadWholeFile(SwapMarker(dir), marker)) return 0;
  // The new files were complete before the marker was written, and the
  // marker holds the counters that go with them: finish what a crash
  // interrupted.
  int done = 0;
  for (const char* base : {"x-idx", "x-head"}) {
    std::string fresh = PathJoin(dir, std::string(base) + ".new"), dat = PathJoin(dir, std::string(base) + ".dat");
    if (FileExists(fresh) && rename(fresh.c_str(), dat.c_str()) == 0) ++done;
  }
  long first = 0, last = 0, anz = 0;
  int n = GetGroupNumber(group);
  if (n && sscanf(marker.c_str(), "%ld %ld %ld", &first, &last, &anz) == 3) {
    GroupEntry& g = G(n);
    g.grp_headmin = first, g.grp_headmax = std::max(last, g.grp_headmax), g.grp_headanz = anz;
    if (g.grp_new > anz) g.grp_new = anz;
    if (g.grp_unread > anz) g.grp_unread = anz;
    if (GroupDataWrite(n) != 0) return 1;
  }
  RemoveFile(SwapMarker(dir));
  wprint("ExpireHeaders(%s): an interrupted swap of the header store was finished (%d file(s)).\r\n", group.c_str(),
         done);
  return 1;
}

int XmanExpireHeaders(const std::string& group, long hdays, long hmax) {
  int n = GetGroupNumber(group);
  if (n == 0) return -1;
  ExpireFinishSwap(group);
  const long code = G(n).grp_code;
  const long first0 = G(n).grp_headmin, last0 = G(n).grp_headmax, count0 = G(n).grp_headanz;
  // A header whose article is gone stays listed only while a reader can
  // still get the article: the group comes from upstream, a server to fetch
  // from is set up, and a reader's request fetches from it. Otherwise
  // readers would be offered articles nobody can serve.
  const bool fetchable = G(n).grp_usenet != 0 && (flag_loc_proxy || flag_lan_proxy) && store_links.can_fetch &&
                         store_links.can_fetch();
  const std::string dir = GroupDir(group);
  const std::string head = PathJoin(dir, "x-head.dat"), idx = PathJoin(dir, "x-idx.dat");
  const std::string head_new = PathJoin(dir, "x-head.new"), idx_new = PathJoin(dir, "x-idx.new");
  const std::string head_old = PathJoin(dir, "x-head.old"), idx_old = PathJoin(dir, "x-idx.old");
  auto fail = [&](const char* why, const std::string& file) {
    eprint("ExpireHeaders(%s): %s (%s)!\r\n", group.c_str(), why, file.c_str());
    RemoveFile(head_new);
    RemoveFile(idx_new);
    return -1;
  };
  if (hmax < 0) hmax = 0;
  long surplus = hmax >= 1 && hmax < count0 ? count0 - hmax : 0;
  if (surplus) print("Expire header(%s): Remove overflow headers: %ld\r\n", group.c_str(), surplus);
  CFile in(head, "rb");
  if (!in) {
    if (count0 == 0) {
      if (iDsp) print(" ... no headers.\r\n");
      return 0;
    }
    return fail("Cannot open actual header-file", head);
  }
  struct stat sb;
  if (fstat(fileno(in.get()), &sb) != 0) return fail("Cannot open actual header-file", head);
  const int64_t head_size0 = sb.st_size;
  const long long idx_bytes0 = std::max(0LL, FileSize(idx));
  const long entries0 = static_cast<long>(idx_bytes0 / 4);
  int hfd = open(head_new.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (hfd < 0) return fail("Cannot create new header file", head_new);
  int ifd = open(idx_new.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (ifd < 0) {
    close(hfd);
    return fail("Cannot create new index file", idx_new);
  }
  struct Fds {
    int a, b;
    ~Fds() {
      if (a >= 0) close(a);
      if (b >= 0) close(b);
    }
  } fds{hfd, ifd};
  const long today = static_cast<long>(time(nullptr) / 86400);
  LineStream lines(in.get(), 8000);
  std::string line, hbuf, ibuf;
  int64_t off = 0, new_len = 0;
  long kept = 0, dropped = 0, defective = 0, new_first = 0, prev = 0;
  bool cut = false;
  Pacer pacer;
  auto flush = [&] {
    bool ok = WriteAllFd(hfd, hbuf) && WriteAllFd(ifd, ibuf);
    hbuf.clear(), ibuf.clear();
    return ok;
  };
  while (lines.Next(&line, &off, &cut) && off < head_size0) {
    Progress();
    bool drop = false;
    auto defect = [&](const char* why) {
      if (aDsp || iDsp) print("Defective lines skipped (%s)[%s]\r\n", group.c_str(), why);
      ++defective;
      drop = true;
    };
    std::string_view rest(line), info;
    if (line.empty()) {
      defect("Tab behind number");
    } else if (cut) {
      defect("Line longer than 8000 chars");
    } else if (line[0] == '+' || line[0] == '*') {
      size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) {
        defect("First tab behind '+'");
      } else {
        info = rest.substr(0, tab);
        rest.remove_prefix(tab + 1);
      }
    }
    long nr = 0;
    if (!drop) {
      size_t tab = rest.find('\t');
      nr = LeadingNumber(rest);
      if (tab == std::string_view::npos) {
        defect(info.empty() ? "Tab behind number" : "2nd tab behind '+'");
      } else if (nr < 1) {
        print("Illegal article-number skipped (%s)\r\n", group.c_str());
        ++defective;
        drop = true;
      }
    }
    std::string_view date, id;
    if (!drop) {
      static const char* const kTabs[] = {"Tab behind subject", "Tab behind from", "Tab behind date",
                                          "Tab behind msgid"};
      std::string_view r = rest.substr(rest.find('\t') + 1);
      std::string_view f[4];
      for (int i = 0; i < 4 && !drop; ++i) {
        size_t tab = r.find('\t');
        if (tab == std::string_view::npos) {
          defect(kTabs[i]);
          break;
        }
        f[i] = r.substr(0, tab);
        r.remove_prefix(tab + 1);
      }
      date = f[2], id = TrimId(f[3]);
      if (!drop && id.find('<') == std::string_view::npos) defect("No open brackets on msgid");
      if (!drop && id.find('>') == std::string_view::npos) defect("No close brackets on mysgid");
    }
    if (!drop) {
      bool star = line[0] == '*';
      bool deleted = star || (info.size() > 2 && (info[2] & 8));
      bool keep = info.size() > 4 && (info[4] & 2);
      if (star && expire_deleted) {
        drop = true;
      } else if (!(keep && !exp_keepignore)) {
        if (deleted && (expire_deleted || !fetchable)) drop = true;
        if (!drop && !fetchable) {
          tree_nr = 1;
          if (TreeFind(id) > 0 && (TreeFlags() & kMsgExpired)) drop = true;
        }
        long day;
        if (!drop && hdays > 0 && HeaderDay(date, &day)) {
          if (day - today > 30) {
            if (pDsp) print("-NegTime-");
            drop = true;
          } else if (today - day > hdays) {
            drop = true;
          }
        }
        if (!drop && surplus > 0) drop = true;
      }
    }
    if (!drop && nr <= prev) {
      print("Article-Number goes BACK!  (%ld -> %ld)  Skipped! \r\n", prev + 1, nr);
      ++defective;
      drop = true;
    }
    if (drop) {
      ++dropped;
      if (surplus > 0) --surplus;
    } else {
      if (kept == 0) {
        new_first = nr;
      } else {
        // Numbers that no longer have a header read as -1, never as a
        // position: 0 would serve the first line for them.
        for (long g = prev + 1; g < nr; ++g) PutEntry(&ibuf, -1);
      }
      PutEntry(&ibuf, static_cast<int32_t>(new_len));
      hbuf += line;
      hbuf += "\r\n";
      new_len += static_cast<int64_t>(line.size()) + 2;
      prev = nr;
      ++kept;
      if (new_len > 0x7FFFFFFF) return fail("Error in writing new header-file (disk full?)", head_new);
    }
    if (hbuf.size() >= 262144 && !flush()) return fail("Error in writing new header-file (disk full?)", head_new);
    if (pacer.Step()) {
      print("ExpireHeaders(%s): stopped; the header store stays as it was.\r\n", group.c_str());
      RemoveFile(head_new);
      RemoveFile(idx_new);
      return 0;
    }
    if (pacer.Pumped()) {
      n = GetGroupNumber(group);
      if (n == 0 || G(n).grp_code != code) return fail("Group removed during expiry", head);
    }
  }
  // From here on nothing lets the loop run until the new files are in place.
  n = GetGroupNumber(group);
  if (n == 0 || G(n).grp_code != code) return fail("Group removed during expiry", head);
  long last = std::max(last0, prev);
  if (kept > 0)
    for (long g = prev + 1; g <= last; ++g) PutEntry(&ibuf, -1);
  // Headers appended while the loop ran follow, with their positions moved.
  long appended = 0;
  if (fstat(fileno(in.get()), &sb) == 0 && sb.st_size > head_size0) {
    long long idx_bytes = FileSize(idx);
    long entries = static_cast<long>(std::max(0LL, idx_bytes) / 4);
    bool aligned = first0 > 0 && entries0 == last0 - first0 + 1;
    if (!aligned || entries < entries0) return fail("Header store changed during expiry", idx);
    int rfd = open(idx.c_str(), O_RDONLY | O_CLOEXEC);
    std::string raw(static_cast<size_t>(entries - entries0) * 4, '\0');
    bool ok = rfd >= 0 && pread(rfd, raw.data(), raw.size(), static_cast<off_t>(entries0) * 4) ==
                              static_cast<ssize_t>(raw.size());
    if (rfd >= 0) close(rfd);
    std::string tail(static_cast<size_t>(sb.st_size - head_size0), '\0');
    ok = ok && pread(fileno(in.get()), tail.data(), tail.size(), head_size0) == static_cast<ssize_t>(tail.size());
    if (!ok) return fail("Cannot read the headers added meanwhile", head);
    for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
      int32_t pos = static_cast<int32_t>(GetLe32(std::span<const uint8_t>(
          reinterpret_cast<const uint8_t*>(raw.data()) + i, 4)));
      PutEntry(&ibuf, pos < 0 ? -1 : static_cast<int32_t>(pos - head_size0 + new_len));
    }
    hbuf += tail;
    new_len += static_cast<int64_t>(tail.size());
    appended = entries - entries0;
  }
  if (!flush() || fsync(hfd) != 0 || fsync(ifd) != 0)
    return fail("Error in writing into new index-file (disk full?)", idx_new);
  close(hfd), close(ifd);
  fds.a = fds.b = -1;
  long count_now = G(n).grp_headanz;
  long new_anz = kept + std::max(0L, count_now - count0);
  if (kept == 0) new_first = last + 1;
  long new_last = last + appended;
  if (iDsp)
    print(" --> headers before: %ld, after: %ld (%ld .. %ld), expired: %ld\r\n", count0, new_anz, new_first, new_last,
          dropped);
  hsum_expired += dropped;
  hsum_remain += new_anz;
  // The two files change together: the marker says so to a start after a
  // crash between the renames (ExpireFinishSwap).
  char counters[96];
  snprintf(counters, sizeof counters, "%ld %ld %ld\r\n", new_first, new_last, new_anz);
  if (!WriteFileAtomic(SwapMarker(dir), counters)) return fail("Cannot write the swap marker", dir);
  if (!SwapIn(idx, idx_new, idx_old)) {
    RemoveFile(SwapMarker(dir));
    return fail("Cannot rename index-file", idx_new);
  }
  if (!SwapIn(head, head_new, head_old)) {
    eprint("Cannot rename header-file (%s -> %s)\r\n", head_new.c_str(), head.c_str());
    // The old index goes back to the old header file.
    if (rename(idx_old.c_str(), idx.c_str()) != 0) eprint("Cannot rename index-file (%s -> %s)\r\n", idx_old.c_str(), idx.c_str());
    RemoveFile(head_new);
    RemoveFile(SwapMarker(dir));
    return -1;
  }
  if (expire_step_hook) expire_step_hook(4);
  GroupEntry& g = G(n);
  g.grp_headmin = new_first;
  g.grp_headmax = new_last;
  g.grp_headanz = new_anz;
  if (g.grp_new > new_anz) g.grp_new = new_anz;
  if (g.grp_unread > new_anz) g.grp_unread = new_anz;
  if (aDsp) print("Expire-Header result:  first=%ld, last=%ld, anz=%ld \r\n", new_first, new_last, new_anz);
  // The marker goes once the counters are on disk.
  if (GroupDataWrite(n) == 0) RemoveFile(SwapMarker(dir));
  if (defective == 0) {
    RemoveFile(head_old);
    RemoveFile(idx_old);
  }
  return 0;
}

int XmanExpire(const std::string& group, long number) {
  if (GetArticleId(group, number) != 0) {
    print(" Header for article (%ld) expired earlier.\r\n", number);
    return -1;
  }
  std::unordered_set<std::string> ids{fBuf};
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
  if (iDsp) print("ExpireBox(%s)\r\n", file.c_str());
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
  if (!SwapIn(file, fresh, old)) {
    eprint("Expire. Rename failed (%s --> %s). Aborted. (code:%d)\r\n", fresh.c_str(), file.c_str(), errno);
    return -3;
  }
  return 0;
}
