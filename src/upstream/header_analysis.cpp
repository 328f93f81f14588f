// The analyses of fetched header files, run from the one-second tick: XHDR
// Message-ID lists into ranges still to fetch, and overview files into the
// groups' header stores, the message-ID index and the hosts' download files.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "binaries/decode.h"
#include "binaries/filenames.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "store/article.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/xover.h"
#include "upstream/batch.h"
#include "upstream/header_fetch.h"
#include "upstream/header_filter.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "connections/slot_table.h"

int timer_xhdr = 0, timer_xover = 0, timer_xhdr_active = 0, timer_xover_active = 0;

namespace {

constexpr size_t kMaxLine = 8192;
// Pumping: the clock is looked at every so many lines, and messages are
// handled once this many milliseconds have passed since the last pump.
constexpr long kPumpLines = 16;
constexpr int64_t kPumpMs = 5;

// Reads lines of a file in large blocks; a line is a view into the block and
// valid until the next call. Lines longer than kMaxLine are reported as such
// and skipped by the caller, never split.
class BlockLines {
 public:
  explicit BlockLines(FILE* f) : f_(f) { buf_.resize(1 << 18); }
  bool Next(std::string_view* line, bool* too_long) {
    *too_long = false;
    for (;;) {
      const char* start = buf_.data() + pos_;
      size_t avail = end_ - pos_;
      const void* nl = avail ? memchr(start, '\n', avail) : nullptr;
      if (nl) {
        size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
        pos_ += len + 1;
        done_ += len + 1;
        if (skipping_) {
          skipping_ = false;
          *too_long = true;
          *line = {};
          return true;
        }
        if (len && start[len - 1] == '\r') --len;
        *line = std::string_view(start, len);
        return true;
      }
      // No end of line in the block: move the rest to the front and read on.
      if (avail > kMaxLine + 2) {
        skipping_ = true;
        done_ += avail;
        pos_ = end_ = 0;
        avail = 0;
      } else if (pos_) {
        memmove(buf_.data(), start, avail);
        pos_ = 0;
        end_ = avail;
      }
      size_t n = fread(buf_.data() + end_, 1, buf_.size() - end_, f_);
      if (n == 0) {
        if (end_ == pos_) {
          if (!skipping_) return false;
          skipping_ = false;
          *too_long = true;
          *line = {};
          return true;
        }
        size_t len = end_ - pos_;
        done_ += len;
        *line = std::string_view(buf_.data() + pos_, len);
        pos_ = end_;
        if (skipping_) {
          skipping_ = false;
          *too_long = true;
          *line = {};
        }
        return true;
      }
      end_ += n;
    }
  }
  long long done() const { return done_; }

 private:
  FILE* f_;
  std::string buf_;
  size_t pos_ = 0, end_ = 0;
  long long done_ = 0;
  bool skipping_ = false;
};

// Keeps the loop running through a long file.
class Pump {
 public:
  Pump() : last_(LoopNowMs()) {}
  // True when messages were handled: whatever the caller holds about the
  // world (group numbers, hosts, open files others may move) is to be
  // checked again.
  template <typename Before>
  bool Maybe(Before before) {
    if (++lines_ % kPumpLines) return false;
    if (!(long_job_turn_hook ? long_job_turn_hook() : LoopNowMs() - last_ >= kPumpMs)) return false;
    before();
    LoopPumpAll();
    last_ = LoopNowMs();
    return true;
  }

