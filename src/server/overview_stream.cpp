// Overview ranges, article lists and header values streamed from the
// group's lists. A reply is never built whole: each turn reads the next
// lines of its list and queues them until the reader's window is full or
// the turn's time is used, so a reply of any length costs neither memory
// nor the loop more than one turn at a time.
#include "server/overview_stream.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "server/access.h"
#include "server/mainloop.h"
#include "server/nntp.h"
#include "server/reader_internal.h"
#include "server/slots.h"
#include "store/article.h"
#include "store/base.h"
#include "store/index_lookup.h"

namespace reader {

namespace {

constexpr size_t kTurnBytes = 64 * 1024;  // queued at once
constexpr size_t kMaxHead = 65536;        // of an article searched for a header

// The overview fields a header value can be taken from (the field number of
// the stored line).
struct OverviewHeader {
  const char* name;
  int field;
};
constexpr OverviewHeader kOverviewHeaders[] = {
    {"subject", 1}, {"from", 2}, {"date", 3}, {"message-id", 4}, {"references", 5},
    {":bytes", 6},  {"bytes", 6}, {":lines", 7}, {"lines", 7},
};

enum class What { kOverview, kNumbers, kHeader };
enum class From {
  kList,        // the lines of a ListCursor
  kHeaderIdx,   // header numbers from "x-idx.dat"
  kFiles,       // one article file per number (no local overview)
};

struct ReplyStream {
  SOCKET sock = INVALID_SOCKET;
  What what = What::kOverview;
  From from = From::kList;
  ListKind kind = ListKind::kLocalOverview;
  ListCursor cursor;
  HeaderNumberCursor numbers;
  // A line read ahead to learn whether the range is empty.
  bool primed = false;
  long primed_number = 0;
  std::string primed_text;
  long next = 0, last = 0;  // the walk of From::kFiles
  int field = -1;           // overview field of a header value; -1 read the article
  std::string header;       // the header name the article is searched for
  bool xhdr = false;        // XHDR marks a missing value "(none)"
  bool remote = false;      // moderated articles without approval stay hidden
  bool header_view = false;
  std::string group;
  // The status line goes out with the first lines: two small sends would
  // meet Nagle's algorithm and the reader's delayed acknowledgement.
  std::string status;
};

std::vector<std::unique_ptr<ReplyStream>>& Streams() {
  static std::vector<std::unique_ptr<ReplyStream>> streams(kSlotCount);
  return streams;
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Streams of connections that are gone hold an open file: they are dropped
// whenever a stream starts, and on the one-second tick.
void DropStale() {
  auto& all = Streams();
  for (int i = 1; i < kSlotCount; ++i) {
    auto& p = all[static_cast<size_t>(i)];
    if (!p) continue;
    const Slot& k = S(i);
    if (k.sUse != kSlotInUse || static_cast<SOCKET>(k.sId) != p->sock || k.sMode != MODE_FAST_XOVER) p.reset();
  }
}

ReplyStream& NewStream(int slot, SOCKET s) {
  DropStale();
  auto& p = Streams()[static_cast<size_t>(slot)];
  p = std::make_unique<ReplyStream>();
  p->sock = s;
  return *p;
}

// The value of header `name` in an article's head (continuation lines joined),
// or false when the head has none.
bool HeaderValue(std::string_view head, const std::string& name, std::string* value) {
  size_t p = 0;
  while (p < head.size()) {
    size_t nl = head.find('\n', p);
    size_t e = nl == std::string_view::npos ? head.size() : nl;
    std::string_view line = head.substr(p, e - p);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return false;
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      *value = Trim(line.substr(name.size() + 1));
      // Folded continuation lines belong to the value.
      while (nl != std::string_view::npos && nl + 1 < head.size() && (head[nl + 1] == ' ' || head[nl + 1] == '\t')) {
        size_t from = nl + 1;
        nl = head.find('\n', from);
        std::string_view more = head.substr(from, (nl == std::string_view::npos ? head.size() : nl) - from);
        *value += ' ';
        *value += Trim(more);
      }
      return true;
    }
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return false;
}

// The first bytes of an article: by its file in the group, else where its
// Message-ID record says it is.
bool ArticleHead(const ReplyStream& r, long number, std::string_view msgid, std::string* head) {
  std::string path;
  if (!r.header_view) path = ArticlePath(r.group, number);
  if (path.empty() || !FileExists(path)) {
    if (msgid.empty()) return false;
    std::string og;
    long on = 0;
    int where = Locate(std::string(msgid), &og, &on);
    if (where == 2) {
      path = ArticlePath(og, on);
    } else if (where == 128) {
      if (DataGetArticle(2, std::string(msgid), number, r.group) != 0) return false;
      head->resize(static_cast<size_t>(std::clamp<long>(base_length, 0, static_cast<long>(kMaxHead))));
      size_t n = fread(head->data(), 1, head->size(), base_fp);
      cclose(base_fp);
      base_fp = nullptr;
      head->resize(n);
      return true;
    } else {
      return false;
    }
  }
  CFile f(path, "rb");
  if (!f) return false;
  head->resize(kMaxHead);
  head->resize(fread(head->data(), 1, head->size(), f.get()));
  return true;
}

// One reply line for a live list line.
void EmitLine(ReplyStream& r, long number, std::string_view text, std::string* out) {
  switch (r.what) {
    case What::kOverview:
      out->append(text);
      *out += "\r\n";
      return;
    case What::kNumbers:
      *out += std::to_string(number) + "\r\n";
      return;
    case What::kHeader: {
      std::string value;
      bool have;
      if (r.field >= 0) {
        value = std::string(OverviewField(text, r.field));
        have = !value.empty();
      } else {
        std::string head;
        have = ArticleHead(r, number, ListLineMessageId(r.kind, text), &head) && HeaderValue(head, r.header, &value);
      }
      *out += std::to_string(number) + " " + (have ? value : r.xhdr ? "(none)" : "") + "\r\n";
      return;
    }
  }
}

// The next item of the stream, whatever its source: 1 an item, 0 none yet
// (a walk over article files takes a few numbers a call), -1 the end.
int NextItem(ReplyStream& r, long* number, std::string_view* text, std::string* hold) {
  if (r.primed) {
    r.primed = false;
    *hold = std::move(r.primed_text);
    *number = r.primed_number;
    *text = *hold;
    return 1;
  }
  switch (r.from) {
    case From::kList:
      return r.cursor.Next(number, text) ? 1 : -1;
    case From::kHeaderIdx:
      *text = {};
      return r.numbers.Next(number) ? 1 : -1;
    case From::kFiles:
      for (int i = 0; i < 16 && r.next <= r.last; ++i) {
        long n = r.next++;
        if (!OverviewFromFile(ArticlePath(r.group, n), n, hold)) continue;
        if (r.remote && xNonApproved) continue;
        if (hold->size() >= 2 && hold->compare(hold->size() - 2, 2, "\r\n") == 0) hold->resize(hold->size() - 2);
        *number = n;
        *text = *hold;
        return 1;
      }
      return r.next <= r.last ? 0 : -1;
  }
  return -1;
}

// Reads one item ahead; false when the range holds nothing. A walk over
// article files that finds nothing within one turn's time counts as not
// empty (the reply then may be "224" with no lines).
bool Prime(ReplyStream& r) {
  const int64_t until = NowUs() + kStreamSliceMs * 1000;
  long n;
  std::string_view t;
  std::string hold;
  for (;;) {
    int got = NextItem(r, &n, &t, &hold);
    if (got < 0) return false;
    if (got > 0) {
      r.primed_text = std::string(t);
      r.primed_number = n;
      r.primed = true;
      return true;
    }
    if (NowUs() > until) return true;
  }
}

void Begin(int slot, SOCKET s) {
  Slot& k = S(slot);
  k.sMode = MODE_FAST_XOVER;
  k.sTimer = 0;
  CalcClients();
  if (ContinueStream(slot, s) != 0) {
    k.sMode = MODE_COMMAND;
    CalcClients();
  }
}

}  // namespace

void StartOverviewStream(int slot, SOCKET s, const std::string& group, long first, long last, bool over) {
  Slot& k = S(slot);
  ReplyStream& r = NewStream(slot, s);
  r.what = What::kOverview;
  r.group = group;
  r.header_view = LocalHeader(slot);
  r.remote = !IsThisMachine(k.sIP);
  if (aDsp) print("(%d) Sending Xover(%s)[%ld-%ld]\r\n", slot, group.c_str(), first, last);
  bool any = first <= last;
  if (any) {
    if (r.header_view) {
      r.kind = ListKind::kHeaderStore;
      if (!r.cursor.Open(group, r.kind, first, last)) print("XoverLocal(): Could not read XA-Pos\r\n");
    } else if (!r.cursor.Open(group, ListKind::kLocalOverview, first, last)) {
      if (aDsp) print("Cannot open local xover file (%s) - sending from directory (slow)\r\n", group.c_str());
      r.from = From::kFiles;
      r.next = first;
      r.last = last;
    }
    any = Prime(r);
  }
  if (!any && over) {
    Streams()[static_cast<size_t>(slot)].reset();
    Reply(slot, "423 No articles in that range\r\n");
    return;
  }
  if (!any) {
    Streams()[static_cast<size_t>(slot)].reset();
    Reply(slot, "224 Overview information follows\r\n.\r\n");
    return;
  }
  r.status = "224 Overview information follows\r\n";
  Begin(slot, s);
}

void StartNumberStream(int slot, SOCKET s, const std::string& group, long first, long last,
                       const std::string& status) {
  ReplyStream& r = NewStream(slot, s);
  r.what = What::kNumbers;
  r.group = group;
  r.header_view = LocalHeader(slot);
  r.status = status;
  bool ok = first <= last;
  if (ok && r.header_view) {
    r.from = From::kHeaderIdx;
    ok = r.numbers.Open(group, first, last);
  } else if (ok) {
    r.kind = ListKind::kArticleIndex;
    ok = r.cursor.Open(group, r.kind, first, last);
  }
  if (!ok) {
    Streams()[static_cast<size_t>(slot)].reset();
    Reply(slot, status + ".\r\n");
    return;
  }
  Begin(slot, s);
}

void StartHeaderStream(int slot, SOCKET s, const std::string& group, const std::string& field, long first,
                       long last, bool hdr) {
  ReplyStream& r = NewStream(slot, s);
  r.what = What::kHeader;
  r.group = group;
  r.header_view = LocalHeader(slot);
  r.xhdr = !hdr;
  r.header = field;
  for (const OverviewHeader& h : kOverviewHeaders)
    if (field == h.name) r.field = h.field;
  bool any = first <= last;
  if (any) {
    // The overview lines carry the common fields; other headers are read
    // from the articles those lines name.
    r.kind = r.header_view ? ListKind::kHeaderStore
             : r.field >= 0 ? ListKind::kLocalOverview
                            : ListKind::kArticleIndex;
    if (!r.cursor.Open(group, r.kind, first, last) && r.kind == ListKind::kLocalOverview) {
      r.kind = ListKind::kArticleIndex;
      r.field = -1;
      if (!r.cursor.Open(group, r.kind, first, last)) any = false;
    }
    if (r.field < 0 && r.header.rfind(':', 0) == 0) r.header.erase(0, 1);
    any = any && Prime(r);
  }
  if (!any && hdr) {
    Streams()[static_cast<size_t>(slot)].reset();
    Reply(slot, "423 No articles in that range\r\n");
    return;
  }
  r.status = hdr ? "225 Headers follow\r\n" : "221 Header follows\r\n";
  if (!any) {
    Reply(slot, r.status + ".\r\n");
    Streams()[static_cast<size_t>(slot)].reset();
    return;
  }
  Begin(slot, s);
}

void HeaderById(int slot, const std::string& field, const std::string& msgid, bool hdr) {
  std::string og;
  long on = 0;
  int where = Locate(msgid, &og, &on);
  if (where != 2 && where != 128) {
    Reply(slot, "430 no such article\r\n");
    return;
  }
  ReplyStream r;
  r.group = og;
  r.header_view = true;  // found by its Message-ID, not by a number
  std::string head, value;
  if (!ArticleHead(r, 0, msgid, &head)) {
    Reply(slot, "430 no such article\r\n");
    return;
  }
  bool have;
  if (field == ":bytes" || field == "bytes") {
    // The size of the article file, as the overview line gives it.
    std::string ov;
    have = where == 2 && OverviewFromFile(ArticlePath(og, on), on, &ov);
    if (have) value = std::string(OverviewField(ov, 6));
  } else {
    std::string name = field == ":lines" ? "lines" : field;
    have = HeaderValue(head, name, &value);
  }
  if (!have) value = hdr ? "" : "(none)";
  Reply(slot, std::string(hdr ? "225 Headers follow\r\n0 " : "221 Header follows\r\n" + msgid + " ") + value +
                  "\r\n.\r\n");
}

int ContinueStream(int slot, SOCKET s) {
  auto& p = Streams()[static_cast<size_t>(slot)];
  if (!p || p->sock != s) return 1;
  ReplyStream& r = *p;
  Slot& k = S(slot);
  const int64_t until = NowUs() + kStreamSliceMs * 1000;
  std::string out, hold;
  for (;;) {
    // A full window: the write event of the drained queue brings the next turn.
    if (ws_pending_out(s) >= kStreamWindow) return 0;
    out = std::move(r.status);
    r.status.clear();
    bool more = true;
    int checked = 0;
    while (out.size() < kTurnBytes) {
      long n;
      std::string_view t;
      int got = NextItem(r, &n, &t, &hold);
      if (got < 0) {
        more = false;
        break;
      }
      if (got > 0) EmitLine(r, n, t, &out);
      // Article reads are slow: the clock is asked after each of them.
      if ((r.field < 0 && r.what == What::kHeader) || r.from == From::kFiles || ++checked % 64 == 0)
        if (NowUs() > until) break;
    }
    if (!more) {
      if (r.cursor.Truncated()) print("Unexpected end in header-file during send! (%s)\r\n", r.group.c_str());
      out += ".\r\n";
    }
    if (!out.empty()) {
      if (SocketSendData(s, out) != 1) {
        print("Xover aborted. Error in Sending (%s).\r\n", SocketErrorText(ws_last_error()).c_str());
        p.reset();
        return 2;
      }
      k.sTrafout += static_cast<long>(out.size());
      k.ssBytes += static_cast<long>(out.size());
      out.clear();
    }
    if (!more) {
      if (aDsp) print("(%d) Sending Xover finished .\r\n", slot);
      p.reset();
      return 1;
    }
    if (NowUs() > until) {
      if (ws_pending_out(s) < kStreamWindow) ResumeDelivery(slot);
      return 0;
    }
  }
}

void ReleaseClosedStreams() { DropStale(); }

}  // namespace reader
