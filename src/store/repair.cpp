// Repair of the article base from what is on disk. A run reads the data
// files once for all its groups, then each group's article files, writing
// the group's working files ("!brepair.txt": one line per data-file record,
// "!xrepair.txt": one overview line per article file); then it rebuilds one
// group after the other. The loop runs between units of every phase, the
// rebuild of a group included: what is filed into the group meanwhile is
// appended to its current header store and lists, and only the last step
// (what arrived since, then the swap of the files) runs without the loop,
// so that nothing written meanwhile is left out of the new files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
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
#include "store/expire.h"
#include "store/expire_internal.h"
#include "store/groups.h"
#include "store/verify.h"

using namespace expire_detail;

int database_corrupt = 0;
int repair_active = 0, repair_stop = 0;
long vfy_min = 0, vfy_max = 0, vfy_anz = 0, rep_min = 0, rep_max = 0, rep_anz = 0;
long bscan_min = 0, bscan_max = 0, bscan_anz = 0;
void (*repair_step_hook)(int step) = nullptr;

namespace {

constexpr const char* kXrepair = "!xrepair.txt";
constexpr const char* kBrepair = "!brepair.txt";
// A header number further than this above the one before is a damaged
// line, not a gap to fill with index entries.
constexpr long kMaxHeaderGap = 1L << 24;

GroupEntry& G(int n) { return grp_tab[static_cast<size_t>(n)]; }

void Hook(int step) {
  if (repair_step_hook) repair_step_hook(step);
}

// The slot the records go to: the message-ID index in use, or while it is
// rebuilt the new one (which replaces it only when complete).
constexpr int kRebuildSlot = 11;
int g_slot = 1;
struct InSlot {
  InSlot() { tree_nr = g_slot; }
  ~InSlot() { tree_nr = 1; }
  InSlot(const InSlot&) = delete;
  InSlot& operator=(const InSlot&) = delete;
};
// Whether the last run rebuilt every group it was given.
bool g_last_complete = false;

// The run in progress.
struct Run {
  std::string phase, group;
  long groups = 0, done = 0;
  std::set<std::string> names;
  // Overview lines (from the number on, without CR LF) that other groups'
  // articles give a group of the run: a cross-post is stored once and
  // listed in every group its "Xref" names.
  std::map<std::string, std::vector<std::string>> cross;
  bool data_failed = false;
};
Run* g_run = nullptr;

std::string WorkFile(const std::string& group, const char* name) { return PathJoin(GroupDir(group), name); }

bool ValidId(std::string_view id) { return id.size() >= 3 && id.front() == '<' && id.back() == '>'; }

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

void StripEol(std::string* s) {
  while (!s->empty() && (s->back() == '\n' || s->back() == '\r')) s->pop_back();
}

// An article that names this server in its "Xref" (field 8 of the overview
// line) is listed under those numbers in the other groups of the run.
void NoteCross(std::string_view line, const std::string& own) {
  if (!g_run || MyName.empty()) return;
  std::string_view x = TabField(line, 8);
  if (x.size() < 5 || Lower(x.substr(0, 5)) != "xref:") return;
  std::vector<std::string_view> w = SplitWords(x.substr(5));
  size_t tab = line.find('\t');
  if (w.size() < 2 || tab == std::string_view::npos || Lower(w[0]) != Lower(MyName)) return;
  for (size_t i = 1; i < w.size(); ++i) {
    size_t colon = w[i].rfind(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string group = Lower(w[i].substr(0, colon));
    long nr = LeadingNumber(w[i].substr(colon + 1));
    if (nr <= 0 || group == own || !g_run->names.count(group)) continue;
    g_run->cross[group].push_back(std::to_string(nr) + std::string(line.substr(tab)));
  }
}

// The bit that records made by a repair pass get for pseudo-server
// `server`: its key in section "xcolor" of the settings file ("s1".."s30"),
// else the last key whose value is not "#" (names with a dot) or "*".
int32_t ServerMark(const std::string& server) {
  ProfileSnapshot p = ProfileRead(PathJoin(startdir, ininame.empty() ? "brisel.ini" : ininame));
  const bool dotted = server.find('.') != std::string::npos;
  int32_t fallback = 0;
  for (int k = 1; k <= 30; ++k) {
    char key[8];
    snprintf(key, sizeof key, "s%d", k);
    std::optional<std::string> v = p.Get("xcolor", key);
    if (!v) continue;
    int32_t bit = static_cast<int32_t>(1u << (k - 1));
    if (*v == server) return bit;
    if (*v != (dotted ? "#" : "*")) fallback = bit;
  }
  return fallback;
}

// Whether the place a message-ID record names holds an article now.
bool Readable(uint32_t flags, int32_t where, int32_t number) {
  if (flags & kMsgExpired) return false;
  if (flags & kMsgDataFile) {
    if (where >= 0 || number > 0) return false;
    CFile f(DataFileName(-static_cast<long>(where)), "rb");
    if (!f || fseeko(f.get(), -static_cast<long long>(number), SEEK_SET) != 0) return false;
    char b[9];
    return fread(b, 1, sizeof b, f.get()) == sizeof b && memcmp(b, "#! rhead ", 9) == 0;
  }
  if (flags & kMsgGroupFile) {
    int g = where > 0 ? GroupByCode(where) : 0;
    if (g == 0 || number <= 0) return false;
    struct stat st;
    return stat(ArticlePath(G(g).grp_name, number).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The data files

// Lines for the groups' "!brepair.txt", written a block at a time.
struct ScanSink {
  std::map<long, std::string> name;  // group code -> group name
  std::map<long, std::string> buf;
  bool write_failed = false;
  void Add(long code, const std::string& line) {
    std::string& b = buf[code];
    b += line;
    if (b.size() >= (1u << 20)) Flush(code);
  }
  void Flush(long code) {
    std::string& b = buf[code];
    if (b.empty()) return;
    std::string path = WorkFile(name[code], kBrepair);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && WriteAllFd(fd, b);
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (!ok) {
      eprint("Data file scan: Cannot create new repair file (%s). REBUILD !\r\n", path.c_str());
      write_failed = true;
    }
    b.clear();
  }
  void FlushAll() {
    for (auto& [code, b] : buf) Flush(code);
  }
};

// The offset of the next line that begins "#! rhead " after `from`; -1 none.
long long NextHead(FILE* f, long long from, long long end) {
  static const char kHead[] = "\n#! rhead ";
  const size_t klen = sizeof kHead - 1;
  std::string buf(65536, '\0');
  for (long long pos = from; pos < end;) {
    size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(buf.size()), end - pos));
    if (fseeko(f, pos, SEEK_SET) != 0) return -1;
    size_t n = fread(buf.data(), 1, want, f);
    if (n == 0) return -1;
    const void* hit = memmem(buf.data(), n, kHead, klen);
    if (hit) return pos + (static_cast<const char*>(hit) - buf.data()) + 1;
    if (n <= klen) return -1;
    pos += static_cast<long long>(n - klen);
  }
  return -1;
}

enum class ScanEnd { kDone, kStopped };

// One data file: every record whose group is in `sink.name` goes to its
// group's working file. A damaged frame does not end the file: the scan
// goes on at the next "#! rhead" line, so the records after it are found.
ScanEnd ScanDataFile(long num, ScanSink& sink, Pacer& pacer) {
  const std::string path = DataFileName(num);
  CFile f(path, "rb");
  if (!f) {
    eprint("Data file %ld: Cannot open the data file (%s) [code:%d]. REPAIR !\r\n", num, path.c_str(), errno);
    if (g_run) g_run->data_failed = true;
    return ScanEnd::kDone;
  }
  struct stat st;
  long long size = fstat(fileno(f.get()), &st) == 0 ? st.st_size : 0;
  std::string line;
  long long pos = 0;
  auto resync = [&](long long from) {
    pos = NextHead(f.get(), from, size);
    return pos >= 0;
  };
  while (pos >= 0 && pos < size) {
    if (fseeko(f.get(), pos, SEEK_SET) != 0 || !ReadLineMax(f.get(), &line, 65536)) {
      if (ferror(f.get())) {
        eprint("Data file %ld: Unexpected end of file (head) (%s). skipped.\r\n", num, path.c_str());
        if (g_run) g_run->data_failed = true;
      }
      break;
    }
    if (StartsWith(line, "#! eof")) break;
    if (!StartsWith(line, "#! rhead ")) {
      eprint("Data file %ld: Missing #! head at pos (%lld). Looking for the next record.\r\n", num, pos);
      if (!resync(pos)) break;
      continue;
    }
    StripEol(&line);
    const char* p = line.c_str() + 9;
    char* end = nullptr;
    long rtime = strtol(p, &end, 10), code = 0, artnr = 0;
    bool ok = true;
    if (rtime <= 0 || *end != ',') {
      eprint("Data file %ld at %lld: Defective age: %ld (#! head corrupt). REBUILD!\r\n", num, pos, rtime);
      ok = false;
    } else {
      p = end + 1;
      code = strtol(p, &end, 10);
      if (end == p || *end != ',') {
        eprint("Data file %ld at %lld: Defective grp-nr! (#! head corrupt). REBUILD !\r\n", num, pos);
        ok = false;
      } else if (code <= 0) {
        // Codes grow without bound; only a code of no group is unknown.
        eprint("Data file %ld at %lld: Defective grp-code (%ld) (#! head corrupt). REBUILD !\r\n", num, pos, code);
        ok = false;
      } else {
        p = end + 1;
        artnr = strtol(p, &end, 10);
        if (end == p || artnr <= 0) {
          eprint("Data file %ld at %lld: Defective art-nr (%ld) (#! head corrupt). REBUILD !\r\n", num, pos, artnr);
          ok = false;
        }
      }
    }
    size_t tab = line.find('\t');
    std::string_view rest = tab == std::string::npos ? std::string_view() : std::string_view(line).substr(tab + 1);
    size_t tab2 = rest.find('\t');
    if (ok && (tab2 == std::string_view::npos || !ValidId(TrimId(TabField(rest, 4))))) {
      eprint("Data file %ld at %lld: Defective header. Cannot find MsgID. skipped.\r\n", num, pos);
      ok = false;
    }
    std::string overview = ok ? std::to_string(artnr) + std::string(rest.substr(tab2)) : std::string();
    std::string rnews;
    if (!ReadLineMax(f.get(), &rnews, 256) || !StartsWith(rnews, "#! rnews ")) {
      eprint("Data file %ld: Missing #! rnews at pos (%lld). REBUILD.\r\n", num, pos);
      if (!resync(pos + 1)) break;
      continue;
    }
    char* lend = nullptr;
    long long len = strtoll(rnews.c_str() + 9, &lend, 10);
    long long next = ftello(f.get()) + len;
    if (len < 0 || lend == rnews.c_str() + 9 || next > size) {
      eprint("Data file %ld: Error in skipping article at pos (%lld). REBUILD. \r\n", num, pos);
      if (!resync(pos + 1)) break;
      continue;
    }
    if (ok && sink.name.count(code) && GroupByCode(code) != 0) {
      char head[64];
      snprintf(head, sizeof head, "%ld,%lld\t", num, pos);
      sink.Add(code, head + overview + "\r\n");
      if (bscan_anz == 0 || artnr < bscan_min) bscan_min = artnr;
      bscan_max = std::max(bscan_max, artnr);
      ++bscan_anz;
      NoteCross(overview, sink.name[code]);
    }
    pos = next;
    if (pacer.Step() || repair_stop) return ScanEnd::kStopped;
    if (pacer.Pumped()) CreateReco();
  }
  return ScanEnd::kDone;
}

// The records of the groups with `codes` (all groups when empty), every
// data file read once.
int ScanData(const std::set<long>& codes, Pacer& pacer, bool* stopped) {
  *stopped = false;
  bscan_min = bscan_max = bscan_anz = 0;
  if (CreateReco() != 0) {
    eprint("Data file scan: Cannot create group code list. Aborted !\r\n");
    return -1;
  }
  ScanSink sink;
  for (int n = 1; n <= group_anz; ++n)
    if (codes.empty() || codes.count(G(n).grp_code)) sink.name[G(n).grp_code] = G(n).grp_name;
  for (const auto& [code, name] : sink.name) RemoveFile(WorkFile(name, kBrepair));
  long saved_min = base_nrmin, saved_max = base_nrmax;
  int none = BaseGetNumbers();
  long lo = base_nrmin, hi = base_nrmax;
  base_nrmin = saved_min, base_nrmax = saved_max;
  if (none) {
    print("Data file scan: No basefiles found.\r\n");
    return 0;
  }
  for (long num = lo; num <= hi; ++num) {
    if (!FileExists(DataFileName(num))) continue;
    if (g_run) g_run->phase = "data file " + std::to_string(num) + " (" + std::to_string(num - lo + 1) + " of " +
                              std::to_string(hi - lo + 1) + ")";
    if (ScanDataFile(num, sink, pacer) == ScanEnd::kStopped) {
      *stopped = true;
      return 0;
    }
  }
  sink.FlushAll();
  print("Data file scan: Done (%ld articles found).\r\n", bscan_anz);
  return sink.write_failed ? -11 : 0;
}

// ---------------------------------------------------------------------------
// The article files of a group

// The article numbers of the files "<number>.ntx" in `dir`, ascending.
int GroupFileNumbers(const std::string& name, std::vector<long>* out) {
  out->clear();
  const std::string dir = GroupDir(name);
  DIR* d = opendir(dir.c_str());
  if (!d) {
    if (errno != ENOENT) {
      eprint("\r\nVerify: Empty group (%s)!\r\n", name.c_str());
      return 1;
    }
    if (!MakeDir(dir)) {
      eprint("!Verify: Cannot create Group-Directory (%s)\r\n", dir.c_str());
      return -1;
    }
    print("\r\nVerify: Created empty group (%s)\r\n", name.c_str());
    return 0;
  }
  closedir(d);
  for (const std::string& f : ListDir(dir, "*.ntx")) {
    size_t digits = f.find_first_not_of("0123456789");
    long nr = LeadingNumber(f);
    if (digits == 0 || digits != f.size() - 4 || nr < 1) {
      eprint("!!!!!!! Illegal Msg-File-Name (NaN): %s !\r\n", f.c_str());
      continue;
    }
    out->push_back(nr);
  }
  std::sort(out->begin(), out->end());
  out->erase(std::unique(out->begin(), out->end()), out->end());
  return 0;
}

// Writes the group's "!xrepair.txt"; false when the run was stopped.
// `failed` is set when a file could not be read (it stays where it is).
bool ScanGroupFiles(const std::string& name, Pacer& pacer, bool* failed) {
  rep_min = rep_max = rep_anz = 0;
  std::vector<long> numbers;
  if (GroupFileNumbers(name, &numbers) != 0) {
    eprint("!!FATAL ERRROR:  Repair could not get the numbers from Verify(%s)\r\n", name.c_str());
    *failed = true;
    return true;
  }
  vfy_anz = static_cast<long>(numbers.size());
  vfy_min = numbers.empty() ? 0 : numbers.front();
  vfy_max = numbers.empty() ? 0 : numbers.back();
  const std::string out_path = WorkFile(name, kXrepair);
  int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    eprint("! Cannot create Xover-File: %s !\r\n", out_path.c_str());
    *failed = true;
    return true;
  }
  std::string buf;
  bool write_ok = true;
  for (long nr : numbers) {
    std::string path = ArticlePath(name, nr);
    int r = ReadMsgXover(path);
    if (r == 3) {
      // Only a file that is there and empty holds nothing to keep.
      struct stat st;
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        eprint("! Delete the defective file(%s)!\r\n", path.c_str());
        if (!RemoveFile(path)) eprint("! Cannot delete the defective file(%s) !\r\n", path.c_str());
      }
    } else if (r != 0) {
      eprint("Repair(%s): Cannot read the article file (%s) [code:%d]; it stays. REPAIR again!\r\n", name.c_str(),
             path.c_str(), r);
      *failed = true;
    } else {
      std::string line = sBuf;
      StripEol(&line);
      buf += line;
      buf += "\r\n";
      if (rep_anz == 0) rep_min = nr;
      rep_max = nr;
      ++rep_anz;
      NoteCross(line, name);
    }
    if (buf.size() >= (1u << 20)) {
      write_ok = write_ok && WriteAllFd(fd, buf);
      buf.clear();
    }
    Progress();
    if (pacer.Step() || repair_stop) {
      close(fd);
      return false;
    }
  }
  write_ok = write_ok && WriteAllFd(fd, buf);
  if (close(fd) != 0 || !write_ok) {
    eprint("! Cannot create Xover-File: %s !\r\n", out_path.c_str());
    *failed = true;
  }
  if (iDsp) print(" ==> [%ld](%ld-%ld:%ld)\r\n", rep_anz, rep_min, rep_max, rep_max - rep_min + 1);
  return true;
}

// ---------------------------------------------------------------------------
// The rebuild of one group

// The new header store, written as it grows.
struct HeaderOut {
  int hfd = -1, ifd = -1;
  std::string hbuf, ibuf;
  long first = 0, last = 0, anz = 0;
  int64_t len = 0;
  bool ok = true;
  ~HeaderOut() {
    if (hfd >= 0) close(hfd);
    if (ifd >= 0) close(ifd);
  }
  bool Flush() {
    ok = ok && WriteAllFd(hfd, hbuf) && WriteAllFd(ifd, ibuf);
    hbuf.clear(), ibuf.clear();
    StartWriteback(hfd);
    StartWriteback(ifd);
    return ok;
  }
  // `info` the line's flag part, `fields` the line from the tab after the
  // number on.
  void Put(long nr, std::string_view info, std::string_view fields) {
    if (anz == 0)
      first = nr;
    else
      // A number without a header reads as -1, never as a position: 0
      // would serve the first line for it.
      for (long g = last + 1; g < nr; ++g) PutEntry(&ibuf, -1);
    PutEntry(&ibuf, static_cast<int32_t>(len));
    size_t before = hbuf.size();
    hbuf.append(info);
    hbuf += '\t';
    hbuf += std::to_string(nr);
    hbuf.append(fields);
    hbuf += "\r\n";
    len += static_cast<int64_t>(hbuf.size() - before);
    if (len > 0x7FFFFFFF) ok = false;
    last = nr;
    ++anz;
    if (hbuf.size() >= (1u << 18)) Flush();
  }
};

enum Source { kFile, kData, kCross, kKept };

struct Entry {
  std::string line;  // from the number on, without CR LF
  Source source;
  long file = 0;
  long long offset = 0;
};

// Points the record of `id` at the copy the group holds (a file, or a
// data-file record), unless it names another copy that can be read: false
// when the index failed.
bool FixRecord(const std::string& id, const Entry& e, long code, long nr, bool has_header, int32_t mark) {
  const uint32_t stored = e.source == kFile ? kMsgGroupFile : kMsgDataFile;
  const int32_t where = e.source == kFile ? static_cast<int32_t>(code) : -static_cast<int32_t>(e.file);
  const int32_t number = e.source == kFile ? static_cast<int32_t>(nr) : -static_cast<int32_t>(e.offset);
  InSlot slot;
  long r = TreeFind(id);
  if (r < 0) {
    eprint("Repair: the message-ID index cannot be searched for %s; rebuild the index\r\n", id.c_str());
    return false;
  }
  if (r == 0) {
    uint8_t rec[kRecordSize];
    MsgRecord(rec, stored | (has_header ? kMsgHeader : 0), where, number, mark);
    if (TreeAddRecord(id, rec) < 0) {
      eprint("-Could not Add new msgid to tree (%ld)!-\r\n", nr);
      return false;
    }
    return true;
  }
  uint32_t flags = TreeFlags();
  int32_t w = TreeInfoField(kRecWhere), num = TreeInfoField(kRecNumber);
  const bool here = (flags & stored) && w == where && num == number;
  if (!here && Readable(flags, w, num)) return true;  // another copy serves it
  uint32_t nflags = (flags & ~(kMsgGroupFile | kMsgDataFile | kMsgExpired | kMsgHeaderOnly)) | stored |
                    (has_header ? kMsgHeader : 0);
  if (here && nflags == flags) return true;
  if (!(flags & (kMsgHeader | kMsgGroupFile | kMsgDataFile | kMsgKeep)))
    eprint("Repair: unknown flags ($%04lx) in the message-ID index; repaired\r\n", static_cast<unsigned long>(flags));
  // The flags go last: until then the record names the old place.
  if (TreeUpdatePos(id, where, kRecWhere) != 0 || TreeUpdatePos(id, number, kRecNumber) != 0 ||
      TreeUpdatePos(id, static_cast<long>(nflags), kRecFlags) != 0) {
    eprint("Repair: cannot update the message-ID index record of %s; repair again\r\n", id.c_str());
    return false;
  }
  return true;
}

// Adds one line of a source to `entries` (the first line of a number
// wins).
void AddEntry(std::map<long, Entry>* entries, const std::string& name, Source source, const std::string& raw,
              std::vector<Entry>* unlisted = nullptr) {
  Entry e{raw, source};
  if (source == kData) {
    size_t tab = raw.find('\t');
    char* end = nullptr;
    e.file = strtol(raw.c_str(), &end, 10);
    e.offset = *end == ',' ? strtoll(end + 1, nullptr, 10) : -1;
    if (tab == std::string::npos || e.file <= 0 || e.offset < 0) {
      eprint("Corrupt line skipped. (%s)\r\n", raw.c_str());
      return;
    }
    e.line = raw.substr(tab + 1);
  }
  long nr = LeadingNumber(e.line);
  if (nr <= 0) {
    eprint("Article number is zero. Article lost! (%s)\r\n", e.line.c_str());
    return;
  }
  auto found = entries->find(nr);
  if (found == entries->end()) {
    entries->emplace(nr, std::move(e));
  } else if (!(source == kCross && found->second.line == e.line)) {
    eprint("Repair(%s): Duplicate article number (%ld). Not listed! (%s)\r\n", name.c_str(), nr, raw.c_str());
    // The article itself stays readable by its Message-ID.
    if (unlisted && source == kData) unlisted->push_back(std::move(e));
  }
}

// Calls `fn` for each line of `path` from `*from` on that is not empty and
// does not begin with '.', and leaves `*from` at the end of what was read;
// false as soon as `fn` does.
template <typename Fn>
bool EachLine(const std::string& path, int64_t* from, Fn fn) {
  CFile f(path, "rb");
  if (!f || fseeko(f.get(), *from, SEEK_SET) != 0) return true;
  LineStream in(f.get());
  std::string line;
  int64_t off;
  while (in.Next(&line, &off)) {
    if (!line.empty() && line[0] != '.' && !fn(line)) return false;
  }
  long long end = ftello(f.get());
  if (end > *from) *from = end;
  return true;
}

// Where the reading of the group's current lists ended: what is appended
// after it was filed while the loop ran.
struct ListEnds {
  int64_t xover = 0, index = 0;
};

// Lines of the group's current lists whose number no source gave (neither
// in `out` nor in `also`): they go to `out` when the message-ID index names
// a copy that can be read (a cross-post stored in a group outside the run,
// an article filed while the run let the loop work). `step` runs after each
// line; false from it stops the reading (and this returns false).
template <typename Step>
bool KeepReadable(std::map<long, Entry>* out, const std::map<long, Entry>* also, const std::string& name,
                  ListEnds* ends, Step step) {
  const std::string dir = GroupDir(name);
  auto known = [&](long nr) { return out->count(nr) || (also && also->count(nr)); };
  auto readable = [](const std::string& id) {
    if (!ValidId(id)) return false;
    {
      InSlot slot;
      long r = TreeFind(id);
      if (r > 0) return Readable(TreeFlags(), TreeInfoField(kRecWhere), TreeInfoField(kRecNumber));
      if (r < 0 || g_slot == 1) return false;
    }
    // While the index is rebuilt, the one in use knows the articles filed
    // since the run began: their records are taken over.
    tree_nr = 1;
    if (TreeFind(id) <= 0 || !Readable(TreeFlags(), TreeInfoField(kRecWhere), TreeInfoField(kRecNumber)))
      return false;
    std::span<const uint8_t> now = TreeInfoBytes();
    std::vector<uint8_t> info(now.begin(), now.end());
    InSlot slot;
    return TreeAddRecord(id, info) == 0;
  };
  bool go = EachLine(PathJoin(dir, "!xoverloc.txt"), &ends->xover, [&](const std::string& line) {
    long nr = LeadingNumber(line);
    if (line[0] != '*' && nr > 0 && !known(nr) && readable(std::string(TrimId(TabField(line, 4)))))
      out->emplace(nr, Entry{line, kKept});
    return step();
  });
  if (!go) return false;
  return EachLine(PathJoin(dir, "!index.txt"), &ends->index, [&](const std::string& line) {
    long nr = LeadingNumber(line);
    size_t comma = line.find(',');
    if (line[0] == '*' || nr <= 0 || comma == std::string::npos || known(nr)) return step();
    std::string id(TrimId(std::string_view(line).substr(comma + 1)));
    if (!readable(id) || DataGetArticle(2, id, 0, name) != 0) return step();
    std::string text(static_cast<size_t>(std::min<long>(base_length, 8192)), '\0');
    text.resize(fread(text.data(), 1, text.size(), base_fp));
    cclose(base_fp);
    base_fp = nullptr;
    tree_nr = 1;
    ReadMsgXoverText(text, base_length, nr);
    std::string ov = sBuf;
    StripEol(&ov);
    out->emplace(nr, Entry{ov, kKept});
    return step();
  });
}

// A new list, written as it grows.
struct ListOut {
  int fd = -1;
  std::string buf;
  bool ok = true;
  ~ListOut() {
    if (fd >= 0) close(fd);
  }
  bool Open(const std::string& path) {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd >= 0;
  }
  void Add(std::string_view line) {
    buf.append(line);
    buf += "\r\n";
    if (buf.size() >= (1u << 20)) Flush();
  }
  bool Flush() {
    ok = ok && WriteAllFd(fd, buf);
    written += buf.size();
    buf.clear();
    StartWriteback(fd);
    return ok;
  }
  size_t written = 0;
  // Written whole and on disk; the file is closed.
  bool Finish() {
    bool good = Flush() && fsync(fd) == 0;
    good = close(fd) == 0 && good;
    fd = -1;
    return good;
  }
};


}  // namespace