 private:
  long lines_ = 0;
  int64_t last_;
};

struct Flag {
  explicit Flag(int* f) : f_(f) { *f_ = 1; }
  ~Flag() { *f_ = 0; }
  int* f_;
};

// The host's connection of the header and download work: an engine slot
// (download or order) of host h, 0 when none.
int HostConnection(int h) {
  if (!HostValid(h)) return 0;
  for (size_t s = 1; s < slots.size(); ++s) {
    const Slot& k = slots[s];
    if (k.sUse != kSlotInUse || k.sMode != MODE_UPSTREAM) continue;
    if (k.sAction != ACT_DOWNLOAD && k.sAction != ACT_ORDER) continue;
    if (k.as_servernumber == h) return static_cast<int>(s);
  }
  return 0;
}

const char* WaitName(int mode) {
  switch (mode) {
    case kUpWaitXhdr:
      return "XWAIT";
    case kUpWaitRanges:
      return "RWAIT";
    case kUpWaitMessages:
      return "MWAIT";
    default:
      return nullptr;
  }
}

// The "Server: " and "Newsgroup: " lines of a header file; false when the
// file is shorter.
bool ReadHead(BlockLines& in, std::string* server, std::string* group, std::string* first, std::string* second) {
  std::string_view line;
  bool too_long = false;
  if (!in.Next(&line, &too_long)) return false;
  *first = too_long ? "" : std::string(line);
  if (!in.Next(&line, &too_long)) {
    *second = "";
  } else {
    *second = too_long ? "" : std::string(line);
  }
  if (first->compare(0, 8, "Server: ") == 0) *server = Trim(std::string_view(*first).substr(8));
  if (second->compare(0, 11, "Newsgroup: ") == 0) *group = Trim(std::string_view(*second).substr(11));
  return true;
}

// The first line of a file when it names a server, else "".
std::string ServerOfFile(const std::string& path) {
  CFile f(path, "rb");
  if (!f) return "";
  char buf[512];
  if (!fgets(buf, sizeof buf, f.get())) return "";
  std::string_view line(buf);
  if (line.compare(0, 8, "Server: ") != 0) return "";
  return Trim(line.substr(8));
}

// The host of a server name read from a file (0 none) and its server code
// (0 when it has none: a peer, or no settings file).
int HostOfServer(const std::string& server, long* code = nullptr) {
  int h = 0;
  long c = 0;
  if (code) *code = 0;
  if (server.empty()) return 0;
  int r = GetServerCode(server, &h, &c);
  if (!HostValid(h)) return 0;
  if (code && r == 0) *code = c;
  return h;
}

void DecreaseTo0(int* v) {
  if (*v > 0) --*v;
}

// Seconds since 1970 of a header's date, 0 when it cannot be read.
time_t HeaderTime(std::string_view date) {
  std::string text = ConvertDate(date);
  if (text.size() < 19 || text[2] != '.' || text[5] != '.') return 0;
  struct tm t {};
  t.tm_mday = static_cast<int>(cd_day);
  t.tm_mon = static_cast<int>(cd_mon) - 1;
  t.tm_year = static_cast<int>(cd_year) - 1900;
  t.tm_hour = static_cast<int>(cd_hour);
  t.tm_min = static_cast<int>(cd_min);
  t.tm_sec = static_cast<int>(cd_sec);
  return timegm(&t);
}

// ---------------------------------------------------------------------------
// Range analysis.

struct RangeWriter {
  FILE* f = nullptr;
  long open_first = 0, open_last = 0;
  bool open = false;
  int ranges = 0;
  bool ok = true;
  void Extend(long nr) {
    if (!open) open_first = nr, open = true;
    open_last = nr;
  }
  void Close() {
    if (!open) return;
    open = false;
    ++ranges;
    int r = open_first == open_last ? fprintf(f, "%ld\r\n", open_first)
                                    : fprintf(f, "%ld-%ld\r\n", open_first, open_last);
    if (r < 0) ok = false;
  }
};

// Whether a host's XHDR file waits for later: 0 no, else the log line is
// written.
bool HostPutsOff(int h) {
  const AHOST2& x = host[static_cast<size_t>(h)];
  if (x.hdmode == HeaderStep::kPerGroup) {
    print("AnalyseHDR(): Host [%s] still fetching ranges. Delayed.\r\n", x.name.c_str());
    return true;
  }
  if (x.head) {
    print("AnalyseHDR(): Host [%s] has other job waiting(head:%d). Delayed.\r\n", x.name.c_str(), x.head);
    return true;
  }
  int s = HostConnection(h);
  if (!s) {
    print("AnalyseHDR(): Host [%s] is no more connected!\r\n", x.name.c_str());
    return false;
  }
  int m = slots[static_cast<size_t>(s)].asMode;
  if (m != kUpIdle && !WaitName(m)) {
    print("AnalyseHDR(): Host [%s] is active on sock #%d. Delayed.\r\n", x.name.c_str(), s);
    return true;
  }
  return false;
}

void EndHdrFile(int h) {
  DecreaseTo0(&timer_xhdr);
  if (HostValid(h)) DecreaseTo0(&host[static_cast<size_t>(h)].ctr_xhdr);
}

// The Message-ID list a call works on: its file, server, group and host.
struct IdList {
  std::string path, server, group;
  int h = 0;
  long code = 0;
};

// Picks the first list whose host can take its ranges now. False when the
// call ends here, with its result in *result.
bool PickMessageIdList(IdList* pick, int* result) {
  *result = 0;
  std::vector<std::string> names = ListDir(tempdir, "*.xhdr.dat");
  if (names.empty()) {
    print("Header lists (%s): no more lists to read.\r\n", tempdir.c_str());
    timer_xhdr = 0;
    *result = 1;
    return false;
  }
  for (const std::string& name : names) {
    std::string p = PathJoin(tempdir, name), first, second, srv, grp;
    {
      CFile f(p, "rb");
      if (!f) continue;
      BlockLines in(f.get());
      ReadHead(in, &srv, &grp, &first, &second);
    }
    if (first.compare(0, 8, "Server: ") != 0 || second.compare(0, 11, "Newsgroup: ") != 0) {
      if (first.compare(0, 8, "Server: ") != 0)
        print("Header list %s is damaged: its first line is not 'Server: ' but (%s)\r\n", p.c_str(), first.c_str());
      else
        print("Header list %s is damaged: its second line is not 'Newsgroup: ' but (%s)\r\n", p.c_str(), second.c_str());
      RemoveFile(p);
      EndHdrFile(HostOfServer(srv));
      return false;
    }
    long cc = 0;
    int hh = HostOfServer(srv, &cc);
    if (!hh) {
      print("Header list from server %s: no such server here; the list is dropped.\r\n", srv.c_str());
      RemoveFile(p);
      DecreaseTo0(&timer_xhdr);
      return false;
    }
    if (HostPutsOff(hh)) continue;
    pick->path = p, pick->server = srv, pick->group = grp, pick->h = hh, pick->code = cc;
    return true;
  }
  print("AnalyseHDR(): %d sets found. All hosts busy.\r\n", static_cast<int>(names.size()));
  if (timer_xhdr < 1) timer_xhdr = 1;
  return false;
}

// What one list held.
struct IdListCounts {
  long news = 0, known_hdr = 0, known_art = 0, xposts = 0, lines = 0, problems = 0;
  bool fatal = false;  // the message-ID index failed
};

// Reads the list, looks each Message-ID up, adds this server to the records
// of those known and writes the ranges of those not here yet.
void ScanMessageIds(BlockLines& in, IdList& list, long group_code, long long total, RangeWriter& rw,
                    IdListCounts* c) {
  Pump pump;
  std::string_view line;
  bool too_long = false;
  while (!c->fatal && in.Next(&line, &too_long)) {
    if (pump.Maybe([] {})) {
      if (aDsp)
        print("Analyse header list: %.3f MB of %.3f MB done.\r\n", static_cast<double>(in.done()) / 1e6,
              static_cast<double>(total) / 1e6);
      // A host deleted meanwhile takes its number with it.
      list.h = HostOfServer(list.server, &list.code);
    }
    if (too_long) {
      ++c->problems;
      continue;
    }
    if (line.empty()) continue;
    ++c->lines;
    char* end = nullptr;
    std::string numtext(line.substr(0, std::min<size_t>(line.size(), 24)));
    long nr = strtol(numtext.c_str(), &end, 10);
    if (nr <= 0) {
      print("AnalyseHDR(). ArticleNr is <=0  (%.*s) [%c]\r\n", static_cast<int>(line.size()), line.data(), line[0]);
      ++c->problems;
      continue;
    }
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) {
      print("AnalyseHDR(): No space in the line (%.*s)\r\n", static_cast<int>(line.size()), line.data());
      ++c->problems;
      continue;
    }
    size_t lt = line.find('<', blank);
    if (lt == std::string_view::npos) {
      print("AnalysHDR(): No '<' for MsgId found (%.*s)\r\n", static_cast<int>(line.size()), line.data());
      ++c->problems;
      continue;
    }
    std::string_view msgid = line.substr(lt);
    while (!msgid.empty() && (msgid.back() == ' ' || msgid.back() == '\t')) msgid.remove_suffix(1);
    tree_nr = 1;
    long found = TreeFind(msgid);
    if (found < 0) {
      eprint("anaHDR(): MsgTree#1 corrupt. Rebuild necessary!\r\n");
      c->fatal = true;
      break;
    }
    if (found == 0) {
      ++c->news;
      rw.Extend(nr);
      continue;
    }
    uint32_t servers = static_cast<uint32_t>(TreeInfoField(kRecServers));
    long where = TreeInfoField(kRecWhere);
    if (list.code && (servers | static_cast<uint32_t>(list.code)) != servers) {
      long r = TreeUpdatePos(msgid, static_cast<long>(servers | static_cast<uint32_t>(list.code)), kRecServers);
      if (r != 0) {
        eprint("Header lists: the message-ID index failed (%ld) while marking a server's articles; run repair.\r\n", r);
        c->fatal = true;
        break;
      }
    }
    if (where == group_code) {
      ++c->known_hdr;
      if (TreeFlags() & (kMsgGroupFile | kMsgDataFile)) ++c->known_art;
      rw.Close();
    } else {
      ++c->xposts;
      if (flag_xpost) ++c->news;
      rw.Extend(nr);
    }
  }
  tree_nr = 1;
  rw.Close();
}

