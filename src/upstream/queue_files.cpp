// The job files of the download queue: the marked list "DownFile.txt", the
// missing list "DownMiss.txt" and the host download files, read into the
// queue and written back; orders, undo and the bag copies of fetched
// articles.
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "store/article.h"
#include "store/base.h"
#include "store/xover.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "upstream/queue_internal.h"

long delete_from_result = 0;

namespace {

struct FileCloser {
  void operator()(FILE* f) const {
    if (f) fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

File Open(const std::string& path, const char* mode) { return File(fopen(path.c_str(), mode)); }

// Reads lines of at most kXoverMaxLine characters; a longer line is read
// whole and reported as too long, so that it is skipped, not split.
class LineReader {
 public:
  explicit LineReader(FILE* f) : f_(f) {}
  // False at the end of the file. The line comes without CR LF.
  bool Next(std::string* line, bool* too_long) {
    line->clear();
    *too_long = false;
    bool any = false;
    while (fgets(buf_, sizeof buf_, f_)) {
      any = true;
      size_t n = strlen(buf_);
      bool eol = n > 0 && buf_[n - 1] == '\n';
      if (line->size() < kXoverMaxLine + 2) line->append(buf_, n);
      else *too_long = true;
      if (eol) break;
    }
    if (!any) return false;
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
    if (line->size() > kXoverMaxLine) *too_long = true;
    return true;
  }

 private:
  FILE* f_;
  char buf_[kXoverMaxLine + 4];
};

// A figure in braces: "{123 lines}" or "{123}"; a figure above 100,000 is
// taken less 100,000 as often as it stays above.
long BraceFigure(const std::string& line) {
  long v = atol(line.c_str() + 1);
  while (v > 100000) v -= 100000;
  return v < 0 ? 0 : v;
}

// Walks the entries of a job file: overview entries and block entries.
// `entry(msgid, figure, group)`; for overview entries figure is the size
// field and group the tenth field.
template <typename F>
void ForEachEntry(const std::string& path, F entry) {
  File in = Open(path, "rb");
  if (!in) return;
  LineReader reader(in.get());
  std::string line, group;
  long figure = 0;
  bool too_long = false;
  while (reader.Next(&line, &too_long)) {
    if (too_long || line.empty()) continue;
    switch (line[0]) {
      case '+': {
        XoverFields fx;
        if (ScanXover(line, &fx) != 0 || fx.sx_deleted) break;
        entry(std::string(fx.msgid), fx.size, std::string(fx.sx_ext2));
        break;
      }
      case '[':
        group = line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
        break;
      case '{':
        figure = BraceFigure(line);
        break;
      case '<':
        entry(Trim(line), figure, group);
        break;
      default:
        break;
    }
  }
}

// The Message-IDs listed in the missing list, valid while the file keeps the
// size it had when they were collected (anything else that changes the file
// changes its size).
struct MissKnown {
  std::unordered_set<std::string> ids;
  long long size = -2;
};
MissKnown& Miss() {
  static MissKnown m;
  return m;
}

void MissRefresh() {
  MissKnown& m = Miss();
  long long size = FileSize(MissingFilePath());
  if (size == m.size) return;
  m.ids.clear();
  ForEachEntry(MissingFilePath(), [&](const std::string& id, long, const std::string&) { m.ids.insert(id); });
  m.size = size;
}

bool AppendText(const std::string& path, const std::string& text) {
  File f = Open(path, "ab");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f.get()) == text.size();
  return fclose(f.release()) == 0 && ok;
}

void Renames(const std::string& path, bool reduced) {
  std::string old = path + ".old", fresh = path + ".new";
  if (FileExists(old) && !RemoveFile(old)) print("Could not remove the old DownloadFile: (%s). Ignored.\r\n", old.c_str());
  if (rename(path.c_str(), old.c_str()) != 0)
    print("Could not rename old DownloadFile: (%s)->(%s). Ignored.\r\n", path.c_str(), old.c_str());
  if (reduced && rename(fresh.c_str(), path.c_str()) != 0)
    print("Could not rename new DownloadFile: (%s)->(%s). Ignored.\r\n", fresh.c_str(), path.c_str());
}

// Where each entry of a job list (the marked list, the missing list) that is
// waiting in the queue lies in the file, so that it is marked done in place
// (the deleted flag of its info block) as soon as its article is stored: a
// kill never leaves an article fetched and still listed, and nothing
// rewrites the list per article. Valid for the file of that inode; the line
// found there is checked against the Message-ID before it is marked.
enum class JobList { kMarked, kMissing };

struct MarkedPlaces {
  std::unordered_map<std::string, std::vector<off_t>> at;
  std::string path;  // the list they belong to
  ino_t ino = 0;
  // The file's size after our last write; a list that has no live entry
  // left and still has this size holds only done entries and is removed.
  long long size = -1;
  // While the list is read and rewritten (the loop runs meanwhile), the
  // articles stored are kept here and marked again in the rewritten list,
  // which may have copied their entries before they were done.
  bool rewriting = false;
  std::vector<std::string> done_meanwhile;
};
MarkedPlaces& Places(JobList list = JobList::kMarked) {
  static MarkedPlaces marked, missing;
  return list == JobList::kMarked ? marked : missing;
}

std::string ListPath(JobList list) { return list == JobList::kMarked ? MarkedFilePath() : MissingFilePath(); }

// What the status shows for the list: the entries it still holds.
long& ListCount(JobList list) { return list == JobList::kMarked ? ds_mark_anz : ds_miss_anz; }
double& ListLines(JobList list) { return list == JobList::kMarked ? ds_mark_lines : ds_miss_lines; }

void ForgetPlaces(JobList list = JobList::kMarked) {
  MarkedPlaces& m = Places(list);
  m.at.clear();
  m.path.clear();
  m.ino = 0;
  m.size = -1;
}

// The same article as an overview entry of the marked list, so that it can
// be marked done in place: a block entry has no info block.
std::string BlockAsEntry(const std::string& group, const std::string& msgid, long figure) {
  char tail[96];
  snprintf(tail, sizeof tail, "\t%ld\t%ld\tMark\t", 62 * figure, figure);
  char stamp[32];
  snprintf(stamp, sizeof stamp, "\t%c%ld", 0x1e, static_cast<long>(time(nullptr)));
  return "+000000000\t0\t\t\t\t" + msgid + "\t" + tail + group + stamp + "\r\n";
}

}  // namespace

std::string MarkedFilePath() { return PathJoin(datadir, "DownFile.txt"); }
std::string MissingFilePath() { return PathJoin(datadir, "DownMiss.txt"); }
std::string HostDownFilePath(int h) {
  if (!HostValid(h)) return PathJoin(tempdir, "DownFile-" + std::to_string(h) + ".txt");
  const AHOST2& x = host[static_cast<size_t>(h)];
  return HostFilePath(tempdir, "DownFile-", x.name, x.port, ".txt");
}

namespace {

void ListDone(JobList list, const std::string& msgid) {
  MarkedPlaces& m = Places(list);
  if (m.rewriting) m.done_meanwhile.push_back(msgid);
  const std::string path = ListPath(list);
  if (m.path != path) return;
  auto it = m.at.find(msgid);
  if (it == m.at.end()) return;
  std::vector<off_t> where = std::move(it->second);
  m.at.erase(it);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    ForgetPlaces(list);
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_ino != m.ino) {
    // The list was replaced behind our back: its entries are not where we
    // noted them.
    close(fd);
    ForgetPlaces(list);
    return;
  }
  for (off_t at : where) {
    char head[kXoverMaxLine + 2];
    ssize_t n = pread(fd, head, sizeof head, at);
    if (n <= 0) continue;
    std::string_view line(head, static_cast<size_t>(n));
    line = line.substr(0, line.find('\n'));
    XoverFields fx;
    if (line.size() < 3 || line[0] != '+' || ScanXover(line, &fx) != 0 || fx.msgid != msgid || fx.sx_deleted) continue;
    char flag = static_cast<char>(0x30 | (line[2] & 0x0F) | 8);
    ssize_t w;
    do {
      w = pwrite(fd, &flag, 1, at + 2);
    } while (w < 0 && errno == EINTR);
    if (w != 1) {
      print("Cannot mark the article done in %s [code:%d]\r\n", path.c_str(), errno);
      continue;
    }
    ListCount(list) = std::max(0L, ListCount(list) - 1);
    ListLines(list) = std::max(0.0, ListLines(list) - static_cast<double>(fx.size));
  }
  close(fd);
  // A done entry no longer counts as listed: the article may be given up
  // and listed again later.
  if (list == JobList::kMissing) Miss().ids.erase(msgid);
  // Every entry done and nothing added since: the list is empty.
  if (m.at.empty() && ListCount(list) == 0 && static_cast<long long>(st.st_size) == m.size) {
    if (!RemoveFile(path)) print("Could not remove the done list (%s) [code:%d]\r\n", path.c_str(), errno);
    ForgetPlaces(list);
  }
}

}  // namespace

