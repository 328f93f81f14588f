#include "store/base.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "browser/browser.h"
#include "foundation/log.h"
#include "platform/files.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/index_lookup.h"
#include "store/xover.h"
#include "upstream/hosts.h"
#include "upstream/session.h"

// Set when the base cannot be trusted: downloads stop until a repair. It
// belongs to the main loop; the store only raises it.
extern int stop_sucking;

long base_nrmin = 0, base_nrmax = 0;
FILE* base_fp = nullptr;
std::string base_fname;
long base_length = 0;
std::string fBuf;
long data_insert = 0, data_actlen = 1000, data_maxlen = 0;
FILE* data_fp = nullptr;
long base_filenumber = 0, base_fileoffset = 0;
std::string base_xover, xm_server, xm_group;
int flag_nofeed = 0;

namespace {

constexpr long kMaxDataNumber = 9999999;
constexpr size_t kPiece = 8192;
const char kEof[] = "#! eof\r\n";

// Every operation here works on the message-ID index and leaves slot 1
// selected, whatever the caller had chosen.
struct MsgTree {
  int saved = tree_nr;
  MsgTree() { tree_nr = 1; }
  ~MsgTree() { tree_nr = saved == 0 ? 1 : saved; }
};

GroupEntry& G(int n) { return grp_tab[static_cast<size_t>(n)]; }

bool AppendText(const std::string& path, const std::string& text) {
  CFile f(path, "ab");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f.get()) == text.size();
  return f.reset() == 0 && ok;
}

// The numbers of the data files on disk: lowest and highest, 1 and 0 when none.
void ScanDataFiles(long* lo, long* hi) {
  *lo = 1, *hi = 0;
  bool any = false;
  for (const std::string& name : ListDir(basedir, "b*.dat")) {
    char* end = nullptr;
    long n = strtol(name.c_str() + 1, &end, 10);
    if (n <= 0) continue;
    if (!any || n < *lo) *lo = n;
    if (!any || n > *hi) *hi = n;
    any = true;
  }
}

bool WriteFiller(FILE* f, long long size) {
  char piece[kPiece];
  for (size_t i = 0; i < kPiece; ++i) piece[i] = DataFiller(static_cast<long long>(i));
  for (long long done = 0; done < size; done += static_cast<long long>(kPiece)) {
    size_t n = static_cast<size_t>(std::min<long long>(static_cast<long long>(kPiece), size - done));
    if (fwrite(piece, 1, n, f) != n) return false;
  }
  return true;
}

void CloseDataFile() {
  if (data_fp) cclose(data_fp);
  data_fp = nullptr;
}

// Starts the next data file. Its number comes from the counter but is
// always past every data file on disk, and an existing file is never opened
// for writing: a lost counter cannot make a new file overwrite stored
// articles.
int NewDataFile() {
  CloseDataFile();
  long n = CreateNumber(basedir, "!datactr.dat", 0);
  if (n < 0) {
    eprint("DataNewArticle() Cannot create new data file counter (%d) !\r\n", static_cast<int>(n));
    return -7;
  }
  long lo, hi;
  ScanDataFiles(&lo, &hi);
  if (n <= hi) n = hi + 1;
  if (n > kMaxDataNumber) n = 1;
  FILE* f = nullptr;
  for (long tries = 0; tries < kMaxDataNumber && !f; ++tries) {
    std::string path = DataFileName(n);
    f = copen(path.c_str(), "w+bx");
    if (f) break;
    if (errno != EEXIST) {
      eprint("DataNewArticle() Cannot create new data file (w+b) (%d) !\r\n", errno);
      return -8;
    }
    if (++n > kMaxDataNumber) n = 1;
  }
  if (!f) {
    eprint("DataNewArticle() Cannot create new data file (w+b) (%d) !\r\n", EEXIST);
    return -8;
  }
  CreateNumber(basedir, "!datactr.dat", 2, n);
  data_fp = f;
  data_insert = n;
  long long size = DataFileSize(base_maxlen);
  data_maxlen = static_cast<long>(size);
  if (!WriteFiller(f, size)) {
    eprint("WriteNewData(): Error in writing empty data-file.\r\n");
    return -5;
  }
  if (fflush(f) != 0) eprint("CopyToData(): Error in flushing new base-file (%d).\r\n", errno);
  data_actlen = 0;
  return 0;
}

