// Article and overview delivery to readers: articles by number and by
// Message-ID, overview lines, the group list, and the paced transfers that
// share "send_bytes" among remote readers.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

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
#include "upstream/session.h"

long sgrp_date = 0, sgrp_time = 0;

namespace reader {

namespace {
constexpr size_t kChunkMax = 8192;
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

// The head runs to the first empty line; the body follows it.
void SplitArticle(const std::string& a, size_t* head_end, size_t* body_start) {
  size_t p = 0;
  *head_end = a.size();
  *body_start = a.size();
  while (p < a.size()) {
    size_t nl = a.find('\n', p);
    if (nl == std::string::npos) break;
    size_t len = nl - p;
    if (len == 0 || (len == 1 && a[p] == '\r')) {
      *head_end = p;
      *body_start = nl + 1;
      return;
    }
    p = nl + 1;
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
// Paced transfers: the text to send lives in sBuffer; sOffset is what went out.

void FinishTransfer(int slot, const char* label) {
  Slot& k = S(slot);
  k.sMode = MODE_COMMAND;
  k.sTimer = 0;
  k.sBuffer.clear();
  k.sOffset = 0;
  k.sTimerAct = timer_inact;
  Status(slot, label, "done.");
  CalcClients();
}

// Sends the next chunk of a paced transfer; at most one chunk per second
// shares "send_bytes" among the sending connections.
void PacedNext(int slot, SOCKET s) {
  Slot& k = S(slot);
  if (k.sMode == MODE_SEND_WAIT) k.sMode = MODE_SEND;
  if (ws_pending_out(s) > 0) {
    // The reader has not taken the last chunk yet: wait for its write event.
    k.sMode = k.sMode == MODE_XOVER ? MODE_XOVER : MODE_SEND_WAIT;
    k.sTimerAct = 300;
    return;
  }
  size_t left = k.sBuffer.size() - k.sOffset;
  if (left == 0) {
    FinishTransfer(slot, k.sMode == MODE_XOVER ? "Xover:" : "Send:");
    ProcessLines(slot, s);
    return;
  }
  CalcClients();
  long chunk = send_bytes / std::max(1, send_active_clients);
  if (chunk <= 0) chunk = send_bytes > 0 ? send_bytes : 1024;
  size_t n = std::min<size_t>({left, static_cast<size_t>(chunk), kChunkMax});
  if (cOut(slot, s, k.sBuffer.substr(k.sOffset, n)) != 0) {
    print("! Abort the sending of the article!\r\n");
    FinishTransfer(slot, "Article:");
    Status(slot, "Article:", "ERROR: Sending aborted");
    return;
  }
  k.sOffset += n;
  k.ssBytes += static_cast<long>(n);
  if (k.sOffset >= k.sBuffer.size()) {
    FinishTransfer(slot, k.sMode == MODE_XOVER ? "Xover:" : "Send:");
    ProcessLines(slot, s);
    return;
  }
  k.sTimer = 1;
  k.sTimerAct = 300;
}

// Sends a whole reply: at once to full-speed readers, paced to the others.
int Deliver(int slot, SOCKET s, std::string text, int mode, bool paced) {
  Slot& k = S(slot);
  if (!paced) {
    k.ssBytes += static_cast<long>(text.size());
    return cOut(slot, s, text) == 0 ? 0 : 3;
  }
  k.sBuffer = std::move(text);
  k.sOffset = 0;
  k.sMode = mode;
  PacedNext(slot, s);
  return 4;
}

// ---------------------------------------------------------------------------
// Delivery.

std::string ReadFileText(const std::string& path, bool* ok) {
  std::string t;
  *ok = ReadWholeFile(path, t);
  return t;
}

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
  if (!hDsp) return;
  size_t he, bs;
  SplitArticle(text, &he, &bs);
  std::string head = text.substr(0, he);
  for (const char* h : {"Subject: ", "From: ", "Date: ", "Newsgroups: ", "Lines: "}) {
    size_t p = head.find(h);
    if (p == std::string::npos) continue;
    size_t e = head.find('\r', p);
    print("<-(%d) %s\r\n", slot, head.substr(p, e == std::string::npos ? std::string::npos : e - p).c_str());
  }
  (void)number;
}

int SendArticle(SOCKET s, int slot, const std::string& group, long number, int artmode) {
  Slot& k = S(slot);
  int part = artmode & 0xFF;
  bool quiet = artmode >= 256;
  std::string text;
  bool ok = false;
  if (number == 0) {
    if (!base_fp) return 1;
    text.resize(static_cast<size_t>(std::max(0L, base_length)));
    ok = fread(text.data(), 1, text.size(), base_fp) == text.size();
    cclose(base_fp);
    base_fp = nullptr;
    if (!ok) {
      print("! Error in reading file: %s !\r\n", base_fname.c_str());
      if (!quiet) Reply(slot, "423 Error in servers file\r\n");
      return 2;
    }
  } else {
    std::string path = ArticlePath(group, number);
    text = ReadFileText(path, &ok);
    if (!ok && IsLocalProxy(slot)) {
      OrderByArticle(group, number);
      text = ReadFileText(path, &ok);
    }
    if (!ok) {
      print("Cannot send article: %ld (%s) Error:%d!\r\n", number, group.c_str(), errno);
      if (!quiet) Reply(slot, "430 no such article\r\n");
      return FileExists(path) ? 1 : 101;
    }
  }
  ++k.ssMessages;
  size_t he, bs;
  SplitArticle(text, &he, &bs);
  PrintArticleSubject(slot, text.substr(0, std::min<size_t>(text.size(), 4096)), group, number,
                      static_cast<long>(text.size()));
  std::string out;
  if (!quiet) {
    char line[600];
    snprintf(line, sizeof line, "%d %ld %s %s\r\n", StatusCode(part), static_cast<long>(k.sArticleNumber),
             k.sArticleId.empty() ? "<none@none>" : k.sArticleId.c_str(),
             part == 1 ? "head follows" : part == 2 ? "body follows" : "head and body follows");
    out = line;
  }
  std::string piece = part == 1 ? text.substr(0, he) : part == 2 ? text.substr(bs) : text;
  if (!piece.empty() && piece.back() != '\n') piece += "\r\n";
  out += piece;
  out += ".\r\n";
  bool paced = !(artmode >= 512 || IsFullSpeed(slot)) && out.size() > 4096;
  return Deliver(slot, s, std::move(out), MODE_SEND, paced);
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
    return SendArticle(s, slot, group, 0, artmode);
  }
  if (where == 2) return SendArticle(s, slot, g, number, artmode);
  if (IsLocalProxy(slot) && artmode < 256) {
    k.as_msgid = msgid;
    k.sMode = MODE_ART_PROXY;
    if (aDsp) print("Socket(%d) set to proxy mode\r\n", slot);
    if (OrderDownload(group, msgid, 10000) == 0) return 0;
    k.sMode = MODE_COMMAND;
  }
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
      if (where == 128 && DataGetArticle(2, fBuf, number, group) == 0) return SendArticle(s, slot, group, 0, artmode);
      // A cross-post is stored once, in the group its record names.
      if (where == 2 && (og != group || on != number)) return SendArticle(s, slot, og, on, artmode);
    } else {
      if (!quiet) Reply(slot, "423 no article with that number\r\n");
      return 1;
    }
    return SendArticle(s, slot, group, number, artmode);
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
  switch (where) {
    case -1:
      if (!quiet) Reply(slot, "430 no such article (main-index tree not found)\r\n");
      return 1;
    case 0:
      if (!quiet) Reply(slot, "430 no such article (msgid not found in index)\r\n");
      return 1;
    case 8:
      if (!quiet) Reply(slot, "430 no such article (msg expired)\r\n");
      return 1;
    case 128:
      if (DataGetArticle(2, res_msgid, number, group) != 0) {
        if (!quiet) Reply(slot, "430 no such article\r\n");
        return 1;
      }
      return SendArticle(s, slot, group, 0, artmode);
    case 2:
      return SendArticle(s, slot, og, on, artmode);
    default:
      break;
  }
  if (IsLocalProxy(slot) && artmode < 256) {
    k.as_msgid = res_msgid;
    k.sMode = MODE_ART_PROXY;
    long size = res_lines > 100000 ? res_lines - 100000 : res_lines;
    if (OrderDownload(group, res_msgid, size) == 0) return 0;
    k.sMode = MODE_COMMAND;
  }
  if (!quiet) Reply(slot, "430 no such article (just header available)\r\n");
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
    if (k.sUse == 1 && k.sId == id) DeliveryNext(slot, static_cast<SOCKET>(id));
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