// Hands the ranges to the list's host: its connection fetches them, or
// goes idle (and then disconnects) when there are none.
void HandRangesToHost(int h, int ranges, bool earlier, const std::string& range_path) {
  if (!HostValid(h)) return;
  AHOST2& x = host[static_cast<size_t>(h)];
  int s = HostConnection(h);
  Slot* k = s ? &slots[static_cast<size_t>(s)] : nullptr;
  const char* wait = k ? WaitName(k->asMode) : nullptr;
  if (ranges) {
    if (!earlier) ++x.ctr_range;
    if (x.head == 0) {
      if (wait) {
        print("(%d) Header lists: server [%s] goes from %s to fetching the ranges found\r\n", s, x.name.c_str(), wait);
        k->asMode = kUpIdle;
      }
      x.head = DM_HEADERS | DM_RANGES;
      print("(%d) Xover fetch started for (%s).\r\n", s, x.name.c_str());
    } else {
      eprint("AnalyseHDR(): Host [%s] is already busy! (HdQueue:%d)\r\n", x.name.c_str(), x.head);
    }
  } else {
    if (!earlier) {
      RemoveFile(range_path);
      print("No blocks - Number file removed (%s).\r\n", range_path.c_str());
    }
    if (wait) {
      print("(%d) Header lists: server [%s] goes from %s to idle: nothing to fetch.\r\n", s, x.name.c_str(), wait);
      k->asMode = kUpIdle;
    }
  }
  if (k && !x.ctr_xhdr && !x.ctr_range && !x.ctr_msg && (k->asMode == kUpIdle || WaitName(k->asMode))) {
    print("Header lists: nothing to fetch; the server connection closes.\r\n");
    k->sTimerAct = 5;
    k->asMode = kUpIdle;
  }
}

