#include "store/xover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "foundation/log.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "store/base.h"
#include "store/btree.h"
#include "store/groups.h"

std::string res_msgid;
long res_lines = 0;
long gp_lastnr = 0, gp_xov_first = 0, gp_xov_last = 0, gp_xov_ctr = 0;

namespace {

constexpr size_t kMaxXoverLine = 7900;
constexpr size_t kChunk = 65536;
constexpr long long kMaxPos = 0x7FFFFFFF;  // what a 32-bit index entry can hold
// Filing time between two looks at the loop. The step ends at half the
// loop's 20 ms so that what it leaves to write (the lines' records in the
// message-ID index) fits in the rest.
constexpr int64_t kStepUs = 10000;
// Records waiting for their lines to reach the disk: written once there are
// this many, so one step never ends in a write of thousands of them.
constexpr size_t kMaxPending = 64;

GroupEntry& G(long n) { return grp_tab[static_cast<size_t>(n)]; }

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void PutLE32(std::string* out, int32_t v) {
  uint8_t b[4];
  PutLe32(b, static_cast<uint32_t>(v));
  out->append(reinterpret_cast<const char*>(b), 4);
}

// Index entries [from, from + count) of an open "x-idx.dat"; false on a
// short read.
bool ReadEntries(int fd, long from, long count, std::vector<int32_t>* out) {
  std::vector<unsigned char> raw(static_cast<size_t>(count) * 4);
  ssize_t n = pread(fd, raw.data(), raw.size(), static_cast<off_t>(from) * 4);
  if (n != static_cast<ssize_t>(raw.size())) return false;
  out->resize(static_cast<size_t>(count));
  std::span<const uint8_t> all(raw);
  for (size_t i = 0; i < out->size(); ++i) (*out)[i] = static_cast<int32_t>(GetLe32(all.subspan(i * 4, 4)));
  return true;
}


// Reads lines of any length from a stream; lines come without CR LF.
class LineReader {
 public:
  explicit LineReader(FILE* f) : f_(f) {}
  bool Next(std::string* line) {
    line->clear();
    for (;;) {
      if (pos_ >= buf_.size()) {
        buf_.resize(kChunk);
        size_t n = fread(buf_.data(), 1, kChunk, f_);
        buf_.resize(n);
        pos_ = 0;
        if (n == 0) {
          if (line->empty()) return false;
          break;
        }
      }
      const char* start = buf_.data() + pos_;
      const void* nl = memchr(start, '\n', buf_.size() - pos_);
      size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : buf_.size() - pos_;
      line->append(start, take);
      pos_ += take;
      if (nl) {
        ++pos_;
        break;
      }
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }

 private:
  FILE* f_;
  std::string buf_;
  size_t pos_ = 0;
};

// Appends to the header store of one group: lines go to "x-head.dat" before
// their positions go to "x-idx.dat", so an index entry never points past
// the header file.
// A Message-ID is recorded with its header number only once the header's
// line and index entry are on disk: a crash in between must leave a header
// that the next filing of the same file takes as new, never a record that
// names a line that was never written.
struct PendingRecord {
  std::string msgid;
  bool add = false;  // a new record; otherwise the existing one is completed
  uint32_t flags = 0;
  int32_t where = 0, number = 0, servers = 0;
  bool place = false;  // completing: set where and number too
  bool set_servers = false;
};

// The cross-posts a group's header store lists although their message-ID
// record names another group: "!xpost.dat" in the group's directory, a tree
// of Message-IDs with the header number here. A header pass that meets such
// a Message-ID again (the whole group fetched anew) finds it there instead
// of listing it twice. Opened when first needed and closed before the loop
// runs, so a filing for another group meanwhile can use the slot.
constexpr int kXpostSlot = 8;

class XpostTree {
 public:
  ~XpostTree() { Close(); }
  void SetDir(const std::string& dir) {
    Close();
    dir_ = dir;
  }
  // 1 listed, 0 not, -1 the tree cannot be used (logged once).
  int Listed(const std::string& msgid) {
    if (!Open()) return -1;
    int saved = tree_nr;
    tree_nr = kXpostSlot;
    long r = TreeFind(msgid);
    tree_nr = saved;
    return r < 0 ? -1 : r > 0 ? 1 : 0;
  }
  bool Add(const std::string& msgid, long nr) {
    if (!Open()) return false;
    int saved = tree_nr;
    tree_nr = kXpostSlot;
    int r = TreeAdd(msgid, nr);
    tree_nr = saved;
    return r == 0 || r == 1;
  }
  void Close() {
    if (!open_) return;
    int saved = tree_nr;
    tree_nr = kXpostSlot;
    TreeClose();
    tree_nr = saved;
    open_ = false;
  }

