// The NNTP command interpreter of the reader service: the command table,
// the per-connection line buffer and the handlers of the commands.
#include "server/nntp.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/tls.h"
#include "platform/text.h"
#include "server/access.h"
#include "server/mainloop.h"
#include "server/netdate.h"
#include "server/newnews.h"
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
#include "upstream/batch.h"
#include "upstream/feed.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "upstream/sharing.h"

namespace reader {

namespace {
constexpr size_t kMaxReadBuffer = 64 * 1024;  // unread commands kept per connection
// ---------------------------------------------------------------------------
// Commands.

// A command line split into words once: blanks and tabs both separate
// arguments (RFC 3977 3.1).
struct Words {
  std::string_view line;            // the line as received
  std::vector<std::string_view> w;  // its words; w[0] is the command
  std::string args;                 // the words after the command, one blank apart
  std::string shown;                // the line for logs and the status: a password masked
};

using Handler = void (*)(int slot, SOCKET s, const Words& a);
// Handlers that still take the argument text and the line.
using TextHandler = void (*)(int slot, SOCKET s, const std::string& args, const std::string& line);

// Failed logins: the next attempt is answered this much later per failure,
// and the connection ends after kAuthMaxFails.
constexpr unsigned kAuthDelayMs = 1000;
constexpr int kAuthMaxFails = 3;
// An unknown command is echoed and logged at most this long.
constexpr size_t kEchoMax = 40;

bool IsAuthinfoPass(const std::vector<std::string_view>& w) {
  return w.size() >= 2 && Lower(w[0]) == "authinfo" && Lower(w[1]) == "pass";
}

// The text after word `i` of the line, blanks around it removed: a value
// that may hold blanks of its own (a user name, a password).
std::string RestFrom(const Words& a, size_t i) {
  if (i >= a.w.size()) return {};
  return Trim(a.line.substr(static_cast<size_t>(a.w[i].data() - a.line.data())));
}

bool Allowed(int slot, int perm, const std::string& cmd) {
  if (Access(slot, perm)) return true;
  Reply(slot, "502 no permission for (" + cmd + ")\r\n");
  return false;
}

void Authinfo(int slot, const std::string& sub, const std::string& value) {
  Slot& k = S(slot);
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
      ++k.sAuthFails;
      Reply(slot, "481 authentication error\r\n");
      if (k.sAuthFails >= kAuthMaxFails) {
        eprint("(%d) %d failed logins from (%s): connection closed.\r\n", slot, k.sAuthFails, IpToIps(k.sIP).c_str());
        SoftClose(slot);
      }
      return;
    }
    k.sPermission = acc_permission | PERM_AUTH;
  } else {
    k.sPermission |= PERM_AUTH;
  }
  k.sBuffer.clear();
  k.sMode = MODE_COMMAND;
  ReaderState(slot).logged_in = true;
  Reply(slot, "281 OK\r\n");
}

void CmdAuthinfo(int slot, SOCKET, const Words& a) {
  Slot& k = S(slot);
  std::string sub = Lower(a.w[1]);
  std::string value = RestFrom(a, 2);
  // A password from outside the LAN travels only encrypted when the
  // settings ask for it (RFC 4643 2.2): refused before it is looked at, and
  // no failed login is counted.
  if ((sub == "user" || sub == "pass") && TlsRequiredForLogin(slot)) {
    k.sBuffer.clear();
    Reply(slot, "483 Encryption required: use STARTTLS first\r\n");
    return;
  }
  if (k.sAuthFails == 0) return Authinfo(slot, sub, value);
  // After a failed login the next attempt is answered later, and later
  // again after each failure; the commands behind it wait as well.
  k.sAuthHeld = true;
  const int id = k.sId;
  SetCallbackTimer(kAuthDelayMs * static_cast<unsigned>(k.sAuthFails), [slot, id, sub, value] {
    Slot& c = S(slot);
    if (c.sUse != kSlotInUse || c.sId != id) return;
    c.sAuthHeld = false;
    Authinfo(slot, sub, value);
    ProcessLines(slot, static_cast<SOCKET>(id));
  });
}