void MarkedListDone(const std::string& msgid) { ListDone(JobList::kMarked, msgid); }
void MissingListDone(const std::string& msgid) { ListDone(JobList::kMissing, msgid); }

namespace {

void RelocateList(JobList list) {
  MarkedPlaces& m = Places(list);
  const std::string path = ListPath(list);
  std::string text;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !ReadWholeFile(path, text)) {
    ForgetPlaces(list);
    return;
  }
  std::unordered_map<std::string, std::vector<off_t>> places;
  long live = 0;
  double lines = 0;
  long figure = 0;
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find('\n', p);
    size_t next = e == std::string::npos ? text.size() : e + 1;
    std::string_view line(text.data() + p, next - p);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!line.empty() && line[0] == '+') {
      XoverFields fx;
      if (ScanXover(line, &fx) == 0 && !fx.sx_deleted) {
        ++live;
        lines += static_cast<double>(fx.size);
        std::string id(fx.msgid);
        if (m.at.count(id)) places[id].push_back(static_cast<off_t>(p));
      }
    } else if (!line.empty() && line[0] == '{') {
      figure = BraceFigure(std::string(line));
    } else if (!line.empty() && line[0] == '<') {
      ++live;
      lines += static_cast<double>(figure);
    }
    p = next;
  }
  m.at = std::move(places);
  m.path = path;
  m.ino = st.st_ino;
  m.size = static_cast<long long>(st.st_size);
  ListCount(list) = live;
  ListLines(list) = lines;
}

}  // namespace