 private:
  bool Open() {
    if (open_) return true;
    if (failed_ || dir_.empty()) return false;
    std::string path = PathJoin(dir_, "!xpost.dat");
    int saved = tree_nr;
    tree_nr = kXpostSlot;
    bool ok = (FileExists(path) || TreeNew(path) == 0) && TreeOpen(path) == 0;
    tree_nr = saved;
    if (!ok) {
      eprint("Cannot open the cross-post list (%s): cross-posts are not listed here.\r\n", path.c_str());
      failed_ = true;
      return false;
    }
    open_ = true;
    return true;
  }
  std::string dir_;
  bool open_ = false, failed_ = false;
};

struct HeaderStore {
  int head = -1, idx = -1;
  long long pos = 0;
  std::string head_buf, idx_buf;
  std::vector<PendingRecord> pending;
  std::unordered_set<std::string> pending_ids;
  // Cross-posts appended, to go into the group's cross-post list once their
  // lines are on disk.
  std::vector<std::pair<std::string, long>> xposts;
  XpostTree xpost_tree;
  ~HeaderStore() {
    if (head >= 0) close(head);
    if (idx >= 0) close(idx);
  }
  // 0, -2 header file, -1 index file, -3 the message-ID index.
  int Flush() {
    if (!WriteAllFd(head, head_buf)) return -2;
    head_buf.clear();
    if (!WriteAllFd(idx, idx_buf)) return -1;
    idx_buf.clear();
    int result = 0;
    for (const PendingRecord& p : pending) {
      long r = 0;
      if (p.add) {
        uint8_t rec[kRecordSize];
        MsgRecord(rec, p.flags, p.where, p.number, p.servers);
        r = TreeAddRecord(p.msgid, rec);
      } else {
        r = TreeUpdatePos(p.msgid, static_cast<long>(p.flags), kRecFlags);
        if (r == 0 && p.place) r = TreeUpdatePos(p.msgid, p.where, kRecWhere);
        if (r == 0 && p.place) r = TreeUpdatePos(p.msgid, p.number, kRecNumber);
        if (r == 0 && p.set_servers) r = TreeUpdatePos(p.msgid, p.servers, kRecServers);
      }
      if (r != 0) {
        eprint("-Could not Add new msgid to tree (%ld)!-", r);
        if (r < 0 && r != kTreeKeyTooLong) result = -3;
      }
    }
    pending.clear();
    pending_ids.clear();
    for (const auto& [id, nr] : xposts)
      if (!xpost_tree.Add(id, nr)) eprint("Cannot add (%s) to the cross-post list of its group\r\n", id.c_str());
    xposts.clear();
    xpost_tree.Close();
    return result;
  }
};

// The index must hold one entry per header number from the lowest on. After
// a crash it may hold more (the counters were not written) or less (the
// lines were not); the counters then follow the index, and a gap is filled
// with entries of no header, so new numbers and their entries stay aligned.
// Returns the length of the index as it is on disk (-1 unknown).
long long AlignIndex(HeaderStore& st, const std::string& group) {
  struct stat sb;
  if (fstat(st.idx, &sb) != 0) return -1;
  if (gp_xov_first <= 0) return sb.st_size;
  long long bytes = sb.st_size - sb.st_size % 4;
  if (bytes != sb.st_size && ftruncate(st.idx, bytes) != 0) return sb.st_size;
  long entries = static_cast<long>(bytes / 4);
  long expected = gp_xov_last >= gp_xov_first ? gp_xov_last - gp_xov_first + 1 : 0;
  if (entries == expected) return bytes;
  eprint("Header filing (%s): index holds %ld headers, the group data %ld - aligned.\r\n", group.c_str(), entries,
         expected);
  if (entries > expected) {
    gp_xov_ctr += entries - expected;
    gp_xov_last = gp_xov_first + entries - 1;
  } else {
    for (long i = entries; i < expected; ++i) PutLE32(&st.idx_buf, -1);
  }
  return bytes;
}

int ExpireFile(const std::string& file, const std::string& group) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) {
    eprint("No path in XOver-FileName, Cannot expire it (%s)\r\n", file.c_str());
    return 11;
  }
  std::string dir = PathJoin(startdir, "expired.xov");
  MakeDir(dir);
  dir = PathJoin(dir, group);
  MakeDir(dir);
  std::string base = file.substr(slash + 1), target = PathJoin(dir, base);
  // A file of that name is kept: the new one gets the next free suffix.
  for (int i = 1; !MoveNoReplace(file, target); ++i) {
    if (errno != EEXIST || i > 999) {
      eprint("Cannot expire the done Xover-file (%s)->(%s). [code:%d]\r\n", file.c_str(), target.c_str(), errno);
      return 12;
    }
    target = PathJoin(dir, base + "." + std::to_string(i));
  }
  return 0;
}