// The list is done: kept as ".prob" when lines could not be read, else
// removed; false when it cannot be removed (the analysis stops).
bool RetireMessageIdList(const std::string& path, long problems) {
  if (problems) {
    wprint("(%d) Header list %s: %d lines could not be read.\r\n", 0, path.c_str(), static_cast<int>(problems));
    std::string prob = path + ".prob";
    RemoveFile(prob);
    if (rename(path.c_str(), prob.c_str()) != 0) {
      print("(%d) Cannot create thr 'problem' file (%s)->(%s) [code:%d]\r\n", 0, path.c_str(), prob.c_str(), errno);
      RemoveFile(path);
    }
    return true;
  }
  if (RemoveFile(path)) return true;
  eprint("FATAL ! XHDR Stopped! AnalyseHDR(): Could not remove the old HDR file (%s) [code:%d]\r\n", path.c_str(),
         errno);
  timer_xhdr = 0;
  return false;
}

}  // namespace

int RangesFromMessageIdList() {
  if (timer_xhdr_active || timer_xover_active) return 0;
  Flag active(&timer_xhdr_active);
  IdList list;
  int result = 0;
  if (!PickMessageIdList(&list, &result)) return result;
  const std::string host_name = host[static_cast<size_t>(list.h)].name;
  int n = GetGroupNumber(list.group);
  if (n <= 0) {
    print("Header list %s: group %s is not carried here; the list is dropped.\r\n", list.path.c_str(), list.group.c_str());
    RemoveFile(list.path);
    EndHdrFile(list.h);
    return 0;
  }
  const long group_code = grp_tab[static_cast<size_t>(n)].grp_code;
  const std::string range_path = list.path + ".range";
  // Ranges of an earlier list of the group that are not fetched yet stay:
  // the high-water mark has moved past them already.
  const bool earlier = FileSize(range_path) > 0;
  CFile in_file(list.path, "rb");
  CFile out(range_path, earlier ? "ab" : "wb");
  if (!in_file || !out) {
    eprint("! FATAL !  XHDR stopped ! Cannot create the new HDR file (%s) [code:%d]\r\n", range_path.c_str(), errno);
    timer_xhdr = 0;
    return 0;
  }
  if (!earlier) fprintf(out.get(), "Server: %s\r\nNewsgroup: %s\r\n", list.server.c_str(), list.group.c_str());
  const long long total = FileSize(list.path);
  BlockLines in(in_file.get());
  std::string first, second, s2, g2;
  ReadHead(in, &s2, &g2, &first, &second);
  RangeWriter rw;
  rw.f = out.get();
  IdListCounts c;
  ScanMessageIds(in, list, group_code, total, rw, &c);
  bool write_ok = rw.ok && fflush(out.get()) == 0;
  out.reset();
  in_file.reset();
  if (c.fatal || !write_ok) {
    if (!write_ok) eprint("! FATAL !  XHDR stopped ! Cannot create the new HDR file (%s) [code:%d]\r\n",
                          range_path.c_str(), errno);
    if (!earlier) RemoveFile(range_path);
    timer_xhdr = 0;
    return 0;
  }
  print("(%d) Hdr-Stats [%s] (%s)\r\n", 0, host_name.c_str(), list.group.c_str());
  print("(%d) Hdr-Stats New: %ld, known hdr: %ld, known art: %ld, xposts: %ld, total: %d, ranges:%d\r\n", 0, c.news,
        c.known_hdr, c.known_art, c.xposts, static_cast<int>(c.lines), rw.ranges);
  print("(%d) Necessary reload blocks: %d out of total %d lines\r\n", 0, rw.ranges, static_cast<int>(c.lines));
  if (!RetireMessageIdList(list.path, c.problems)) return 0;
  EndHdrFile(list.h);
  HandRangesToHost(list.h, rw.ranges, earlier, range_path);
  return 0;
}

namespace {

// ---------------------------------------------------------------------------
// Overview analysis.

constexpr int kLocalTree = 10;
// The group's known file names; a batch pass waiting meanwhile holds slot 2.
constexpr int kFileTree = 3;
constexpr size_t kPendingMax = 256;

// One file's analysis. New headers are buffered in the header store and
// reach the message-ID index only after their lines are on disk.
struct XoverRun {
  int n = 0;
  std::string group, path, server;
  int h = 0;
  long code = 0;
  long group_code = 0;
  time_t start = 0;
  HeaderOptions opt;
  bool use_global = false;
  bool local_tree = false;
  HeaderAppender store;
  struct Pending {
    std::string msgid;
    long nr;
  };
  std::vector<Pending> pending;
  std::unordered_set<std::string> pending_keys;  // lower-cased Message-IDs
  std::string down_path;
  std::unique_ptr<CFile> down;
  bool down_failed = false;
  // A server that serves no bodies (nobody) gets none listed: its headers
  // are read for the groups only. A server for headers only (hdonly) lists
  // them for the other servers to fetch.
  bool ListsBodies() const {
    if (!HostValid(h)) return true;
    const AHOST2& x = host[static_cast<size_t>(h)];
    return !x.nobody;
  }
  long headers = 0, news = 0, known = 0, download = 0, very_old = 0, dropped = 0, bad = 0;
  bool fatal = false;