void CmdMode(int slot, SOCKET, const Words& a) {
  Slot& k = S(slot);
  if (Lower(a.w[1]) != "brisel") {
    if (IsThisMachine(k.sIP) || IsLocalIp(slot) || (k.sPermission & PERM_AUTH)) {
    } else if (access_reader) {
      AccessPermission(access_readerstring);
      k.sPermission = acc_permission;
      k.sMode = MODE_COMMAND;
    } else if (brisel_only || access_onlyfriends) {
      if (!access_selective) {
        if (brisel_only) eprint("Connection rejected: (%s)(%s)\r\n", a.shown.c_str(), IpToIps(k.sIP).c_str());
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
  std::string name = a.w.size() > 2 ? std::string(a.w[2]) : std::string();
  int port = portNntp;
  size_t colon = name.find(':');
  if (colon != std::string::npos) {
    port = static_cast<int>(ParseLong(name.substr(colon + 1)));
    name.resize(colon);
  }
  bool sharing = false;
  for (size_t i = 3; i < a.w.size(); ++i)
    if (a.w[i].find("/sharing") != std::string_view::npos) sharing = true;
  if (sharing) conprint("(%d) Host [%s] is backsharing.\r\n", slot, name.c_str());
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

void CmdSharing(int slot, SOCKET, const Words&) {
  // Back-sharing hands the connection to the upstream engine, which is not
  // there yet: the offer is declined as when sharing is not wanted.
  Reply(slot, "400 sharing not wanted.\r\n");
}

void CmdQuit(int slot, SOCKET, const Words&) {
  Slot& k = S(slot);
  Reply(slot, "205 closing connection - goodbye !\r\n");
  conprint("(%d) Quit: (%s)[%s] ends session\r\n\r\n", slot, IpToIps(k.sIP).c_str(), k.asHostName.c_str());
  k.sMode = MODE_CLOSE;
  k.sTimer = 5;
}

void CmdGet(int slot, SOCKET, const Words&) {
  Slot& k = S(slot);
  Reply(slot, "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nNo web pages here yet.\r\n");
  k.sMode = MODE_CLOSE;
  k.sTimer = 1;
}

// STARTTLS is offered while TLS can still start: a certificate is loaded,
// the connection is not encrypted yet and has not logged in (RFC 4642).
bool StarttlsOffered(int slot, SOCKET s) {
  return ReaderTlsReady() && !ws_tls_active(s) && !ReaderState(slot).logged_in;
}

void CmdStarttls(int slot, SOCKET s, const Words&) {
  Slot& k = S(slot);
  if (ws_tls_active(s) || ReaderState(slot).logged_in) {
    Reply(slot, "502 STARTTLS not allowed: TLS is active or the login is done\r\n");
    return;
  }
  if (!ReaderTlsReady()) {
    Reply(slot, "580 Can not initiate TLS negotiation\r\n");
    return;
  }
  Reply(slot, "382 Continue with TLS negotiation\r\n");
  if (ws_tls_accept_start(s, ReaderTlsTimeoutMs()) != 0) {
    // The caller already switched to TLS on the 382: the connection cannot
    // go on in clear.
    eprint("(%d) STARTTLS: TLS could not start for (%s): %s\r\n", slot, IpToIps(k.sIP).c_str(),
           ws_tls_error(s).c_str());
    ErrorClose(slot);
    return;
  }
  // Nothing learnt in clear carries over into the encrypted session (RFC
  // 4642 2.2.2): commands sent behind STARTTLS in the same read were not
  // protected, so they are dropped, and the connection starts again from
  // what accept granted it.
  if (!k.sLine.empty())
    eprint("(%d) STARTTLS from (%s): %zu bytes sent behind it discarded.\r\n", slot, IpToIps(k.sIP).c_str(),
           k.sLine.size());
  k.sLine.clear();
  k.sDiscard = false;
  k.sBuffer.clear();
  k.sGroup = "<>";
  k.sPointer = 0;
  k.sFriend = 0;
  k.sPermission = ReaderState(slot).permission;
  k.sMode = k.sAuth ? MODE_AUTH : MODE_COMMAND;
  if (k.asHostPort != 0) {
    // The name a peer gave with "mode brisel".
    k.asHostName = IpToIps(k.sIP);
    k.asHostPort = 0;
  }
  Status(slot, "STARTTLS:", "TLS negotiation");
}

void CmdCapabilities(int slot, SOCKET s, const Words&) {
  std::string c = "101 Capability list:\r\nVERSION 2\r\nIMPLEMENTATION Brisel " + MyRevision +
                  "\r\nREADER\r\nLIST ACTIVE NEWSGROUPS OVERVIEW.FMT HEADERS\r\nOVER\r\nHDR\r\nNEWNEWS\r\n";
  if (PostAllowed(slot)) c += "POST\r\nIHAVE\r\n";
  if (StarttlsOffered(slot, s)) c += "STARTTLS\r\n";
  if ((S(slot).sMode == MODE_AUTH || access_selective) && !TlsRequiredForLogin(slot)) c += "AUTHINFO USER\r\n";
  c += ".\r\n";
  Reply(slot, c);
}

void CmdHelp(int slot, SOCKET, const Words&) {
  Reply(slot,
        "100 help text follows\r\nThe implemented commands are:\r\nXOVER article survey\r\nGROUP selects a group\r\n"
        "LIST  lists all available newsgroups\r\nNEWGROUPS same as LIST\r\nARTICLE sends an article\r\n"
        "HEAD sends an articles header\r\nBODY sends an articles body\r\nNEXT goes to next available article\r\n"
        "STAT selects an article and delivers info\r\nPOST accepts a new article\r\nIHAVE accepts a new article\r\n"
        "MODE set the clients mode\r\nDATE sends local date and time info\r\n"
        "CAPABILITIES OVER HDR XHDR LAST LISTGROUP NEWNEWS AUTHINFO QUIT\r\n.\r\n");
}

void CmdDate(int slot, SOCKET, const Words&) {
  time_t t = time(nullptr);
  struct tm tm;
  gmtime_r(&t, &tm);
  char b[64];
  strftime(b, sizeof b, "111 %Y%m%d%H%M%S\r\n", &tm);
  Reply(slot, b);
}

// Whether a connection sees a group in lists: its restricted list when it
// has one, and for callers off the LAN only visible groups with a "." in the
// name (friends' groups to friends). `restricted` holds the restricted list.
bool Listed(int slot, const GroupEntry& e, const std::vector<std::string>* restricted) {
  const Slot& k = S(slot);
  if (restricted) return std::find(restricted->begin(), restricted->end(), e.grp_name) != restricted->end();
  if (IsLocalIp(slot)) return true;
  if (e.grp_name.find('.') == std::string::npos) return false;
  return e.grp_friends ? k.sFriend != 0 : e.grp_visible != 0;
}

// The restricted group list of the connection (empty when the file is
// missing: nothing is listed then).
std::vector<std::string> RestrictedList(int slot) {
  std::vector<std::string> names;
  int n = (S(slot).sPermission >> 16) & 0x7FFF;
  CFile f(PathJoin(PathJoin(startdir, DirName("jobs")), "multi" + std::to_string(n) + ".gtx"), "rb");
  std::string name;
  while (f && fgetscr(name, 2001, f.get()))
    if (!name.empty()) names.push_back(name);
  return names;
}

// The groups of the list that match a wildmat and that this connection sees.
std::vector<int> MatchingGroups(int slot, std::string_view wildmat) {
  std::vector<std::string> restricted;
  bool limited = S(slot).sPermission & PERM_GROUPS;
  if (limited) restricted = RestrictedList(slot);
  std::vector<int> out;
  for (long g = 1; g <= group_anz; ++g) {
    const GroupEntry& e = grp_tab[static_cast<size_t>(g)];
    if (!wildmat.empty() && !WildmatMatch(wildmat, e.grp_name)) continue;
    if (Listed(slot, e, limited ? &restricted : nullptr)) out.push_back(static_cast<int>(g));
  }
  return out;
}

void CmdList(int slot, SOCKET s, const Words& a) {
  if (!Allowed(slot, PERM_GROUPLIST, std::string(a.line))) return;
  std::string kw = a.w.size() > 1 ? Lower(a.w[1]) : std::string();
  std::string_view wildmat = a.w.size() > 2 && kw != "headers" ? a.w[2] : std::string_view();
  if (!wildmat.empty() && !WildmatValid(wildmat)) {
    Reply(slot, "501 bad wildmat\r\n");
    return;
  }
  if ((kw.empty() || kw == "active") && wildmat.empty()) {
    print("List: Send GroupList\r\n");
    sgrp_date = sgrp_time = 0;
    Reply(slot, "215 list of newsgroups follows\r\n");
    SendGroupList(s, slot);
  } else if (kw == "active" || kw == "newsgroups") {
    // No group descriptions are kept: LIST NEWSGROUPS names the groups with
    // an empty description.
    bool active = kw == "active";
    std::string out = active ? "215 list of newsgroups follows\r\n" : "215 descriptions follow\r\n";
    for (int g : MatchingGroups(slot, wildmat)) {
      long anz, lo, hi;
      GroupRange(slot, g, &anz, &lo, &hi);
      const std::string& name = grp_tab[static_cast<size_t>(g)].grp_name;
      out += active ? name + " " + std::to_string(hi) + " " + std::to_string(lo) + " y\r\n" : name + "\t\r\n";
    }
    Reply(slot, out + ".\r\n");
  } else if (kw == "headers") {
    // Any header can be asked for with HDR (the overview's from the
    // overview, the rest from the articles), and the two metadata items
    // (RFC 3977 8.6): the same for the MSGID and RANGE forms.
    std::string form = a.w.size() > 2 ? Lower(a.w[2]) : std::string();
    if (!form.empty() && form != "msgid" && form != "range") {
      Reply(slot, "501 Syntax is: LIST HEADERS [MSGID|RANGE]\r\n");
      return;
    }
    Reply(slot, "215 headers and metadata items supported:\r\n:\r\n:bytes\r\n:lines\r\n.\r\n");
  } else if (kw == "overview.fmt") {
    Reply(slot,
          "215 Order of fields in overview database.\r\nSubject:\r\nFrom:\r\nDate:\r\nMessage-ID:\r\n"
          "References:\r\n:bytes\r\n:lines\r\nXref:full\r\n.\r\n");
  } else {
    Reply(slot, "503 LIST " + a.args + " not supported\r\n");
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

// The "date time [GMT]" words of NEWGROUPS and NEWNEWS; false after a 501
// reply for an impossible or malformed moment.
bool DateWords(int slot, const Words& a, size_t first, time_t* when) {
  bool gmt = a.w.size() > first + 2;
  if ((gmt && Lower(a.w[first + 2]) != "gmt") ||
      !ParseNewsDate(a.w[first], a.w[first + 1], gmt, when)) {
    Reply(slot, "501 date yymmdd or yyyymmdd, time hhmmss [GMT]\r\n");
    return false;
  }
  return true;
}

void CmdNewgroups(int slot, SOCKET s, const Words& a) {
  if (!Allowed(slot, PERM_GROUPLIST, std::string(a.line))) return;
  time_t when;
  if (!DateWords(slot, a, 1, &when)) return;
  // Group creation moments are kept as (year - 2000) * 10000 + month * 100 +
  // day and hhmmss, both UTC.
  struct tm u;
  gmtime_r(&when, &u);
  long d = (u.tm_year + 1900 - 2000) * 10000L + (u.tm_mon + 1) * 100L + u.tm_mday;
  long t = u.tm_hour * 10000L + u.tm_min * 100L + u.tm_sec;
  print("List: Send new Groups (%06ld - %06ld)\r\n", d, t);
  sgrp_date = d;
  sgrp_time = t;
  Reply(slot, "231 list of new newsgroups follows\r\n");
  SendGroupList(s, slot);
  sgrp_date = sgrp_time = 0;
}

void CmdNewnews(int slot, SOCKET s, const Words& a) {
  if (!Allowed(slot, PERM_READ, std::string(a.line))) return;
  if (!WildmatValid(a.w[1])) {
    Reply(slot, "501 bad wildmat\r\n");
    return;
  }
  time_t since;
  if (!DateWords(slot, a, 2, &since)) return;
  std::vector<std::string> names;
  for (int g : MatchingGroups(slot, a.w[1])) names.push_back(grp_tab[static_cast<size_t>(g)].grp_name);
  if (aDsp) print("Newnews: %zu group(s) since %lld\r\n", names.size(), static_cast<long long>(since));
  NewnewsStart(slot, s, std::move(names), since);
}

// Takes a group that was just added out of the list again, with the files
// its creation wrote; its code stays reserved for the name.
void DropNewGroup(int g) {
  std::string name = grp_tab[static_cast<size_t>(g)].grp_name;
  for (long i = g; i < group_anz; ++i) SwapGroups(static_cast<int>(i), static_cast<int>(i + 1));
  --group_anz;
  grp_tab.resize(static_cast<size_t>(group_anz) + 1);
  CreateReco();
  WriteGroupListNew();
  std::string dir = GroupDir(name);
  RemoveFile(PathJoin(dir, "!data.txt"));
  RemoveFile(PathJoin(dir, "!options.ini"));
  rmdir(dir.c_str());
}

// Creates a group a reader asked for from the template "local.autocreate":
// its options (the group fields and the [default], [expire] and [post]
// sections) are the template's. The group number, or 0 after a failure,
// which leaves nothing behind.
int AutoCreate(const std::string& name) {
  int tmpl = GroupOf("local.autocreate");
  if (group_anz + 10 > kMaxGroups) {
    print("GroupAutoCreate(%s): Grouplist full - Group not created.\r\n", name.c_str());
    return 0;
  }
  if (tmpl <= 0) {
    print("GroupAutoCreate(%s): Cannot find local.autocreate.\r\n", name.c_str());
    return 0;
  }
  int r = AddNewGroup(name, 1, 0, 0);
  int g = GroupOf(name);
  if (r == 1 && g > 0) return g;
  if (r != 0 || g <= 0) {
    print("GroupAutoCreate(%s): Cannot create group.\r\n", name.c_str());
    if (g > 0) DropNewGroup(g);
    return 0;
  }
  GroupOptionsRead(tmpl);
  GroupDataCopy(tmpl, g);
  if (GroupOptionsWrite(g) != 0 || GroupDataWrite(g) != 0) {
    print("GroupAutoCreate(%s): GroupDataWrite failed.\r\n", name.c_str());
    DropNewGroup(g);
    return 0;
  }
  return g;
}

// Group names are kept in lower case (the group list and the directories
// are lower case). A name is looked up as given, then in lower case, so
// that "GROUP Alt.Test" selects alt.test; the 211 reply names the group as
// it is kept, which is the name the reader uses from then on.
void CmdGroup(int slot, SOCKET, const Words& a) {
  Slot& k = S(slot);
  std::string name(a.w[1]);
  if (aDsp) print("Group-Select: %s\r\n", name.c_str());
  int g = GroupOf(name);
  if (g <= 0) {
    std::string low = Lower(name);
    if (low != name && (g = GroupOf(low)) > 0) name = low;
    if (g <= 0 && group_autocreate > 0 && GroupNameAllowed(low) && (g = AutoCreate(low)) > 0) name = low;
    // A group a server carries is subscribed by selecting it, as with
    // leafnode; from outside the LAN only after a login.
    if (g <= 0 && reader_subscribe && (IsLocalIp(slot) || (k.sPermission & PERM_AUTH)) && GroupNameAllowed(low) &&
        CatalogueHas(low) && AddNewGroup(low, 1, 1, 1) == 0 && (g = GroupOf(low)) > 0) {
      name = low;
      // As leafnode fetches a group once it is read: its headers are
      // fetched now, or by a header run that follows the one under way.
      int run = HeaderRunForNewGroup();
      print(run == 0   ? "(%d) A reader subscribed %s: a header run starts.\r\n"
            : run == 1 ? "(%d) A reader subscribed %s: its headers come with a header run after the one under way.\r\n"
                       : "(%d) A reader subscribed %s: its headers come with the next header run.\r\n",
            slot, low.c_str());
    }
  }
  g = Selectable(slot, name, g);
  if (g <= 0) {
    Reply(slot, "411 no such group (" + std::string(a.w[1]) + ")\r\n");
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
      // Only an article that ARTICLE would send from the base counts: a
      // record with only the header (or an expired one) is not an article.
      std::string og;
      long on = 0;
      int where = Locate(id, &og, &on);
      bool stored = where == 2 && FileExists(ArticlePath(og, on));
      if (where == 128 && DataGetArticle(2, id, 0, k.sGroup) == 0) {
        cclose(base_fp);
        base_fp = nullptr;
        stored = true;
      }
      if (stored)
        Reply(slot, "223 0 " + id + " article exists\r\n");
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
                    " article exists\r\n");
    return;
  }
  if (aDsp) print("SendByNumber(%ld)\r\n", number);
  long before = k.sPointer;
  k.sPointer = number;
  int r = SendArticleByNumber(s, slot, k.sGroup, number, part);
  if (r == 1 || r == 101 || r == 2) k.sPointer = before;
}

void CmdArticle(int slot, SOCKET s, const Words& a) {
  if (Allowed(slot, PERM_READ, std::string(a.line))) Retrieve(slot, s, a.args, 0, false);
}
void CmdHead(int slot, SOCKET s, const Words& a) {
  if (Allowed(slot, PERM_READ, std::string(a.line))) Retrieve(slot, s, a.args, 1, false);
}
void CmdBody(int slot, SOCKET s, const Words& a) {
  if (Allowed(slot, PERM_READ, std::string(a.line))) Retrieve(slot, s, a.args, 2, false);
}
void CmdStat(int slot, SOCKET s, const Words& a) { Retrieve(slot, s, a.args, 0, true); }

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
                    " article exists\r\n");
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

void CmdNext(int slot, SOCKET, const Words&) { Step(slot, 1); }
void CmdLast(int slot, SOCKET, const Words&) { Step(slot, -1); }
void CmdPost(int slot, SOCKET s, const Words& a) { StartPost(slot, s, false, a.args); }
void CmdIhave(int slot, SOCKET s, const Words& a) { StartPost(slot, s, true, a.args); }
void CmdIdle(int, SOCKET, const Words&) {}

template <TextHandler F>
void ByText(int slot, SOCKET s, const Words& a) {
  F(slot, s, a.args, std::string(a.line));
}

constexpr int kAny = -1;

struct Command {
  const char* word;
  Handler handler;
  bool before_login;  // accepted while a login is still required
  // Arguments after the command word; outside the range the answer is 501
  // with the syntax, before the handler runs.
  int min_args, max_args;
  const char* syntax;
};

const Command kCommands[] = {
    {"authinfo", CmdAuthinfo, true, 1, kAny, "AUTHINFO USER name|PASS password"},
    {"mode", CmdMode, true, 1, kAny, "MODE READER"},
    {"idle", CmdIdle, true, 0, kAny, "IDLE"},
    {"sharing", CmdSharing, true, 0, kAny, "SHARING"},
    {"quit", CmdQuit, true, 0, 0, "QUIT"},
    {"get", CmdGet, true, 0, kAny, "GET /path"},
    {"capabilities", CmdCapabilities, true, 0, 1, "CAPABILITIES [keyword]"},
    {"starttls", CmdStarttls, true, 0, 0, "STARTTLS"},
    {"listgroup", ByText<CmdListgroup>, false, 0, 2, "LISTGROUP [newsgroup [range]]"},
    {"list", CmdList, false, 0, 2, "LIST [ACTIVE|NEWSGROUPS [wildmat]|OVERVIEW.FMT|HEADERS [MSGID|RANGE]]"},
    {"newgroups", CmdNewgroups, false, 2, 3, "NEWGROUPS date time [GMT]"},
    {"newnews", CmdNewnews, false, 3, 4, "NEWNEWS wildmat date time [GMT]"},
    {"group", CmdGroup, false, 1, 1, "GROUP newsgroup"},
    {"xover", ByText<CmdXover>, false, 0, 1, "XOVER [range]"},
    {"over", ByText<CmdXover>, false, 0, 1, "OVER [range]"},
    {"xhdr", ByText<CmdHdr>, false, 1, 2, "XHDR header [range]"},
    {"hdr", ByText<CmdHdr>, false, 1, 2, "HDR header [range]"},
    {"article", CmdArticle, false, 0, 1, "ARTICLE [message-ID|number]"},
    {"head", CmdHead, false, 0, 1, "HEAD [message-ID|number]"},
    {"body", CmdBody, false, 0, 1, "BODY [message-ID|number]"},
    {"next", CmdNext, false, 0, 0, "NEXT"},
    {"last", CmdLast, false, 0, 0, "LAST"},
    {"stat", CmdStat, false, 0, 1, "STAT [message-ID|number]"},
    {"post", CmdPost, false, 0, 0, "POST"},
    {"ihave", CmdIhave, false, 1, 1, "IHAVE message-ID"},
    {"help", CmdHelp, false, 0, 0, "HELP"},
    {"date", CmdDate, false, 0, 0, "DATE"},
};

void Execute(int slot, SOCKET s, const std::string& line) {
  Slot& k = S(slot);
  Words a;
  a.line = line;
  a.w = SplitWords(line);
  for (size_t i = 1; i < a.w.size(); ++i) {
    if (i > 1) a.args += ' ';
    a.args += a.w[i];
  }
  // Logs and the status see the parsed words, so a password is masked
  // whatever the spacing or case it came in.
  if (IsAuthinfoPass(a.w))
    a.shown = std::string(a.w[0]) + " " + std::string(a.w[1]) + " ********";
  else
    a.shown = line;
  if (ioDsp) print("-->(%d): [%s]\r\n", slot, a.shown.c_str());
  Status(slot, ":", a.shown);
  if (!a.w.empty() && !k.sSpoke) {
    // The first command ends the short wait after the greeting.
    k.sSpoke = true;
    k.sTimerAct = timer_inact;
  }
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
  std::string word = a.w.empty() ? std::string() : Lower(a.w[0]);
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
    int n = static_cast<int>(a.w.size()) - 1;
    if (n < c.min_args || (c.max_args != kAny && n > c.max_args)) {
      Reply(slot, std::string("501 Syntax is: ") + c.syntax + "\r\n");
      return;
    }
    c.handler(slot, s, a);
    return;
  }
  // Only the command word is echoed, cut short: the rest of an unknown line
  // may be anything, a password sent in a form not recognised included.
  std::string shown = Lower(word.substr(0, kEchoMax));
  for (char& ch : shown)
    if (static_cast<unsigned char>(ch) < ' ') ch = '?';
  print("500 Command not recognized (%s)\r\n", shown.c_str());
  Reply(slot, "500 Command not recognized (" + shown + ")\r\n");
}

}  // namespace

bool Accepting(int mode) { return mode == MODE_GREET || mode == MODE_COMMAND || mode == MODE_AUTH; }

// Answers every complete command waiting in the connection's buffer, in
// order, as long as the connection is free to take commands.
void ProcessLines(int slot, SOCKET s) {
  Slot& k = S(slot);
  while (k.sUse == kSlotInUse && static_cast<SOCKET>(k.sId) == s) {
    if (k.sMode == MODE_POST) {
      if (k.sLine.empty()) return;
      size_t used = PostBytes(slot, s, k.sLine);
      k.sLine.erase(0, used);
      continue;
    }
    // A delayed login answer holds every command behind it.
    if (k.sAuthHeld) return;
    size_t nl = k.sLine.find('\n');
    if (nl == std::string::npos) return;
    std::string line = k.sLine.substr(0, nl);
    k.sLine.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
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
      eprint("(%d) A command line of more than %zu characters from (%s) was refused.\r\n", slot, kMaxCommandLine,
             IpToIps(k.sIP).c_str());
      Reply(slot, "501 command line too long\r\n");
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
    if (ws_last_error() != EWOULDBLOCK)
      print("(%d) Reading from the reader failed: %s\r\n", slot, SocketErrorText(ws_last_error()).c_str());
    return;
  }
  if (n == 0) return;
  k.sTrafin += n;
  std::string_view in(buf, static_cast<size_t>(n));
  if (k.sDiscard && k.sMode != MODE_POST) {
    // The rest of an over-long command line is read off up to its end; the
    // part kept ends there and is answered once, in its turn.
    size_t nl = in.find('\n');
    if (nl == std::string_view::npos) return;
    k.sLine += '\n';
    in.remove_prefix(nl + 1);
    k.sDiscard = false;
  }
  // Commands sent while a transfer runs wait in the buffer for its end.
  k.sLine.append(in);
  if (k.sMode != MODE_POST && k.sLine.size() > 4 * kMaxReadBuffer) {
    // A client that sends far more commands than it reads answers to.
    ErrorClose(slot);
    return;
  }
  ProcessLines(slot, s);
  if (S(slot).sUse != kSlotInUse || static_cast<SOCKET>(k.sId) != s || k.sMode == MODE_POST || k.sDiscard) return;
  // A command line that is already too long without its end keeps only
  // enough to be refused as too long (even after its CR is taken off); the
  // rest is dropped as it comes.
  size_t nl = k.sLine.rfind('\n');
  size_t start = nl == std::string::npos ? 0 : nl + 1;
  if (k.sLine.size() - start > kMaxCommandLine + 2) {
    k.sLine.resize(start + kMaxCommandLine + 2);
    k.sDiscard = true;
  }
  if (throttle && S(slot).sUse == kSlotInUse && S(slot).sMode == MODE_POST) {
    k.sFlag = 1;
    k.sTimer = 1;
    k.sTimerAct = to_incoming;
  }
}
