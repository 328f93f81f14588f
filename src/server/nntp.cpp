// The NNTP command interpreter of the reader service: the command table,
// the per-connection line buffer and the handlers of the commands.
#include "server/nntp.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "server/access.h"
#include "server/mainloop.h"
#include "server/netdate.h"
#include "server/overview_stream.h"
#include "server/reader_internal.h"
#include "server/slots.h"
#include "store/base.h"
#include "store/article.h"
#include "store/btree.h"
#include "store/groups.h"
#include "store/index_lookup.h"
#include "store/xover.h"
#include "upstream/hosts.h"
#include "upstream/session.h"

namespace reader {

namespace {
constexpr size_t kMaxReadBuffer = 64 * 1024;  // unread commands kept per connection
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

bool ParseRange(const std::string& arg, long lo, long hi, long* first, long* last);

// LISTGROUP [group [range]] (RFC 3977 6.1.2): the numbers stream from the
// article index (the header index for connections that see every header).
void CmdListgroup(int slot, SOCKET s, const std::string& args, const std::string& line) {
  Slot& k = S(slot);
  if (!Allowed(slot, PERM_GROUPLIST, line)) return;
  std::vector<std::string_view> words = SplitWords(args);
  long first, last;
  if (words.size() > 2 || (words.size() == 2 && !ParseRange(std::string(words[1]), 0, 0, &first, &last))) {
    Reply(slot, "501 listgroup [group [range]]\r\n");
    return;
  }
  if (!words.empty()) {
    std::string name(words[0]);
    if (Selectable(slot, name, GroupOf(name)) <= 0) {
      Reply(slot, "411 no such group (" + name + ")\r\n");
      return;
    }
    k.sGroup = name;
  }
  int g;
  long anz, lo, hi;
  if (!CurrentGroup(slot, &g, &anz, &lo, &hi, "412 Not currently in newsgroup\r\n")) return;
  first = lo;
  last = hi;
  if (words.size() == 2) ParseRange(std::string(words[1]), lo, hi, &first, &last);
  k.sPointer = anz > 0 ? lo : 0;
  StartNumberStream(slot, s, k.sGroup, first, last,
                    "211 " + std::to_string(anz) + " " + std::to_string(lo) + " " + std::to_string(hi) + " " +
                        k.sGroup + " list of article numbers follow\r\n");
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

// An article range of RFC 3977: "N", "N-" or "N-M" (M below N is an empty
// range, not an error), clamped to lo..hi. False for anything else.
bool ParseRange(const std::string& arg, long lo, long hi, long* first, long* last) {
  std::string a = Trim(arg);
  auto number = [](std::string_view t, long* v) {
    if (t.empty() || t.size() > 15 || t.find_first_not_of("0123456789") != std::string_view::npos) return false;
    *v = ParseLong(std::string(t));
    return true;
  };
  size_t dash = a.find('-');
  if (!number(std::string_view(a).substr(0, dash), first)) return false;
  if (dash == std::string::npos) {
    *last = *first;
  } else if (dash + 1 == a.size()) {
    *last = hi;
  } else if (!number(std::string_view(a).substr(dash + 1), last)) {
    return false;
  }
  *first = std::max(*first, lo);
  *last = std::min(*last, hi);
  return true;
}

// XOVER and OVER. A range without articles is "224" and an empty list for
// XOVER, "423" for OVER (RFC 3977 8.3.2), as INN answers them.
void CmdXover(int slot, SOCKET s, const std::string& args, const std::string& line) {
  Slot& k = S(slot);
  if (!Allowed(slot, PERM_XOVER, line)) return;
  const bool over = Lower(line.substr(0, 4)) == "over";
  if (NoGroup(k)) {
    Reply(slot, "412 no newsgroup has been selected\r\n");
    return;
  }
  int g = GroupOf(k.sGroup);
  long anz = 0, lo = 1, hi = 0;
  if (g > 0) GroupRange(slot, g, &anz, &lo, &hi);
  long first, last;
  std::string a = Trim(args);
  if (a.empty()) {
    if (k.sPointer <= 0) {
      Reply(slot, "420 no current article selected\r\n");
      return;
    }
    first = last = k.sPointer;
  } else if (a[0] == '<') {
    Reply(slot, "503 overview by message-ID not supported\r\n");
    return;
  } else if (!ParseRange(a, lo, hi, &first, &last)) {
    Reply(slot, "501 invalid range (" + a + ")\r\n");
    return;
  }
  StartOverviewStream(slot, s, k.sGroup, first, last, over);
}

// XHDR and HDR of any header: the fields of the overview line come from it,
// other headers from the articles; the reply streams like an overview.
void CmdHdr(int slot, SOCKET s, const std::string& args, const std::string& line) {
  Slot& k = S(slot);
  if (!Allowed(slot, PERM_XOVER, line)) return;
  const bool hdr = Lower(line.substr(0, 3)) == "hdr";
  std::vector<std::string_view> words = SplitWords(args);
  if (words.empty() || words.size() > 2) {
    Reply(slot, hdr ? "501 hdr field [range|message-id]\r\n" : "501 xhdr field [range|message-id]\r\n");
    return;
  }
  std::string field = Lower(words[0]);
  std::string range = words.size() == 2 ? std::string(words[1]) : std::string();
  if (!range.empty() && range[0] == '<') {
    HeaderById(slot, field, range, hdr);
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
  } else if (!ParseRange(range, lo, hi, &first, &last)) {
    Reply(slot, "501 invalid range (" + range + ")\r\n");
    return;
  }
  StartHeaderStream(slot, s, k.sGroup, field, first, last, hdr);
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

// NEXT and LAST: the nearest article in the list the connection sees,
// found by number (a binary search of the article index, or the header
// index), however far away it is.
void Step(int slot, int dir) {
  Slot& k = S(slot);
  int g;
  long anz, lo, hi;
  if (!CurrentGroup(slot, &g, &anz, &lo, &hi, "412 no newsgroup selected\r\n")) return;
  if (k.sPointer <= 0) {
    Reply(slot, "420 no current article selected\r\n");
    return;
  }
  const ListKind kind = LocalHeader(slot) ? ListKind::kHeaderStore : ListKind::kArticleIndex;
  long found = 0;
  std::string text;
  int r = StepListLine(k.sGroup, kind, k.sPointer, dir, lo, hi, &found, &text);
  if (r == 0) {
    k.sPointer = found;
    Reply(slot, "223 " + std::to_string(found) + " " + std::string(ListLineMessageId(kind, text)) +
                    " article retrieved - request text seperatly\r\n");
    return;
  }
  if (r == -1 && kind == ListKind::kArticleIndex) {
    Reply(slot, "421 no next article found here (" + k.sGroup + ")(" + std::to_string(k.sPointer + dir) + ")\r\n");
    return;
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

}  // namespace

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

}  // namespace reader

using namespace reader;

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
