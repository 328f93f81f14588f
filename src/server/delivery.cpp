// Article and overview delivery to readers: articles by number and by
// Message-ID, overview lines, the group list, and the paced transfers that
// share "send_bytes" among remote readers.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <string_view>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "server/access.h"
#include "server/nntp.h"
#include "server/mainloop.h"
#include "server/overview_stream.h"
#include "server/netdate.h"
#include "server/newnews.h"
#include "server/reader_internal.h"
#include "server/slots.h"
#include "store/base.h"
#include "store/article.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/xover.h"
#include "upstream/hosts.h"
#include "upstream/batch.h"
#include "upstream/feed.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "upstream/sharing.h"

long sgrp_date = 0, sgrp_time = 0;

namespace reader {

namespace {
constexpr size_t kChunkMax = 8192;
// Articles up to this size go out from one reused buffer in a single write;
// larger ones are queued as a segment of their file.
constexpr size_t kInlineArticle = 64u << 10;
// The empty line that ends the head is looked for in at most this many first
// bytes of an article.
constexpr size_t kHeadScanMax = 1u << 20;
// A full-speed reader goes on with its next command while fewer than this
// many file segments wait in its queue (each holds a descriptor).
constexpr size_t kQueuedFilesMax = 4;
// Pieces of a produced text handed to the send queue at a time.
constexpr size_t kTextPiece = 256u << 10;

// How the slot's current transfer goes on; set whenever a transfer starts.
struct Transfer {
  bool fast = false;       // fill the queue up to the window, no pacing
  bool from_file = false;  // the article in sFile (sOffset position, sLength left), else sBuffer
  bool crlf = false;       // the article's last byte is not LF: CR LF before the dot line
};
std::array<Transfer, kSlotCount> g_transfer;
// Proxy waits counted per slot, so that the time-out of an earlier wait
// never ends a later one.
std::array<uint64_t, kSlotCount> g_proxy_wait;

// One buffer for every article that is read before it is sent: the loop
// serves one connection at a time.
std::string& Scratch() {
  static std::string buf;
  return buf;
}
}  // namespace

Slot& S(int slot) { return slots[static_cast<size_t>(slot)]; }

bool NoGroup(const Slot& k) { return k.sGroup.find('<') != std::string::npos || k.sGroup.empty(); }

int GroupOf(const std::string& name) { return GetGroupNumber(name); }

bool LocalHeader(int slot) { return IsLocalHeader(slot) != 0; }

// Stored article numbers, or the overview index numbers for connections that
// see every header.
void GroupRange(int slot, int g, long* anz, long* lo, long* hi) {
  const GroupEntry& e = grp_tab[static_cast<size_t>(g)];
  if (LocalHeader(slot)) {
    *anz = e.grp_headanz;
    *lo = e.grp_headmin;
    *hi = e.grp_headmax;
  } else {
    *anz = e.grp_anz;
    *lo = e.grp_min;
    *hi = e.grp_max;
  }
}

// Finds the empty line that ends the head among the bytes read so far,
// going on from line start *p; false while the bytes end inside the head.
bool ScanHead(std::string_view a, size_t* p, size_t* head_end, size_t* body_start) {
  for (;;) {
    size_t nl = a.find('\n', *p);
    if (nl == std::string_view::npos) return false;
    size_t len = nl - *p;
    if (len == 0 || (len == 1 && a[*p] == '\r')) {
      *head_end = *p;
      *body_start = nl + 1;
      return true;
    }
    *p = nl + 1;
  }
}

void Reply(int slot, const std::string& text) { cOut(slot, static_cast<SOCKET>(S(slot).sId), text); }

// The selected group and its range; false (after the 412 reply) when none.
bool CurrentGroup(int slot, int* g, long* anz, long* lo, long* hi, const char* none) {
  const Slot& k = S(slot);
  *g = NoGroup(k) ? 0 : GroupOf(k.sGroup);
  if (*g <= 0) {
    Reply(slot, none);
    return false;
  }
  GroupRange(slot, *g, anz, lo, hi);
  return true;
}

// ---------------------------------------------------------------------------
// Transfers. A paced one sends a chunk a second from the article file
// (sFile, sOffset, sLength) or from a produced text (sBuffer, sOffset); a
// full-speed one keeps the send queue filled up to kStreamWindow and lets
// the next command wait only while the queue is that full.

Transfer& Xfer(int slot) { return g_transfer[static_cast<size_t>(slot)]; }

void FinishTransfer(int slot, const char* label) {
  Slot& k = S(slot);
  k.sMode = MODE_COMMAND;
  k.sTimer = 0;
  if (k.sFile) cclose(k.sFile);
  k.sFile = nullptr;
  k.sBuffer.clear();
  k.sBuffer.shrink_to_fit();
  k.sOffset = 0;
  k.sLength = 0;
  Xfer(slot) = Transfer{};
  k.sTimerAct = timer_inact;
  Status(slot, label, "done.");
  CalcClients();
}

// The reply so far still waits in the queue and the next piece (or command)
// is to wait for it: a paced reader takes one chunk at a time, a full-speed
// one a window.
bool QueueBusy(SOCKET s, bool fast) {
  size_t pending = ws_pending_out(s);
  if (pending == 0) return false;
  return !fast || pending >= kStreamWindow || ws_pending_files(s) >= kQueuedFilesMax;
}

// Sends bytes of a reply; 0 or the socket error, as cOut.
int SendBytes(int slot, SOCKET s, const char* data, size_t n) {
  if (SocketSendData(s, data, n) != 1) {
    int err = ws_last_error();
    print("cOut(%d): Could not send data: %s\r\n", slot, SocketErrorText(err).c_str());
    return err ? err : ECONNABORTED;
  }
  S(slot).sTrafout += static_cast<long>(n);
  return 0;
}

void AbortTransfer(int slot) {
  print("! Abort the sending of the article!\r\n");
  FinishTransfer(slot, "Article:");
  Status(slot, "Article:", "ERROR: Sending aborted");
}

void EndTransfer(int slot, SOCKET s) {
  FinishTransfer(slot, S(slot).sMode == MODE_XOVER ? "Xover:" : "Send:");
  ProcessLines(slot, s);
}

// Waits for the reader to take what is queued: the next FD_WRITE goes on.
void WaitForReader(int slot) {
  Slot& k = S(slot);
  k.sMode = k.sMode == MODE_XOVER ? MODE_XOVER : MODE_SEND_WAIT;
  k.sTimerAct = 300;
}

// Fills a full-speed reader's queue from the produced text up to the window.
void FillFromText(int slot, SOCKET s) {
  Slot& k = S(slot);
  int64_t t0 = LoopNowMs();
  while (k.sOffset < k.sBuffer.size() && ws_pending_out(s) < kStreamWindow) {
    size_t n = std::min(kTextPiece, k.sBuffer.size() - k.sOffset);
    if (SendBytes(slot, s, k.sBuffer.data() + k.sOffset, n) != 0) return AbortTransfer(slot);
    k.sOffset += n;
    k.ssBytes += static_cast<long>(n);
    if (LoopNowMs() - t0 >= kStreamSliceMs && k.sOffset < k.sBuffer.size() && !QueueBusy(s, true)) {
      ResumeDelivery(slot);
      return;
    }
  }
  if (k.sOffset >= k.sBuffer.size() && !QueueBusy(s, true)) return EndTransfer(slot, s);
  WaitForReader(slot);
}

// Sends the next chunk of a paced transfer; at most one chunk per second
// shares "send_bytes" among the sending connections. The last chunk carries
// the terminator.
void PacedNext(int slot, SOCKET s) {
  Slot& k = S(slot);
  const Transfer& t = Xfer(slot);
  if (k.sMode == MODE_SEND_WAIT) k.sMode = MODE_SEND;
  if (QueueBusy(s, t.fast)) return WaitForReader(slot);
  size_t left = t.from_file ? static_cast<size_t>(std::max(0L, k.sLength)) : k.sBuffer.size() - k.sOffset;
  if (left == 0) return EndTransfer(slot, s);
  if (t.fast) return FillFromText(slot, s);
  CalcClients();
  long chunk = send_bytes / std::max(1, send_active_clients);
  if (chunk <= 0) chunk = send_bytes > 0 ? send_bytes : 1024;
  size_t n = std::min<size_t>({left, static_cast<size_t>(chunk), kChunkMax});
  char buf[kChunkMax + 600 + 5];
  const char* data = buf;
  size_t len = 0;
  if (t.from_file) {
    // A status line still waiting in sBuffer leads the chunk and takes its
    // share of it.
    size_t lead = std::min<size_t>(k.sBuffer.size(), 600);
    memcpy(buf, k.sBuffer.data(), lead);
    len = lead;
    n = std::max<size_t>(1, n > lead ? n - lead : 1);
    ssize_t r = k.sFile ? pread(fileno(k.sFile), buf + len, n, static_cast<off_t>(k.sOffset)) : -1;
    if (r != static_cast<ssize_t>(n)) {
      print("(%d) - !Cannot read message (fread) !\r\n", slot);
      if (lead) SendBytes(slot, s, buf, lead);
      SendBytes(slot, s, ".\r\n", 3);
      return EndTransfer(slot, s);
    }
    len += n;
    k.sBuffer.clear();
    if (n == left) {
      if (t.crlf) {
        memcpy(buf + len, "\r\n", 2);
        len += 2;
      }
      memcpy(buf + len, ".\r\n", 3);
      len += 3;
    }
  } else {
    data = k.sBuffer.data() + k.sOffset;
    len = n;
  }
  if (SendBytes(slot, s, data, len) != 0) return AbortTransfer(slot);
  k.sOffset += n;
  if (t.from_file) k.sLength -= static_cast<long>(n);
  k.ssBytes += static_cast<long>(len);
  if (n == left) return EndTransfer(slot, s);
  k.sTimer = 1;
  k.sTimerAct = 300;
}

// Sends a whole reply: at once to full-speed readers (a long one in windows
// of the send queue), paced to the others.
int Deliver(int slot, SOCKET s, std::string text, int mode, bool paced) {
  Slot& k = S(slot);
  if (!paced && text.size() <= kStreamWindow) {
    k.ssBytes += static_cast<long>(text.size());
    return cOut(slot, s, text) == 0 ? 0 : 3;
  }
  k.sBuffer = std::move(text);
  k.sOffset = 0;
  k.sMode = mode;
  Xfer(slot) = Transfer{!paced, false, false};
  PacedNext(slot, s);
  return 4;
}

// ---------------------------------------------------------------------------
// Delivery.

// The overview line of the store's form (the one LIST OVERVIEW.FMT
// announces), built from the article file.
bool OverviewFromFile(const std::string& path, long number, std::string* line) {
  if (ReadMsgXover(path) != 0 || xMsgId.rfind("<-No", 0) == 0) return false;
  *line = sBuf;
  size_t tab = line->find('\t');
  if (tab == std::string::npos) return false;
  line->replace(0, tab, std::to_string(number));
  if (line->size() < 2 || line->compare(line->size() - 2, 2, "\r\n") != 0) *line += "\r\n";
  return true;
}

int StatusCode(int part) { return part == 1 ? 221 : part == 2 ? 222 : 220; }

}  // namespace reader