  // 0, or non-zero when the run must end.
  int FlushPending() {
    if (store.Flush() != 0) return -1;
    bool failed = false;
    for (const Pending& p : pending) {
      tree_nr = 1;
      uint8_t rec[kRecordSize];
      MsgRecord(rec, kMsgHeader, static_cast<int32_t>(group_code), static_cast<int32_t>(p.nr),
                static_cast<int32_t>(code));
      int r = TreeAddRecord(p.msgid, rec);
      if (r != 0 && r != 1) {
        eprint("FATAL! Could not Add new msgid (%s) to tree (%ld)!\r\n", p.msgid.c_str(), static_cast<long>(r));
        tree_nr = 1;
        // The lines are on disk already: the records after this one are
        // still written, so that none of them is filed a second time.
        failed = true;
        continue;
      }
      if (local_tree) {
        tree_nr = kLocalTree;
        int l = TreeAdd(p.msgid, p.nr);
        tree_nr = 1;
        if (l != 0 && l != 1) {
          eprint("FATAL! Could not Add new msgid (%s) to LocMsg (%ld)!\r\n", p.msgid.c_str(), static_cast<long>(l));
          local_tree = false;
        }
      }
    }
    tree_nr = 1;
    pending.clear();
    pending_keys.clear();
    return failed ? -1 : 0;
  }

  // The download file is opened when first needed and closed whenever the
  // loop runs, since a body run may take the file away meanwhile.
  bool AppendDownload(const XoverFields& fx) {
    if (down_failed) return false;
    if (!down) {
      down = std::make_unique<CFile>(down_path, "ab");
      if (!*down) {
        down.reset();
        eprint("AnalyseXover: Cannot append to server dld file (%s)[code:%d]\r\n", down_path.c_str(), errno);
        down_failed = true;
        return false;
      }
    }
    std::string name = HostValid(h) ? host[static_cast<size_t>(h)].name : server;
    for (char& c : name)
      if (c == '\t') c = ' ';
    std::string e = "+000000000\t";
    e += std::to_string(fx.number);
    for (std::string_view f : {fx.subject, fx.from, fx.date, fx.msgid}) {
      e += '\t';
      e.append(f);
    }
    e += "\t\t";
    e += std::to_string(fx.size);
    e += '\t';
    e += std::to_string(fx.lines);
    e += '\t';
    e += name;
    e += '\t';
    e += group;
    e += "\t\x1e";
    e += std::to_string(static_cast<long long>(start));
    e += "\t\r\n";
    if (fwrite(e.data(), 1, e.size(), down->get()) != e.size()) {
      eprint("AnalyseXover: Cannot append to server dld file (%s)[code:%d]\r\n", down_path.c_str(), errno);
      down_failed = true;
      return false;
    }
    return true;
  }

  void CloseDownload() {
    if (down && down->reset() != 0) {
      eprint("AnalyseXover: Cannot append to server dld file (%s)[code:%d]\r\n", down_path.c_str(), errno);
      down_failed = true;
    }
    down.reset();
  }

  // Whether the article of a header that may be fetched is fetched; 'x'
  // when the header is to be dropped entirely.
  char Decide(const XoverFields& fx, bool xpost) {
    int mode = grp_tab[static_cast<size_t>(n)].grp_downmode;
    if (flag_watchanswer && !watchanswer.empty() &&
        memmem(fx.references.data(), fx.references.size(), watchanswer.data(), watchanswer.size())) {
      if (!xpost) AddWatch(line_text);
      if (flag_watchanswer == 2) return '+';
    }
    bool filtered = mode != 1 && mode != 2;
    char action = (filtered || use_global) && !filters.empty() ? FilterCheck(fx) : 0;
    if (action == 'x') return 'x';
    if (mode == 1) return '-';
    if (mode == 2) return action == '-' ? '-' : '+';
    if (opt.max_lines > 0 && fx.lines > opt.max_lines) return '-';
    if (action) return action;
    if (opt.replyflag > 0 && fx.references.size() >= 10 && fx.lines <= opt.replyflag) return '+';
    if (opt.onlygood && CheckGood(fx.from, group) != 1) return '-';
    return '+';
  }

  std::string_view line_text;

