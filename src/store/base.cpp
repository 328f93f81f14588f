#include "store/base.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "store/btree.h"
#include "store/expire.h"
#include "store/groups.h"
#include "store/index_lookup.h"
#include "store/xover.h"

int stop_sucking = 0;
StoreLinks store_links;
void SetStoreLinks(const StoreLinks& links) { store_links = links; }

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
int feed_flag = 0;
void (*post_step_hook)(int step) = nullptr;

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

// Replaces a small file through a temporary file and a rename, without
// waiting for the disk: a kill of the process loses nothing (the page cache
// survives it), and after a power loss the start-up check finds the records
// written past the length the file holds.
bool WriteFileReplace(const std::string& path, std::string_view data) {
  std::string tmp = path + ".new~";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

int WriteDataInfo() {
  char b[128];
  snprintf(b, sizeof b, "%ld (actfile)\r\n%ld (actpos)\r\n%ld (maxpos)\r\n", data_insert, data_actlen, data_maxlen);
  if (!WriteFileReplace(PathJoin(basedir, "!datainfo.dat"), b)) {
    eprint("DataNewArticle: FATAL ABORT - cannot rewrite datainfo [%d]!\r\n", errno);
    return -6;
  }
  return 0;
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
  while (ReadLineMax(f.get(), &line, 512) || !line.empty()) {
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
    int saved = feed_default, saved_flag = feed_flag;
    feed_default = 0;
    feed_flag = 1;
    if (store_links.feed) store_links.feed(group, what, msgid);
    feed_default = saved;
    feed_flag = saved_flag;
    return;
  }
  int routing = feed_routing, anz = feed_anz, flag = feed_flag;
  if (feed_routing && feed_anz > 0 && feed_default) feed_routing = 0, feed_anz = 0;
  // The routing call has queued it for the numbered feeds already.
  if (routing && anz > 0) feed_flag = 0;
  if (store_links.feed) store_links.feed(group, what, msgid);
  feed_routing = routing, feed_anz = anz, feed_flag = flag;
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
  for (int i = 0; i < 4; ++i) PutLe32(std::span<uint8_t>(out + i * 4, 4), v[i]);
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

namespace {
int OpenDataStore();
}  // namespace

int BaseInit() {
  int r = OpenDataStore();
  // The marker is removed by the start-up check that runs after this.
  if (!FileExists(PathJoin(datadir, "shutdown.ini"))) BaseRecover();
  return r;
}

namespace {

int OpenDataStore() {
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

}  // namespace

void BaseShutdown() { CloseDataFile(); }

int BaseNewArticle(const std::string& srcname, long grpnr, long artnr) {
  return BaseNewArticle(srcname, grpnr, artnr, xMsgId);
}

namespace {

// Appends one record to the data store: the frame lines, `len` bytes that
// `copy` writes, and the end line; then the used length and
// "!datainfo.dat". The message-ID index is left to the caller. 0, or the
// codes of BaseNewArticle.
template <typename Copy>
int DataAppend(long long len, long grpnr, long artnr, Copy copy, long* file, long long* offset_out) {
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
  int r = copy(data_fp);
  if (r) return r;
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
  r = WriteDataInfo();
  if (r) return r;
  *file = data_insert;
  *offset_out = offset;
  return 0;
}

}  // namespace

namespace {

void Step(int step) {
  if (post_step_hook) post_step_hook(step);
}

// Appends the article file `srcname` to the data store; the message-ID
// index is left to the caller (RecordInData).
int DataCopyFile(const std::string& srcname, long grpnr, long artnr, long* file, long long* offset) {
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
  auto copy = [&](FILE* out) {
    char piece[kPiece];
    long long copied = 0;
    size_t n;
    while (copied < len &&
           (n = fread(piece, 1, static_cast<size_t>(std::min<long long>(kPiece, len - copied)), src.get())) > 0) {
      if (fwrite(piece, 1, n, out) != n) {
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
    return 0;
  };
  return DataAppend(len, grpnr, artnr, copy, file, offset);
}

// Points the message-ID record at a data-store record; the flags go last,
// so that until then the record says what it said before.
int RecordInData(const std::string& msgid, const std::string& srcname, long file, long long offset) {
  MsgTree t;
  long found = TreeFind(msgid);
  if (found < 0) {
    eprint("DataNewArticle: Error (%ld) in MsgTree - REPAIR !\r\n", found);
    return -9;
  }
  uint32_t flags = found > 0 ? TreeFlags() : 0;
  flags = (flags & ~(kMsgGroupFile | kMsgHeaderOnly)) | kMsgDataFile;
  int32_t where = -static_cast<int32_t>(file), number = -static_cast<int32_t>(offset);
  if (found == 0) {
    uint8_t rec[kRecordSize];
    MsgRecord(rec, flags, where, number, 0);
    if (TreeAddRecord(msgid, rec) != 0) {
      eprint("DataNew: Update(1) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), srcname.c_str());
      return -10;
    }
  } else {
    if (TreeUpdatePos(msgid, where, kRecWhere) != 0) {
      eprint("DataNew: Update(2) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), srcname.c_str());
      return -11;
    }
    if (TreeUpdatePos(msgid, number, kRecNumber) != 0) {
      eprint("DataNew: Update(3) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), srcname.c_str());
      return -12;
    }
    if (TreeUpdatePos(msgid, static_cast<long>(flags), kRecFlags) != 0) {
      eprint("DataNew: Update(1) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), srcname.c_str());
      return -10;
    }
  }
  base_filenumber = file;
  base_fileoffset = static_cast<long>(offset);
  return 0;
}

}  // namespace

int BaseNewArticle(const std::string& srcname, long grpnr, long artnr, const std::string& msgid) {
  long file = 0;
  long long offset = 0;
  int r = DataCopyFile(srcname, grpnr, artnr, &file, &offset);
  if (r) return r;
  return RecordInData(msgid, srcname, file, offset);
}

namespace {

// The groups carried here that a fetched article's "Newsgroups:" names
// besides `home` (group numbers, each once); none when it does not name
// `home` itself (an article filed where its header does not say is no
// cross-post of ours).
std::vector<int> OtherGroupsOf(const std::string& srcname, int home) {
  std::vector<int> out;
  CFile f(srcname, "rb");
  if (!f) return out;
  std::string head(65536, '\0');
  head.resize(fread(head.data(), 1, head.size(), f.get()));
  std::string value;
  bool in_field = false;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string_view line(head.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (in_field) value.append(line);
      continue;
    }
    in_field = line.size() >= 11 && strncasecmp(line.data(), "newsgroups:", 11) == 0;
    if (in_field) value.assign(line.substr(11));
  }
  bool home_named = false;
  size_t p = 0;
  while (p <= value.size()) {
    size_t c = value.find(',', p);
    if (c == std::string::npos) c = value.size();
    std::string name = Lower(Trim(value.substr(p, c - p)));
    p = c + 1;
    int g = name.empty() ? 0 : GetGroupNumber(name);
    if (g == home) home_named = true;
    // Only groups fetched from a server: a local group takes no article
    // from outside, whatever its Newsgroups line says.
    if (g > 0 && g != home && (G(g).grp_usenet || G(g).grp_autoload) &&
        std::find(out.begin(), out.end(), g) == out.end())
      out.push_back(g);
  }
  if (!home_named) out.clear();
  return out;
}

}  // namespace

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
    // A header pass may have recorded the Message-ID alone (known, never to
    // be fetched; or cancelled in advance): the article completes the record.
    if (flags & ~(kMsgHeaderOnly | kMsgCancelled)) {
      eprint("XmanAddArticle(%s): Fatal TreeError(%ld)\r\n", msgid.c_str(), found);
      return -1;
    }
    if (aDsp) print("Article %s in %s had no header here: filed with its own.\r\n", msgid.c_str(), group.c_str());
    int r = ReadMsgXover(srcname);
    if (r) return r;
    base_xover = sBuf;
    sBuf.resize(std::min(sBuf.size(), sBuf.find('\r')));
    xm_server = "download";
    xm_group = group;
    r = FileNewHeaders("download", 2);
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
  // Stored now: the mark of a header never to be fetched no longer applies.
  flags &= ~kMsgHeaderOnly;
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
  // A cross-post is listed in every group of it carried here, each with a
  // number of its own, as a reader's post to them would be.
  const std::vector<int> others = OtherGroupsOf(srcname, n);
  GroupEntry& g = G(n);
  const std::string name = g.grp_name;
  int r = ReadMsgXover(srcname);
  if (r) {
    eprint("DataNewArticle(): Cannot create Header info for the new message (%s) [%d]\r\n", srcname.c_str(), r);
    return r;
  }
  // The group's counters are written later: the article's file and lines go
  // first and the message-ID record last, so that a crash in between leaves
  // nothing a reader saw (BaseRecover takes the lines back and frees the
  // number), and a recorded article raises the counters again at the start.
  long artnr = g.grp_max + 1;
  const std::string dest_dir = GroupDir(name);
  std::string dest;
  if (!g.grp_base) {
    MakeDir(dest_dir);
    // A number whose file a killed run left behind is passed over.
    bool moved = false;
    for (int tries = 0; tries < 1000 && !moved; ++tries) {
      dest = ArticlePath(name, artnr);
      moved = MoveNoReplace(srcname, dest);
      if (!moved && errno != EEXIST) break;
      if (!moved) ++artnr;
    }
    if (!moved) {
      eprint("Move (%s)-->(%s) Error: %d\r\n", srcname.c_str(), dest.c_str(), errno);
      eprint("AddArticle(%s)[%s]{%ld} could not move file to my dir\r\n", msgid.c_str(), name.c_str(), artnr);
      return -1;
    }
  }
  // Once the article is in place its number is used for this run, whatever
  // fails after: it is never handed to another article.
  auto take_number = [&] {
    g.grp_max = std::max(g.grp_max, artnr);
    GroupDataLater(n);
  };
  base_xover = sBuf;
  // The Xref of a fetched article names the numbers of the server it came
  // from: readers here are told this server's.
  size_t xref = 0;
  for (int i = 0; i < 8 && xref != std::string::npos; ++i) {
    xref = base_xover.find('\t', xref);
    if (xref != std::string::npos) ++xref;
  }
  std::vector<long> other_nr;
  std::string xref_text = "Xref: " + MyName + " " + name + ":" + std::to_string(artnr);
  for (int o : others) {
    other_nr.push_back(G(o).grp_max + 1);
    xref_text += " " + G(o).grp_name + ":" + std::to_string(other_nr.back());
  }
  if (xref != std::string::npos) base_xover = base_xover.substr(0, xref) + xref_text + "\r\n";
  const size_t tab = base_xover.find('\t');
  if (tab == std::string::npos) {
    eprint("XmanAddArticle: Cannot find first tab in Xover line ! - Xover file not extended!\r\n");
    eprint("%s\r\n", base_xover.c_str());
    if (!g.grp_base) take_number();
    return -4;
  }
  base_filenumber = base_fileoffset = 0;
  long data_file = 0;
  long long data_offset = 0;
  if (g.grp_base) {
    if (DataCopyFile(srcname, n, artnr, &data_file, &data_offset) != 0) return -2;
    take_number();
    if (!RemoveFile(srcname))
      eprint("AddArticle. Could not remove the source article (%s) [code:%d]\r\n", srcname.c_str(), errno);
  } else {
    take_number();
  }
  Step(1);
  char line[64];
  snprintf(line, sizeof line, "%08ld,", artnr);
  std::string index = PathJoin(dest_dir, "!index.txt");
  if (!AppendText(index, line + msgid + "\r\n")) {
    eprint("! AddArticle: Cannot extend the index-file (%s)!\r\n", index.c_str());
    return -3;
  }
  Step(2);
  std::string xover = PathJoin(dest_dir, "!xoverloc.txt");
  if (!AppendText(xover, std::to_string(artnr) + base_xover.substr(tab))) {
    eprint("! AddArticle: Cannot extend the xover-file (%s)!\r\n", xover.c_str());
    return -3;
  }
  std::vector<bool> listed(others.size(), false);
  for (size_t i = 0; i < others.size(); ++i) {
    GroupEntry& o = G(others[i]);
    const long nr = other_nr[i];
    std::string dir = GroupDir(o.grp_name);
    MakeDir(dir);
    snprintf(line, sizeof line, "%08ld,", nr);
    if (!AppendText(PathJoin(dir, "!index.txt"), line + msgid + "\r\n") ||
        !AppendText(PathJoin(dir, "!xoverloc.txt"), std::to_string(nr) + base_xover.substr(tab))) {
      eprint("! AddArticle: Cannot list the cross-post (%s) in (%s)!\r\n", msgid.c_str(), o.grp_name.c_str());
      continue;
    }
    listed[i] = true;
    o.grp_max = nr;
    GroupDataLater(others[i]);
  }
  Step(3);
  // The one step that makes the article visible: the flags go last, until
  // then the record still says header only.
  if (g.grp_base) {
    if (RecordInData(msgid, srcname, data_file, data_offset) != 0) return -1;
  } else {
    if (code <= 0 && TreeUpdatePos(msgid, g.grp_code, kRecWhere) != 0) {
      eprint("AddArticle() Update(3) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), name.c_str());
      return -1;
    }
    if (TreeUpdatePos(msgid, artnr, kRecNumber) != 0) {
      eprint("AddArticle() Update(2) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), name.c_str());
      return -1;
    }
    Step(4);
    if (TreeUpdatePos(msgid, static_cast<long>(flags | kMsgGroupFile), kRecFlags) != 0) {
      eprint("AddArticle() Update(1) MsgTree failed! (%s)[%s]\r\n", msgid.c_str(), name.c_str());
      return -1;
    }
  }
  Step(5);
  ++g.grp_anz;
  if (g.grp_min > artnr) g.grp_min = artnr;
  g.grp_bytes += static_cast<double>(xMsgLen);
  for (size_t i = 0; i < others.size(); ++i) {
    if (!listed[i]) continue;
    GroupEntry& o = G(others[i]);
    const long nr = other_nr[i];
    if (o.grp_anz == 0 || o.grp_min > nr) o.grp_min = nr;
    ++o.grp_anz;
    o.grp_bytes += static_cast<double>(xMsgLen);
    if (store_links.new_article) store_links.new_article(o.grp_name, msgid, nr);
  }
  if (!others.empty() && TreeFind(msgid) > 0)
    TreeUpdatePos(msgid, static_cast<long>(TreeFlags() | kMsgCrossPost), kRecFlags);
  if (store_links.new_article) store_links.new_article(name, msgid, artnr);
  if (feed_routing && feed_anz > 0) Feed(name, "incoming", msgid, true);
  return 0;
}

namespace {

// What a post changed before it was recorded, so that a failure takes it
// back: files appended to (with their length before), files created, and
// the counters of the groups involved.
struct PostUndo {
  std::vector<std::pair<std::string, long long>> appended;
  std::vector<std::string> created;
  std::vector<std::pair<int, GroupEntry>> groups;
  long data_len = -1;
  void Rollback() {
    for (auto it = appended.rbegin(); it != appended.rend(); ++it)
      if (truncate(it->first.c_str(), it->second) != 0)
        eprint("Post: Cannot take back the end of (%s) [code:%d]\r\n", it->first.c_str(), errno);
    for (const std::string& f : created) RemoveFile(f);
    for (auto& [n, e] : groups) G(n) = e;
    if (data_len >= 0 && data_len != data_actlen) {
      // The record stays as filler past the used length.
      data_actlen = data_len;
      WriteDataInfo();
    }
  }
};

bool AppendTracked(const std::string& path, const std::string& text, PostUndo* undo) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (ok) undo->appended.emplace_back(path, static_cast<long long>(st.st_size));
  ok = ok && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// The article with its header's Xref lines replaced by `xref` at the end of
// the header.
std::string WithXref(const std::string& text, const std::string& xref) {
  std::string out;
  out.reserve(text.size() + xref.size() + 2);
  size_t pos = 0;
  bool dropping = false;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string_view line(text.data() + pos, end - pos);
    if (line == "\r\n" || line == "\n") break;
    bool ours = line.size() >= 5 && strncasecmp(line.data(), "xref:", 5) == 0;
    // A folded continuation of a dropped Xref line goes with it.
    bool cont = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!cont) dropping = ours;
    if (!ours && !(cont && dropping)) out.append(line);
    pos = end;
  }
  out += xref;
  out += "\r\n";
  out.append(text, pos, std::string::npos);
  return out;
}

// One posting being filed, in steps: its place (a file of the first group,
// or the data file), the stored text, the lines of every group, the
// message-ID record that makes it visible. A step returns 0 to go on,
// else the result; what the steps did is then taken back.
class Posting {
 public:
  Posting(const std::vector<int>& groups, const std::string& text, const std::string& msgid, long found,
          uint32_t flags)
      : groups_(groups), text_(text), msgid_(msgid), found_(found), flags_(flags), home_(G(groups.front())) {
    for (int n : groups_) undo_.groups.emplace_back(n, G(n));
    for (int n : groups_) nr_.push_back(G(n).grp_max + 1);
  }

  int File(const std::string& feedname) {
    int r = Reserve();
    if (r == 0) r = Store();
    if (r == 0) r = ListInGroups();
    if (r == 0) r = Record();
    if (r != 0) {
      undo_.Rollback();
      return r;
    }
    Step(7);
    base_filenumber = data_file_;
    base_fileoffset = static_cast<long>(data_offset_);
    if (store_links.new_article)
      for (size_t i = 0; i < groups_.size(); ++i) store_links.new_article(G(groups_[i]).grp_name, msgid_, nr_[i]);
    const std::string name = home_.grp_name;
    if (feed_routing && feed_anz > 0) Feed(name, "incoming", msgid_, true);
    if (!flag_nofeed) Feed(name, feedname, msgid_, false);
    return 0;
  }

 private:
  // The article's file in the first group, when that group keeps files. A
  // number whose file a killed post left behind is passed over.
  int Reserve() {
    if (home_.grp_base) return 0;
    for (int tries = 0; tries < 1000; ++tries, ++nr_[0]) {
      path_ = ArticlePath(home_.grp_name, nr_[0]);
      fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ < 0 && errno == ENOENT && MakeDir(GroupDir(home_.grp_name)))
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
      eprint("Post of %s: cannot create article %ld of %s (%s)\r\n", msgid_.c_str(), nr_[0], home_.grp_name.c_str(),
             strerror(errno));
      return -1;
    }
    undo_.created.push_back(path_);
    return 0;
  }

  // The text with its Xref line, into the data file or the article file.
  int Store() {
    std::string xref = "Xref: " + MyName;
    for (size_t i = 0; i < groups_.size(); ++i) xref += " " + G(groups_[i]).grp_name + ":" + std::to_string(nr_[i]);
    article_ = WithXref(text_, xref);
    ReadMsgXoverText(article_, static_cast<long long>(article_.size()), nr_[0]);
    base_xover = sBuf;
    size_t tab = base_xover.find('\t');
    fields_ = base_xover.substr(tab, base_xover.size() - tab - 2);  // without CR LF
    if (home_.grp_base) {
      undo_.data_len = data_actlen;
      auto copy = [&](FILE* out) {
        if (fwrite(article_.data(), 1, article_.size(), out) == article_.size()) return 0;
        eprint("Post: cannot write to the data file (%s)\r\n", strerror(errno));
        return -5;
      };
      if (DataAppend(static_cast<long long>(article_.size()), groups_.front(), nr_[0], copy, &data_file_,
                     &data_offset_) != 0)
        return -2;
    } else {
      bool ok = write(fd_, article_.data(), article_.size()) == static_cast<ssize_t>(article_.size());
      if (close(fd_) != 0 || !ok) {
        eprint("Post: Cannot write the article file (%s) [code:%d]\r\n", path_.c_str(), errno);
        return -1;
      }
    }
    Step(1);
    return 0;
  }

  // Every group's files get their lines before the message-ID record names
  // the article: until that record is written nothing refers to them, and
  // the start after a crash takes such lines back.
  int ListInGroups() {
    for (size_t i = 0; i < groups_.size(); ++i) {
      GroupEntry& g = G(groups_[i]);
      if (found_ == 0) {
        int r = XmanAppendHeader(groups_[i], fields_, &undo_.appended);
        if (r) return r;
        Step(2);
      }
      char num[32];
      snprintf(num, sizeof num, "%08ld,", nr_[i]);
      std::string dir = GroupDir(g.grp_name);
      if (!AppendTracked(PathJoin(dir, "!index.txt"), num + msgid_ + "\r\n", &undo_)) {
        eprint("! AddArticle: Cannot extend the index-file (%s)!\r\n", PathJoin(dir, "!index.txt").c_str());
        return -3;
      }
      Step(3);
      if (!AppendTracked(PathJoin(dir, "!xoverloc.txt"), std::to_string(nr_[i]) + fields_ + "\r\n", &undo_)) {
        eprint("! AddArticle: Cannot extend the xover-file (%s)!\r\n", PathJoin(dir, "!xoverloc.txt").c_str());
        return -3;
      }
      g.grp_max = nr_[i];
      if (g.grp_anz == 0 || g.grp_min > nr_[i]) g.grp_min = nr_[i];
      ++g.grp_anz;
      g.grp_bytes += static_cast<double>(article_.size());
      GroupDataLater(groups_[i]);
      Step(4);
    }
    return 0;
  }

  // The one step that makes the article visible.
  int Record() {
    uint32_t stored = home_.grp_base ? kMsgDataFile : kMsgGroupFile;
    uint32_t nflags = (flags_ & ~kMsgExpired) | stored | (found_ == 0 ? kMsgHeader : 0) |
                      (groups_.size() > 1 ? kMsgCrossPost : 0);
    int32_t where = home_.grp_base ? -static_cast<int32_t>(data_file_) : static_cast<int32_t>(home_.grp_code);
    int32_t number = home_.grp_base ? -static_cast<int32_t>(data_offset_) : static_cast<int32_t>(nr_[0]);
    int r = 0;
    Step(5);
    if (found_ == 0) {
      uint8_t rec[kRecordSize];
      MsgRecord(rec, nflags, where, number, 0x40000000);
      r = TreeAddRecord(msgid_, rec);
    } else {
      // The flags go last: until then the record still says header only.
      r = TreeUpdatePos(msgid_, where, kRecWhere);
      if (r == 0) r = TreeUpdatePos(msgid_, number, kRecNumber);
      Step(6);
      if (r == 0) r = TreeUpdatePos(msgid_, static_cast<long>(nflags), kRecFlags);
    }
    if (r != 0) {
      eprint("Post of %s to %s: cannot record it in the message-ID index\r\n", msgid_.c_str(), home_.grp_name.c_str());
      return -1;
    }
    return 0;
  }

  const std::vector<int>& groups_;
  const std::string& text_;
  const std::string& msgid_;
  const long found_;
  const uint32_t flags_;
  GroupEntry& home_;
  PostUndo undo_;
  std::vector<long> nr_;  // the article's number in each group
  std::string path_;      // its file, when the first group keeps files
  int fd_ = -1;
  std::string article_, fields_;
  long data_file_ = 0;
  long long data_offset_ = 0;
};

}  // namespace

int StorePosting(const std::vector<int>& groups_in, const std::string& text, const std::string& msgid,
                 const std::string& feedname) {
  std::vector<int> groups;
  for (int n : groups_in)
    if (n >= 1 && n <= group_anz && std::find(groups.begin(), groups.end(), n) == groups.end()) groups.push_back(n);
  if (groups.empty()) {
    eprint("Post of %s: none of its groups is here; article skipped\r\n", msgid.c_str());
    return -1;
  }
  MsgTree t;
  long found = TreeFind(msgid);
  if (found < 0) {
    eprint("Post of %s: the message-ID index cannot be searched (%ld)\r\n", msgid.c_str(), found);
    return -1;
  }
  uint32_t flags = found > 0 ? TreeFlags() : 0;
  if (flags & (kMsgGroupFile | kMsgDataFile)) {
    if (aDsp) print("Post of %s: already stored; duplicate refused\r\n", msgid.c_str());
    return kPostDuplicate;
  }
  return Posting(groups, text, msgid, found, flags).File(feedname);
}

int XmanPostArticle(const std::string& group, const std::string& srcname, const std::string& msgid) {
  int n = GetGroupNumber(group);
  if (n == 0) {
    eprint("XmanPostArticle(%s): Group not available. Article skipped.\r\n", group.c_str());
    return -1;
  }
  std::string text;
  if (!ReadWholeFile(srcname, text) || text.empty()) {
    eprint("DataNewArticle(): Cannot open the new message (%s) [id]\r\n", srcname.c_str());
    return 1;
  }
  int r = StorePosting({n}, text, msgid, srcname);
  if (r == 0 && !RemoveFile(srcname))
    eprint("AddArticle. Could not remove the source article (%s) [code:%d]\r\n", srcname.c_str(), errno);
  return r;
}

namespace {

// The lines of a text file from the first one whose leading number is above
// `above` to the end (all of them when the file is small or unordered
// there), with the file offset where they start. false when the file
// cannot be read.
bool TailAbove(const std::string& path, long above, long long* start, std::vector<std::string>* lines) {
  lines->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  long long size = st.st_size, window = 65536;
  std::string buf;
  for (;;) {
    long long from = std::max(0LL, size - window);
    buf.assign(static_cast<size_t>(size - from), '\0');
    if (pread(fd, buf.data(), buf.size(), from) != static_cast<ssize_t>(buf.size())) {
      close(fd);
      return false;
    }
    // The first whole line of the window.
    size_t pos = 0;
    if (from > 0) {
      size_t nl = buf.find('\n');
      pos = nl == std::string::npos ? buf.size() : nl + 1;
    }
    long first = pos < buf.size() ? strtol(buf.c_str() + pos, nullptr, 10) : 0;
    if (from > 0 && (pos >= buf.size() || first > above)) {
      window *= 4;  // the window must reach back to a line at or below `above`
      continue;
    }
    *start = from + static_cast<long long>(pos);
    bool taking = false;
    while (pos < buf.size()) {
      size_t nl = buf.find('\n', pos);
      size_t end = nl == std::string::npos ? buf.size() : nl + 1;
      if (!taking && strtol(buf.c_str() + pos, nullptr, 10) > above) {
        taking = true;
        *start = from + static_cast<long long>(pos);
      }
      if (taking) lines->emplace_back(buf, pos, end - pos);
      pos = end;
    }
    if (!taking) *start = size;
    close(fd);
    return true;
  }
}

// Whether the message-ID index says this article is stored: 1 yes, 0 no,
// -1 the index cannot tell.
int Recorded(std::string_view msgid) {
  long r = TreeFind(msgid);
  if (r < 0) return -1;
  return r > 0 && (TreeFlags() & (kMsgGroupFile | kMsgDataFile)) ? 1 : 0;
}

std::string_view Field(std::string_view line, int n) {
  for (int i = 0; i < n; ++i) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find_first_of("\t\r\n"));
}

// Keeps the tail lines in `keep`, cuts the file at `start` and writes them
// back; false when the file cannot be rewritten.
bool RewriteTail(const std::string& path, long long start, const std::vector<std::string>& keep) {
  std::string text;
  for (const std::string& l : keep) text += l;
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, start) == 0 && pwrite(fd, text.data(), text.size(), start) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// The lists of a group: article-index lines past the recorded highest
// number are kept only when the message-ID index names their article
// stored, and overview lines only for the articles kept. The kept numbers
// are counted in. True when anything changed.
bool RecoverLists(GroupEntry& g, const std::string& dir) {
  bool changed = false;
  long long start = 0;
  std::vector<std::string> tail, keep;
  std::vector<long> kept;
  std::string index = PathJoin(dir, "!index.txt");
  if (TailAbove(index, g.grp_max, &start, &tail) && !tail.empty()) {
    for (const std::string& l : tail) {
      size_t comma = l.find(',');
      long nr = strtol(l.c_str(), nullptr, 10);
      std::string_view id = comma == std::string::npos ? std::string_view() : std::string_view(l).substr(comma + 1);
      while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.remove_suffix(1);
      if (nr > 0 && !id.empty() && Recorded(id) != 0) {
        keep.push_back(l);
        kept.push_back(nr);
      }
    }
    if (keep.size() != tail.size()) {
      eprint("Recover(%s): %zu unrecorded article(s) taken out of the index.\r\n", g.grp_name.c_str(),
             tail.size() - keep.size());
      RewriteTail(index, start, keep);
    }
    changed = true;
  }
  std::string xover = PathJoin(dir, "!xoverloc.txt");
  if (TailAbove(xover, g.grp_max, &start, &tail) && !tail.empty()) {
    keep.clear();
    for (const std::string& l : tail) {
      long nr = strtol(l.c_str(), nullptr, 10);
      if (std::find(kept.begin(), kept.end(), nr) == kept.end()) continue;
      keep.push_back(l);
      g.grp_bytes += strtod(std::string(Field(l, 6)).c_str(), nullptr);
    }
    if (keep.size() != tail.size()) RewriteTail(xover, start, keep);
    changed = true;
  }
  for (long nr : kept) {
    if (g.grp_anz == 0 || g.grp_min > nr) g.grp_min = nr;
    if (nr > g.grp_max) g.grp_max = nr;
    ++g.grp_anz;
  }
  return changed;
}

// Article files past the highest number belong to posts never recorded.
bool RemoveUnrecordedFiles(const GroupEntry& g) {
  bool changed = false;
  for (long nr = g.grp_max + 1;; ++nr) {
    std::string f = ArticlePath(g.grp_name, nr);
    if (!FileExists(f)) break;
    eprint("Recover(%s): unrecorded article file removed (%s)\r\n", g.grp_name.c_str(), f.c_str());
    RemoveFile(f);
    changed = true;
  }
  return changed;
}

// Header store: entries past the counters stay when the message-ID index
// knows their Message-ID; from the first it does not know, the store is
// cut back (a post's lines are the last ones written).
bool RecoverHeaderStore(GroupEntry& g, const std::string& dir) {
  std::string idx = PathJoin(dir, "x-idx.dat"), head = PathJoin(dir, "x-head.dat");
  long long idx_size = FileSize(idx);
  long expected = g.grp_headmax >= g.grp_headmin ? g.grp_headmax - g.grp_headmin + 1 : 0;
  long entries = idx_size > 0 ? static_cast<long>(idx_size / 4) : 0;
  if (g.grp_headmin <= 0 || entries <= expected) return false;
  int fd = open(idx.c_str(), O_RDONLY | O_CLOEXEC);
  CFile hf(head, "rb");
  long good = expected;
  long long cut_head = -1;
  for (long e = expected; fd >= 0 && hf && e < entries; ++e) {
    unsigned char raw[4];
    if (pread(fd, raw, 4, static_cast<off_t>(e) * 4) != 4) break;
    long long pos = static_cast<int32_t>(GetLe32(raw));
    std::string line;
    if (pos < 0 || fseeko(hf.get(), pos, SEEK_SET) != 0 || !ReadLineMax(hf.get(), &line, 65536)) {
      cut_head = pos;
      break;
    }
    std::string_view id = Field(line, 5);
    while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
    long r = TreeFind(id);
    if (r == 0) {
      cut_head = pos;
      break;
    }
    ++good;
  }
  if (fd >= 0) close(fd);
  if (good < entries) {
    eprint("Recover(%s): %ld unrecorded header line(s) taken out.\r\n", g.grp_name.c_str(), entries - good);
    if (truncate(idx.c_str(), static_cast<off_t>(good) * 4) != 0 ||
        (cut_head >= 0 && truncate(head.c_str(), cut_head) != 0))
      eprint("Recover(%s): cannot cut the header store (%s)\r\n", g.grp_name.c_str(), strerror(errno));
  }
  if (good > expected) {
    g.grp_headanz += good - expected;
    g.grp_unread += good - expected;
    g.grp_new += good - expected;
    g.grp_headmax = g.grp_headmin + good - 1;
  }
  return true;
}

// One group; true when anything changed.
bool RecoverGroup(int n) {
  GroupEntry& g = G(n);
  if (g.grp_name.empty() || g.grp_name[0] == '~') return false;
  const std::string dir = GroupDir(g.grp_name);
  bool changed = RecoverLists(g, dir);
  if (RemoveUnrecordedFiles(g)) changed = true;
  if (RecoverHeaderStore(g, dir)) changed = true;
  if (changed) GroupDataWrite(n);
  return changed;
}

}  // namespace

namespace {

// Records written past the used length that "!datainfo.dat" holds (after a
// power loss the file may be older than the records) are passed over, so
// that a new record never overwrites one.
void SkipWrittenRecords() {
  if (!data_fp || data_insert == 0) return;
  long long pos = data_actlen;
  std::string line;
  for (;;) {
    if (fseeko(data_fp, pos, SEEK_SET) != 0 || !ReadLineMax(data_fp, &line, 65536) || line.compare(0, 9, "#! rhead ") != 0)
      break;
    if (!ReadLineMax(data_fp, &line, 256) || line.compare(0, 9, "#! rnews ") != 0) break;
    char* end = nullptr;
    long long len = strtoll(line.c_str() + 9, &end, 10);
    long long next = ftello(data_fp) + len;
    if (len < 0 || end == line.c_str() + 9 || next > data_maxlen) break;
    pos = next;
  }
  if (pos != data_actlen) {
    eprint("Recover: %lld bytes of records past the recorded end of data file %ld kept.\r\n", pos - data_actlen,
           data_insert);
    data_actlen = static_cast<long>(pos);
    WriteDataInfo();
  }
}

}  // namespace

int BaseRecover() {
  MsgTree t;
  RemoveFile(PathJoin(serverdir, "!postok.txt"));
  SkipWrittenRecords();
  int fixed = 0;
  for (int n = 1; n <= group_anz; ++n) {
    // A header store swapped by an expiry that was cut between its renames.
    if (!G(n).grp_name.empty() && G(n).grp_name[0] != '~') fixed += ExpireFinishSwap(G(n).grp_name);
    fixed += RecoverGroup(n) ? 1 : 0;
  }
  if (fixed) wprint("Recover: %d group(s) aligned after an irregular end.\r\n", fixed);
  return fixed;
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
    // A stored article's number counts in the group its record names (a
    // cross-post has other numbers in the other groups).
    if (ValidGroupName(group) && (!(flags & kMsgGroupFile) || GroupByCode(where) == GetGroupNumber(group))) {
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
  if (!ReadLineMax(f, &line, 65536) || line.compare(0, 9, "#! rhead ") != 0)
    return close_fail(-5, "DataGetArticle: Cannot find first header:  file:%d, offset:%d\r\n");
  if (!ReadLineMax(f, &line, 256)) return close_fail(-6, "DataGetArticle: Cannot find second header:  file:%d, offset:%d\r\n");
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

bool ReadLineMax(FILE* f, std::string* line, size_t max) {
  line->clear();
  int c;
  while ((c = getc(f)) != EOF) {
    if (line->size() >= max) return false;
    *line += static_cast<char>(c);
    if (c == '\n') return true;
  }
  return !line->empty();
}