using namespace reader;

void PrintArticleSubject(int slot, const std::string& text, const std::string& group, long number, long size) {
  int g = GroupOf(group);
  if (g > 0) {
    grp_tab[static_cast<size_t>(g)].grp_outbytes += static_cast<double>(size);
    ++grp_tab[static_cast<size_t>(g)].grp_outanz;
    grp_tab[static_cast<size_t>(g)].grp_dirty = 1;
  }
  // Five lines an article: a debug trace, never the default log of a busy server.
  if (!aDsp) return;
  size_t from = 0, he = text.size(), bs = text.size();
  ScanHead(text, &from, &he, &bs);
  std::string head = text.substr(0, he);
  for (const char* h : {"Subject: ", "From: ", "Date: ", "Newsgroups: ", "Lines: "}) {
    size_t p = head.find(h);
    if (p == std::string::npos) continue;
    size_t e = head.find('\r', p);
    print("<-(%d) %s\r\n", slot, head.substr(p, e == std::string::npos ? std::string::npos : e - p).c_str());
  }
  (void)number;
}

namespace {

// Where a stored article's bytes lie: `size` bytes of `f` from `start`.
struct StoredBytes {
  FILE* f = nullptr;
  int64_t start = 0, size = 0;
  std::string fname;
};

// Opens the article: the data-store record found last (number 0) or the
// group's article file, fetched first for a local proxy reader. 0, or what
// SendStoredArticle returns when the article is not there (answered).
int OpenStored(int slot, const std::string& group, long number, bool quiet, StoredBytes* a) {
  if (number == 0) {
    if (!base_fp) return 1;
    if (aDsp) print("SendArticle(): From DataBase\r\n");
    a->f = base_fp;
    base_fp = nullptr;
    a->start = ftello(a->f);
    a->size = std::max(0L, base_length);
    a->fname = base_fname;
    return 0;
  }
  a->fname = ArticlePath(group, number);
  a->f = copen(a->fname.c_str(), "rb");
  if (!a->f && IsLocalProxy(slot)) {
    OrderByArticle(group, number);
    a->f = copen(a->fname.c_str(), "rb");
  }
  if (!a->f) {
    print("Cannot send article: %ld (%s) Error:%d!\r\n", number, group.c_str(), errno);
    if (!quiet) Reply(slot, "430 no such article\r\n");
    return FileExists(a->fname) ? 1 : 101;
  }
  struct stat st;
  a->size = fstat(fileno(a->f), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  return 0;
}

// The part of the article to send (all, head or body) as a file range, with
// its first bytes read into `buf`: the whole of a small article, the head
// when only a part is asked for or the trace shows it. false on a read
// error; `head_failed` when no end of the head was found.
bool FindPiece(const StoredBytes& a, int part, std::string& buf, int64_t* piece_start, int64_t* piece_len,
               bool* head_failed) {
  const int fd = fileno(a.f);
  buf.clear();
  bool whole_read = static_cast<size_t>(a.size) <= kInlineArticle;
  if (whole_read || part != 0 || aDsp) {
    size_t want = std::min<size_t>(static_cast<size_t>(a.size), kInlineArticle);
    if (!PreadAppend(fd, a.start, want, buf)) return false;
  }
  *piece_start = a.start;
  *piece_len = a.size;
  *head_failed = false;
  if (part == 0) return true;
  size_t p = 0, he = buf.size(), bs = buf.size();
  while (!ScanHead(buf, &p, &he, &bs)) {
    if (buf.size() >= static_cast<size_t>(a.size)) {
      he = bs = buf.size();  // no empty line: all head, no body
      break;
    }
    if (buf.size() >= kHeadScanMax) {
      *head_failed = true;
      break;
    }
    size_t more = std::min<size_t>(static_cast<size_t>(a.size) - buf.size(), kInlineArticle);
    if (!PreadAppend(fd, a.start + static_cast<int64_t>(buf.size()), more, buf)) return false;
  }
  if (part == 1) {
    *piece_len = static_cast<int64_t>(he);
  } else {
    *piece_start = a.start + static_cast<int64_t>(bs);
    *piece_len = a.size - static_cast<int64_t>(bs);
  }
  return true;
}

std::string StatusLine(const Slot& k, int part) {
  char line[600];
  snprintf(line, sizeof line, "%d %ld %s %s\r\n", StatusCode(part), static_cast<long>(k.sArticleNumber),
           k.sArticleId.empty() ? "<none@none>" : k.sArticleId.c_str(),
           part == 1 ? "head follows" : part == 2 ? "body follows" : "head and body follows");
  return line;
}

// Whether the piece's last byte is no LF, so that a line end goes before the
// dot line; -1 on a read error.
int NeedsLineEnd(const StoredBytes& a, const std::string& buf, int64_t piece_start, int64_t piece_len) {
  if (piece_len <= 0) return 0;
  size_t last = static_cast<size_t>(piece_start - a.start + piece_len - 1);
  if (last < buf.size()) return buf[last] != '\n' ? 1 : 0;
  char c = 0;
  if (pread(fileno(a.f), &c, 1, static_cast<off_t>(a.start) + static_cast<off_t>(last)) != 1) return -1;
  return c != '\n' ? 1 : 0;
}

// Status line, piece and terminator handed to the send queue at once: in
// one write when the piece is in `buf`, else the piece as a file segment.
// Closes the file; 0, a send error, or -1 when the segment cannot be had.
int QueuePiece(SOCKET s, int slot, StoredBytes& a, std::string& buf, const std::string& status, int64_t piece_start,
               int64_t piece_len, const char* tail, bool quiet) {
  Slot& k = S(slot);
  size_t in_buf = static_cast<size_t>(piece_start - a.start);
  if (in_buf + static_cast<size_t>(piece_len) <= buf.size()) {
    buf.erase(0, in_buf);
    buf.resize(static_cast<size_t>(piece_len));
    buf.insert(0, status);
    buf += tail;
    int err = SendBytes(slot, s, buf.data(), buf.size());
    cclose(a.f);
    return err;
  }
  UniqueFd seg(fcntl(fileno(a.f), F_DUPFD_CLOEXEC, 0));
  cclose(a.f);
  if (!seg.valid()) {
    print("! Error in reading file: %s !\r\n", a.fname.c_str());
    if (!quiet) Reply(slot, "423 Error in servers file\r\n");
    return -1;
  }
  int err = status.empty() ? 0 : SendBytes(slot, s, status.data(), status.size());
  if (err == 0 && ws_send_file(s, std::move(seg), piece_start, static_cast<size_t>(piece_len)) != 1) {
    err = ws_last_error();
    print("SendFullSpeed(%d) - %s (Article aborted)\r\n", slot, SocketErrorText(err).c_str());
  }
  if (err == 0) {
    k.sTrafout += static_cast<long>(piece_len);
    err = SendBytes(slot, s, tail, strlen(tail));
  }
  return err;
}

}  // namespace

// The article goes out from its file: a small one in one write from a reused
// buffer, a large one as a file segment of the send queue (sendfile) between
// the status line and the terminator, a paced one a chunk per tick. No copy
// of a large article is ever held in memory. Articles are stored in wire form
// (dot-stuffed), so their bytes go out as they are.
int SendStoredArticle(SOCKET s, int slot, const std::string& group, long number, int artmode) {
  Slot& k = S(slot);
  const int part = artmode & 0xFF;
  const bool quiet = artmode >= 256;
  StoredBytes a;
  if (int r = OpenStored(slot, group, number, quiet, &a); r != 0) return r;
  auto read_error = [&] {
    cclose(a.f);
    print("! Error in reading file: %s !\r\n", a.fname.c_str());
    if (!quiet) Reply(slot, "423 Error in servers file\r\n");
    return 2;
  };
  if (a.start < 0 || a.size < 0) return read_error();
  std::string& buf = Scratch();
  int64_t piece_start = 0, piece_len = 0;
  bool head_failed = false;
  if (!FindPiece(a, part, buf, &piece_start, &piece_len, &head_failed)) return read_error();
  ++k.ssMessages;
  PrintArticleSubject(slot, aDsp ? buf.substr(0, std::min<size_t>(buf.size(), 4096)) : std::string(), group, number,
                      static_cast<long>(piece_len));
  const std::string status = quiet ? std::string() : StatusLine(k, part);
  if (head_failed) {
    cclose(a.f);
    print(part == 1 ? "Send just header failed !\r\n" : "Send just body failed !\r\n");
    if (!quiet)
      cOut(slot, s, status + (part == 1 ? "\r\nError in servers header!\r\n.\r\n" : "\r\nError in servers body!\r\n.\r\n"));
    return 2;
  }
  const int line_end = NeedsLineEnd(a, buf, piece_start, piece_len);
  if (line_end < 0) return read_error();
  const bool crlf = line_end == 1;
  const bool fast = artmode >= 512 || IsFullSpeed(slot) || send_bytes <= 0;
  if (!fast && piece_len > 4096) {
    // The status line goes out within the first chunk's share.
    k.sFile = a.f;
    k.sOffset = static_cast<size_t>(piece_start);
    k.sLength = static_cast<long>(piece_len);
    k.sBuffer = status;
    k.sMode = MODE_SEND;
    Xfer(slot) = Transfer{false, true, crlf};
    PacedNext(slot, s);
    return 4;
  }
  const char* tail = crlf ? "\r\n.\r\n" : ".\r\n";
  const size_t total = status.size() + static_cast<size_t>(piece_len) + strlen(tail);
  int err = QueuePiece(s, slot, a, buf, status, piece_start, piece_len, tail, quiet);
  if (err < 0) return 2;
  if (err != 0) return 3;
  k.ssBytes += static_cast<long>(total);
  if (!QueueBusy(s, true)) return 0;
  // The reader has not taken the article yet: its next command waits until
  // the queue drains below the window.
  k.sFile = nullptr;
  k.sOffset = 0;
  k.sLength = 0;
  k.sBuffer.clear();
  k.sMode = MODE_SEND;
  Xfer(slot) = Transfer{true, true, false};
  CalcClients();
  WaitForReader(slot);
  return 4;
}

namespace reader {

// Looks a Message-ID up and tells where the article is: 2 stored in a group
// (group name and number set), 128 data store, 8 expired, 1 only the header,
// 0 unknown, -1 index defective.
int Locate(const std::string& msgid, std::string* group, long* number) {
  int saved = tree_nr;
  tree_nr = 1;
  long r = TreeFind(msgid);
  uint32_t flags = r > 0 ? TreeFlags() : 0;
  long code = r > 0 ? TreeInfoField(4) : 0;
  long num = r > 0 ? TreeInfoField(8) : 0;
  tree_nr = saved;
  if (r < 0) return -1;
  if (r == 0) return 0;
  if (flags & kMsgCancelled) return 8;
  if (flags & kMsgDataFile) return 128;
  if (flags & kMsgExpired) return 8;
  if (flags & kMsgGroupFile) {
    // The group the index names, not the reader's current group: an article
    // is only ever sent under its own Message-ID.
    int g = GroupByCode(code);
    if (g <= 0) return 0;
    *group = grp_tab[static_cast<size_t>(g)].grp_name;
    *number = num;
    return 2;
  }
  return 1;
}

}  // namespace reader

void reader::AwaitRelay(int slot) {
  const int id = S(slot).sId;
  const uint64_t wait = ++g_proxy_wait[static_cast<size_t>(slot)];
  SetCallbackTimer(static_cast<unsigned>(std::max(1, proxy_timeout)) * 1000u, [slot, id, wait] {
    Slot& w = S(slot);
    if (w.sUse != kSlotInUse || w.sId != id || w.sMode != MODE_ART_PROXY || g_proxy_wait[static_cast<size_t>(slot)] != wait)
      return;
    // An article on its way to the reader is not cut off: the relay ends
    // the wait.
    for (int i = 1; i <= sMax; ++i)
      if (S(i).sUse == kSlotInUse && S(i).sMode == MODE_UPSTREAM && S(i).as_proxy == slot) {
        AwaitRelay(slot);
        return;
      }
    print("(%d) Proxy wait for %s timed out\r\n", slot, w.as_msgid.c_str());
    w.sMode = MODE_COMMAND;
    w.as_msgid.clear();
    Reply(slot, "430 no such article (proxy timeout)\r\n");
    if (w.sUse == kSlotInUse && w.sId == id) ProcessLines(slot, static_cast<SOCKET>(id));
  });
}

namespace {

// Proxy mode: the reader waits (MODE_ART_PROXY) while the download queue fetches
// the article and an upstream connection relays it. An order that nothing
// will fetch is refused at once; a wait that no relay ends is answered 430
// after "proxy_timeout" seconds, and the commands the reader sent after it
// are answered then, in order. False when the order was refused.
bool StartProxyWait(int slot, const std::string& group, const std::string& msgid, long size, int part) {
  Slot& k = S(slot);
  std::string where = group;
  if (GetGroupNumber(where) == 0) {
    // Asked by Message-ID outside any group: the group is the one its
    // header was filed under, since the article is stored there.
    tree_nr = 1;
    if (TreeFind(msgid) > 0)
      if (int g = GroupByCode(TreeInfoField(kRecWhere)); g > 0) where = grp_tab[static_cast<size_t>(g)].grp_name;
  }
  if (aDsp) print("OrderByMsgID(%s)[%s]\r\n", msgid.c_str(), group.c_str());
  // The reader enters the wait only once the order stands: an order that
  // fails at once must not release (and answer) a reader whose command is
  // still being handled here.
  if (OrderDownload(where, msgid, size) != 0) return false;
  k.as_msgid = msgid;
  k.sProxyPart = part;
  k.sMode = MODE_ART_PROXY;
  if (aDsp) print("Socket(%d) set to proxy mode\r\n", slot);
  AwaitRelay(slot);
  return true;
}

}  // namespace

void reader::ProxyResume(int slot) {
  Slot& k = S(slot);
  if (k.sUse != kSlotInUse || k.sMode != MODE_COMMAND) return;
  ++g_proxy_wait[static_cast<size_t>(slot)];
  ProcessLines(slot, static_cast<SOCKET>(k.sId));
}

int reader::ProxyServeStored(int slot) {
  Slot& k = S(slot);
  if (k.sUse != kSlotInUse || k.sMode != MODE_ART_PROXY) return 1;
  const SOCKET s = static_cast<SOCKET>(k.sId);
  const std::string msgid = k.as_msgid;
  const long number = k.sArticleNumber;
  k.sMode = MODE_COMMAND;
  k.as_msgid.clear();
  ++g_proxy_wait[static_cast<size_t>(slot)];
  // An article that is still not there must not start another wait.
  std::string g;
  long n = 0;
  const int where = Locate(msgid, &g, &n);
  if (where != 2 && where != 128) {
    Reply(slot, "430 no such article (no servers - cleanup) \r\n");
  } else if (number > 0 && !k.sGroup.empty()) {
    SendArticleByNumber(s, slot, k.sGroup, number, k.sProxyPart);
  } else {
    SendArticleById(s, slot, k.sGroup, msgid, k.sProxyPart);
  }
  if (k.sUse == kSlotInUse && k.sId == static_cast<int>(s) && k.sMode == MODE_COMMAND) ProcessLines(slot, s);
  return 0;
}

int SendArticleById(SOCKET s, int slot, const std::string& group, const std::string& msgid, int artmode) {
  Slot& k = S(slot);
  bool quiet = artmode >= 256;
  std::string g;
  long number = 0;
  int where = Locate(msgid, &g, &number);
  switch (where) {
    case -1:
      eprint("SendArticleById(%s): the message-ID index is defective\r\n", msgid.c_str());
      if (!quiet) Reply(slot, "430 no such article (index not found)\r\n");
      return 1;
    case 0:
      if (aDsp) print("! Article-ID not found: %s !\r\n", msgid.c_str());
      if (!quiet) Reply(slot, "430 no such article (msgid not found in index)\r\n");
      return 1;
    case 8:
      // Gone here; a server may still have it.
      if (IsLocalProxy(slot) && artmode < 256 && StartProxyWait(slot, group, msgid, 10000, artmode & 0xFF)) return 0;
      if (!quiet) Reply(slot, "430 no such article (msg expired)\r\n");
      return 1;
    default:
      break;
  }
  k.sArticleId = msgid;
  k.sArticleNumber = 0;
  if (where == 128) {
    if (DataGetArticle(2, msgid, 0, group) != 0) {
      if (!quiet) Reply(slot, "430 no such article\r\n");
      return 1;
    }
    return SendStoredArticle(s, slot, group, 0, artmode);
  }
  if (where == 2) return SendStoredArticle(s, slot, g, number, artmode);
  if (IsLocalProxy(slot) && artmode < 256 && StartProxyWait(slot, group, msgid, 10000, artmode & 0xFF)) return 0;
  if (!quiet) Reply(slot, "430 no such article (just header available)\r\n");
  return 1;
}

int SendArticleByNumber(SOCKET s, int slot, const std::string& group, long number, int artmode) {
  Slot& k = S(slot);
  bool quiet = artmode >= 256;
  k.sArticleNumber = static_cast<int>(number);
  int g = GroupOf(group);
  if (g <= 0) {
    if (!quiet) Reply(slot, "411 no such group (" + group + ")\r\n");
    return 1;
  }
  long anz, lo, hi;
  GroupRange(slot, g, &anz, &lo, &hi);
  if (number < lo || number > hi) {
    if (!quiet) Reply(slot, "423 no article with that number\r\n");
    return 1;
  }
  if (!LocalHeader(slot)) {
    if (GetArticleId(group, number) == 0) {
      k.sArticleId = fBuf;
      std::string og;
      long on = 0;
      int where = Locate(fBuf, &og, &on);
      if (where == 128 && DataGetArticle(2, fBuf, number, group) == 0) return SendStoredArticle(s, slot, group, 0, artmode);
      // A cross-post is stored once, in the group its record names.
      if (where == 2 && (og != group || on != number)) return SendStoredArticle(s, slot, og, on, artmode);
    } else {
      if (!quiet) Reply(slot, "423 no article with that number\r\n");
      return 1;
    }
    return SendStoredArticle(s, slot, group, number, artmode);
  }
  if (XmanGetMsgId(group, number) != 0) {
    print("Cannot get internal article-id for local access (%ld)[%s]\r\n", number, group.c_str());
    if (!quiet) Reply(slot, "423 no article with that number\r\n");
    return 1;
  }
  k.sArticleId = res_msgid;
  std::string og;
  long on = 0;
  int where = Locate(res_msgid, &og, &on);
  // Asked by number, what is not there is "no article with that number"
  // (RFC 3977 6.2.1); 430 is for a Message-ID.
  long size = res_lines > 100000 ? res_lines - 100000 : res_lines;
  switch (where) {
    case -1:
      if (!quiet) Reply(slot, "423 no article with that number (main-index tree not found)\r\n");
      return 1;
    case 0:
      if (!quiet) Reply(slot, "423 no article with that number (msgid not found in index)\r\n");
      return 1;
    case 8:
      // The header was kept because a server may still have the article.
      if (IsLocalProxy(slot) && artmode < 256 && StartProxyWait(slot, group, res_msgid, size, artmode & 0xFF))
        return 0;
      if (!quiet) Reply(slot, "423 no article with that number (msg expired)\r\n");
      return 1;
    case 128:
      if (DataGetArticle(2, res_msgid, number, group) != 0) {
        if (!quiet) Reply(slot, "430 no such article\r\n");
        return 1;
      }
      return SendStoredArticle(s, slot, group, 0, artmode);
    case 2:
      return SendStoredArticle(s, slot, og, on, artmode);
    default:
      break;
  }
  if (IsLocalProxy(slot) && artmode < 256 && StartProxyWait(slot, group, res_msgid, size, artmode & 0xFF)) return 0;
  if (!quiet) Reply(slot, "423 no article with that number (just header available)\r\n");
  return 1;
}

// The XOVER reply for first..last, status line included; the lines stream
// from the group's overview (the header store for connections that see every
// header) as the reader takes them.
int Xover(SOCKET s, int slot, const std::string& group, long first, long last) {
  StartOverviewStream(slot, s, group, first, last, false);
  return 0;
}

// The next turn of a streamed reply: 0 it goes on, 1 it ended.
int NonBlockXover(SOCKET s, int slot) { return ContinueStream(slot, s) == 0 ? 0 : 1; }

int SendGroupList(SOCKET s, int slot) {
  Slot& k = S(slot);
  bool header_view = LocalHeader(slot);
  bool local = IsLocalIp(slot) != 0;
  std::string out;
  auto line = [&](const GroupEntry& e) {
    long hi = header_view ? e.grp_headmax : e.grp_max, lo = header_view ? e.grp_headmin : e.grp_min;
    out += e.grp_name + " " + std::to_string(hi) + " " + std::to_string(lo) + " y\r\n";
  };
  int result = 0;
  if (k.sPermission & PERM_GROUPS) {
    int n = (k.sPermission >> 16) & 0x7FFF;
    std::string path = PathJoin(PathJoin(startdir, DirName("jobs")), "multi" + std::to_string(n) + ".gtx");
    CFile f(path, "rb");
    if (!f) {
      print("Special grouplist not available (%s)\r\n", path.c_str());
      result = 1;
    } else {
      std::string name;
      while (fgetscr(name, 2001, f.get())) {
        if (name.empty() || name[0] == ';' || name[0] == ' ') continue;
        int g = GroupOf(name);
        if (g <= 0) {
          print("Non existing group in external grouplist (%s)\r\n", name.c_str());
          continue;
        }
        line(grp_tab[static_cast<size_t>(g)]);
      }
    }
  } else {
    for (long g = 1; g <= group_anz; ++g) {
      const GroupEntry& e = grp_tab[static_cast<size_t>(g)];
      if (e.grp_crdate < sgrp_date || (e.grp_crdate == sgrp_date && e.grp_crtime < sgrp_time)) continue;
      if (!local) {
        if (e.grp_name.find('.') == std::string::npos) continue;
        if (e.grp_friends ? !k.sFriend : !e.grp_visible) continue;
      }
      line(e);
    }
  }
  out += ".\r\n";
  cOut(slot, s, out);
  return result;
}

void reader::ResumeDelivery(int slot) {
  const int id = S(slot).sId;
  SetCallbackTimer(0, [slot, id] {
    const Slot& k = S(slot);
    if (k.sUse == kSlotInUse && k.sId == id) DeliveryNext(slot, static_cast<SOCKET>(id));
  });
}

void DeliveryNext(int slot, SOCKET s) {
  Slot& k = S(slot);
  if (k.sMode == MODE_NEWNEWS) return NewnewsNext(slot, s);
  if (k.sMode == MODE_SEND || k.sMode == MODE_SEND_WAIT || k.sMode == MODE_XOVER) {
    PacedNext(slot, s);
    return;
  }
  if (k.sMode == MODE_FAST_XOVER) {
    if (ContinueStream(slot, s) == 0) return;
    k.sMode = MODE_COMMAND;
    CalcClients();
    ProcessLines(slot, s);
  }
}