  // One overview line; false ends the file.
  bool Line(std::string_view line) {
    XoverFields fx;
    std::string err;
    if (ScanXover(line, &fx, &err) != 0) {
      print("ScanXover: error occured (%s)\r\n", err.c_str());
      ++bad;
      return true;
    }
    std::string_view id = fx.msgid;
    while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
    while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
    tree_nr = 1;
    if (id.size() < 3 || id.front() != '<' || id.back() != '>' || id.size() > static_cast<size_t>(TreeMaxKey())) {
      print("AnalyseXover(%s): Line without a usable Message-ID skipped (%.200s)\r\n", group.c_str(),
            std::string(line).c_str());
      ++bad;
      return true;
    }
    ++headers;
    line_text = line;
    long age = 0;
    if (flag_old_headers > 0 || flag_too_old > 0) {
      time_t t = HeaderTime(fx.date);
      if (t > 0) age = static_cast<long>((start - t) / 86400);
    }
    if (flag_old_headers > 0 && age > flag_old_headers) {
      ++very_old;
      return true;
    }
    tree_nr = 1;
    long found = TreeFind(id);
    if (found < 0) {
      eprint("FATAL! AnalyseXover(%s): Fatal error in TreeFind (1)!\r\n", path.c_str());
      fatal = true;
      return false;
    }
    bool isnew = false, xpost = false, may_fetch = true;
    uint32_t flags = 0, servers = 0;
    if (found == 0) {
      if (pending_keys.count(Lower(id))) {
        ++known;  // twice in this file
        return true;
      }
      isnew = true;
    } else {
      flags = TreeFlags();
      servers = static_cast<uint32_t>(TreeInfoField(kRecServers));
      // A record that names this group has its header here already, even
      // when the local tree was started after it was filed.
      if (local_tree && TreeInfoField(kRecWhere) != group_code) {
        tree_nr = kLocalTree;
        long l = TreeFind(id);
        tree_nr = 1;
        if (l == 0) xpost = true;
      }
      if (flags & kMsgHeaderOnly) {
        xpost = false;
        may_fetch = false;
      } else if (flags & (kMsgCancelled | kMsgGroupFile | kMsgExpired | kMsgDataFile)) {
        may_fetch = false;
      }
    }
    if (may_fetch && flag_too_old > 0 && age > flag_too_old) may_fetch = false;
    if (may_fetch) {
      char d = Decide(fx, xpost);
      if (d == 'x') {
        ++dropped;
        return true;
      }
      if (d == '+' && opt.check_filenames && CheckForFilenames(kFileTree, fx.subject)) d = '-';
      if (d == '+' && ListsBodies() && AppendDownload(fx)) ++download;
      if (down_failed) {
        fatal = true;
        return false;
      }
    }
    std::string msgid(id);
    if (!isnew) {
      uint32_t want = servers | static_cast<uint32_t>(code);
      if (want != servers) {
        if (aDsp)
          print("Just update servercode (Old: $%08lx, Add: $%08lx)\r\n", static_cast<unsigned long>(servers),
                static_cast<unsigned long>(code));
        tree_nr = 1;
        TreeUpdatePos(msgid, static_cast<long>(want), kRecServers);
      }
      if (!xpost) {
        ++known;
        return true;
      }
      if (!(flags & kMsgCrossPost)) {
        tree_nr = 1;
        TreeUpdatePos(msgid, static_cast<long>(flags | kMsgCrossPost), kRecFlags);
      }
    }
    // The stored line: the header number, then the received line from the
    // tab behind its article number on.
    std::string_view rest = line;
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(rest.find('\t') + 1);
    rest.remove_prefix(rest.find('\t'));
    if (!store.IsOpen()) {
      int r = store.Open(n);
      if (r) {
        eprint("AnalysisXover(): Aborted ! Cannot create DldFile.\r\n");
        fatal = true;
        return false;
      }
    }
    long nr = store.Append(n, rest);
    if (nr < 0) {
      fatal = true;
      return false;
    }
    ++news;
    if (isnew) {
      pending_keys.insert(Lower(msgid));
      pending.push_back({std::move(msgid), nr});
    } else if (local_tree) {
      tree_nr = kLocalTree;
      TreeAdd(msgid, nr);
      tree_nr = 1;
    }
    if (pending.size() >= kPendingMax && FlushPending() != 0) {
      fatal = true;
      return false;
    }
    return true;
  }
};

void XoverFileDone(int n, int h) {
  if (n >= 1 && n <= group_anz) {
    GroupEntry& g = grp_tab[static_cast<size_t>(n)];
    if (g.grp_newxover > 0 && --g.grp_newxover == 0) DecreaseTo0(&timer_xover);
  }
  if (HostValid(h)) DecreaseTo0(&host[static_cast<size_t>(h)].ctr_xover);
}

// What the host does once a file is analysed.
void XoverHostNext(int h, long written) {
  AHOST2& x = host[static_cast<size_t>(h)];
  if (!x.disable && !x.nobody && !x.hdonly) x.ctr_msg += static_cast<int>(written);
  int s = HostConnection(h);
  Slot* k = s ? &slots[static_cast<size_t>(s)] : nullptr;
  if (x.ctr_msg > 0) {
    if (x.hdmode == HeaderStep::kMessages) {
      if (k && k->asMode == kUpWaitMessages) {
        print("(%d) AnalyseXover started message fetch\r\n", s);
        k->asMode = kUpIdle;
      }
      x.body = 1;
    } else {
      print("[%s] Fetching messages delayed..... \r\n", x.name.c_str());
    }
    return;
  }
  if (x.hdmode == HeaderStep::kGroupList || x.ctr_xover > 0 || !k) return;
  if (k->asMode != kUpIdle && !WaitName(k->asMode)) return;
  if (!flag_backsharing) {
    print("(%d) AnalyseXover: Close host\r\n", s);
    k->sTimerAct = 5;
    k->asMode = kUpIdle;
  } else {
    AsIdle(s, "Xover done. Backsharing...");
  }
}

int AnalyseXoverFile(int n, const std::string& group, const std::string& path) {
  CFile in_file(path, "rb");
  if (!in_file) {
    print("Cannot open the Xover file (%s) [code:%d]\r\n", path.c_str(), errno);
    RemoveFile(path);
    XoverFileDone(n, 0);
    return 0;
  }
  BlockLines in(in_file.get());
  std::string first, second, server, file_group;
  if (!ReadHead(in, &server, &file_group, &first, &second)) {
    print("AnalyseXover(%s): File is empty. Deleted!\r\n", path.c_str());
    in_file.reset();
    RemoveFile(path);
    XoverFileDone(n, 0);
    return 0;
  }
  if (first.compare(0, 8, "Server: ") != 0 || second.compare(0, 11, "Newsgroup: ") != 0) {
    if (first.compare(0, 8, "Server: ") != 0)
      print("AnalyseXover(%s): Corrupt. 1st line no 'Server: ' but: (%s)\r\n", path.c_str(), first.c_str());
    else
      print("AnalyseXover(%s): Cannot read newsgroup line. Deleted!\r\n", path.c_str());
    in_file.reset();
    RemoveFile(path);
    XoverFileDone(n, HostOfServer(server));
    return 0;
  }
  if (file_group != group) print("Wrong GroupLine (%s) in Xover file (%s)\r\n", file_group.c_str(), path.c_str());
  XoverRun run;
  run.n = n;
  run.group = group;
  run.path = path;
  run.server = server;
  run.start = time(nullptr);
  run.group_code = grp_tab[static_cast<size_t>(n)].grp_code;
  run.h = HostOfServer(server, &run.code);
  if (!run.code) print("AnalyseXover(): ServerCode (%s) not found, no avail bits.\r\n", server.c_str());
  if (run.h && !HostConnection(run.h))
    print("AnalyseXover(): Host (%s) [#%d] is no more connected!\r\n", server.c_str(), run.h);
  run.down_path = run.h ? HostDownFilePath(run.h) : HostFilePath(tempdir, "DownFile-", server, 0, ".txt");
  const GroupEntry& g = grp_tab[static_cast<size_t>(n)];
  if (flag_xpost) {
    std::string tree = PathJoin(GroupDir(group), "!xtree.dat");
    tree_nr = kLocalTree;
    bool ok = FileExists(tree) || TreeNew(tree) == 0;
    if (ok && TreeOpen(tree) == 0) run.local_tree = true;
    else print("Could not open the LocalMsgTree(%s)\r\n", tree.c_str());
    tree_nr = 1;
  }
  run.opt.onlygood = onlygood;
  run.opt.replyflag = replyflag;
  run.opt.max_lines = max_lines;
  run.opt.check_filenames = check_filenames;
  if (g.grp_downopt && !HeaderOptionsRead(n, &run.opt))
    wprint("AnalyseXover(%s). Group specific options file not found - using default values (%s).\r\n",
           group.c_str(), PathJoin(GroupDir(group), "!options.ini").c_str());
  if (run.opt.check_filenames && OpenFileTree(group, kFileTree) != 0) run.opt.check_filenames = 0;
  run.use_global = run.opt.fglobal == 1 || (run.opt.fglobal == 0 && global_filters);
  FilterRead(group, run.opt.flocal != 0, run.use_global);

  bool gone = false;
  Pump pump;
  std::string_view line;
  bool too_long = false;
  while (in.Next(&line, &too_long)) {
    bool pumped = pump.Maybe([&] {
      if (run.FlushPending() != 0) run.fatal = true;
      run.CloseDownload();
    });
    if (run.fatal) break;
    if (pumped) {
      // The group may have been deleted or renumbered, the host too.
      int now = GetGroupNumber(group);
      if (now <= 0) {
        gone = true;
        break;
      }
      run.n = n = now;
      run.store.Resync();
      run.h = HostOfServer(server, &run.code);
    }
    if (too_long) {
      print("ScanXover: Line longer than 8192 chars - skipped.\r\n");
      ++run.bad;
      continue;
    }
    if (line.empty()) continue;
    if (!run.Line(line)) break;
  }
  if (!run.fatal && run.FlushPending() != 0) run.fatal = true;
  run.CloseDownload();
  run.store.Close();
  FilterFree();
  CloseFileTree(kFileTree);
  if (run.local_tree) {
    tree_nr = kLocalTree;
    TreeClose();
    tree_nr = 1;
  }
  in_file.reset();
  if (gone) {
    print("AnalyseXover(%s): The group was deleted meanwhile. Analysis ended.\r\n", group.c_str());
    if (HostValid(run.h)) DecreaseTo0(&host[static_cast<size_t>(run.h)].ctr_xover);
    return 0;
  }
  GroupEntry& gw = grp_tab[static_cast<size_t>(n)];
  if (gw.grp_new > gw.grp_headanz) gw.grp_new = gw.grp_headanz;
  if (gw.grp_unread > gw.grp_headanz) gw.grp_unread = gw.grp_headanz;
  if (GroupDataWrite(n) != 0) eprint("FATAL! AnalyseXover(): Writing Group (%s) Counters to disk failed!\r\n", group.c_str());
  if (run.fatal) {
    // The file stays for a later run once the cause is mended; its lines
    // filed so far are known by then.
    return 0;
  }
  if (flag_keep_headers) {
    if (XoverExpireFile(path, group) != 0) RemoveFile(path);
  } else if (!RemoveFile(path)) {
    eprint("Cannot remove the Xover-file (%s)\r\n", path.c_str());
  }
  print("(%d) Over-Stats [%s] (%s)\r\n", 0, server.c_str(), group.c_str());
  print("(%d) Over-Stats: headers: %d, new: %d, known:%d, download: %d\r\n", 0, static_cast<int>(run.headers),
        static_cast<int>(run.news), static_cast<int>(run.known), static_cast<int>(run.download));
  if (run.very_old) wprint("[%s] (%s) %d very old headers discarded.\r\n", server.c_str(), group.c_str(),
                           static_cast<int>(run.very_old));
  XoverFileDone(n, run.h);
  if (!run.h) {
    print("AnalyseXover(): Cannot find host (%s) in hostlist. Dld not started.\r\n", server.c_str());
    return 0;
  }
  XoverHostNext(run.h, run.download);
  return 0;
}

}  // namespace