int VerifyGroup(const std::string& name, int) {
  std::vector<long> numbers;
  int r = GroupFileNumbers(name, &numbers);
  vfy_anz = static_cast<long>(numbers.size());
  vfy_min = numbers.empty() ? 0 : numbers.front();
  vfy_max = numbers.empty() ? 0 : numbers.back();
  return r;
}

int BaseScan(int grpnr) {
  std::set<long> codes;
  if (grpnr > 0 && grpnr <= group_anz) codes.insert(G(grpnr).grp_code);
  Pacer pacer;
  bool stopped = false;
  return ScanData(codes, pacer, &stopped);
}

namespace {

// One group's rebuild from its working files, in steps that share the new
// files as they grow and the Message-IDs already given a header line. A
// step returns false when the rebuild failed or stopped (the log says why;
// the group stays as it was).
class GroupRebuild {
 public:
  GroupRebuild(const std::string& name, int n)
      : name_(name), n_(n), code_(G(n).grp_code), dir_(GroupDir(name)), head_(PathJoin(dir_, "x-head.dat")),
        idx_(PathJoin(dir_, "x-idx.dat")), head_new_(PathJoin(dir_, "x-head.new")), idx_new_(PathJoin(dir_, "x-idx.new")),
        head_old_(PathJoin(dir_, "x-head.old")), idx_old_(PathJoin(dir_, "x-idx.old")),
        xov_(PathJoin(dir_, "!xoverloc.txt")), xov_new_(PathJoin(dir_, "!xoverloc.new")),
        ind_(PathJoin(dir_, "!index.txt")), ind_new_(PathJoin(dir_, "!index.new")),
        marker_(PathJoin(dir_, "!hswap.txt")) {}