int WriteDataInfo() {
  char b[128];
  snprintf(b, sizeof b, "%ld (actfile)\r\n%ld (actpos)\r\n%ld (maxpos)\r\n", data_insert, data_actlen, data_maxlen);
  if (!WriteFileAtomic(PathJoin(basedir, "!datainfo.dat"), b)) {
    eprint("DataNewArticle: FATAL ABORT - cannot rewrite datainfo [%d]!\r\n", errno);
    return -6;
  }
  return 0;
}

// Reads one line of at most `max` bytes (without checking what it holds).
bool ReadLine(FILE* f, std::string* line, size_t max) {
  line->clear();
  int c;
  while ((c = fgetc(f)) != EOF) {
    if (line->size() >= max) return false;
    *line += static_cast<char>(c);
    if (c == '\n') return true;
  }
  return !line->empty();
}

bool ValidGroupName(const std::string& group) { return GroupNameAllowed(group); }

// The lines of a group's "!index.txt", each split into number and
// Message-ID; `visit` returns true to stop. -1 when the index cannot be read.
template <typename Visit>
int ScanIndex(const std::string& group, Visit visit) {
  std::string path = PathJoin(GroupDir(group), "!index.txt");
  CFile f(path, "rb");
  if (!f) {
    print("! Cannot open article-index: %s !\r\n", path.c_str());
    return -1;
  }
  std::string line;
  while (ReadLine(f.get(), &line, 512) || !line.empty()) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    size_t comma = line.find(',');
    if (comma != std::string::npos) {
      char* end = nullptr;
      long n = strtol(line.c_str(), &end, 10);
      if (end == line.c_str() + comma && visit(n, std::string_view(line).substr(comma + 1))) return 1;
    }
    if (feof(f.get())) break;
    if (line.size() >= 512) {
      // A line longer than any index line: skip the rest of it.
      int c;
      while ((c = fgetc(f.get())) != EOF && c != '\n') {
      }
    }
  }
  return 0;
}

int OpenArticle(const std::string& path) {
  FILE* f = copen(path.c_str(), "rb");
  if (!f) return 1;
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    cclose(f);
    return 1;
  }
  base_fp = f;
  base_fname = path;
  base_length = static_cast<long>(st.st_size);
  return 0;
}

void Feed(const std::string& group, const std::string& what, const std::string& msgid, bool incoming) {
  if (incoming) {
    int saved = feed_default;
    feed_default = 0;
    FeedArticle(group, what, msgid);
    feed_default = saved;
    return;
  }
  int routing = feed_routing, anz = feed_anz;
  if (feed_routing && feed_anz > 0 && feed_default) feed_routing = 0, feed_anz = 0;
  FeedArticle(group, what, msgid);
  feed_routing = routing, feed_anz = anz;
}

}  // namespace

std::string ArticlePath(const std::string& group, long number) {
  char name[32];
  snprintf(name, sizeof name, "%08ld.ntx", number);
  return PathJoin(GroupDir(group), name);
}

void MsgRecord(uint8_t out[kRecordSize], uint32_t flags, int32_t where, int32_t number, int32_t servers) {
  const uint32_t v[4] = {flags, static_cast<uint32_t>(where), static_cast<uint32_t>(number),
                         static_cast<uint32_t>(servers)};
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(v[i] >> (8 * b));
}

char DataFiller(long long i) {
  long long r = i % static_cast<long long>(kPiece);
  if (r % 64 == 0) return '\n';
  if ((r + 1) % 64 == 0 && r < 8191) return '\r';
  return '.';
}

long long DataFileSize(long maxlen_mb) {
  long mb = maxlen_mb < 1 ? 1 : maxlen_mb > 2000 ? 2000 : maxlen_mb;
  return static_cast<long long>(mb) * 1048576LL;
}

std::string DataFileName(long n) {
  char name[32];
  snprintf(name, sizeof name, "b%07ld.dat", n);
  return PathJoin(basedir, name);
}

int BaseGetNumbers() {
  ScanDataFiles(&base_nrmin, &base_nrmax);
  if (base_nrmax == 0) {
    print("BaseGetNumbers: Not one file found.\r\n");
    return 1;
  }
  if (iDsp)
    print("BaseGetNumbers: %ld basefiles found (%ld-%ld)\r\n", base_nrmax - base_nrmin + 1, base_nrmin, base_nrmax);
  return 0;
}