void RelocateMarked() { RelocateList(JobList::kMarked); }

bool AppendMarked(const std::string& text, const std::string& msgid) {
  const std::string path = MarkedFilePath();
  MarkedPlaces& m = Places();
  long long before = FileSize(path);
  if (!AppendText(path, text)) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    ForgetPlaces();
    return true;
  }
  // The places noted stay valid when nobody else wrote the list meanwhile:
  // its entries only got company. A new list starts afresh.
  if (before < 0 || (m.path == path && m.size >= 0 && before == m.size && st.st_ino == m.ino)) {
    if (before < 0) m.at.clear();
    m.path = path;
    if (!msgid.empty()) m.at[msgid].push_back(static_cast<off_t>(std::max(0LL, before)));
    m.ino = st.st_ino;
    m.size = static_cast<long long>(st.st_size);
  } else {
    ForgetPlaces();
  }
  return true;
}

int QueueGiveUp(const QueuedArticle& g, std::string* batch) {
  // A batch looks at the file once, before its first entry.
  if (!batch || batch->empty()) MissRefresh();
  MissKnown& m = Miss();
  if (!m.ids.count(g.gs_msgid)) {
    std::string text;
    if (!g.gs_xover.empty()) {
      text = g.gs_xover + "\r\n";
    } else {
      char figure[32];
      snprintf(figure, sizeof figure, "{%ld lines}\r\n", g.gs_len);
      static time_t stamped = 0;
      static std::string date;
      if (time_t now = time(nullptr); now != stamped) {
        stamped = now;
        date = UsenetDate(now);
      }
      text = "[" + g.gs_group + "]\r\n" + figure + "(" + date + ")\r\n" + g.gs_msgid + "\r\n";
    }
    if (batch) {
      batch->append(text);
    } else {
      if (!AppendText(MissingFilePath(), text)) {
        m.size = -2;
        return 1;
      }
      m.size = FileSize(MissingFilePath());
    }
    m.ids.insert(g.gs_msgid);
    ++ds_miss_anz;
    ds_miss_lines += static_cast<double>(g.gs_len);
  }
  // Off the marked list only once the missing list holds it on disk: a
  // batch's entries are marked done by its caller after the write.
  if (!batch) MarkedListDone(g.gs_msgid);
  ds_lines -= static_cast<double>(g.gs_len);
  --ds_msg;
  ++ds_msg_fail;
  return 0;
}