int HeaderError(const char* what, const std::string& file, const std::string* content) {
  eprint("Header filing: Error {%s} in XoverFile(%s)\r\n", what, file.c_str());
  eprint("Line-Content: {%s}\r\n", content ? content->c_str() : "<null>");
  return 2;
}

int OpenStore(HeaderStore& st, const std::string& dir) {
  st.xpost_tree.SetDir(dir);
  std::string head = PathJoin(dir, "x-head.dat"), idx = PathJoin(dir, "x-idx.dat");
  st.head = open(head.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (st.head < 0) {
    MakeDir(dir);
    st.head = open(head.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  }
  if (st.head < 0) {
    eprint("Cannot append to header-file(%s)\r\n", head.c_str());
    return 3;
  }
  st.idx = open(idx.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (st.idx < 0) {
    eprint("Cannot append to index-file(%s)\r\n", idx.c_str());
    return 3;
  }
  struct stat sb;
  if (fstat(st.head, &sb) != 0) return 3;
  st.pos = sb.st_size;
  return 0;
}

// The Message-ID of an overview line when it can go into the index;
// otherwise the line is defective (logged) and the view empty.
std::string_view LineMessageId(std::string_view line, const std::string& label) {
  XoverFields fx;
  ScanXover(line, &fx);
  if (fx.stage < 4) {
    eprint("Defective line (missing Tabs) in Xover (%s) skipped.\r\n%s\r\n", label.c_str(), std::string(line).c_str());
    return {};
  }
  std::string_view id = fx.msgid;
  while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
  if (id.size() < 2 || id.front() != '<' || id.back() != '>') {
    eprint("Defective line (MsgID invalid) in Xover (%s) skipped.\r\n%s\r\n", label.c_str(), std::string(line).c_str());
    return {};
  }
  if (id.size() > static_cast<size_t>(TreeMaxKey())) {
    eprint("Defective line (MsgID too long) in Xover (%s) skipped.\r\n%s\r\n", label.c_str(), std::string(line).c_str());
    return {};
  }
  return id;
}

// The record of `msgid` in the message-ID index (tree 1); false on an index
// error (logged).
bool LookUpRecord(const std::string& msgid, MsgLookup* out) {
  long found = TreeFind(msgid);
  if (found < 0) {
    eprint("Header filing: Unknown Error(%ld) in MainTree. Repair necessary!\r\n", found);
    return false;
  }
  *out = MsgLookup{};
  out->found = found;
  if (found > 0) {
    out->flags = TreeFlags();
    out->where = TreeInfoField(kRecWhere);
    out->servers = static_cast<uint32_t>(TreeInfoField(kRecServers));
  }
  return true;
}

// Whether a header already in the index is listed here after all: 1 known
// (its servers updated, nothing filed), 0 file it, -1 an index error. A
// header whose record names another group is a cross-post: it is listed
// here too, once (as a reader's post to both groups would be).
int KnownHere(HeaderStore& st, const std::string& msgid, const MsgLookup& rec, int mode, long servercode,
              bool* xpost) {
  const bool single = mode & 2, moved = mode & 4;
  const uint32_t flags = rec.flags;
  *xpost = false;
  bool known = rec.found > 0 && !(flags & kMsgHeaderOnly) &&
               (flags & (kMsgHeader | kMsgGroupFile | kMsgExpired | kMsgDataFile));
  if (!known) return 0;
  if (!moved && !(flags & (kMsgDataFile | kMsgExpired)) && rec.where > 0 && rec.where != G(gp_lastnr).grp_code) {
    int listed = st.xpost_tree.Listed(msgid);
    if (listed < 0) return -1;
    *xpost = listed == 0;
  }
  if (*xpost || moved) return 0;
  long r = TreeUpdatePos(msgid, static_cast<long>(rec.servers | static_cast<uint32_t>(servercode)), kRecServers);
  if (r != 0) {
    eprint("Header filing: Fatal Error(%ld) in MainTree during ServercodeUpdate. Repair necessary!\r\n", r);
    return -1;
  }
  if (single && (flags & (kMsgGroupFile | kMsgDataFile)))
    eprint("Duplicate Article downloaded! (%s) Not added to tree/header \r\n", msgid.c_str());
  return 1;
}

// The record a newly listed header leaves in the index once its line is on
// disk.
PendingRecord RecordForNewHeader(const std::string& msgid, const MsgLookup& rec, bool xpost, bool moved, long nr,
                                 long servercode) {
  const uint32_t flags = rec.flags, code = static_cast<uint32_t>(servercode);
  const GroupEntry& g = G(gp_lastnr);
  PendingRecord p;
  p.msgid = msgid;
  if (xpost) {
    // The record keeps its group; it learns that it is cross-posted.
    p.flags = flags | kMsgCrossPost | kMsgHeader;
    p.set_servers = true;
    p.servers = static_cast<int32_t>(rec.servers | code);
    if (aDsp) print("Header filing: Cross-post listed here too (%s)\r\n", msgid.c_str());
  } else if (moved && rec.found > 0) {
    p.flags = kMsgHeader;
    if (aDsp) print("Header filing: Updated moved message id\r\n");
  } else if (rec.found > 0) {
    // Header only, cancelled, or a record that names no place yet: the
    // header is now in this store.
    p.flags = flags | kMsgHeader;
    p.place = !(flags & (kMsgHeaderOnly | kMsgCancelled));
    p.where = static_cast<int32_t>(g.grp_code);
    p.number = static_cast<int32_t>(nr);
    p.set_servers = !(flags & kMsgCancelled);
    p.servers = static_cast<int32_t>(rec.servers | code);
    if (aDsp)
      print(flags & kMsgCancelled ? "Header filing: Updated cancelled message id\r\n"
                                  : "Header filing: Updated noload message id\r\n");
  } else {
    p.add = true;
    p.flags = kMsgHeader;
    p.where = static_cast<int32_t>(g.grp_code);
    p.number = static_cast<int32_t>(nr);
    p.servers = static_cast<int32_t>(code);
  }
  return p;
}

// Files one overview line; 0 go on, 1 skipped, or a result that ends the
// run. `known`: the Message-ID's record as the caller has just looked it
// up, or null.
int AddLine(HeaderStore& st, std::string_view line, const std::string& label, int mode, long servercode,
            const MsgLookup* known) {
  std::string_view id = LineMessageId(line, label);
  if (id.empty()) return 1;
  std::string msgid(id);
  // The same Message-ID twice in one run: the first one's record is still
  // waiting for its line to reach the disk.
  if (st.pending_ids.count(msgid)) return 1;
  MsgLookup rec;
  if (known)
    rec = *known;
  else if (!LookUpRecord(msgid, &rec))
    return -1;
  bool xpost = false;
  if (int k = KnownHere(st, msgid, rec, mode, servercode, &xpost); k != 0) return k;
  if (st.pos > kMaxPos) {
    eprint("Fatal error(%d): Cannot extend Index-File(%s)\r\n", EFBIG, label.c_str());
    return -1;
  }
  size_t tab = line.find('\t');
  if (tab == std::string_view::npos) {
    eprint("Fatal667\r\n");
    return -667;
  }
  GroupEntry& g = G(gp_lastnr);
  ++g.grp_unread, ++g.grp_new;
  g.grp_dirty = 1;
  long nr = ++gp_xov_last;
  ++gp_xov_ctr;
  if (gp_xov_first == 0) gp_xov_first = nr;
  if (xpost) st.xposts.emplace_back(msgid, nr);
  st.pending.push_back(RecordForNewHeader(msgid, rec, xpost, mode & 4, nr, servercode));
  st.pending_ids.insert(std::move(msgid));
  PutLE32(&st.idx_buf, static_cast<int32_t>(st.pos));
  size_t before = st.head_buf.size();
  st.head_buf += "+000000000\t";
  st.head_buf += std::to_string(nr);
  st.head_buf.append(line.substr(tab));
  st.head_buf += "\r\n";
  st.pos += static_cast<long long>(st.head_buf.size() - before);
  if (st.head_buf.size() >= kChunk * 4 || st.pending.size() >= kMaxPending) {
    int f = st.Flush();
    if (f == -2) eprint("Fatal error(%d): Cannot extend Header-File(%s)\r\n", errno, label.c_str());
    if (f == -1) eprint("Fatal error(%d): Cannot extend Index-File(%s)\r\n", errno, label.c_str());
    if (f) return f;
  }
  return 0;
}

}  // namespace

int ReadGroupHeader(const std::string& group) {
  int n = GetGroupNumber(group);
  if (n == 0) return -1;
  gp_lastnr = n;
  gp_xov_first = G(n).grp_headmin;
  gp_xov_last = G(n).grp_headmax;
  gp_xov_ctr = G(n).grp_headanz;
  return 0;
}

// The counters of the group being filed into its record, without writing
// it to disk yet.
static void CommitGroupHeader() {
  if (gp_lastnr <= 0 || gp_lastnr > group_anz) return;
  GroupEntry& g = G(gp_lastnr);
  g.grp_headmin = gp_xov_first;
  g.grp_headmax = gp_xov_last;
  g.grp_headanz = gp_xov_ctr;
  GroupDataLater(static_cast<int>(gp_lastnr));
}

int WriteGroupHeader() {
  if (gp_lastnr <= 0 || gp_lastnr > group_anz) return 0;
  GroupEntry& g = G(gp_lastnr);
  g.grp_headmin = gp_xov_first;
  g.grp_headmax = gp_xov_last;
  g.grp_headanz = gp_xov_ctr;
  if (g.grp_new > g.grp_headanz) g.grp_new = g.grp_headanz;
  if (g.grp_unread > g.grp_headanz) g.grp_unread = g.grp_headanz;
  return GroupDataWrite(static_cast<int>(gp_lastnr));
}

namespace {

// One group's filing of overview lines from one server: a file's, or a
// header run's as the lines arrive.
struct Filing {
  HeaderStore st;
  std::string group, server, label;
  long servercode = 0;
  int mode = 0;
  bool paused = false;
  int failed = 0;  // the result that ended the filing
};

// 0, or 2 the group is unknown, 3 its store cannot be opened.
int StartFiling(Filing& f) {
  xm_group = f.group, xm_server = f.server;
  if (GetGroupNumber(f.group) == 0) return HeaderError("Newsgroup not found", f.label, &f.group);
  if (ReadGroupHeader(f.group) != 0) return HeaderError("Cannot read local group parameters", f.label, &f.group);
  int r = OpenStore(f.st, GroupDir(f.group));
  if (r) return r;
  AlignIndex(f.st, f.group);
  int h = 0;
  f.servercode = 0;
  if (store_links.server_code) store_links.server_code(f.server, &h, &f.servercode);
  return 0;
}

// Before other handlers run: whatever they do meanwhile (a post to this
// group, a filing for another) goes through the group record and the
// files, so the lines so far go to disk and the counters to the record.
int PauseFiling(Filing& f) {
  if (f.paused) return 0;
  f.paused = true;
  int r = f.st.Flush();
  if (r == -2) eprint("Fatal error(%d): Cannot extend Header-File(%s)\r\n", errno, f.label.c_str());
  if (r == -1) eprint("Fatal error(%d): Cannot extend Index-File(%s)\r\n", errno, f.label.c_str());
  CommitGroupHeader();
  return r;
}

// After other handlers ran: the counters and the end of the header file
// are taken back.
int ResumeFiling(Filing& f) {
  f.paused = false;
  xm_group = f.group, xm_server = f.server;
  if (GetGroupNumber(f.group) == 0 || ReadGroupHeader(f.group) != 0)
    return HeaderError("Newsgroup not found", f.label, &f.group);
  struct stat sb;
  if (fstat(f.st.head, &sb) != 0) return 3;
  f.st.pos = sb.st_size;
  AlignIndex(f.st, f.group);
  return 0;
}

// One line; 0 go on, 1 skipped, or the result that ended the filing.
int FileLine(Filing& f, std::string_view line, const MsgLookup* known) {
  if (f.failed) return f.failed;
  if (f.paused) {
    if (int r = ResumeFiling(f); r != 0) return f.failed = r;
  }
  if (line.size() > kMaxXoverLine) {
    eprint("Defective line (too long) in Xover (%s) skipped.\r\n", f.label.c_str());
    return 1;
  }
  const int saved = tree_nr;
  tree_nr = 1;
  int r = AddLine(f.st, line, f.label, f.mode, f.servercode, known);
  tree_nr = saved;
  if (r < 0) f.failed = r;
  return r;
}

// The rest to disk and the group record written; 0, or the first failure.
int EndFiling(Filing& f) {
  int result = f.failed;
  if (!f.paused || f.st.pending.size() + f.st.head_buf.size() > 0) {
    const int saved = tree_nr;
    tree_nr = 1;
    int r = f.st.Flush();
    tree_nr = saved == 0 ? 1 : saved;
    if (r == -2) eprint("Fatal error(%d): Cannot extend Header-File(%s)\r\n", errno, f.label.c_str());
    if (r == -1) eprint("Fatal error(%d): Cannot extend Index-File(%s)\r\n", errno, f.label.c_str());
    if (r && !result) result = r;
  }
  if (f.paused && ResumeFiling(f) != 0) return result ? result : 2;
  WriteGroupHeader();
  return result;
}

// The "Server:" and "Newsgroup:" lines that open an overview file.
int ReadOverviewHead(LineReader& reader, const std::string& file, Filing* f) {
  std::string line;
  if (!reader.Next(&line)) return HeaderError("Missing Server-Line", file, nullptr);
  if (line.compare(0, 8, "Server: ") != 0 || line.size() > 250)
    return HeaderError("Defective Server-Line (1)", file, &line);
  f->server = line.substr(8);
  if (!reader.Next(&line)) return HeaderError("Missing Newsgroup-Line", file, nullptr);
  if (line.compare(0, 11, "Newsgroup: ") != 0 || line.size() > 250)
    return HeaderError("Defective Newsgroup-Line (2)", file, &line);
  f->group = line.substr(11);
  return 0;
}

// The lines of an overview file, in steps with the loop served between
// them; 0, or the result that ended the filing.
int FileLinesInSteps(Filing& f, LineReader& reader) {
  int64_t last_pump = NowUs();
  long count = 0;
  std::string line;
  while (reader.Next(&line)) {
    if (line.empty() || line[0] == '.') continue;
    if (FileLine(f, line, nullptr) < 0) return f.failed;
    if ((++count & 31) || !(long_job_turn_hook ? long_job_turn_hook() : NowUs() - last_pump >= kStepUs)) continue;
    if (int r = PauseFiling(f); r != 0) return f.failed = r;
    for (int i = 0; i < 256 && LoopPumpOne(); ++i) {
    }
    last_pump = NowUs();
  }
  return 0;
}

}  // namespace

int FileNewHeaders(const std::string& file, int mode) {
  Filing f;
  f.label = file;
  f.mode = mode;
  if (mode & 2) {
    // One line in sBuf, for the group and server the caller set.
    f.group = xm_group, f.server = xm_server;
    if (int r = StartFiling(f); r != 0) return r;
    FileLine(f, sBuf, nullptr);
    return EndFiling(f);
  }
  CFile in(file, "rb");
  if (!in) {
    eprint("FileNewHeaders: Could not open the fresh Xover-File (%s)\r\n", file.c_str());
    return 1;
  }
  LineReader reader(in.get());
  if (int r = ReadOverviewHead(reader, file, &f); r != 0) return r;
  if (int r = StartFiling(f); r != 0) return r;
  FileLinesInSteps(f, reader);
  int result = EndFiling(f);
  in.reset();
  if (result == 0) {
    if (flag_keep_headers)
      result = ExpireFile(file, f.group);
    else if (!RemoveFile(file)) {
      eprint("Cannot remove the Xover-file (%s)\r\n", file.c_str());
      result = 121;
    }
  }
  return result;
}

struct HeaderFiler::Impl {
  Filing f;
};

HeaderFiler::HeaderFiler() = default;
HeaderFiler::~HeaderFiler() { Close(); }
bool HeaderFiler::IsOpen() const { return impl_ != nullptr; }

int HeaderFiler::Open(const std::string& group, const std::string& server) {
  Close();
  auto impl = std::make_unique<Impl>();
  impl->f.group = group;
  impl->f.server = server;
  impl->f.label = group + " from " + server;
  if (int r = StartFiling(impl->f); r != 0) return r;
  impl_ = std::move(impl);
  return 0;
}

int HeaderFiler::File(std::string_view line, const MsgLookup* known) {
  if (!impl_) return 2;
  if (line.empty() || line[0] == '.') return 1;
  return FileLine(impl_->f, line, known);
}

int HeaderFiler::Pause() {
  if (!impl_ || impl_->f.failed) return impl_ ? impl_->f.failed : 0;
  int r = PauseFiling(impl_->f);
  if (r) impl_->f.failed = r;
  return r;
}

int HeaderFiler::Close() {
  if (!impl_) return 0;
  int r = EndFiling(impl_->f);
  impl_.reset();
  return r;
}

int XmanAppendHeader(int n, std::string_view fields, std::vector<std::pair<std::string, long long>>* undo) {
  if (n < 1 || n > group_anz) return 2;
  GroupEntry& g = G(n);
  if (ReadGroupHeader(g.grp_name) != 0) return 2;
  HeaderStore st;
  std::string dir = GroupDir(g.grp_name);
  int r = OpenStore(st, dir);
  if (r) return r;
  long long idx_size = AlignIndex(st, g.grp_name);
  if (idx_size < 0) return 3;
  if (undo) {
    undo->emplace_back(PathJoin(dir, "x-head.dat"), st.pos);
    undo->emplace_back(PathJoin(dir, "x-idx.dat"), idx_size);
  }
  if (st.pos > kMaxPos) {
    eprint("Fatal error(%d): Cannot extend Index-File(%s)\r\n", EFBIG, g.grp_name.c_str());
    return -1;
  }
  long nr = ++gp_xov_last;
  ++gp_xov_ctr;
  if (gp_xov_first == 0) gp_xov_first = nr;
  PutLE32(&st.idx_buf, static_cast<int32_t>(st.pos));
  st.head_buf += "+000000000\t";
  st.head_buf += std::to_string(nr);
  st.head_buf.append(fields);
  st.head_buf += "\r\n";
  int f = st.Flush();
  if (f == -2) eprint("Fatal error(%d): Cannot extend Header-File(%s)\r\n", errno, g.grp_name.c_str());
  if (f == -1) eprint("Fatal error(%d): Cannot extend Index-File(%s)\r\n", errno, g.grp_name.c_str());
  if (f) return f;
  ++g.grp_unread, ++g.grp_new;
  g.grp_headmin = gp_xov_first;
  g.grp_headmax = gp_xov_last;
  g.grp_headanz = gp_xov_ctr;
  GroupDataLater(n);
  return 0;
}

int XmanAddAll(const std::string& group) {
  std::string dir = GroupDir(group);
  std::vector<std::string> files = ListDir(dir, "*.xov");
  if (files.empty()) return 1;
  int first = 0;
  for (size_t i = 0; i < files.size() && i < 1000; ++i) {
    int r = FileNewHeaders(PathJoin(dir, files[i]), 0);
    if (r && !first) first = r;
  }
  return first;
}

int XmanGetMsgId(const std::string& group, long number) {
  auto fail = [&](const char* what) {
    print("XmanGetMsgId(%s,%ld): Error [%s]\r\n", group.c_str(), number, what);
    return -1;
  };
  int n = GetGroupNumber(group);
  if (n == 0) return fail("Cannot read group data");
  const GroupEntry& g = G(n);
  if (number < g.grp_headmin || number > g.grp_headmax) return 1;
  std::string dir = GroupDir(group);
  int fd = open(PathJoin(dir, "x-idx.dat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot open index-file");
  std::vector<int32_t> e;
  bool ok = ReadEntries(fd, number - g.grp_headmin, 1, &e);
  close(fd);
  if (!ok) return fail("fread on Index failed");
  if (e[0] < 0) return 1;  // the header expired
  CFile f(PathJoin(dir, "x-head.dat"), "rb");
  if (!f) return fail("Cannot open header-file");
  if (fseeko(f.get(), e[0], SEEK_SET) != 0) return fail("Fseek on header-file failed");
  std::string line;
  LineReader reader(f.get());
  if (!reader.Next(&line)) return fail("cannot read the header-line");
  if (!line.empty() && line[0] == '*') return 1;  // deleted by the header list
  std::string_view rest(line);
  if (!rest.empty() && rest[0] == '+') {
    size_t tab = rest.find('\t');
    if (tab == std::string_view::npos) return fail("Tab missing in Header-line");
    rest.remove_prefix(tab + 1);
  }
  XoverFields fx;
  ScanXover(rest, &fx);
  if (fx.stage < 4) return fail("Tab missing in Header-line");
  if (fx.number != number) return 1;  // the index and the line disagree
  res_msgid.assign(fx.msgid);
  // The eighth field, whether or not a tab follows it.
  std::string_view r = rest;
  for (int i = 0; i < 7 && r.find('\t') != std::string_view::npos; ++i) r.remove_prefix(r.find('\t') + 1);
  res_lines = fx.stage >= 7 ? FileNumber(r.substr(0, r.find('\t'))) : 0;
  return 0;
}

struct HeaderAppender::Impl {
  HeaderStore st;
  std::string label;
};

HeaderAppender::HeaderAppender() = default;
HeaderAppender::~HeaderAppender() { Close(); }
bool HeaderAppender::IsOpen() const { return impl_ != nullptr; }

int HeaderAppender::Open(int n) {
  Close();
  if (n < 1 || n > group_anz) return 2;
  GroupEntry& g = G(n);
  if (ReadGroupHeader(g.grp_name) != 0) return 2;
  auto impl = std::make_unique<Impl>();
  impl->label = g.grp_name;
  int r = OpenStore(impl->st, GroupDir(g.grp_name));
  if (r) return r;
  if (AlignIndex(impl->st, g.grp_name) < 0) return 3;
  g.grp_headmin = gp_xov_first;
  g.grp_headmax = gp_xov_last;
  g.grp_headanz = gp_xov_ctr;
  impl_ = std::move(impl);
  return 0;
}

long HeaderAppender::Append(int n, std::string_view fields) {
  if (!impl_ || n < 1 || n > group_anz) return -1;
  HeaderStore& st = impl_->st;
  if (st.pos > kMaxPos) {
    eprint("Fatal error(%d): Cannot extend Index-File(%s)\r\n", EFBIG, impl_->label.c_str());
    return -1;
  }
  GroupEntry& g = G(n);
  long nr = ++g.grp_headmax;
  ++g.grp_headanz, ++g.grp_unread, ++g.grp_new;
  g.grp_dirty = 1;
  if (g.grp_headmin <= 0) g.grp_headmin = nr;
  PutLE32(&st.idx_buf, static_cast<int32_t>(st.pos));
  size_t before = st.head_buf.size();
  st.head_buf += "+000000000\t";
  st.head_buf += std::to_string(nr);
  st.head_buf.append(fields);
  st.head_buf += "\r\n";
  st.pos += static_cast<long long>(st.head_buf.size() - before);
  return nr;
}

int HeaderAppender::Flush() {
  if (!impl_) return 0;
  int f = impl_->st.Flush();
  if (f == -2) eprint("Fatal error(%d): Cannot extend Header-File(%s)\r\n", errno, impl_->label.c_str());
  if (f == -1) eprint("Fatal error(%d): Cannot extend Index-File(%s)\r\n", errno, impl_->label.c_str());
  return f;
}

void HeaderAppender::Resync() {
  if (!impl_) return;
  struct stat sb;
  if (fstat(impl_->st.head, &sb) == 0) impl_->st.pos = sb.st_size + static_cast<long long>(impl_->st.head_buf.size());
}

void HeaderAppender::Close() {
  if (impl_) Flush();
  impl_.reset();
}

int XoverExpireFile(const std::string& file, const std::string& group) { return ExpireFile(file, group); }