int AnalyseXover() {
  if (timer_xhdr_active || timer_xover_active) return 0;
  Flag active(&timer_xover_active);
  int n = 0, waiting = 0;
  for (long i = 1; i <= group_anz; ++i) {
    if (grp_tab[static_cast<size_t>(i)].grp_newxover <= 0) continue;
    ++waiting;
    if (!n) n = static_cast<int>(i);
  }
  timer_xover = waiting;
  if (!n) {
    print("(-) AnalyseXover(): Nothing more todo.\r\n");
    return 1;
  }
  const std::string group = grp_tab[static_cast<size_t>(n)].grp_name;
  std::string dir = GroupDir(group);
  std::vector<std::string> files = ListDir(dir, "*.xov");
  if (files.empty()) {
    grp_tab[static_cast<size_t>(n)].grp_newxover = 0;
    DecreaseTo0(&timer_xover);
    print("(-) AnalyseXover(%s). No more Xover files found. Terminated.\r\n", group.c_str());
    return 0;
  }
  return AnalyseXoverFile(n, group, PathJoin(dir, files[0]));
}

void HeaderAnalysisTick() {
  // A batch run shares the filters and files the same groups: the analyses
  // wait for its end (it may be waiting for data with the loop running).
  if (timer_xhdr_active || timer_xover_active || flag_suck_active) return;
  if (timer_xhdr > 0) RangesFromMessageIdList();
  if (timer_xover > 0 && !timer_xhdr_active && !timer_xover_active && !flag_xover_active) AnalyseXover();
}