  int Run() {
    // A swap a crash interrupted is finished first: the store read below is
    // then whole.
    ExpireFinishSwap(name_);
    if (!OpenHeaderStore() || !HeaderPass() || !GatherArticles() || !ListArticles() || !FinishLate()) return -1;
    Hook(1);
    if (!SwapHeaderStore()) return -1;
    Hook(2);
    SwapLists();
    Hook(3);
    SetCounters();
    Release();
    print("  Repair headers done.\r\n  RepairArticles done.\r\n  RepairBase done.\r\n");
    return failed_ ? -1 : 0;
  }

 private:
  bool Fail(const char* why, const std::string& file) {
    eprint("Repair of %s: %s (%s)\r\n", name_.c_str(), why, file.c_str());
    if (out_.hfd >= 0) close(out_.hfd);
    if (out_.ifd >= 0) close(out_.ifd);
    out_.hfd = out_.ifd = -1;
    for (const std::string* f : {&head_new_, &idx_new_, &xov_new_, &ind_new_}) RemoveFile(*f);
    return false;
  }

  // Lets the loop work after a unit when the step time is up: 0 go on,
  // 1 stopped by the operator, 2 the group is gone.
  int Step() {
    if (pacer_->Step() || repair_stop) return 1;
    if (pacer_->Pumped()) {
      n_ = GetGroupNumber(name_);
      if (n_ == 0 || G(n_).grp_code != code_) return 2;
    }
    return 0;
  }
  bool Stepped() { return (why_ = Step()) == 0; }
  bool SteppedOut() {
    return why_ == 1 ? Fail("Stopped by the operator; nothing changed", head_) : Fail("Group removed during repair", head_);
  }