int QueueGiveUpFlush(std::string& batch) {
  MissKnown& m = Miss();
  if (batch.empty()) return 0;
  bool ok = AppendText(MissingFilePath(), batch);
  batch.clear();
  m.size = ok ? FileSize(MissingFilePath()) : -2;
  return ok ? 0 : 1;
}

long ReadDownloadFile(const std::string& path, int mode) {
  // A long list is read with the loop kept running (see below): a second
  // reading started meanwhile would interleave with this one.
  static bool reading = false;
  if (reading) {
    print("ReadDownloadFile(%s): Another list is being read. Try again later.\r\n", path.c_str());
    return -1;
  }
  reading = true;
  struct Done {
    ~Done() { reading = false; }
  } done;
  if (!FileExists(path)) {
    if (aDsp) print("ReadDownloadFile(%s): File not found. Nothing to do.\r\n", path.c_str());
    return 0;
  }
  File in = Open(path, "rb");
  if (!in) {
    print("ReadDownloadFile(%s): Could not open the file.\r\n", path.c_str());
    return -1;
  }
  const bool was_empty = gsanz == 0;
  const std::string fresh = path + ".new";
  // The marked and the missing list are rewritten with every entry in
  // overview form and its place noted, so that each is marked done as its
  // article is stored.
  const JobList list = path == MarkedFilePath() ? JobList::kMarked : JobList::kMissing;
  const bool marked = mode != 2 && (path == MarkedFilePath() || path == MissingFilePath());
  struct Rewriting {
    MarkedPlaces* on;
    explicit Rewriting(MarkedPlaces* m) : on(m) {
      if (on) on->rewriting = true, on->done_meanwhile.clear();
    }
    ~Rewriting() {
      if (on) on->rewriting = false, on->done_meanwhile.clear();
    }
  } rewriting(marked ? &Places(list) : nullptr);
  File out;
  if (mode != 2) {
    out = Open(fresh, "wb");
    if (!out) print("ReadDownloadFile: Cannot create reduced file (%s). Skipped.\r\n", fresh.c_str());
  }
  std::unordered_map<std::string, std::vector<off_t>> places;
  long long written = 0;
  long kept = 0;
  double kept_lines = 0;
  auto keep = [&](const std::string& msgid, const std::string& text, double figure) {
    if (!out) return;
    if (marked) places[msgid].push_back(static_cast<off_t>(written));
    fputs(text.c_str(), out.get());
    written += static_cast<long long>(text.size());
    ++kept;
    kept_lines += figure;
  };
  LineReader reader(in.get());
  std::string line, group;
  long figure = 0, added = 0, dups = 0;
  bool too_long = false;
  // 0 go on, -1 index defective.
  auto take = [&](QueuedArticle item, double lines, const std::string& copy, double figure) {
    long flags = MsgFlags(item.gs_msgid);
    if (flags < 0) return -1;
    if (flags & (kMsgGroupFile | kMsgDataFile)) return 0;
    const std::string msgid = item.gs_msgid;
    if (QueueAdd(std::move(item), 1, lines)) {
      keep(msgid, copy, figure);
      ++added;
    } else if (!was_empty) {
      keep(msgid, copy, figure);
    } else {
      ++dups;
    }
    return 0;
  };
  int fatal = 0;
  // Hundreds of thousands of entries take a good part of a second: every few
  // milliseconds the waiting messages are handled, so readers and transfers
  // go on (a test picks the step with the long-job hook).
  int64_t pumped = LoopNowMs();
  long lines = 0;
  while (!fatal && reader.Next(&line, &too_long)) {
    if ((++lines & 1023) == 0 && (long_job_turn_hook ? long_job_turn_hook() : LoopNowMs() - pumped >= 5)) {
      LoopPumpAll();
      pumped = LoopNowMs();
    }
    if (line.empty()) continue;
    char c = too_long ? 0 : line[0];
    if (c == '+') {
      XoverFields fx;
      if (ScanXover(line, &fx) == 0 && !fx.msgid.empty()) {
        if (fx.sx_deleted) continue;
        QueuedArticle item;
        item.gs_len = fx.size;
        item.gs_group = std::string(fx.sx_ext2);
        item.gs_msgid = std::string(fx.msgid);
        item.gs_xover = line;
        fatal = take(std::move(item), static_cast<double>(fx.size), line + "\r\n", static_cast<double>(fx.size));
        continue;
      }
    } else if (c == '[') {
      size_t end = line.find(']');
      group = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      continue;
    } else if (c == '{') {
      figure = BraceFigure(line);
      continue;
    } else if (c == '(') {
      continue;
    } else if (c == '<') {
      QueuedArticle item;
      item.gs_len = figure;
      item.gs_group = group;
      item.gs_msgid = Trim(line);
      std::string copy;
      double kept_figure = static_cast<double>(figure);
      if (marked) {
        copy = BlockAsEntry(group, item.gs_msgid, figure);
        kept_figure = 62.0 * static_cast<double>(figure);
      } else {
        char fig[32];
        snprintf(fig, sizeof fig, "{%ld lines}\r\n", figure);
        copy = "[" + group + "]\r\n" + fig + item.gs_msgid + "\r\n";
      }
      fatal = take(std::move(item), 62.0 * static_cast<double>(figure), copy, kept_figure);
      continue;
    }
    print("Illegal line in Download-File skipped:\r\n");
    print("   %.200s\r\n", line.c_str());
  }
  in.reset();
  if (out && fclose(out.release()) != 0) print("ReadDownloadFile: Cannot create reduced file (%s). Skipped.\r\n", fresh.c_str());
  if (fatal) {
    print("ReadDownloadFile: Fatal error in TreeFind for MsgId ! Aborted!\r\n");
    if (mode != 2) RemoveFile(fresh);
    return -1;
  }
  if (mode == 0) print(" --> %ld messages added.\r\n", added);
  print("ReadDownloadFile(%s): %ld items added.\r\n", path.c_str(), added);
  const bool reduced = mode != 2 && FileExists(fresh);
  Renames(path, reduced);
  if (marked && reduced) {
    MarkedPlaces& m = Places(list);
    m.at = std::move(places);
    m.path = path;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      m.ino = st.st_ino;
      m.size = static_cast<long long>(st.st_size);
    } else {
      ForgetPlaces(list);
    }
    // What the status shows as marked or missing is what the list still
    // holds.
    ListCount(list) = kept;
    ListLines(list) = kept_lines;
    std::vector<std::string> done = std::move(m.done_meanwhile);
    m.rewriting = false;
    for (const std::string& id : done) ListDone(list, id);
  }
  if (dups) print("ReadDownloadFile(): %ld duplicates removed.\r\n", dups);
  return added;
}