void HeaderFilesRecount() {
  timer_xover = timer_xhdr = 0;
  for (int h = 1; h <= MAXHOST && static_cast<size_t>(h) < host.size(); ++h)
    host[static_cast<size_t>(h)].ctr_xover = host[static_cast<size_t>(h)].ctr_xhdr =
        host[static_cast<size_t>(h)].ctr_range = 0;
  long files = 0;
  for (long n = 1; n <= group_anz; ++n) {
    GroupEntry& g = grp_tab[static_cast<size_t>(n)];
    std::string dir = GroupDir(g.grp_name);
    std::vector<std::string> xov = ListDir(dir, "*.xov");
    g.grp_newxover = static_cast<int>(xov.size());
    if (xov.empty()) continue;
    ++timer_xover;
    files += static_cast<long>(xov.size());
    for (const std::string& name : xov)
      if (int h = HostOfServer(ServerOfFile(PathJoin(dir, name)))) ++host[static_cast<size_t>(h)].ctr_xover;
  }
  for (const std::string& name : ListDir(tempdir, "*.xhdr.dat")) {
    ++timer_xhdr;
    if (int h = HostOfServer(ServerOfFile(PathJoin(tempdir, name)))) ++host[static_cast<size_t>(h)].ctr_xhdr;
  }
  for (const std::string& name : ListDir(tempdir, "*.xhdr.dat.range"))
    if (int h = HostOfServer(ServerOfFile(PathJoin(tempdir, name)))) ++host[static_cast<size_t>(h)].ctr_range;
  if (files || timer_xhdr)
    print("Header files waiting from the last run: %ld overview files in %d groups, %d XHDR lists.\r\n", files,
          timer_xover, timer_xhdr);
}