int BaseInit() {
  CloseDataFile();
  data_insert = 0;
  data_maxlen = 0;
  data_actlen = 1000;
  std::string info = PathJoin(basedir, "!datainfo.dat");
  std::string text;
  if (!ReadWholeFile(info, text)) {
    bool lost = false;
    for (int n = 1; n <= group_anz; ++n) lost |= G(n).grp_base && G(n).grp_anz > 0;
    if (lost)
      eprint("BaseInit: First Start  - cannot find datainfo [%d]! Database lost!\r\n", errno);
    else
      print("BaseInit: No base files found.\r\n");
    return 1;
  }
  auto broken = [] {
    eprint("DataNewArticle: CANNOT READ THE STATUS OF DATABASE - REPAIR ! \r\n");
    stop_sucking = 1;
    return 1;
  };
  long v[3];
  static const char* const kMissing[] = {"DataInit(): Cannot read first line.\r\n",
                                         "DataInit(): Cannot read second line.\r\n",
                                         "DataInit(): Cannot read third line.\r\n"};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    char* end = nullptr;
    const char* start = text.c_str() + pos;
    v[i] = pos < text.size() ? strtol(start, &end, 10) : 0;
    if (pos >= text.size() || end == start || v[i] < 0) {
      eprint("%s", kMissing[i]);
      return broken();
    }
    size_t nl = text.find('\n', pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  data_insert = v[0], data_actlen = v[1], data_maxlen = v[2];
  print("DataInit(): Actual file: %ld, Actually used: %ld \r\n", data_insert, data_actlen);
  std::string path = DataFileName(data_insert);
  data_fp = copen(path.c_str(), "r+b");
  if (!data_fp) {
    eprint("DataInit(): Cannot open the actual data file(%s). REPAIR ! \r\n", path.c_str());
    data_insert = 0;
    data_actlen = 1000;
    return broken();
  }
  return 0;
}

void BaseShutdown() { CloseDataFile(); }

int BaseNewArticle(const std::string& srcname, long grpnr, long artnr) {
  return BaseNewArticle(srcname, grpnr, artnr, xMsgId);
}

int BaseNewArticle(const std::string& srcname, long grpnr, long artnr, const std::string& msgid) {
  CFile src(srcname, "rb");
  if (!src) {
    eprint("DataNewArticle(): Cannot open the new message (%s) [id]\r\n", srcname.c_str());
    return -1;
  }
  struct stat st;
  if (fstat(fileno(src.get()), &st) != 0 || st.st_size == 0) {
    eprint("DataNewArticle(): New message is empty. skipped (%s)\r\n", srcname.c_str());
    return -1;
  }
  long long len = st.st_size;
  long code = grpnr > 0 && grpnr <= group_anz ? G(static_cast<int>(grpnr)).grp_code : 0;
  char b[128];
  snprintf(b, sizeof b, "#! rhead %ld,%ld,%ld\t", static_cast<long>(time(nullptr)), code, artnr);
  std::string rhead = b + base_xover;
  if (rhead.size() < 2 || rhead.compare(rhead.size() - 2, 2, "\r\n") != 0) rhead += "\r\n";
  snprintf(b, sizeof b, "#! rnews %lld\r\n", len);
  std::string rnews = b;
  long long frame = static_cast<long long>(rhead.size() + rnews.size());
  if (!data_fp || data_insert == 0 || data_actlen + frame + len + 8 > data_maxlen) {
    int r = NewDataFile();
    if (r) return r;
  }
  long long offset = data_actlen;
  if (fseeko(data_fp, offset, SEEK_SET) != 0) {
    eprint("DataNewArticle(): Cannot seek the actual position. aborted! [%d]\r\n", errno);
    return -2;
  }
  if (fwrite(rhead.data(), 1, rhead.size(), data_fp) != rhead.size() ||
      fwrite(rnews.data(), 1, rnews.size(), data_fp) != rnews.size()) {
    eprint("CopyToData(): Error in writing #! headers [%d].\r\n", errno);
    return -3;
  }
  char piece[kPiece];
  long long copied = 0;
  size_t n;
  while (copied < len && (n = fread(piece, 1, static_cast<size_t>(std::min<long long>(kPiece, len - copied)),
                                    src.get())) > 0) {
    if (fwrite(piece, 1, n, data_fp) != n) {
      eprint("CopyToData(): Error in writing data-file.\r\n");
      return -5;
    }
    copied += static_cast<long long>(n);
  }
  // The frame promises `len` bytes: a file that changed under us is refused.
  if (copied != len || ferror(src.get())) {
    eprint("CopyToData(): Error in reading back the file.\r\n");
    return -4;
  }
  if (fwrite(kEof, 1, sizeof kEof - 1, data_fp) != sizeof kEof - 1) {
    eprint("CopyToData(): Error in writing #! headers [%d].\r\n", errno);
    return -3;
  }
  if (fflush(data_fp) != 0) {
    eprint("CopyToData(): Error in flushing data-file (%d).\r\n", errno);
    return -13;
  }
  data_actlen = static_cast<long>(offset + frame + len);
  if (data_actlen > data_maxlen) data_maxlen = data_actlen;  // a record larger than a whole file
  int r = WriteDataInfo();
  if (r) return r;
  MsgTree t;
  long found = TreeFind(msgid);
  if (found < 0) {
    eprint("DataNewArticle: Error (%ld) in MsgTree - REPAIR !\r\n", found);
    return -9;
  }
  uint32_t flags = found > 0 ? TreeFlags() : 0;
  flags = (flags & ~kMsgGroupFile) | kMsgDataFile;
  int32_t where = -static_cast<int32_t>(data_insert), number = -static_cast<int32_t>(offset);
  if (found == 0) {
    uint8_t rec[kRecordSize];
    MsgRecord(rec, flags, where, number, 0);
    if (TreeAddRecord(msgid, rec) != 0) {
      eprint("DataNew: Update(1) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), srcname.c_str());
      return -10;
    }
  } else {
    if (TreeUpdatePos(msgid, static_cast<long>(flags), kRecFlags) != 0) {
      eprint("DataNew: Update(1) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), srcname.c_str());
      return -10;
    }
    if (TreeUpdatePos(msgid, where, kRecWhere) != 0) {
      eprint("DataNew: Update(2) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), srcname.c_str());
      return -11;
    }
    if (TreeUpdatePos(msgid, number, kRecNumber) != 0) {
      eprint("DataNew: Update(3) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), srcname.c_str());
      return -12;
    }
  }
  base_filenumber = data_insert;
  base_fileoffset = static_cast<long>(offset);
  return 0;
}

int XmanAddArticle(const std::string& group, const std::string& srcname, const std::string& msgid) {
  int n = GetGroupNumber(group);
  if (n == 0) {
    eprint("XmanAddArticle(%s): Newsgroup (%s) unknown. Article skipped!\r\n", msgid.c_str(), group.c_str());
    return 1;
  }
  MsgTree t;
  long found = TreeFind(msgid);
  if (found < 0) {
    eprint("XmanAddArticle(%s): Fatal TreeError(%ld)\r\n", msgid.c_str(), found);
    return -1;
  }
  uint32_t flags = found > 0 ? TreeFlags() : 0;
  auto duplicate = [&] {
    eprint("XmanAddArticle(): Duplicate message ignored (%s)[%s]!\r\n", msgid.c_str(), group.c_str());
    return 0;
  };
  if (flags & (kMsgGroupFile | kMsgDataFile)) return duplicate();
  if (!(flags & kMsgHeader)) {
    if (flags != 0) {
      eprint("XmanAddArticle(%s): Fatal TreeError(%ld)\r\n", msgid.c_str(), found);
      return -1;
    }
    eprint("Article-Header never downloaded (%s)[%s]. Add as new article!\r\n", msgid.c_str(), group.c_str());
    int r = ReadMsgXover(srcname);
    if (r) return r;
    base_xover = sBuf;
    sBuf.resize(std::min(sBuf.size(), sBuf.find('\r')));
    xm_server = "download";
    xm_group = group;
    r = XmanAddNew("download", 2);
    tree_nr = 1;
    if (r) return r;
    found = TreeFind(msgid);
    flags = found > 0 ? TreeFlags() : 0;
    if (found < 0 || (flags && !(flags & (kMsgHeader | kMsgGroupFile | kMsgDataFile)))) {
      eprint("XmanAddArticle(%s): Fatal TreeError(%ld)\r\n", msgid.c_str(), found);
      return -1;
    }
    if (flags & (kMsgGroupFile | kMsgDataFile)) return duplicate();
    if (!(flags & kMsgHeader)) {
      eprint("XmanAddArticle(%s): Adding header again failed!\r\n", msgid.c_str());
      return -9;
    }
  }
  long code = TreeInfoField(kRecWhere);
  if (code > 0 && code != G(n).grp_code) {
    int other = GroupByCode(code);
    if (other) {
      if (iDsp) print("Crosspost (tree:%d ---> file:%d) [%s] !\r\n", other, n, msgid.c_str());
      n = other;
    } else {
      eprint("Cant find group code ! Crosspost (tree:%ld ---> file:%d) [%s] !\r\n", code, n, msgid.c_str());
    }
  }
  GroupEntry& g = G(n);
  const std::string name = g.grp_name;
  long artnr = g.grp_max + 1;
  g.grp_max = artnr;
  ++g.grp_anz;
  if (g.grp_min > artnr) g.grp_min = artnr;
  if (GroupDataWrite(n) != 0) {
    eprint("XmanAddArticle(): Stop now - WriteGroupList failed!\r\n");
    return -1;
  }
  int r = ReadMsgXover(srcname);
  if (r) {
    eprint("DataNewArticle(): Cannot create Header info for the new message (%s) [%d]\r\n", srcname.c_str(), r);
    return r;
  }
  base_xover = sBuf;
  g.grp_bytes += static_cast<double>(xMsgLen);
  base_filenumber = base_fileoffset = 0;
  if (g.grp_base) {
    if (BaseNewArticle(srcname, n, artnr, msgid) != 0) return -2;
    if (!RemoveFile(srcname))
      eprint("AddArticle. Could not remove the source article (%s) [code:%d]\r\n", srcname.c_str(), errno);
  } else {
    std::string dest = ArticlePath(name, artnr);
    MakeDir(GroupDir(name));
    if (!MoveNoReplace(srcname, dest)) {
      eprint("Move (%s)-->(%s) Error: %d\r\n", srcname.c_str(), dest.c_str(), errno);
      eprint("AddArticle(%s)[%s]{%ld} could not move file to my dir\r\n", msgid.c_str(), name.c_str(), artnr);
      return -1;
    }
    if (TreeUpdatePos(msgid, static_cast<long>(flags | kMsgGroupFile), kRecFlags) != 0) {
      eprint("AddArticle() Update(1) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), name.c_str());
      return -1;
    }
    if (TreeUpdatePos(msgid, artnr, kRecNumber) != 0) {
      eprint("AddArticle() Update(2) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), name.c_str());
      return -1;
    }
  }
  char line[64];
  snprintf(line, sizeof line, "%08ld,", artnr);
  std::string index = PathJoin(GroupDir(name), "!index.txt");
  if (!AppendText(index, line + msgid + "\r\n")) {
    eprint("! AddArticle: Cannot extend the index-file (%s)!\r\n", index.c_str());
    return -3;
  }
  std::string xover = PathJoin(GroupDir(name), "!xoverloc.txt");
  size_t tab = base_xover.find('\t');
  if (tab == std::string::npos) {
    eprint("XmanAddArticle: Cannot find first tab in Xover line ! - Xover file not extended!\r\n");
    eprint("%s\r\n", base_xover.c_str());
    return -4;
  }
  if (!AppendText(xover, std::to_string(artnr) + base_xover.substr(tab))) {
    eprint("! AddArticle: Cannot extend the xover-file (%s)!\r\n", xover.c_str());
    return -3;
  }
  XoverNewArticle(name, msgid, artnr);
  if (feed_routing && feed_anz > 0) Feed(name, "incoming", msgid, true);
  return 0;
}

int XmanPostArticle(const std::string& group, const std::string& srcname, const std::string& msgid) {
  if (ReadGroupHeader(group) != 0) {
    eprint("XmanPostArticle(%s): Group not available. Article skipped.\r\n", group.c_str());
    return -1;
  }
  int r = ReadMsgXover(srcname);
  if (r) return r;
  sBuf.resize(std::min(sBuf.size(), sBuf.find('\r')));
  xm_server = "localhost";
  xm_group = group;
  r = XmanAddNew("localpost", 2);
  if (r) return r;
  r = XmanAddArticle(group, srcname, msgid);
  if (r) return r;
  if (!flag_nofeed) Feed(group, srcname, msgid, false);
  return 0;
}

int DataGetArticle(int mode, const std::string& msgid, long number, const std::string& group) {
  (void)number;
  if (mode == 1) {
    print("DataGetArticle(%d): mode 1 (ni)\r\n", mode);
    return -1;
  }
  if (mode != 2) {
    print("DataGetArticle(): mode %d (ni)\r\n", mode);
    return -1;
  }
  if (msgid.empty()) {
    print("DataGetArticle: MessageId is NULL \r\n");
    return -1;
  }
  MsgTree t;
  long found = TreeFind(msgid);
  if (found <= 0) {
    print("DataGetArticle: MessageId not found (%s) [%ld]\r\n", msgid.c_str(), found);
    return -1;
  }
  uint32_t flags = TreeFlags();
  int32_t where = TreeInfoField(kRecWhere), recnr = TreeInfoField(kRecNumber);
  if (!(flags & kMsgDataFile)) {
    // Without 0x002 the number field is a header number, never an article
    // number: only the group's index can name the article then.
    auto number_in = [&](const std::string& g) {
      return (flags & kMsgGroupFile) ? static_cast<long>(recnr) : GetArticleNumber(g, msgid);
    };
    if (ValidGroupName(group)) {
      long nr = number_in(group);
      if (nr > 0 && OpenArticle(ArticlePath(group, nr)) == 0) return 0;
    }
    int other = GroupByCode(where);
    if (!other) {
      print("DataGetArticle: Cannot find group code(#%d)\r\n", where);
      return 1;
    }
    const std::string& name = G(other).grp_name;
    long nr = number_in(name);
    if (nr <= 0 || OpenArticle(ArticlePath(name, nr)) != 0) {
      print("DataGetArticle: Cannot open group single message file(%s)\r\n", ArticlePath(name, nr).c_str());
      return 1;
    }
    return 0;
  }
  bool expired = flags & kMsgExpired;
  auto fail = [&](int code, const char* fmt, auto... args) {
    if (expired)
      print(fmt, args...);
    else
      eprint(fmt, args...);
    return expired ? 9 : code;
  };
  if (where >= 0 || recnr > 0)
    return fail(-2, "DataGetArticle: Invalid DataTree Entry:  file:%d, offset:%d\r\n", where, recnr);
  long file = -static_cast<long>(where);
  long long offset = -static_cast<long long>(recnr);
  std::string path = DataFileName(file);
  FILE* f = copen(path.c_str(), "rb");
  if (!f)
    return fail(-3, "DataGetArticle: Cannot open data file (%s)[err#%d]:  file:%d, offset:%d\r\n", path.c_str(), errno,
                where, recnr);
  auto close_fail = [&](int code, const char* fmt) {
    cclose(f);
    return fail(code, fmt, where, recnr);
  };
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || fseeko(f, offset, SEEK_SET) != 0)
    return close_fail(-4, "DataGetArticle: Cannot seek data file:  file:%d, offset:%d\r\n");
  std::string line;
  if (!ReadLine(f, &line, 65536) || line.compare(0, 9, "#! rhead ") != 0)
    return close_fail(-5, "DataGetArticle: Cannot find first header:  file:%d, offset:%d\r\n");
  if (!ReadLine(f, &line, 256)) return close_fail(-6, "DataGetArticle: Cannot find second header:  file:%d, offset:%d\r\n");
  char* end = nullptr;
  long long len = line.compare(0, 9, "#! rnews ") == 0 ? strtoll(line.c_str() + 9, &end, 10) : -1;
  // The frame is outside input too: its length must lie inside the file.
  if (len < 0 || end == line.c_str() + 9 || len > static_cast<long long>(st.st_size) - ftello(f))
    return close_fail(-6, "DataGetArticle: Invalid position (Not #!head):  file:%d, offset:%d\r\n");
  base_fp = f;
  base_fname = path;
  base_length = static_cast<long>(len);
  return 0;
}

long GetArticleNumber(const std::string& group, const std::string& msgid) {
  if (group.find(',') != std::string::npos || !ValidGroupName(group)) {
    print("GetArticleNumber(%s)[%s]: Wrong groupname.\r\n", group.c_str(), msgid.c_str());
    return -1;
  }
  long result = -2;
  if (ScanIndex(group, [&](long n, std::string_view id) {
        if (id != msgid) return false;
        result = n;
        return true;
      }) < 0)
    return -1;
  return result;
}

int GetArticleId(const std::string& group, long number) {
  if (group.find(',') != std::string::npos || !ValidGroupName(group)) {
    print("GetArticleId(%s)[%ld]: Wrong groupname.\r\n", group.c_str(), number);
    return -1;
  }
  // The index is sorted by number: a binary search, not a scan.
  std::string line;
  int r = FindListLine(group, ListKind::kArticleIndex, number, &line);
  if (r == -1) {
    print("! Cannot open article-index: %s !\r\n", PathJoin(GroupDir(group), "!index.txt").c_str());
    return -1;
  }
  if (r != 0) return -2;
  fBuf.assign(ListLineMessageId(ListKind::kArticleIndex, line));
  return 0;
}