int AddToDownload(int mode, const std::string& group, const std::string& msgid, const std::string& header, int prio) {
  if (mode != 1) {
    print("AddToDownload: Mode not implemented (%d)\r\n", mode);
    return 1;
  }
  std::string s;
  s.reserve(header.size());
  for (char c : header) {
    if (c == '\r' || c == '\n') continue;
    s += c == '\x1e' ? ' ' : c;
  }
  // The list entry may still carry its info block.
  if (s.size() > 10 && s[0] == '+' && s[10] == '\t') s.erase(0, 11);
  size_t pos = 0;
  int tabs = 0;
  while (tabs < 8) {
    size_t t = s.find('\t', pos);
    if (t == std::string::npos) break;
    ++tabs;
    pos = t + 1;
  }
  if (tabs < 7) {
    print("AddToDownload(): Header corrupt - missing tab#%d - skipped.\r\n", tabs + 1);
    return 2;
  }
  if (tabs == 7) {
    s += '\t';
    pos = s.size();
  }
  s.erase(pos);
  s += "Mark\t" + group + "\t";
  std::string entry = "+000000000\t" + s;
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%c%ld", 0x1e, static_cast<long>(time(nullptr)));
  entry += stamp;
  if (!AppendMarked(entry + "\r\n", msgid)) {
    print("AddToDownload: Cannot extend Download File (%s) !\r\n", MarkedFilePath().c_str());
    return 1;
  }
  XoverFields fx;
  ScanXover(entry, &fx);
  long size = fx.size;
  // Listed either way: the entry stays until its article is stored.
  ++ds_mark_anz;
  ds_mark_lines += static_cast<double>(size);
  if (!prio) return 0;
  QueuedArticle item;
  item.gs_len = size;
  item.gs_group = group;
  item.gs_msgid = msgid;
  item.gs_xover = entry;
  if (!QueueAdd(std::move(item), 0, static_cast<double>(size))) {
    print("AddToDownload(%s) - message already in dld queue - ignored.\r\n", msgid.c_str());
    return 1;
  }
  print("Added to download. Now %ld items with %.3f kB.\r\n", gsanz, ds_lines / 1024.0);
  return 0;
}

