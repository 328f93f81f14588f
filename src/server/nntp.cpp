#include "server/nntp.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "server/access.h"
#include "server/mainloop.h"
#include "server/netdate.h"
#include "server/slots.h"
#include "store/base.h"
#include "store/article.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/xover.h"
#include "upstream/hosts.h"
#include "upstream/session.h"

long sgrp_date = 0, sgrp_time = 0;

namespace {

// Flags of a message-ID record.
constexpr uint32_t kFlagHeader = 1, kFlagStored = 2, kFlagCancelled = 4, kFlagExpired = 8, kFlagData = 128;
constexpr size_t kMaxReadBuffer = 64 * 1024;       // unread commands kept per connection
constexpr size_t kMaxPostSize = 64u << 20;         // a larger post is refused
constexpr size_t kChunkMax = 8192;

Slot& S(int slot) { return slots[static_cast<size_t>(slot)]; }

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(0, 1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  return s;
}

bool NoGroup(const Slot& k) { return k.sGroup.find('<') != std::string::npos || k.sGroup.empty(); }

int GroupOf(const std::string& name) { return GetGroupNumber(name); }

bool LocalHeader(int slot) { return IsLocalHeader(slot) != 0; }

void Reply(int slot, const std::string& text);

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

std::string ArticlePath(const std::string& group, long number) {
  char name[32];
  snprintf(name, sizeof name, "%08ld.ntx", number);
  return PathJoin(PathJoin(serverdir, group), name);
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

void ProcessLines(int slot, SOCKET s);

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

bool OverviewFromFile(const std::string& path, long number, std::string* line);

}  // namespace

namespace {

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

}  // namespace

namespace {

int StatusCode(int part) { return part == 1 ? 221 : part == 2 ? 222 : 220; }

}  // namespace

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

namespace {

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
  if (flags & kFlagCancelled) return 8;
  if (flags & kFlagData) return 128;
  if (flags & kFlagExpired) return 8;
  if (flags & kFlagStored) {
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

}  // namespace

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
      if (Locate(fBuf, &og, &on) == 128 && DataGetArticle(2, fBuf, number, group) == 0)
        return SendArticle(s, slot, group, 0, artmode);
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

int Xover(SOCKET s, int slot, const std::string& group, long first, long last) {
  print("(%d) Sending Xover(%s)[%ld-%ld]\r\n", slot, group.c_str(), first, last);
  std::string out;
  std::string dir = PathJoin(serverdir, group);
  CFile f(PathJoin(dir, "!xoverloc.txt"), "rb");
  bool local = IsThisMachine(S(slot).sIP);
  if (f) {
    std::string line;
    long lines = 0;
    while (fgetscr(line, 1 << 20, f.get())) {
      if (++lines % 100 == 0) LoopTest(0);
      if (line.empty() || line[0] == '*') continue;
      long n = ParseLong(line);
      if (n < first) continue;
      if (n > last) break;
      out += line;
      out += "\r\n";
    }
  } else {
    print("Sending from directory (slow)\r\n");
    for (long n = first; n <= last; ++n) {
      std::string line;
      if (!OverviewFromFile(ArticlePath(group, n), n, &line)) continue;
      // Moderated articles without approval stay hidden from remote readers.
      if (!local && xNonApproved) continue;
      out += line;
    }
  }
  out += ".\r\n";
  bool paced = !IsFullSpeed(slot) && out.size() > static_cast<size_t>(send_bytes);
  Deliver(slot, s, std::move(out), MODE_XOVER, paced);
  return 0;
}

int NonBlockXover(SOCKET s, int slot) {
  PacedNext(slot, s);
  return S(slot).sMode == MODE_XOVER ? 0 : 1;
}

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

// ---------------------------------------------------------------------------
// Posting.

void PostCounter(int delta) {
  post_in_progress += delta;
  if (aDsp) print("post_in_progress: %d\r\n", post_in_progress);
  if (post_in_progress < 0) {
    eprint("post_in_progress got negative (%d)- internal bug.\r\n", post_in_progress);
    post_in_progress = 0;
  }
}

void PostRelease(int slot) {
  Slot& k = S(slot);
  if (k.sFile) cclose(k.sFile);
  k.sFile = nullptr;
  k.as_filename.clear();
  k.as_newsgroup.clear();
  k.sBuffer.clear();
}

int NewArticle(const std::string& file, int ihave) {
  if (ihave && aDsp) print("NewArticle - via ihave.\r\n");
  std::string text;
  if (!ReadWholeFile(file, text)) {
    print("! Posting failed: Cant open src-file(%s) !\r\n", file.c_str());
    return 1;
  }
  std::string group, msgid, path, out;
  bool has_date = false, has_lines = false, has_reader = false, approved = false, in_head = true;
  long body_lines = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (in_head && l.empty()) {
      if (group.find("!mod!") != std::string::npos && !approved) {
        print("! Incoming message is not approved !\r\n");
        return -1;
      }
      if (!msgid.empty()) {
        std::string og;
        long on;
        int where = Locate(msgid, &og, &on);
        if (where == 2 || where == 128) return -3;
      }
      if (!has_date) out += "Date: " + CreateNetDate() + "\r\n";
      if (msgid.empty()) {
        msgid = CreateOwnMessageId();
        out += "Message-ID: " + msgid + "\r\n";
      }
      out += path.empty() ? "Path: " + MyName + "." + MyDomain + "!not-for-mail\r\n"
                          : "Path: " + MyName + "." + MyDomain + "!" + path + "\r\n";
      in_head = false;
      // Lines and X-Newsreader need the body count: added after the copy.
      out += "\x01LINES\x01";
      if (!has_reader) out += "X-Newsreader: Brisel\r\n";
      out += "\r\n";
      continue;
    }
    if (in_head) {
      std::string low = Lower(l.substr(0, 16));
      if (low.rfind("newsgroups:", 0) == 0) {
        group = Trim(l.substr(11));
        group = group.substr(0, group.find(','));
        group = group.substr(0, group.find(' '));
      } else if (low.rfind("message-id:", 0) == 0) {
        msgid = Trim(l.substr(11));
      } else if (low.rfind("path:", 0) == 0) {
        path = Trim(l.substr(5));
        continue;
      } else if (low.rfind("lines:", 0) == 0) {
        has_lines = true;
      } else if (low.rfind("date:", 0) == 0) {
        has_date = true;
      } else if (low.rfind("x-newsreader:", 0) == 0) {
        has_reader = true;
      } else if (low.rfind("approved:", 0) == 0) {
        approved = true;
      }
    } else {
      ++body_lines;
    }
    out += l + "\r\n";
  }
  if (in_head) return 1;
  size_t mark = out.find("\x01LINES\x01");
  out.replace(mark, 7, has_lines ? std::string() : "Lines: " + std::to_string(body_lines) + "\r\n");
  int g = GroupOf(group);
  if (g <= 0) {
    print("Post to non exisiting newsgroup (%s)\r\n", group.c_str());
    return 1;
  }
  std::string des = PathJoin(serverdir, "!postok.txt");
  if (aDsp) print("Write new desfile: (%s)\r\n", des.c_str());
  if (!WriteFileAtomic(des, out)) {
    print("! Error in writing Msg-Des-File !\r\n");
    return -1;
  }
  if (!RemoveFile(file)) print("! Removing original posted message failed (%s)!\r\n", file.c_str());
  if (XmanPostArticle(group, des, msgid) != 0) {
    print("Post: Error in XManAddArticle(%s)[%s]\r\n", group.c_str(), msgid.c_str());
    return -1;
  }
  if (aDsp) print("Posting ok.\r\n");
  return 0;
}

namespace {

bool PostAllowed(int slot) {
  const Slot& k = S(slot);
  if (k.sPermission & PERM_NOPOST) return false;
  if (access_posting > 0 && !IsLocalIp(slot) && !(k.sPermission & PERM_POST)) return false;
  return true;
}

void StartPost(int slot, SOCKET, bool ihave, const std::string& arg) {
  Slot& k = S(slot);
  if (ihave) {
    print("(%d) iHave(%s) sends an article\r\n", slot, k.asHostName.c_str());
    if (access_ihave > 0 && !IsLocalIp(slot) && !(k.sPermission & PERM_IHAVE)) {
      Reply(slot, "440 Error: No ihave access.\r\n");
      return;
    }
    size_t lt = arg.find('<');
    if (lt == std::string::npos) {
      Reply(slot, "437 article not wanted - do not send it. (Syntax-Error)\r\n");
      return;
    }
    std::string id = Trim(arg.substr(lt));
    int saved = tree_nr;
    tree_nr = 1;
    long r = TreeFind(id);
    uint32_t flags = r > 0 ? TreeFlags() : 0;
    tree_nr = saved;
    if (flags & (kFlagStored | kFlagCancelled | kFlagExpired | kFlagData)) {
      print("     article already here (%s).\r\n", id.c_str());
      Reply(slot, "435 article not wanted - do not send it. (Already here)\r\n");
      return;
    }
  } else {
    if (!PostAllowed(slot)) {
      print("(%d) Access(POST) rejected for (%s) [%s]\r\n", slot, k.asHostName.empty() ? "???" : k.asHostName.c_str(),
            IpToIps(k.sIP).c_str());
      Reply(slot, "440 Error: No posting allowed.\r\n");
      return;
    }
    print("(%d) Post(%s) sends an article\r\n", slot, k.asHostName.c_str());
  }
  long n = CreateNumber(datadir, "!postctr.txt", 0);
  if (n < 0) {
    eprint("Cannot write the new posting counter !\r\n");
    Reply(slot, "440 Error: Posting not possible - Internal error 1.\r\n");
    return;
  }
  char name[32];
  snprintf(name, sizeof name, "post%04ld.txt", n);
  std::string path = PathJoin(tempdir, name);
  FILE* f = copen(path.c_str(), "wb");
  if (!f) {
    Reply(slot, std::string(ihave ? "436 Error: Cannot create Posting File (" : "440 Error: Cannot create Posting File (") +
                    name + (ihave ? "). TRy later.\r\n" : "). Try later.\r\n"));
    return;
  }
  k.sFile = f;
  k.as_filename = path;
  k.as_newsgroup = "p_newsgroup";
  k.sPostHead = 1;
  k.sLength = 0;
  k.as_min_age = 0;
  k.sMode = MODE_POST;
  k.sMode2 = ihave ? 2 : 1;
  k.sTimerAct = to_incoming;
  PostCounter(1);
  Reply(slot, ihave ? "335 send article to be transfered. End with <CR-LF>.<CR-LF>\r\n"
                    : "340 send article to be posted. End with <CR-LF>.<CR-LF>\r\n");
}

void EndPost(int slot, SOCKET s, bool failed) {
  Slot& k = S(slot);
  k.sPostFailed = false;
  bool ihave = k.sMode2 == 2;
  if (k.sFile) cclose(k.sFile);
  k.sFile = nullptr;
  k.sMode = MODE_COMMAND;
  k.sTimerAct = timer_inact;
  if (failed) {
    eprint("441 posting failed: Fatal error in writing message to disk !\r\n");
    Reply(slot, "441 posting failed: Fatal error in writing message to disk !\r\n");
  } else if (GroupOf(k.as_newsgroup) <= 0) {
    print("441 posting failed! Newsgroup not found (%s)!\r\n", k.as_newsgroup.c_str());
    Reply(slot, "441 posting failed! Newsgroup not found (" + k.as_newsgroup + ")!\r\n");
  } else {
    int saved_feed = feed_default;
    if (ihave) feed_default = 0;
    int r = NewArticle(k.as_filename, ihave);
    feed_default = saved_feed;
    if (r == -3)
      Reply(slot, ihave ? "437 article rejected - duplicate Message-ID\r\n" : "441 posting failed: duplicate Message-ID\r\n");
    else if (r != 0) {
      eprint("!! Critical: Posting could not be done !\r\n");
      Reply(slot, ihave ? "437 Posting failed. Internal error !\r\n" : "441 Posting failed. Internal error !\r\n");
    } else {
      Reply(slot, ihave ? "235 article transferred ok\r\n" : "240 article posted ok\r\n");
    }
  }
  PostCounter(-1);
  Status(slot, "Post: ", "Article received.");
  PostRelease(slot);
  (void)s;
}

// Feeds received bytes of a post; returns the bytes consumed (the rest, after
// the end line, belongs to the next command).
size_t PostBytes(int slot, SOCKET s, const std::string& data) {
  Slot& k = S(slot);
  size_t i = 0;
  std::string out;
  bool ended = false, failed = false;
  for (; i < data.size() && !ended; ++i) {
    char c = data[i];
    if (c == '\r' || c == '\0') continue;
    if (c != '\n') {
      // A failed post keeps only enough of each line to see the end line.
      if (!k.sPostFailed || k.sBuffer.size() < 2) k.sBuffer += c;
      continue;
    }
    std::string& line = k.sBuffer;
    if (line == ".") {
      line.clear();
      ended = true;
      continue;
    }
    if (k.sPostHead) {
      if (line.empty()) {
        k.sPostHead = 0;
      } else if (strncasecmp(line.c_str(), "Newsgroups: ", 12) == 0) {
        std::string g = Trim(line.substr(12));
        k.as_newsgroup = g.substr(0, std::min(g.find(','), g.find(' ')));
      }
    } else {
      ++k.as_min_age;
    }
    out += line;
    out += "\r\n";
    line.clear();
  }
  k.sLength += static_cast<long>(i);
  if (!out.empty() && k.sFile && fwrite(out.data(), 1, out.size(), k.sFile) != out.size()) {
    print("! Writing to PostFile failed !\r\n");
    failed = true;
  }
  if (static_cast<size_t>(k.sLength) > kMaxPostSize) failed = true;
  if (failed && !k.sPostFailed) {
    // The rest of the article is still coming: read it to its end line so
    // that none of it is taken for a command, then answer.
    k.sPostFailed = true;
    if (k.sFile) cclose(k.sFile);
    k.sFile = nullptr;
  }
  if (ended) EndPost(slot, s, k.sPostFailed);
  return i;
}

// ---------------------------------------------------------------------------
// Commands.

using Handler = void (*)(int slot, SOCKET s, const std::string& args, const std::string& line);

bool Allowed(int slot, int perm, const std::string& cmd) {
  if (Access(slot, perm)) return true;
  Reply(slot, "502 no permission for (" + cmd + ")\r\n");
  return false;
}

void CmdAuthinfo(int slot, SOCKET, const std::string& args, const std::string&) {
  Slot& k = S(slot);
  std::string sub = Lower(args.substr(0, args.find(' ')));
  std::string value = args.find(' ') == std::string::npos ? std::string() : Trim(args.substr(args.find(' ') + 1));
  if (sub == "user") {
    k.sBuffer = value;
    Reply(slot, "381 password required\r\n");
    k.sMode = MODE_AUTH;
    return;
  }
  if (sub != "pass") {
    Reply(slot, "501 authinfo user or authinfo pass\r\n");
    return;
  }
  if (access_selective) {
    if (!AccessCheckUser(k.sBuffer, value)) {
      Reply(slot, "481 authentication error\r\n");
      return;
    }
    k.sPermission = acc_permission | PERM_AUTH;
  } else {
    k.sPermission |= PERM_AUTH;
  }
  k.sBuffer.clear();
  k.sMode = MODE_COMMAND;
  Reply(slot, "281 OK\r\n");
}

void CmdMode(int slot, SOCKET, const std::string& args, const std::string& line) {
  Slot& k = S(slot);
  std::string low = Lower(args);
  if (low.rfind("brisel ", 0) != 0 && low != "brisel") {
    if (IsThisMachine(k.sIP) || IsLocalIp(slot) || (k.sPermission & PERM_AUTH)) {
    } else if (access_reader) {
      AccessPermission(access_readerstring);
      k.sPermission = acc_permission;
      k.sMode = MODE_COMMAND;
    } else if (brisel_only || access_onlyfriends) {
      if (!access_selective) {
        if (brisel_only) eprint("Connection rejected: (%s)(%s)\r\n", line.c_str(), IpToIps(k.sIP).c_str());
        Reply(slot, brisel_only ? "502 Just Brisel-Servers allowed here.\r\n" : "502 Sorry. No access for you.\r\n");
        k.sMode = MODE_REFUSED;
        k.sTimer = 5;
        return;
      }
      k.sMode = MODE_AUTH;
    } else if (access_selective) {
      k.sMode = MODE_AUTH;
    }
    Reply(slot, k.sMode == MODE_AUTH ? "480 User and password still required, authinfo command\r\n"
                                     : (PostAllowed(slot) ? "200 OK\r\n" : "201 OK, posting not allowed\r\n"));
    return;
  }
  // A peer announcing itself: a required login comes first, then its name.
  if (k.sMode == MODE_AUTH) {
    Reply(slot, "480 User and password still required, authinfo command\r\n");
    return;
  }
  std::string rest = Trim(args.substr(6));
  std::string name = rest.substr(0, rest.find(' '));
  int port = portNntp;
  size_t colon = name.find(':');
  if (colon != std::string::npos) {
    port = static_cast<int>(ParseLong(name.substr(colon + 1)));
    name.resize(colon);
  }
  if (rest.find("/sharing") != std::string::npos) conprint("(%d) Host [%s] is backsharing.\r\n", slot, name.c_str());
  if (!(k.sPermission & PERM_AUTH) && access_brisel) {
    AccessPermission(access_briselstring);
    k.sPermission = acc_permission;
  }
  if (name == MyName) {
    eprint("Attempt to download from myself: Rejected!\r\n");
    Reply(slot, "400 Dont download from myself!\r\n");
    return;
  }
  if (!(k.sPermission & PERM_AUTH)) {
    if (access_selective && AccessCheckBrisel(name)) {
      k.sPermission = acc_permission;
      k.sFriend = 1;
    } else if (!CheckAccess(slot, name)) {
      Reply(slot, "502 Sorry. No access for you.\r\n");
      k.sMode = MODE_REFUSED;
      k.sTimer = 5;
      return;
    } else if (CheckFriends(slot, name, 1)) {
      k.sFriend = 1;
      if (access_friends) {
        AccessPermission(access_friendstring);
        k.sPermission = acc_permission;
      }
    }
  }
  k.sMode = MODE_COMMAND;
  k.asHostName = name;
  k.asHostPort = port;
  Reply(slot, "200 OK\r\n");
}

void CmdSharing(int slot, SOCKET, const std::string&, const std::string&) {
  // Back-sharing hands the connection to the upstream engine, which is not
  // there yet: the offer is declined as when sharing is not wanted.
  Reply(slot, "400 sharing not wanted.\r\n");
}

void CmdQuit(int slot, SOCKET, const std::string&, const std::string&) {
  Slot& k = S(slot);
  Reply(slot, "205 closing connection - goodbye !\r\n");
  conprint("(%d) Quit: (%s)[%s] ends session\r\n\r\n", slot, IpToIps(k.sIP).c_str(), k.asHostName.c_str());
  k.sMode = MODE_CLOSE;
  k.sTimer = 5;
}

void CmdGet(int slot, SOCKET, const std::string&, const std::string&) {
  Slot& k = S(slot);
  Reply(slot, "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nNo web pages here yet.\r\n");
  k.sMode = MODE_CLOSE;
  k.sTimer = 1;
}

void CmdCapabilities(int slot, SOCKET, const std::string&, const std::string&) {
  std::string c = "101 Capability list:\r\nVERSION 2\r\nIMPLEMENTATION Brisel " + MyRevision +
                  "\r\nREADER\r\nLIST ACTIVE NEWSGROUPS OVERVIEW.FMT\r\nOVER\r\nHDR\r\nNEWNEWS\r\n";
  if (PostAllowed(slot)) c += "POST\r\nIHAVE\r\n";
  if (S(slot).sMode == MODE_AUTH || access_selective) c += "AUTHINFO USER\r\n";
  c += ".\r\n";
  Reply(slot, c);
}

void CmdHelp(int slot, SOCKET, const std::string&, const std::string&) {
  Reply(slot,
        "100 help text follows\r\nThe implemented commands are:\r\nXOVER article survey\r\nGROUP selects a group\r\n"
        "LIST  lists all available newsgroups\r\nNEWGROUPS same as LIST\r\nARTICLE sends an article\r\n"
        "HEAD sends an articles header\r\nBODY sends an articles body\r\nNEXT goes to next available article\r\n"
        "STAT selects an article and delivers info\r\nPOST accepts a new article\r\nIHAVE accepts a new article\r\n"
        "MODE set the clients mode\r\nDATE sends local date and time info\r\n"
        "CAPABILITIES OVER HDR XHDR LAST LISTGROUP AUTHINFO QUIT\r\n.\r\n");
}

void CmdDate(int slot, SOCKET, const std::string&, const std::string&) {
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  char b[64];
  strftime(b, sizeof b, "111 %Y%m%d%H%M%S\r\n", &tm);
  Reply(slot, b);
}

void CmdList(int slot, SOCKET s, const std::string& args, const std::string& line) {
  if (!Allowed(slot, PERM_GROUPLIST, line)) return;
  std::string kw = Lower(args.substr(0, args.find(' ')));
  if (kw.empty() || kw == "active") {
    print("List: Send GroupList\r\n");
    sgrp_date = sgrp_time = 0;
    Reply(slot, "215 list of newsgroups follows\r\n");
    SendGroupList(s, slot);
  } else if (kw == "overview.fmt") {
    Reply(slot,
          "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\n"
          "References:\r\n:bytes\r\n:lines\r\nXref:full\r\n.\r\n");
  } else if (kw == "newsgroups") {
    // No group descriptions are kept.
    Reply(slot, "215 descriptions follow\r\n.\r\n");
  } else {
    Reply(slot, "503 LIST " + args + " not supported\r\n");
  }
}

// The group number when this connection may select the group, else 0:
// restricted lists, and for callers off the LAN the visibility rules.
int Selectable(int slot, const std::string& name, int g) {
  const Slot& k = S(slot);
  if (g > 0 && (k.sPermission & PERM_GROUPS) && AccessGroupForbidden(slot, name)) g = 0;
  if (g > 0 && !IsLocalIp(slot)) {
    const GroupEntry& e = grp_tab[static_cast<size_t>(g)];
    if (e.grp_friends ? !k.sFriend : !e.grp_visible) g = 0;
  }
  return g;
}

void CmdListgroup(int slot, SOCKET s, const std::string& args, const std::string& line) {
  Slot& k = S(slot);
  if (!Allowed(slot, PERM_GROUPLIST, line)) return;
  std::string name = Trim(args);
  if (!name.empty()) {
    if (Selectable(slot, name, GroupOf(name)) <= 0) {
      Reply(slot, "411 no such group (" + name + ")\r\n");
      return;
    }
    k.sGroup = name;
  }
  int g;
  long anz, lo, hi;
  if (!CurrentGroup(slot, &g, &anz, &lo, &hi, "412 Not currently in newsgroup\r\n")) return;
  std::string out = "211 " + std::to_string(anz) + " " + std::to_string(lo) + " " + std::to_string(hi) + " " +
                    k.sGroup + " list of article numbers follow\r\n";
  for (long n = lo; n <= hi; ++n) {
    if (!LocalHeader(slot) && GetArticleId(k.sGroup, n) != 0) continue;
    out += std::to_string(n) + "\r\n";
  }
  out += ".\r\n";
  k.sPointer = anz > 0 ? lo : 0;
  Deliver(slot, s, std::move(out), MODE_XOVER, !IsFullSpeed(slot) && out.size() > 4096);
}

// "yymmdd"/"yyyymmdd" and "hhmmss" to the creation-date form of the group
// records: (year - 2000) * 10000 + month * 100 + day, and hhmmss.
bool ParseNewgroupsDate(const std::string& args, long* date, long* t) {
  std::string d = args.substr(0, args.find(' '));
  std::string rest = args.find(' ') == std::string::npos ? std::string() : Trim(args.substr(args.find(' ') + 1));
  std::string tm = rest.substr(0, rest.find(' '));
  if ((d.size() != 6 && d.size() != 8) || tm.size() != 6) return false;
  for (char c : d + tm)
    if (c < '0' || c > '9') return false;
  long v = ParseLong(d);
  if (d.size() == 6) v += (v / 10000 >= 70 ? 19000000 : 20000000);
  *date = (v / 10000 - 2000) * 10000 + v % 10000;
  *t = ParseLong(tm);
  return true;
}

void CmdNewgroups(int slot, SOCKET s, const std::string& args, const std::string& line) {
  if (!Allowed(slot, PERM_GROUPLIST, line)) return;
  long d = 0, t = 0;
  if (!ParseNewgroupsDate(Trim(args), &d, &t)) {
    Reply(slot, "501 newgroups yymmdd hhmmss [GMT]\r\n");
    return;
  }
  print("List: Send new Groups (%06ld - %06ld)\r\n", d, t);
  sgrp_date = d;
  sgrp_time = t;
  Reply(slot, "231 list of new newsgroups follows\r\n");
  SendGroupList(s, slot);
  sgrp_date = sgrp_time = 0;
}

void CmdGroup(int slot, SOCKET, const std::string& args, const std::string&) {
  Slot& k = S(slot);
  std::string name = Trim(args);
  if (aDsp) print("Group-Select: %s\r\n", name.c_str());
  int g = GroupOf(name);
  if (g <= 0 && group_autocreate > 0 && GroupNameAllowed(name)) {
    int tmpl = GroupOf("local.autocreate");
    if (group_anz + 10 > kMaxGroups) {
      print("GroupAutoCreate(%s): Grouplist full - Group not created.\r\n", name.c_str());
    } else if (tmpl <= 0) {
      print("GroupAutoCreate(%s): Cannot find local.autocreate.\r\n", name.c_str());
    } else if (AddNewGroup(name, 1, 0, 0) < 0 || (g = GroupOf(name)) <= 0) {
      print("GroupAutoCreate(%s): Cannot create group.\r\n", name.c_str());
      g = 0;
    } else {
      GroupDataCopy(tmpl, g);
      if (GroupDataWrite(g) != 0) print("GroupAutoCreate(%s): GroupDataWrite failed.\r\n", name.c_str());
    }
  }
  g = Selectable(slot, name, g);
  if (g <= 0) {
    Reply(slot, "411 no such group (" + name + ")\r\n");
    return;
  }
  k.sGroup = name;
  long anz, lo, hi;
  GroupRange(slot, g, &anz, &lo, &hi);
  k.sPointer = anz > 0 ? lo : 0;
  char b[600];
  if (hi < lo && LocalHeader(slot))
    snprintf(b, sizeof b, "211 0 2 1 %s group selected\r\n", name.c_str());
  else
    snprintf(b, sizeof b, "211 %ld %ld %ld %s group selected\r\n", anz, lo, hi, name.c_str());
  Reply(slot, b);
}

bool ParseRange(const std::string& arg, long lo, long hi, long* first, long* last) {
  std::string a = Trim(arg);
  size_t dash = a.find('-');
  *first = ParseLong(a);
  if (dash == std::string::npos) {
    *last = *first;
  } else {
    std::string b = Trim(a.substr(dash + 1));
    *last = b.empty() ? hi : ParseLong(b);
  }
  // The files path walks every number in between: never past the group.
  *first = std::max(*first, lo);
  *last = std::min(*last, hi);
  return true;
}

void CmdXover(int slot, SOCKET s, const std::string& args, const std::string& line) {
  Slot& k = S(slot);
  if (!Allowed(slot, PERM_XOVER, line)) return;
  if (NoGroup(k)) {
    Reply(slot, "412 no newsgroup has been selected\r\n");
    return;
  }
  int g = GroupOf(k.sGroup);
  long anz = 0, lo = 1, hi = 0;
  if (g > 0) GroupRange(slot, g, &anz, &lo, &hi);
  long first, last;
  if (Trim(args).empty()) {
    if (k.sPointer <= 0) {
      Reply(slot, "420 no current article selected\r\n");
      return;
    }
    first = last = k.sPointer;
  } else if (Trim(args)[0] == '<') {
    Reply(slot, "503 overview by message-ID not supported\r\n");
    return;
  } else {
    ParseRange(args, lo, hi, &first, &last);
  }
  Reply(slot, "224 Overview information follows\r\n");
  if (last < first) {
    Reply(slot, ".\r\n");
    return;
  }
  if (LocalHeader(slot)) {
    // The stream keeps its position in sPointer; the reader's current
    // article comes back when it ends.
    k.sSavedPointer = k.sPointer;
    XoverLocal(s, slot, k.sGroup, first, last);
    if (k.sMode != MODE_FAST_XOVER) k.sPointer = k.sSavedPointer;
  } else
    Xover(s, slot, k.sGroup, first, last);
}

// XHDR/HDR for the fields of the overview line.
void CmdHdr(int slot, SOCKET s, const std::string& args, const std::string& line) {
  Slot& k = S(slot);
  if (!Allowed(slot, PERM_XOVER, line)) return;
  std::string field = Lower(args.substr(0, args.find(' ')));
  std::string range = args.find(' ') == std::string::npos ? std::string() : Trim(args.substr(args.find(' ') + 1));
  static const char* fields[] = {"subject", "from", "date", "message-id", "references", ":bytes", ":lines"};
  int idx = -1;
  for (int i = 0; i < 7; ++i)
    if (field == fields[i] || (i == 6 && field == "lines") || (i == 5 && field == "bytes")) idx = i;
  bool hdr = Lower(line.substr(0, 3)) == "hdr";
  if (idx < 0) {
    Reply(slot, hdr ? "503 only the overview fields\r\n" : "501 unknown header field\r\n");
    return;
  }
  if (NoGroup(k)) {
    Reply(slot, "412 no newsgroup selected\r\n");
    return;
  }
  int g = GroupOf(k.sGroup);
  long anz = 0, lo = 1, hi = 0, first, last;
  if (g > 0) GroupRange(slot, g, &anz, &lo, &hi);
  if (range.empty()) {
    if (k.sPointer <= 0) {
      Reply(slot, "420 no current article selected\r\n");
      return;
    }
    first = last = k.sPointer;
  } else {
    ParseRange(range, lo, hi, &first, &last);
  }
  std::string out = hdr ? "225 Headers follow\r\n" : "221 Header follows\r\n";
  for (long n = first; n <= last; ++n) {
    std::string ov;
    if (LocalHeader(slot)) {
      if (XmanGetMsgId(k.sGroup, n) != 0) continue;
      std::string og;
      long on;
      if (Locate(res_msgid, &og, &on) != 2 || !OverviewFromFile(ArticlePath(og, on), n, &ov)) continue;
    } else if (!OverviewFromFile(ArticlePath(k.sGroup, n), n, &ov)) {
      continue;
    }
    size_t p = 0;
    for (int i = 0; i <= idx && p != std::string::npos; ++i) p = ov.find('\t', p) + 1;
    if (p == 0) continue;
    size_t e = ov.find('\t', p);
    out += std::to_string(n) + " " + ov.substr(p, e - p) + "\r\n";
  }
  out += ".\r\n";
  Deliver(slot, s, std::move(out), MODE_XOVER, !IsFullSpeed(slot) && out.size() > 4096);
}

// ARTICLE, HEAD, BODY and STAT.
void Retrieve(int slot, SOCKET s, const std::string& args, int part, bool stat) {
  Slot& k = S(slot);
  if (!stat && max_allowed_kb && !IsLocalIp(slot) && k.ssBytes >= max_allowed_kb * 1024) {
    Reply(slot, "481 maximum amount of data per user exceeded (" + std::to_string(max_allowed_kb) + " kB)\r\n");
    eprint("User(%d) [%s] disconnected - Maximum amount reached.\r\n", slot, IpToIps(k.sIP).c_str());
    SoftClose(slot);
    return;
  }
  std::string a = Trim(args);
  if (!a.empty() && a[0] == '<') {
    size_t gt = a.find('>');
    if (gt == std::string::npos) {
      Reply(slot, "501 bad message-ID\r\n");
      return;
    }
    std::string id = a.substr(0, gt + 1);
    if (stat) {
      std::string og;
      long on;
      int where = Locate(id, &og, &on);
      if (where == 2 || where == 128 || where == 1)
        Reply(slot, "223 0 " + id + " article retrieved - request text seperatly\r\n");
      else
        Reply(slot, "430 no such article found \r\n");
      return;
    }
    SendArticleById(s, slot, k.sGroup, id, part);
    return;
  }
  if (NoGroup(k)) {
    Reply(slot, "412 no newsgroup selected\r\n");
    return;
  }
  long number;
  if (a.empty()) {
    if (k.sPointer <= 0) {
      Reply(slot, "420 no current article selected\r\n");
      return;
    }
    number = k.sPointer;
  } else {
    if (a.find_first_not_of("0123456789") != std::string::npos) {
      Reply(slot, "501 not a number\r\n");
      return;
    }
    number = ParseLong(a);
  }
  if (stat) {
    int g = GroupOf(k.sGroup);
    long anz = 0, lo = 1, hi = 0;
    if (g > 0) GroupRange(slot, g, &anz, &lo, &hi);
    bool found = number >= lo && number <= hi &&
                 (LocalHeader(slot) ? XmanGetMsgId(k.sGroup, number) == 0 : GetArticleId(k.sGroup, number) == 0);
    if (!found) {
      Reply(slot, "423 no such article number in this group\r\n");
      return;
    }
    k.sPointer = number;
    Reply(slot, "223 " + std::to_string(number) + " " + (LocalHeader(slot) ? res_msgid : fBuf) +
                    " article retrieved - request text seperatly\r\n");
    return;
  }
  if (aDsp) print("SendByNumber(%ld)\r\n", number);
  long before = k.sPointer;
  k.sPointer = number;
  int r = SendArticleByNumber(s, slot, k.sGroup, number, part);
  if (r == 1 || r == 101 || r == 2) k.sPointer = before;
}

void CmdArticle(int slot, SOCKET s, const std::string& a, const std::string& l) {
  if (Allowed(slot, PERM_READ, l)) Retrieve(slot, s, a, 0, false);
}
void CmdHead(int slot, SOCKET s, const std::string& a, const std::string& l) {
  if (Allowed(slot, PERM_READ, l)) Retrieve(slot, s, a, 1, false);
}
void CmdBody(int slot, SOCKET s, const std::string& a, const std::string& l) {
  if (Allowed(slot, PERM_READ, l)) Retrieve(slot, s, a, 2, false);
}
void CmdStat(int slot, SOCKET s, const std::string& a, const std::string&) { Retrieve(slot, s, a, 0, true); }

void Step(int slot, int dir) {
  Slot& k = S(slot);
  int g;
  long anz, lo, hi;
  if (!CurrentGroup(slot, &g, &anz, &lo, &hi, "412 no newsgroup selected\r\n")) return;
  if (k.sPointer <= 0) {
    Reply(slot, "420 no current article selected\r\n");
    return;
  }
  for (long n = k.sPointer + dir; n >= lo && n <= hi; n += dir) {
    int r = LocalHeader(slot) ? XmanGetMsgId(k.sGroup, n) : GetArticleId(k.sGroup, n);
    if (r == 0) {
      k.sPointer = n;
      Reply(slot, "223 " + std::to_string(n) + " " + (LocalHeader(slot) ? res_msgid : fBuf) +
                      " article retrieved - request text seperatly\r\n");
      return;
    }
    if (r == -1 && !LocalHeader(slot)) {
      Reply(slot, "421 no next article found here (" + k.sGroup + ")(" + std::to_string(n) + ")\r\n");
      return;
    }
  }
  if (dir > 0)
    Reply(slot, "421 no next article in this group(" + k.sGroup + ")(max=" + std::to_string(hi) +
                    ", current=" + std::to_string(k.sPointer) + ")\r\n");
  else
    Reply(slot, "422 no previous article in this group\r\n");
}

void CmdNext(int slot, SOCKET, const std::string&, const std::string&) { Step(slot, 1); }
void CmdLast(int slot, SOCKET, const std::string&, const std::string&) { Step(slot, -1); }
void CmdPost(int slot, SOCKET s, const std::string& a, const std::string&) { StartPost(slot, s, false, a); }
void CmdIhave(int slot, SOCKET s, const std::string& a, const std::string&) { StartPost(slot, s, true, a); }
void CmdIdle(int, SOCKET, const std::string&, const std::string&) {}

struct Command {
  const char* word;
  Handler handler;
  bool before_login;  // accepted while a login is still required
};

const Command kCommands[] = {
    {"authinfo", CmdAuthinfo, true}, {"mode", CmdMode, true},       {"idle", CmdIdle, true},
    {"sharing", CmdSharing, true},   {"quit", CmdQuit, true},       {"get", CmdGet, true},
    {"capabilities", CmdCapabilities, true},
    {"listgroup", CmdListgroup, false}, {"list", CmdList, false},   {"newgroups", CmdNewgroups, false},
    {"group", CmdGroup, false},      {"xover", CmdXover, false},    {"over", CmdXover, false},
    {"xhdr", CmdHdr, false},         {"hdr", CmdHdr, false},        {"article", CmdArticle, false},
    {"head", CmdHead, false},        {"body", CmdBody, false},      {"next", CmdNext, false},
    {"last", CmdLast, false},        {"stat", CmdStat, false},      {"post", CmdPost, false},
    {"ihave", CmdIhave, false},      {"help", CmdHelp, false},      {"date", CmdDate, false},
};

void Execute(int slot, SOCKET s, const std::string& line) {
  Slot& k = S(slot);
  if (ioDsp) {
    if (strncasecmp(line.c_str(), "authinfo pass", 13) == 0)
      print("-->(%d): [authinfo pass xxx password xxx]\r\n", slot);
    else
      print("-->(%d): [%s]\r\n", slot, line.c_str());
  }
  Status(slot, ":", strncasecmp(line.c_str(), "authinfo pass", 13) == 0 ? std::string("authinfo pass ***") : line);
  if (k.sRefuse) {
    print("400 Your connection is terminated now - bye bye.\r\n");
    Reply(slot, "400 Your connection is terminated now - bye bye.\r\n");
    SoftClose(slot);
    return;
  }
  if (server_closed >= 1 || !(server_open & 1)) {
    print("400 Server closed now - bye bye.\r\n");
    Reply(slot, "400 Server closed now - bye bye.\r\n");
    SoftClose(slot);
    return;
  }
  std::string word = line.substr(0, line.find(' '));
  std::string args = line.find(' ') == std::string::npos ? std::string() : line.substr(line.find(' ') + 1);
  word = Lower(word);
  for (const Command& c : kCommands) {
    if (word != c.word) continue;
    if (!c.before_login && k.sMode == MODE_AUTH) {
      Reply(slot, "480 User and password still required, authinfo command\r\n");
      return;
    }
    if (!c.before_login && access_onlyshare && k.as_servernumber > 0 &&
        static_cast<size_t>(k.as_servernumber) < host.size() && host[static_cast<size_t>(k.as_servernumber)].noshare == 1) {
      Reply(slot, "502 Sorry. You are not sharing. No access for you.\r\n");
      wprint("(%d) Host [%s] at [%s] rejected (access:%s) - not sharing\r\n", slot,
             host[static_cast<size_t>(k.as_servernumber)].name.c_str(), IpToIps(k.sIP).c_str(), word.c_str());
      k.sMode = MODE_REFUSED;
      k.sTimer = 5;
      return;
    }
    c.handler(slot, s, args, line);
    return;
  }
  print("500 Command not recognized (%s)\r\n", Lower(line).c_str());
  Reply(slot, "500 Command not recognized (" + Lower(line) + ")\r\n");
}

bool Accepting(int mode) { return mode == MODE_GREET || mode == MODE_COMMAND || mode == MODE_AUTH; }

// Answers every complete command waiting in the connection's buffer, in
// order, as long as the connection is free to take commands.
void ProcessLines(int slot, SOCKET s) {
  Slot& k = S(slot);
  while (k.sUse == 1 && static_cast<SOCKET>(k.sId) == s) {
    if (k.sMode == MODE_POST) {
      if (k.sLine.empty()) return;
      size_t used = PostBytes(slot, s, k.sLine);
      k.sLine.erase(0, used);
      continue;
    }
    size_t nl = k.sLine.find('\n');
    if (nl == std::string::npos) return;
    std::string line = k.sLine.substr(0, nl);
    k.sLine.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (k.sDiscard) {
      k.sDiscard = false;
      continue;
    }
    if (k.sMode == MODE_CLOSE) {
      Reply(slot, "400 Your connection is closed.\r\n");
      continue;
    }
    if (k.sMode == MODE_REFUSED) {
      Reply(slot, "502 Just Brisel-Servers allowed here.\r\n");
      continue;
    }
    if (!Accepting(k.sMode)) {
      // A transfer is under way: the command waits for its end.
      k.sLine.insert(0, line + "\r\n");
      return;
    }
    if (line.size() > kMaxCommandLine) {
      eprint("! Incoming NNTP-Commandline has more than 1000 chars:\r\n");
      eprint("Server answered 501 and ignored the command.\r\n");
      Reply(slot, "501 Your command was faaar too long !\r\n");
      continue;
    }
    Execute(slot, s, line);
  }
}

}  // namespace

void ReaderRead(int slot, SOCKET s) {
  Slot& k = S(slot);
  if (k.sMode == MODE_POST && k.sFlag == 1) {
    if (aDsp) print("(%d) Ignore FD_Read (speed:%d)\r\n", slot, speed_incoming);
    return;
  }
  size_t want = 8192;
  bool throttle = k.sMode == MODE_POST && speed_incoming > 0 && !IsFullSpeed(slot) && !flag_down_fullspeed;
  if (throttle) want = static_cast<size_t>(std::clamp(speed_incoming, 128, 8192));
  char buf[8192];
  int n = ws_recv(s, buf, static_cast<int>(want));
  if (n < 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) print("! WinSock-Error in RECV: %d (%d)!\r\n", WSAGetLastError(), slot);
    return;
  }
  if (n == 0) return;
  k.sTrafin += n;
  // Commands sent while a transfer runs wait in the buffer for its end.
  k.sLine.append(buf, static_cast<size_t>(n));
  if (k.sMode != MODE_POST && k.sLine.size() > kMaxReadBuffer && k.sLine.find('\n') == std::string::npos) {
    // One endless line: answer it once and drop it up to its end.
    eprint("! Incoming NNTP-Commandline has more than 1000 chars:\r\n");
    Reply(slot, "501 Your command was faaar too long !\r\n");
    k.sLine.clear();
    k.sDiscard = true;
    return;
  }
  if (k.sMode != MODE_POST && k.sLine.size() > 4 * kMaxReadBuffer) {
    // A client that sends far more commands than it reads answers to.
    ErrorClose(slot);
    return;
  }
  ProcessLines(slot, s);
  if (throttle && S(slot).sUse == 1 && S(slot).sMode == MODE_POST) {
    k.sFlag = 1;
    k.sTimer = 1;
    k.sTimerAct = to_incoming;
  }
}

void DeliveryNext(int slot, SOCKET s) {
  Slot& k = S(slot);
  if (k.sMode == MODE_SEND || k.sMode == MODE_SEND_WAIT || k.sMode == MODE_XOVER) {
    PacedNext(slot, s);
    return;
  }
  if (k.sMode == MODE_FAST_XOVER) {
    int r = XmanNonBlockXover(s, slot);
    if (r == 0) return;
    if (r == 1) cOut(slot, s, ".\r\n");
    k.sMode = MODE_COMMAND;
    k.sPointer = k.sSavedPointer;
    ProcessLines(slot, s);
  }
}