  bool OpenHeaderStore() {
    out_.hfd = open(head_new_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    out_.ifd = open(idx_new_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_.hfd < 0 || out_.ifd < 0) return Fail("Cannot create the new header store", head_new_);
    // Sized for the group at once: growing a set of a million names
    // rehashes all of them in one step, which held the loop for a third of a
    // second. Counters that lag only cost a late rehash.
    seen_.reserve(static_cast<size_t>(std::clamp<long>(G(n_).grp_headanz + G(n_).grp_anz, 0, 50'000'000)) + 1024);
    mark_repair_ = ServerMark("repair");
    mark_local_ = ServerMark("localhost");
    return true;
  }

  // The header pass: every sound line of the store keeps its number.
  bool HeaderPass() {
    if (g_run) g_run->phase = "headers";
    in_.emplace(head_, "rb");
    if (*in_) lines_.emplace(in_->get(), 65536);
    pacer_.emplace();
    if (lines_) {
      while (!tree_failed_ && lines_->Next(&line_, &off_, &cut_)) {
        HeaderLine();
        // Stopped: the group stays as it was.
        if (!Stepped()) return SteppedOut();
      }
    }
    if (tree_failed_) return Fail("Error in repairing old header", head_);
    return true;
  }

  // One line of the current header store goes to the new one, its
  // Message-ID recorded in the index when the index lacks it.
  void HeaderLine() {
    if (line_.empty() || cut_) {
      if (!line_.empty()) eprint("Defective line (too long) in Xover skipped.\r\n");
      return;
    }
    std::string_view rest(line_), info = "+000000000";
    if (line_[0] == '+' || line_[0] == '*') {
      size_t tab = rest.find('\t');
      if (tab == std::string_view::npos) {
        eprint("Defective line (missing Tabs) in Xover skipped.\r\n%s\r\n", line_.c_str());
        return;
      }
      info = rest.substr(0, tab);
      rest.remove_prefix(tab + 1);
    }
    size_t t1 = rest.find('\t');
    long nr = LeadingNumber(rest);
    if (t1 == std::string_view::npos || nr < 1 || std::count(rest.begin(), rest.end(), '\t') < 4) {
      eprint("Defective line (missing Tabs) in Xover skipped.\r\n%s\r\n", line_.c_str());
      return;
    }
    std::string id(TrimId(TabField(rest, 4)));
    if (!ValidId(id)) {
      eprint("Defective line (MsgID invalid) in Xover skipped.\r\n%s\r\n", line_.c_str());
      return;
    }
    if (out_.anz > 0 && (nr <= out_.last || nr - out_.last > kMaxHeaderGap)) {
      print("Repair: header number %ld out of order after %ld; line skipped\r\n", nr, out_.last);
      return;
    }
    if (line_[0] != '*') {
      InSlot slot;
      long r = TreeFind(id);
      if (r < 0) {
        eprint("Repair: the message-ID index cannot be searched for %s; rebuild the index\r\n", id.c_str());
        tree_failed_ = true;
        return;
      }
      // An existing record stays as it is: it may name the article
      // stored in another group.
      if (r == 0) {
        uint8_t rec[kRecordSize];
        MsgRecord(rec, kMsgHeader, static_cast<int32_t>(code_), static_cast<int32_t>(nr), mark_repair_);
        if (TreeAddRecord(id, rec) < 0) {
          eprint("-Could not Add new msgid to tree (%ld)!-\r\n", nr);
          failed_ = true;
        }
      }
      seen_.insert(id);
      if (late_) late_heads_.insert(id);
    }
    out_.Put(nr, info, rest.substr(t1));
    Progress();
  }

  // The articles: the group's files, its data-file records, the articles
  // other groups list here, and what the current lists name that can
  // still be read. The loop keeps running: what is filed meanwhile is
  // appended to the current header store and lists, and the last step
  // takes it from there.
  bool GatherArticles() {
    if (g_run) g_run->phase = "articles";
    int64_t from = 0;
    if (!EachLine(PathJoin(dir_, kXrepair), &from, [&](const std::string& l) {
          AddEntry(&entries_, name_, kFile, l);
          return Stepped();
        }))
      return SteppedOut();
    from = 0;
    if (!EachLine(PathJoin(dir_, kBrepair), &from, [&](const std::string& l) {
          AddEntry(&entries_, name_, kData, l, &unlisted_);
          return Stepped();
        }))
      return SteppedOut();
    if (g_run)
      for (const std::string& l : g_run->cross[name_]) AddEntry(&entries_, name_, kCross, l);
    if (!KeepReadable(&entries_, nullptr, name_, &ends_, [&] { return Stepped(); })) return SteppedOut();
    // The new files go to disk as they are written (each flush starts the
    // writeback without waiting for it): one sync of the whole at the end
    // would hold the loop for as long as the disk needs for all of it, and a
    // sync every megabyte costs as long as the disk takes for each.
    if (!xov_out_.Open(xov_new_)) return Fail("Cannot create the new overview list", xov_new_);
    if (!ind_out_.Open(ind_new_)) return Fail("Cannot create the new index file", ind_new_);
    return true;
  }

  // One article into the new lists; its header line waits in `pending_`
  // when the store has none.
  bool List(long nr, const Entry& e) {
    std::string id(TrimId(TabField(e.line, 4)));
    size_t tab = e.line.find('\t');
    bool valid = ValidId(id) && tab != std::string::npos;
    if (!valid) eprint("Defective line (MsgID invalid) in Xover skipped.\r\n%s\r\n", e.line.c_str());
    if (valid && (e.source == kFile || e.source == kData) && !FixRecord(id, e, code_, nr, true, mark_local_))
      return false;
    if (valid && seen_.insert(id).second) pending_.emplace_back(id, e.line.substr(tab));
    xov_out_.Add(e.line);
    if (std::count(e.line.begin(), e.line.end(), '\t') >= 4) {
      char num[32];
      snprintf(num, sizeof num, "%08ld,", nr);
      ind_out_.Add(num + id);
    } else {
      eprint("Corrupt header line [%ld]. No index. (%s)\r\n", nr, e.line.c_str());
    }
    if (anz_ == 0) lo_ = nr;
    hi_ = nr;
    ++anz_;
    bytes_ += strtod(std::string(TabField(e.line, 6)).c_str(), nullptr);
    Progress();
    return true;
  }

  bool ListArticles() {
    // Each entry is let go once listed: freeing a million of them at the end
    // would be a unit of its own.
    listed_.reserve(entries_.size());
    while (!entries_.empty()) {
      auto it = entries_.begin();
      if (!List(it->first, it->second)) return Fail("Cannot record the group's articles in the index", dir_);
      listed_.push_back(it->first);
      entries_.erase(it);
      if (!Stepped()) return SteppedOut();
    }
    for (const Entry& e : unlisted_) {
      std::string id(TrimId(TabField(e.line, 4)));
      if (ValidId(id) && !FixRecord(id, e, code_, LeadingNumber(e.line), seen_.count(id) > 0, mark_local_))
        return Fail("Cannot record the group's articles in the index", dir_);
      if (!Stepped()) return SteppedOut();
    }
    // The bulk goes to disk while the loop may still run; the last step
    // then writes only what arrived meanwhile.
    if (!out_.Flush() || fsync(out_.hfd) != 0) return Fail("Cannot write the new header store", head_new_);
    if (!xov_out_.Flush() || fsync(xov_out_.fd) != 0) return Fail("Cannot create the new overview list", xov_new_);
    if (!ind_out_.Flush() || fsync(ind_out_.fd) != 0) return Fail("Cannot create the new index file", ind_new_);
    if (!Stepped()) return SteppedOut();
    return true;
  }

  // The last step, without the loop until the new files are in place:
  // the header lines and list lines appended meanwhile, then the header
  // lines of the articles the store lacked.
  bool FinishLate() {
    late_ = true;
    if (lines_) {
      clearerr(in_->get());
      while (!tree_failed_ && lines_->Next(&line_, &off_, &cut_)) HeaderLine();
    }
    if (tree_failed_) return Fail("Error in repairing old header", head_);
    std::map<long, Entry> arrived;
    KeepReadable(&arrived, nullptr, name_, &ends_, [] { return true; });
    for (const auto& [nr, e] : arrived) {
      if (std::binary_search(listed_.begin(), listed_.end(), nr)) continue;
      if (anz_ > 0 && nr <= hi_) {
        eprint("Repair(%s): Article (%ld) filed during repair below the highest number. Not listed!\r\n", name_.c_str(), nr);
        continue;
      }
      if (!List(nr, e)) return Fail("Cannot record the group's articles in the index", dir_);
    }
    // Header numbers are never given twice: new lines follow the highest
    // number the group ever had.
    long next_header = std::max(out_.anz ? out_.last : 0L, G(n_).grp_headmax) + 1;
    for (const auto& [id, fields] : pending_)
      if (!late_heads_.count(id)) out_.Put(next_header++, "+000000000", fields);
    if (!out_.Flush() || fsync(out_.hfd) != 0 || fsync(out_.ifd) != 0)
      return Fail("Cannot write the new header store", head_new_);
    close(out_.hfd), close(out_.ifd);
    out_.hfd = out_.ifd = -1;
    if (!xov_out_.Finish()) return Fail("Cannot create the new overview list", xov_new_);
    if (!ind_out_.Finish()) return Fail("Cannot create the new index file", ind_new_);
    return true;
  }

  // The header store: both files change together behind the marker that
  // the next start finishes after a crash.
  bool SwapHeaderStore() {
    GroupEntry& g = G(n_);
    h_first_ = out_.anz ? out_.first : g.grp_headmax + 1;
    h_last_ = std::max(out_.anz ? out_.last : 0L, g.grp_headmax);
    char counters[96];
    snprintf(counters, sizeof counters, "%ld %ld %ld\r\n", h_first_, h_last_, out_.anz);
    if (!WriteFileAtomic(marker_, counters)) return Fail("Cannot write the swap marker", marker_);
    if (!SwapIn(idx_, idx_new_, idx_old_)) {
      RemoveFile(marker_);
      return Fail("Cannot rename index-file", idx_new_);
    }
    if (!SwapIn(head_, head_new_, head_old_)) {
      if (rename(idx_old_.c_str(), idx_.c_str()) != 0) eprint("Cannot rename index-file (%s -> %s)\r\n", idx_old_.c_str(), idx_.c_str());
      RemoveFile(marker_);
      return Fail("Could not rename Header-File", head_new_);
    }
    return true;
  }

  // The lists: each file is replaced whole by a rename.
  void SwapLists() {
    GroupEntry& g = G(n_);
    g.grp_headmin = h_first_, g.grp_headmax = h_last_, g.grp_headanz = out_.anz;
    if (rename(xov_new_.c_str(), xov_.c_str()) != 0 || rename(ind_new_.c_str(), ind_.c_str()) != 0) {
      eprint("Repair of %s: cannot rename the new lists (%s)\r\n", name_.c_str(), strerror(errno));
      failed_ = true;
    }
  }

  void SetCounters() {
    GroupEntry& g = G(n_);
    // Numbers never go down: a reader's high-water mark stays valid and a
    // later article never meets an existing file.
    if (anz_ > 0) {
      g.grp_min = lo_;
      g.grp_max = std::max(g.grp_max, hi_);
    } else {
      std::string ctr;
      long high = 0;
      if (ReadWholeFile(PathJoin(dir_, "!msgctr.txt"), ctr)) high = std::max(1L, ParseLong(ctr));
      else if (iDsp) print("! Cannot get the old message counter for that group(%s)!\r\n", name_.c_str());
      g.grp_max = std::max(g.grp_max, high);
      g.grp_min = g.grp_max + 1;
      if (iDsp) print("Empty group (%s) [HiMsg --> %ld]\r\n", name_.c_str(), g.grp_max);
    }
    g.grp_anz = anz_;
    g.grp_new = g.grp_unread = anz_;
    g.grp_bytes = bytes_;
    if (GroupDataWrite(n_) == 0) RemoveFile(marker_);
    RemoveFile(head_old_);
    RemoveFile(idx_old_);
  }

  // The group is done: what the rebuild held is let go in steps.
  void Release() {
    auto release = [&](auto& c) {
      for (long k = 1; !c.empty(); ++k) {
        c.erase(c.begin());
        if (k % 64 == 0) pacer_->Step();
      }
    };
    release(seen_);
    release(late_heads_);
    while (!pending_.empty()) {
      pending_.pop_back();
      if (pending_.size() % 64 == 0) pacer_->Step();
    }
  }

  const std::string name_;
  int n_;
  const long code_;
  const std::string dir_, head_, idx_, head_new_, idx_new_, head_old_, idx_old_, xov_, xov_new_, ind_, ind_new_, marker_;
  HeaderOut out_;
  ListOut xov_out_, ind_out_;
  std::optional<Pacer> pacer_;
  int why_ = 0;  // what the last Step said
  bool failed_ = false;
  int32_t mark_repair_ = 0, mark_local_ = 0;
  std::unordered_set<std::string> seen_;  // Message-IDs with a live header line
  // The current header store, read once through and again at the end for
  // the lines appended meanwhile.
  std::optional<CFile> in_;
  std::optional<LineStream> lines_;
  std::string line_;
  int64_t off_ = 0;
  bool cut_ = false;
  bool tree_failed_ = false;
  // Set for the last reading: Message-IDs of the header lines appended
  // while the articles were rebuilt.
  bool late_ = false;
  std::unordered_set<std::string> late_heads_;
  std::map<long, Entry> entries_;
  std::vector<Entry> unlisted_;
  ListEnds ends_;
  std::vector<long> listed_;
  // Header lines for the articles the store lacks: they are numbered after
  // every line the store has, those appended meanwhile included.
  std::vector<std::pair<std::string, std::string>> pending_;  // Message-ID, line from the tab after the number
  long lo_ = 0, hi_ = 0, anz_ = 0;
  long h_first_ = 0, h_last_ = 0;  // the new header store's range
  double bytes_ = 0;
};

}  // namespace

int RebuildGroup(const std::string& name) {
  int n = GetGroupNumber(name);
  if (n == 0) {
    eprint("Repair of %s: no such group\r\n", name.c_str());
    return -1;
  }
  return GroupRebuild(name, n).Run();
}

std::vector<int> RepairRun(const std::vector<std::string>& names_in) {
  if (repair_active || expire_active || vf_active) {
    eprint("Repair: %s is running. Repair later.\r\n",
           repair_active ? "a repair" : expire_active ? "an expiry" : "a verification");
    return {};
  }
  repair_active = 1;
  g_last_complete = false;
  Run run;
  g_run = &run;
  struct Guard {
    ~Guard() {
      repair_active = 0;
      repair_stop = 0;
      g_run = nullptr;
    }
  } guard;
  std::vector<int> result(names_in.size(), 1);
  std::vector<std::string> names;
  std::set<long> codes;
  exp_sum = exp_done = exp_percent = 0;
  for (const std::string& name : names_in) {
    int n = GetGroupNumber(name);
    if (n == 0 || run.names.count(name)) continue;
    names.push_back(name);
    run.names.insert(name);
    codes.insert(G(n).grp_code);
    exp_sum += std::max(0L, G(n).grp_anz) + std::max(0L, G(n).grp_headanz);
  }
  run.groups = static_cast<long>(names.size());
  auto cleanup = [&] {
    if (aDsp) return;
    for (const std::string& name : names) {
      RemoveFile(WorkFile(name, kXrepair));
      RemoveFile(WorkFile(name, kBrepair));
    }
  };
  auto stopped = [&] {
    print("Repair: stopped by the operator; the groups not rebuilt stay as they were.\r\n");
    cleanup();
    return result;
  };
  Pacer pacer;
  bool stop = false;
  int scan = ScanData(codes, pacer, &stop);
  if (stop) return stopped();
  if (scan != 0) run.data_failed = true;
  std::vector<char> sound(names.size(), 1);
  for (size_t i = 0; i < names.size(); ++i) {
    run.group = names[i];
    run.phase = "article files";
    bool failed = false;
    if (GetGroupNumber(names[i]) == 0) continue;
    if (!ScanGroupFiles(names[i], pacer, &failed)) return stopped();
    if (failed) sound[i] = 0;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (repair_stop) break;
    run.group = names[i];
    run.done = static_cast<long>(i);
    if (GetGroupNumber(names[i]) == 0) continue;
    if (iDsp) print("Repair: %s\r\n", names[i].c_str());
    int r = RebuildGroup(names[i]);
    if (repair_stop && r != 0) break;
    int n = GetGroupNumber(names[i]);
    if (n == 0) continue;
    GroupEntry& g = G(n);
    bool ok = r == 0 && sound[i] && !run.data_failed;
    // Find the original index of this name for the result.
    for (size_t k = 0; k < names_in.size(); ++k)
      if (names_in[k] == names[i]) result[k] = ok ? 0 : -1;
    if (ok) {
      g.grp_defect = 0;
    } else {
      // What is on disk could not all be accounted for: the group stays
      // marked for another repair, and the lamp says so.
      eprint("Repair(%s): failed. The group stays marked for repair.\r\n", names[i].c_str());
      g.grp_defect = std::max(g.grp_defect, 1);
      database_corrupt |= 2;
    }
    GroupDataWrite(n);
    if (pacer.Step()) break;
  }
  if (repair_stop) print("Repair: stopped by the operator; the groups not rebuilt stay as they were.\r\n");
  cleanup();
  g_last_complete = std::count(result.begin(), result.end(), 0) == static_cast<long>(result.size());
  return result;
}

int Repair(int mode) {
  if (repair_active || expire_active || vf_active) {
    eprint("Repair: another run is active. Repair later.\r\n");
    return -1;
  }
  database_corrupt = 0;
  std::vector<std::string> names;
  if (mode == 0) {
    print("Repaire server-groups (%s)...\r\n", serverdir.c_str());
    std::vector<std::string> dirs = ListDir(serverdir, "*", true);
    if (dirs.empty()) {
      eprint("Repair(%s): Nothing found. No groups at all !\r\n", serverdir.c_str());
      return 1;
    }
    for (const std::string& d : dirs) {
      if (d.empty() || d[0] == '~' || d[0] == '.') continue;
      std::string name = Lower(d);
      if (GetGroupNumber(name) == 0) {
        if (group_anz >= kMaxGroups) {
          eprint("Maximum number of groups exceeded (max=%ld)(Skipped:%s)\r\n", kMaxGroups, name.c_str());
          continue;
        }
        bool dotted = name.find('.') != std::string::npos;
        if (AddNewGroup(name, 1, dotted ? 1 : 0, dotted && name.rfind("brisel.", 0) != 0 ? 1 : 0) != 0) continue;
      }
      names.push_back(name);
    }
  } else {
    for (int n = 1; n <= group_anz; ++n)
      if (G(n).grp_defect && !G(n).grp_name.empty() && G(n).grp_name[0] != '~') names.push_back(G(n).grp_name);
  }
  std::vector<int> r = RepairRun(names);
  long repaired = std::count(r.begin(), r.end(), 0);
  print("Repaired groups: %ld.\r\n", repaired);
  return database_corrupt;
}

int RepairGroup(const std::string& name) {
  if (GetGroupNumber(name) == 0) {
    eprint("! Repair: Group not found in actual group-list (%s)\r\n", name.c_str());
    return -2;
  }
  std::vector<int> r = RepairRun({name});
  if (r.empty()) return -3;
  return r[0] == 0 ? 0 : -1;
}

namespace {

// Message-IDs of the articles filed while a rebuild lets the loop work.
std::vector<std::string>* g_filed = nullptr;
void (*g_prev_new_article)(const std::string&, const std::string&, long) = nullptr;

void NoteFiled(const std::string& group, const std::string& msgid, long number) {
  if (g_filed) g_filed->push_back(msgid);
  if (g_prev_new_article) g_prev_new_article(group, msgid, number);
}

// Blocks of the index in use written while the rebuild runs: a cancel
// marks a record there without filing anything.
std::vector<int64_t> g_written;
void NoteWritten(int slot, int64_t pos) {
  if (slot == 1) g_written.push_back(pos - pos % kTreeBlock);
}

// Carries the cancels recorded in the written blocks of `dat` into the new
// index (in slot kRebuildSlot).
void CarryCancels(const std::string& dat) {
  std::sort(g_written.begin(), g_written.end());
  g_written.erase(std::unique(g_written.begin(), g_written.end()), g_written.end());
  int fd = open(dat.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<uint8_t> block(kTreeBlock);
  int infolen = 0;
  if (pread(fd, block.data(), kTreeBlock, 0) == kTreeBlock) infolen = static_cast<int>(Le(block, 8));
  if (infolen == 0) infolen = 4;
  for (int64_t pos : g_written) {
    if (infolen < kRecFlags + 4 || infolen > 240 || pos < kTreeBlock) break;
    if (pread(fd, block.data(), kTreeBlock, pos) != kTreeBlock) continue;
    VisitBlock(block, infolen, [&](std::span<const uint8_t> info, std::string_view key) {
      uint32_t flags = Le(info, kRecFlags);
      if (!(flags & kMsgCancelled)) return;
      tree_nr = kRebuildSlot;
      long f = TreeFind(key);
      if (f == 0) {
        TreeAddRecord(key, info);
      } else if (f > 0 && !(TreeFlags() & kMsgCancelled)) {
        TreeUpdatePos(key, static_cast<long>(TreeFlags() | kMsgCancelled), kRecFlags);
      }
      tree_nr = 1;
    });
  }
  close(fd);
  g_written.clear();
}

}  // namespace

int RebuildIndex() {
  if (repair_active || expire_active || vf_active) {
    eprint("Index rebuild: another run is active. Rebuild later.\r\n");
    return -1;
  }
  const std::string dat = PathJoin(datadir, "msg-tree.dat"), fresh = PathJoin(datadir, "msg-tree.new"),
                    old = PathJoin(datadir, "msg-tree.old");
  print("Index rebuild: the message-ID index is rebuilt from the base (%s).\r\n", NowText().c_str());
  RemoveFile(fresh);
  tree_nr = kRebuildSlot;
  if (TreeNew2(fresh, kRecordSize) != 0) {
    tree_nr = 1;
    eprint("Index rebuild: Cannot create the new tree (%s)\r\n", fresh.c_str());
    return -3;
  }
  tree_nr = 1;
  std::vector<std::string> filed;
  g_filed = &filed;
  g_prev_new_article = store_links.new_article;
  store_links.new_article = NoteFiled;
  g_slot = kRebuildSlot;
  g_written.clear();
  tree_write_hook = NoteWritten;
  int r = Repair(0);
  tree_write_hook = nullptr;
  const bool complete = g_last_complete;
  g_slot = 1;
  store_links.new_article = g_prev_new_article;
  g_filed = nullptr;
  auto abandon = [&] {
    tree_nr = kRebuildSlot;
    TreeClose();
    tree_nr = 1;
    RemoveFile(fresh);
  };
  if (r != 0 || !complete) {
    abandon();
    eprint("Index rebuild: not every group was rebuilt; the index stays as it was.\r\n");
    return r ? r : 1;
  }
  // From here on the loop does not run until the new index is in place.
  // Articles filed meanwhile keep the records the index in use has for them.
  for (const std::string& id : filed) {
    tree_nr = 1;
    if (TreeFind(id) <= 0) continue;
    std::span<const uint8_t> now = TreeInfoBytes();
    std::vector<uint8_t> info(now.begin(), now.end());
    tree_nr = kRebuildSlot;
    long f = TreeFind(id);
    if (f == 0) {
      TreeAddRecord(id, info);
    } else if (f > 0) {
      for (int off : {kRecWhere, kRecNumber, kRecServers, kRecFlags})
        if (off + 4 <= static_cast<int>(info.size()))
          TreeUpdatePos(id, static_cast<long>(static_cast<int32_t>(GetLe32(std::span<const uint8_t>(info).subspan(static_cast<size_t>(off), 4)))), off);
    }
  }
  // A cancel marked while the run worked stays cancelled.
  CarryCancels(dat);
  tree_nr = kRebuildSlot;
  TreeClose();
  tree_nr = 1;
  Hook(4);
  TreeClose();
  int out = 0;
  if (!SwapIn(dat, fresh, old)) {
    eprint("Index rebuild: Cannot rename new tree to act one: (%s)->(%s) [code:%d]\r\n", fresh.c_str(), dat.c_str(),
           errno);
    out = -6;
  }
  tree_nr = 1;
  if (TreeOpen(dat) != 0) {
    eprint("Index rebuild: Cannot open the new actual tree (%s)\r\n", dat.c_str());
    if (FileExists(old) && rename(old.c_str(), dat.c_str()) == 0) TreeOpen(dat);
    out = -6;
  }
  tree_nr = 1;
  if (out == 0) print("Index rebuild: done (%s).\r\n", NowText().c_str());
  return out;
}

std::string RepairStatus() {
  if (!repair_active || !g_run) return {};
  std::string out = g_run->phase.empty() ? "running" : g_run->phase;
  if (!g_run->group.empty()) out += ", group " + g_run->group;
  out += ", " + std::to_string(g_run->done) + " of " + std::to_string(g_run->groups) + " groups rebuilt, " +
         std::to_string(exp_percent) + " % (" + std::to_string(exp_done) + " of " + std::to_string(exp_sum) + " done)";
  if (repair_stop) out += ", stopping";
  return out;
}