int MarkForDownload(const std::string& group, const std::string& msgid, long lines, int mode) {
  if (msgid.empty()) return 1;
  QueuedArticle item;
  item.gs_len = 62 * lines;
  item.gs_group = group;
  item.gs_msgid = msgid;
  if (!QueueAdd(std::move(item), mode == 1 ? 0 : 1, 62.0 * static_cast<double>(lines))) {
    print("MarkForDownload(%s): Message already queued. Skipped.\r\n", msgid.c_str());
    return 0;
  }
  if (aDsp) print("Added to download. Now %ld items with %f kBytes.\r\n", gsanz, ds_lines / 1024.0);
  return 0;
}

bool AnyServerForBodies() {
  for (int h = 1; h <= HostLimit(); ++h)
    if (UsableForBodies(h)) return true;
  return false;
}

int OrderDownload(const std::string& group, const std::string& msgid, long lines) {
  bool fresh = FindItem(msgid) != 0;
  // Without a server the order is refused here: the clean-up of a failed
  // start would answer the waiting reader as well as the caller.
  if (!AnyServerForBodies()) {
    print("DownloadStart: Found no servers\r\n");
    return 1;
  }
  int r = MarkForDownload(group, msgid, lines, 1);
  if (r != 0) return r;
  f_proxymode = 1;
  r = DownloadManager(1);
  f_proxymode = 0;
  // Nothing will fetch it: the order is not left behind in the queue.
  if (r != 0 && fresh) {
    if (QueuedArticle* g = QueueItem(msgid); g && g->gs_server == 0) {
      ds_lines -= static_cast<double>(g->gs_len);
      --ds_msg;
      RemoveItem(msgid);
    }
  }
  return r;
}

int OrderByArticle(const std::string& group, long number) {
  if (aDsp) print("OrderByArticle(%s)[%ld]\r\n", group.c_str(), number);
  int r = XmanGetMsgId(group, number);
  if (r) return r;
  return OrderDownload(group, res_msgid, res_lines);
}

int DeleteFromDownload(const std::string& file, const std::string& msgid) {
  delete_from_result = 0;
  std::string text;
  if (!FileExists(file) || !ReadWholeFile(file, text)) {
    print("DeleteFromFile(%s,%s): File not found\r\n", file.c_str(), msgid.c_str());
    return 1;
  }
  std::string tmp = PathJoin(datadir, "DelFile.tmp");
  std::string out, pending;  // pending: the head lines of a block entry
  out.reserve(text.size());
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    size_t next = e == std::string::npos ? text.size() : e + 1;
    std::string_view raw(text.data() + p, next - p);
    std::string_view line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    p = next;
    if (!line.empty() && (line[0] == '[' || line[0] == '{' || line[0] == '(')) {
      pending.append(raw);
      continue;
    }
    bool drop = false;
    if (!line.empty() && line[0] == '+') {
      XoverFields fx;
      ScanXover(line, &fx);
      drop = fx.stage >= 5 && fx.msgid == msgid;
    } else if (!line.empty() && line[0] == '<') {
      drop = Trim(line) == msgid;
    }
    if (drop) {
      ++delete_from_result;
      // A block entry goes with its head lines.
      if (line[0] == '<') pending.clear();
      out += pending;
      pending.clear();
      continue;
    }
    out += pending;
    pending.clear();
    out.append(raw);
  }
  out += pending;
  if (!delete_from_result) {
    print("Text (%s) not found in file (%s)\r\n", msgid.c_str(), file.c_str());
    return 2;
  }
  {
    File f = Open(tmp, "wb");
    if (!f || fwrite(out.data(), 1, out.size(), f.get()) != out.size() || fclose(f.release()) != 0) {
      print("DeleteFromFile(%s,%s): Could not create temporary file (%s)\r\n", file.c_str(), msgid.c_str(),
            tmp.c_str());
      RemoveFile(tmp);
      return -1;
    }
  }
  if (!RemoveFile(file)) {
    print("DeleteFromFile(%s,%s): Could not delete original file !\r\n", file.c_str(), msgid.c_str());
    RemoveFile(tmp);
    return -2;
  }
  if (rename(tmp.c_str(), file.c_str()) != 0) {
    print("DeleteFromFile(%s,%s): Could not rename temporary file to original file ! (%s)\r\n", file.c_str(),
          msgid.c_str(), tmp.c_str());
    return -3;
  }
  print("Text (%s) deleted from file (%s)\r\n", msgid.c_str(), file.c_str());
  return 0;
}

int UndoDownload(const std::string& msgid) {
  bool found = false;
  if (DeleteFromDownload(MarkedFilePath(), msgid) == 0) {
    found = true;
    print("Undo: Message removed from the GetFile.\r\n");
    // The rewrite moved every entry: their places are found again, and the
    // count is what the list still holds.
    Places().at.erase(msgid);
    RelocateMarked();
  }
  if (DeleteFromDownload(MissingFilePath(), msgid) == 0) {
    found = true;
    print("Undo: Message removed from the MissFile.\r\n");
    Places(JobList::kMissing).at.erase(msgid);
    RelocateList(JobList::kMissing);
  }
  if (QueuedArticle* g = QueueItem(msgid)) {
    ds_lines -= static_cast<double>(g->gs_len);
    --ds_msg;
    RemoveItem(msgid);
    found = true;
    print("Undo: Message removed from actual download queue. Now %ld items in queue.\r\n", gsanz);
  }
  if (!found) {
    print("UndoDownload(%s): Message was not found anywhere! Perhaps already done.\r\n", msgid.c_str());
    return 1;
  }
  return 0;
}

int ClearDownloadList(int what) {
  if (what != 1 && what != 2) return 1;
  std::string file = what == 1 ? MarkedFilePath() : MissingFilePath();
  if (!FileExists(file) || !RemoveFile(file)) return 1;
  ForgetPlaces(what == 1 ? JobList::kMarked : JobList::kMissing);
  if (what == 1) ds_mark_anz = 0, ds_mark_lines = 0;
  else ds_miss_anz = 0, ds_miss_lines = 0;
  print("%s deleted.\r\n", file.c_str());
  return 0;
}

void ReadMarkMiss() {
  struct Count {
    std::string path;
    long* anz;
    double* lines;
  } counts[] = {{MarkedFilePath(), &ds_mark_anz, &ds_mark_lines}, {MissingFilePath(), &ds_miss_anz, &ds_miss_lines}};
  for (const Count& c : counts) {
    *c.anz = 0;
    *c.lines = 0;
    if (!FileExists(c.path)) continue;
    print("Analysing %s ", c.path.c_str());
    ForEachEntry(c.path, [&](const std::string&, long figure, const std::string&) {
      ++*c.anz;
      *c.lines += static_cast<double>(figure);
    });
    print("%ld (%.3f kBytes)\r\n", *c.anz, *c.lines / 1024.0);
  }
}

int CopyToBag(const std::string& file, const std::string& group) {
  std::string bags = bagdir.empty() ? PathJoin(startdir, "bag") : bagdir;
  MakeDir(bags);
  std::string ctrdir = datadir, bagfolder = bags;
  if (bag_per_group) {
    // The group becomes a directory name: nothing in it may climb out.
    std::string g = group.empty() ? std::string("unknown") : group;
    for (char& ch : g)
      if (ch == '/' || ch == '\\') ch = '_';
    if (g == "." || g == "..") g = "_";
    ctrdir = bagfolder = PathJoin(bags, g);
    MakeDir(bagfolder);
  }
  auto bag_path = [&](long n) {
    char name[32];
    snprintf(name, sizeof name, "an%06ld.bag", n);
    return PathJoin(bagfolder, name);
  };
  long n = CreateNumber(ctrdir, "!bagctr.dat", 1);
  File bag;
  if (n > 0) {
    std::string path = bag_path(n);
    long long size = FileSize(path);
    if (size >= 0 && size <= 1048576) {
      if (aDsp) print("Extend old Bag-File(%s): Size: %lld KBytes\r\n", path.c_str(), size / 1024);
      bag = Open(path, "ab");
      if (!bag) print("Could not extend the old bag-file (%s). Create a new one.\r\n", path.c_str());
    }
  }
  if (!bag) {
    n = CreateNumber(ctrdir, "!bagctr.dat", 0);
    if (n < 0) {
      print("CopyToBag(): Cannot create bag-number! \r\n");
      return -1;
    }
    std::string path = bag_path(n);
    bag = Open(path, "ab");
    if (!bag) {
      print("CopyToBag(): Cannot create the bagfile: [%s]\r\n", path.c_str());
      return -2;
    }
  }
  File in = Open(file, "rb");
  struct stat st {};
  if (!in || fstat(fileno(in.get()), &st) != 0) {
    print("CopyToBag() Cannot re-open the message-file [%s]\r\n", file.c_str());
    return -3;
  }
  if (fprintf(bag.get(), "#! rnews %ld\n", static_cast<long>(st.st_size)) < 0) {
    print("CopyToBag(): Error in writing bag-file.\r\n");
    return -5;
  }
  if (fflush(bag.get()) != 0) {
    print("CopyToBag(): Error in writing bag-file.\r\n");
    return -5;
  }
  // The kernel copies the bytes (every fetched article passes here); where
  // it cannot, they go through a buffer.
  long long left = st.st_size;
  const int from = fileno(in.get()), to = fileno(bag.get());
  while (left > 0) {
    ssize_t n = copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(left), 0);
    if (n > 0) {
      left -= n;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    break;
  }
  char buf[8192];
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<long long>(left, sizeof buf));
    ssize_t got = read(from, buf, want);
    if (got <= 0) {
      print("CopyToBag(): Error in reading back the file.\r\n");
      return -4;
    }
    for (ssize_t off = 0; off < got;) {
      ssize_t w = write(to, buf + off, static_cast<size_t>(got - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        print("CopyToBag(): Error in writing bag-file.\r\n");
        return -5;
      }
      off += w;
    }
    left -= got;
  }
  if (fclose(bag.release()) != 0) {
    print("CopyToBag(): Error in writing bag-file.\r\n");
    return -5;
  }
  return 0;
}
