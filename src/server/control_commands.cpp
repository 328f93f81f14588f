// The operator's commands on the control channel: one table of names, their
// arguments, help and handlers. A handler answers at once (or later, itself);
// an action is one of the main window's commands (main_commands.h).
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "foundation/diskspace.h"
#include "foundation/log.h"
#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/control.h"
#include "platform/files.h"
#include "platform/loop.h"
#include "platform/text.h"
#include "server/main_commands.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "store/expire.h"
#include "store/groups.h"
#include "store/verify.h"
#include "upstream/hosts.h"
#include "upstream/batch.h"
#include "upstream/cancels.h"
#include "upstream/feed.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "upstream/sharing.h"
#include "upstream/volume.h"

namespace {

bool g_yes = false;  // the command being run ended in "yes"
uint64_t g_conn = 0;  // the control connection of the command being run
// All four are set by ControlDispatch just before a handler runs and reset as soon as it returns,
// so code that runs on a later turn of the loop must take the connection while the handler runs,
// as DeferReply and StartRun do.
bool g_deferred = false;  // its handler answers later itself (DeferReply)
bool g_wait = false;  // the command ended in "wait": a run's reply waits for its end
// A handler's reply that it sends itself, later (ControlReply).
const char kReplyLater[] = "\x01later";

// For a handler whose answer comes later: the connection to answer with
// ControlReply. The handler's own return value is dropped.
uint64_t DeferReply() {
  // g_deferred keeps ControlDispatch from sending the handler's return value; the caller keeps the
  // returned connection and answers through ControlReply.
  g_deferred = true;
  return g_conn;
}

// One trace switch: its name in commands and listings, and the int flag it sets.
struct TraceSwitch {
  const char* name;
  int* var;
};
// The listing from "trace" without arguments follows this order.
const TraceSwitch kTraces[] = {
    {"iDsp", &iDsp},   {"aDsp", &aDsp},   {"dDsp", &dDsp},     {"ioDsp", &ioDsp},
    {"sDsp", &sDsp},   {"tDsp", &tDsp},   {"cDsp", &cDsp},     {"hDsp", &hDsp},
    {"flag_only_errors", &flag_only_errors}, {"faDsp", &faDsp}, {"mDsp", &mDsp},
    {"flushDsp", &flushDsp}, {"pDsp", &pDsp}, {"xDsp", &xDsp}, {"treeDsp", &treeDsp},
    {"fDsp", &fDsp},
};

// Only two words are read and anything after them is ignored. Without a name every switch is
// listed as a "name=value" line.
std::string Trace(const std::string& args) {
  std::istringstream in(args);
  std::string name, value;
  in >> name >> value;
  if (name.empty()) {
    std::string out;
    for (const auto& t : kTraces) out += std::string(t.name) + "=" + std::to_string(*t.var) + "\n";
    return out;
  }
  if (strcasecmp(name.c_str(), "all") == 0) {
    // "all" sets seven switches and clears flag_only_errors; tDsp and the switches from faDsp on
    // keep their values.
    iDsp = aDsp = dDsp = sDsp = ioDsp = cDsp = hDsp = 1;
    flag_only_errors = 0;
    return "ok";
  }
  if (strcasecmp(name.c_str(), "none") == 0) {
    // "none" clears eight switches, tDsp among them, and leaves flag_only_errors and the rest as
    // they were.
    iDsp = aDsp = dDsp = sDsp = ioDsp = tDsp = cDsp = hDsp = 0;
    return "ok";
  }
  for (const auto& t : kTraces)
    if (strcasecmp(name.c_str(), t.name) == 0) {
      if (value == "on" || value == "1")
        *t.var = 1;
      else if (value == "off" || value == "0")
        *t.var = 0;
      else if (value.empty())
        *t.var = !*t.var;
      else
        return "error: trace " + name + " takes on or off";
      return std::string(t.name) + "=" + std::to_string(*t.var);
    }
  return "error: unknown trace switch: " + name;
}

// Each of these wrappers calls a function that takes no argument and ignores the command's
// arguments.
std::string EventLog(const std::string&) { return CallErrorLog(); }
std::string WarningLog(const std::string&) { return CallWarningLog(); }
std::string ConnectionLog(const std::string&) { return CallConnectionLog(); }
std::string ActualLog(const std::string&) { return CallActualLog(); }
std::string Status(const std::string&) { return StatusText(); }
std::string OpenFiles(const std::string&) { return DrawFiles(); }
std::string Allocations(const std::string&) { return DrawMalloc(); }
std::string Help(const std::string&);
std::string Sockets(const std::string&) { return SocketsList(); }
std::string SocketsClean(const std::string&) {
  CleanSock();
  return "ok";
}
// The slot number comes from ParseLong on the arguments; the called function judges it and words
// the reply.
std::string Kill(const std::string& a) { return SocketKill(static_cast<int>(ParseLong(a))); }
std::string Disconnect(const std::string& a) { return SocketDisconnectIdle(static_cast<int>(ParseLong(a))); }
std::string RefuseUploads(const std::string& a) { return SocketRefuseUploads(static_cast<int>(ParseLong(a))); }
std::string Disk(const std::string&) {
  // 0 means enough space, a negative value too little and a positive one no measurement, as in
  // "512.3 MB free of 2048.0 MB (minimum 100 MB): too low".
  int r = CheckDiskSpace();
  char b[160];
  snprintf(b, sizeof b, "%.1f MB free of %.1f MB (minimum %ld MB)%s", disk_free, disk_total, min_disk_free,
           r == 0 ? "" : r < 0 ? ": too low" : ": cannot measure");
  return b;
}
// "cleanup" alone shows the topics and deletes nothing; "cleanup 1 4 yes"
// deletes topics 1 and 4.
std::string CleanupCmd(const std::string& args) {
  std::istringstream in(args);
  std::string w;
  // Topic n sets bit n: "1 4" gives (1<<1)|(1<<4), which is 0x12. A number outside 1 to 8 rejects
  // the whole command.
  unsigned topics = 0;
  while (in >> w) {
    long n = ParseLong(w);
    if (n < 1 || n > 8) return "error: topics are 1 to 8";
    topics |= 1u << n;
  }
  // Without yes nothing is confirmed, so Cleanup only shows the topics.
  if (!g_yes) topics = 0;
  cln_confirmed = topics;
  UiCaptureBegin(false);
  Cleanup();
  std::string out = UiCaptureEnd();
  // Reset after the run, so a Cleanup started elsewhere finds nothing confirmed.
  cln_confirmed = 0;
  return out.empty() ? "nothing to clean" : out;
}

// Group and host commands change the tables that start-up is still building.
const char* kStarting = "refused: still starting up";

std::string Groups(const std::string&) {
  if (boot_active) return kStarting;
  std::ostringstream o;
  // Entries 1 to group_anz are listed; index 0 is not a group here. A line reads "3 alt.test code
  // 12 articles 40 (1-40) headers 55 base".
  for (int n = 1; n <= group_anz; ++n) {
    const GroupEntry& g = grp_tab[static_cast<size_t>(n)];
    o << n << " " << g.grp_name << " code " << g.grp_code << " articles " << g.grp_anz << " (" << g.grp_min << "-"
      << g.grp_max << ") headers " << g.grp_headanz << (g.grp_base ? " base" : "") << "\n";
  }
  o << group_anz << " group(s)";
  return o.str();
}

// "group-add alt.binaries.*": every group of the servers' group lists that
// matches and is not carried yet. The catalogue may hold a million groups:
// the search and the adding let the loop work between their steps, so they
// run on the next turn of the loop and answer when done.
bool g_pattern_add_running = false;

std::string GroupAddPatternRun(const std::string& pattern);

// Only one pattern run at a time: the flag is set here and cleared in the timer callback once the
// run has returned, before the reply goes out.
std::string GroupAddPattern(const std::string& pattern) {
  if (g_pattern_add_running) return "error: a group-add of a pattern is running: try again when it is done";
  g_pattern_add_running = true;
  const uint64_t conn = DeferReply();
  // A delay of 0 runs the search on a later turn of the loop, after ControlDispatch has returned;
  // the lambda keeps its own copies of conn and pattern.
  SetCallbackTimer(0, [conn, pattern] {
    std::string reply = GroupAddPatternRun(pattern);
    g_pattern_add_running = false;
    ControlReply(conn, reply);
  });
  // ControlDispatch checks for this marker and sends no reply for the handler.
  return kReplyLater;
}

std::string GroupAddPatternRun(const std::string& pattern) {
  constexpr size_t kMaxAtOnce = 1000;
  // The pattern is lowered before the search. A result longer than kMaxAtOnce refuses the pattern
  // before any group is added.
  std::vector<std::string> names = CatalogueMatches(Lower(pattern), kMaxAtOnce);
  if (names.empty())
    return "error: no group of the servers' group lists matches " + pattern +
           " (fetch a server's list with download-from SERVER grouplist)";
  if (names.size() > kMaxAtOnce)
    return "refused: " + pattern + " matches more than " + std::to_string(kMaxAtOnce) +
           " groups; add them in smaller patterns";
  long added = 0, carried = 0, failed = 0;
  std::string first;
  int64_t last_turn = LoopNowMs();
  for (const std::string& n : names) {
    // Each group added writes the group list: a thousand of them take a while.
    if (long_job_turn_hook ? long_job_turn_hook() : LoopNowMs() - last_turn >= 20) {
      LoopPumpAll();
      last_turn = LoopNowMs();
    }
    // 0 means added, 1 carried already, and anything else a failure; only the first five added
    // names are kept for the reply.
    switch (AddNewGroup(n, 1, 1, 1)) {
      case 0:
        if (added++ < 5) first += (first.empty() ? "" : ", ") + n;
        break;
      case 1: ++carried; break;
      default: ++failed; break;
    }
  }
  // Example: 7 added, 2 carried and 1 failed give "added 7 groups matching alt.x.*: a, b, c, d, e,
  // ...; 2 carried already; 1 could not be added (see the log)".
  std::string r = added ? "added " + std::to_string(added) + " groups matching " + pattern + ": " + first +
                              (added > 5 ? ", ..." : "")
                        : "error: every group matching " + pattern + " is carried already";
  if (added && carried) r += "; " + std::to_string(carried) + " carried already";
  // With none added but some carried, this appends "; and N could not be added" to the "carried
  // already" error.
  if (failed) r += (added ? "; " : "; and ") + std::to_string(failed) + " could not be added (see the log)";
  // None added and none carried: every one failed, which is no "carried already".
  if (!added && !carried)
    r = "error: none of the " + std::to_string(failed) + " groups matching " + pattern +
        " could be added (see the log)";
  return r;
}

std::string GroupAdd(const std::string& args) {
  if (boot_active) return kStarting;
  // One word only; a "*", "?" or "[" in it makes it a pattern, which is handled on a later turn.
  if (args.empty() || args.find(' ') != std::string::npos) return "error: group-add takes one group name or pattern";
  if (args.find_first_of("*?[") != std::string::npos) return GroupAddPattern(args);
  switch (AddNewGroup(args, 1, 1, 1)) {
    // The reply names the table's last entry, at group_anz.
    case 0: return "added " + grp_tab[static_cast<size_t>(group_anz)].grp_name;
    case 1: return "error: the group exists already";
    case -1: return "error: the group list is full";
    case -2: return "error: not a group name";
    case -3: return "error: no group code (grp-tree.dat not writable)";
    default: return "error: the group list or its data could not be written; repair is necessary";
  }
}

// A group name that enters by a command is checked as the store checks the
// names it creates: nothing else names a directory or a list entry.
std::string NotAGroup(const std::string& name) { return "error: not a group name: " + name.substr(0, 80); }

std::string GroupDelete(const std::string& args) {
  if (boot_active) return kStarting;
  // The yes that confirms a delete reaches DeleteGroup only through the question capture that
  // ControlDispatch opened with it; 2 is the result when yes was not given.
  if (!GroupNameAllowed(args)) return NotAGroup(args);
  switch (DeleteGroup(args)) {
    case 0: return "deleted " + args + " (moved below deleted.grp)";
    case 2: return "refused: add yes to delete the group";
    case 4: return "error: no such group: " + args;
    case 5: return "error: the group list could not be written; repair is necessary";
    case 6: return "error: deleted.grp holds 100 copies of the group already";
    default: return "error: the group directory could not be moved";
  }
}

std::string GroupsFindLost(const std::string&) {
  if (boot_active) return kStarting;
  long before = group_anz;
  // The count is how far group_anz grew.
  FindLostGroups();
  return std::to_string(group_anz - before) + " lost group(s) found";
}

const char* KindName(int mode) {
  static const char* const kNames[] = {"free", "root", "peer", "reader", "?", "peer-idle", "peer-gone",
                                       "usenet", "usenet-off", "peer-watch", "peer-back", "peer-locked"};
  // The host's mode is the index; mode 4 and any value outside 0 to HM_PEER_LOCKED print "?".
  return mode >= 0 && mode <= HM_PEER_LOCKED ? kNames[mode] : "?";
}

std::string Hosts(const std::string&) {
  if (boot_active) return kStarting;
  std::ostringstream o;
  int count = 0;
  // Host numbers run from 1 to MAXHOST with gaps, and only entries in use are listed, as in "2
  // SERVER:563 usenet on, tls implicit, connections 4, ips 1, file multi2.ini".
  for (int h = 1; h <= MAXHOST; ++h) {
    if (!HostInUse(h)) continue;
    const AHOST2& x = host[static_cast<size_t>(h)];
    ++count;
    std::string off = HostOffReason(h);
    o << h << " " << x.name << ":" << x.port << " " << KindName(x.mode) << " "
      << (off.empty() ? "on" : "off (" + off + ")") << ", tls " << TlsModeName(x.tls)
      << (x.tls != kTlsNone && !x.tls_fingerprint.empty() ? " (fingerprint)" : "") << ", connections "
      << x.connections << ", ips " << x.ips << (x.ini ? ", file multi" + std::to_string(x.ini) + ".ini" : std::string())
      << (x.timer ? ", timer " + std::to_string(x.timer) : std::string()) << "\n";
  }
  o << count << " host(s)";
  return o.str();
}

std::string HostsReload(const std::string&) {
  if (boot_active) return kStarting;
  // The reply is the table as read again.
  LoadUsenetHosts();
  return Hosts("");
}

// A host number in whole digits ("1abc" names no host).
int HostArg(const std::string& args) {
  std::string a = Trim(args);
  // Only one to four digits are taken, so "1abc", "+1" and "" give 0; a number whose host is not
  // in use also gives 0, the number no host has.
  if (a.empty() || a.size() > 4 || a.find_first_not_of("0123456789") != std::string::npos) return 0;
  long h = ParseLong(a);
  return HostInUse(static_cast<int>(h)) ? static_cast<int>(h) : 0;
}

std::string HostOn(const std::string& args) {
  if (boot_active) return kStarting;
  int h = HostArg(args);
  // Any failure of HostSwitchOn is reported as "no such host".
  if (!h || HostSwitchOn(h) != 0) return "error: no such host: " + args;
  return "host " + std::to_string(h) + " switched on";
}

std::string HostOffCmd(const std::string& args) {
  if (boot_active) return kStarting;
  int h = HostArg(args);
  if (!h || HostSwitchOffByUser(h) != 0) return "error: no such host: " + args;
  return "host " + std::to_string(h) + " switched off";
}

std::string HostDeleteCmd(const std::string& args) {
  if (boot_active) return kStarting;
  int h = HostArg(args);
  if (!h) return "error: no such host: " + args;
  // The question is answered from the capture: IDYES only when the command ended in yes, and
  // otherwise the delete is refused.
  if (Question("confirm.host-delete", "Delete host " + host[static_cast<size_t>(h)].name + " and its server file?",
               "Hosts", MB_YESNO) != IDYES)
    return "refused: add yes to delete the host";
  HostDeleteByUser(h);
  return "host " + std::to_string(h) + " deleted";
}

const char kHostAddUsage[] =
    "error: host-add SERVER [PORT] [user=NAME pass=SECRET] [tls=none|implicit|starttls] [tls_fingerprint=HEX] "
    "[connections=N]";

// The server comes first; each further word is KEY=VALUE or, once, a bare port. A second bare word
// or an unknown key gives the usage text. Keys are lowered, and values stay as typed except for
// tls.
std::string HostAddCmd(const std::string& args) {
  if (boot_active) return kStarting;
  std::istringstream in(args);
  std::string word;
  NewServer s;
  bool have_port = false;
  in >> s.server;
  if (s.server.empty()) return kHostAddUsage;
  if (!ServerNameValid(s.server)) return "error: not a host name or address: " + s.server.substr(0, 80);
  while (in >> word) {
    size_t eq = word.find('=');
    std::string key = eq == std::string::npos ? std::string() : Lower(word.substr(0, eq));
    std::string value = eq == std::string::npos ? word : word.substr(eq + 1);
    if (key == "user") {
      s.user = value;
    } else if (key == "pass") {
      s.pass = value;
    } else if (key == "tls") {
      std::string v = Lower(value);
      if (v != "none" && v != "implicit" && v != "starttls") return "error: tls is none, implicit or starttls";
      s.tls = v == "implicit" ? kTlsImplicit : v == "starttls" ? kTlsStartTls : kTlsNone;
    } else if (key == "tls_fingerprint") {
      s.tls_fingerprint = value;
    } else if (key == "connections") {
      long n = ParsePort(value);  // whole digits, no sign, no leading zero
      // connections=0 and values above kMaxServerConnections are refused.
      if (n < 1 || n > kMaxServerConnections)
        return "error: connections is 1 to " + std::to_string(kMaxServerConnections);
      s.connections = static_cast<int>(n);
    } else if (eq == std::string::npos && !have_port) {
      s.port = ParsePort(word);
      if (!s.port) return "error: not a port (1 to 65535): " + word.substr(0, 20);
      have_port = true;
    } else {
      return kHostAddUsage;
    }
  }
  // A second entry for the same server and port would leave it unclear
  // which one a connection takes (and its TLS settings): the one there is
  // says so instead.
  const int want_port = s.port > 0 ? s.port : portNntp;
  // Reader entries and entries without a settings file (ini <= 0) are no duplicates. Names compare
  // case-insensitively, and an unset port counts as portNntp, so an entry without a port clashes
  // with a new one that names portNntp.
  for (int e = 1; e <= MAXHOST; ++e) {
    const AHOST2& x = host[static_cast<size_t>(e)];
    if (!HostInUse(e) || x.mode == HM_READER || x.ini <= 0 || Lower(x.name) != Lower(s.server) ||
        (x.port > 0 ? x.port : portNntp) != want_port)
      continue;
    return "error: " + x.name + ":" + std::to_string(want_port) + " is host " + std::to_string(e) + " already (multi" +
           std::to_string(x.ini) + ".ini): change that file and run hosts-reload, or host-delete " +
           std::to_string(e) + " yes and add it again (a #TAG after the name adds a second entry)";
  }
  std::string why;
  // A negative host number means failure, with the reason in why.
  int h = HostAddServer(s, &why);
  if (h < 0) return "error: the host was not added: " + why;
  const AHOST2& x = host[static_cast<size_t>(h)];
  return "added host " + std::to_string(h) + " (multi" + std::to_string(x.ini) + ".ini): " + x.name + ":" +
         std::to_string(x.port) + ", tls " + TlsModeName(x.tls) + ", connections " + std::to_string(x.connections) +
         (x.auth ? ", login as " + x.user : std::string());
}

std::string ConnectCmd(const std::string& args) {
  if (boot_active) return kStarting;
  // Without an argument every usable host is connected; with a host number, only that host.
  if (Trim(args).empty()) return AsyncConnect() == 0 ? "connecting to every usable host" : "error: no usable host";
  int h = HostArg(args);
  if (!h) return "error: no such host: " + args;
  return AsyncConnectOne(h) == 0 ? "connecting to host " + std::to_string(h)
                                 : "error: host " + std::to_string(h) + " is off, gone or has no address";
}

std::string DisconnectIdle(const std::string&) {
  AsyncExit();
  return "idle download connections are closing";
}

// Connects (with the server's TLS settings), reads the greeting, logs in
// when the server has a user and password, and closes; the loop keeps
// serving meanwhile.
std::string TestConnection(const std::string& args) {
  if (boot_active) return kStarting;
  std::istringstream in(args);
  std::string name, port_text, rest;
  in >> name >> port_text;
  // Port 119 when none is given. A bad port makes ParsePort return 0, which is reported after the
  // name checks.
  const int port = port_text.empty() ? 119 : ParsePort(port_text);
  if (name.empty() || (in >> rest)) return "error: test-connection SERVER [PORT]";
  if (!ServerNameValid(name)) return "error: not a host name or address: " + name;
  if (port <= 0) return "error: not a port (1 to 65535): " + port_text;
  const std::string where = name + ":" + std::to_string(port);
  // The login named in the reply comes from the host-table entry for this server and port, when
  // there is one with a login.
  const AHOST2* h = HostForServer(name, static_cast<int>(port));
  const std::string user = h && h->auth ? h->user : std::string();
  int r = ConnectHostAsync(name, static_cast<int>(port));
  // 1 means success, -1 no free slot, -100 cancelled by cancel-request. Any other failure is
  // explained by direct_why, else by a direct_error that is not internal, else by the generic
  // text.
  switch (r) {
    case 1:
      return "ok: " + where + " answers (" + direct_greeting + ")" +
             (user.empty() ? "; no login set for it" : "; login as " + user + " accepted");
    case -1: return "error: no free connection slot";
    case -100: return "cancelled";
    default:
      return "error: " + where + " failed: " +
             (!direct_why.empty() ? direct_why
              : direct_error && !IsInternalReason(direct_error) ? ConnectFailureText(direct_error)
                                    : std::string("cannot resolve or connect"));
  }
}

std::string CancelRequestCmd(const std::string&) {
  CancelRequest();
  return "request cancelled";
}

std::string Upstream(const std::string&) {
  std::string s = UpstreamStatus();
  return s.empty() ? "no upstream connections" : s;
}

// ---- downloads --------------------------------------------------------------

const char kMultiUsage[] =
    "error: download-multi new|headers|all-headers|marked|missing|all, or [peers] [usenet] [heads] "
    "[bodies|marked|missing]";

std::string DownloadMultiCmd(const std::string& args) {
  if (boot_active) return kStarting;
  int peers = 0, usenet = 0, heads = 0, bodies = 0;
  std::istringstream in(args);
  std::string w;
  int words = 0;
  while (in >> w) {
    ++words;
    w = Lower(w);
    // Words are case-insensitive and may repeat, and a later word overrides an earlier one: "all
    // marked" ends with bodies 2.
    if (w == "peers") peers = 1;
    else if (w == "usenet") usenet = 1;
    else if (w == "heads" || w == "headers") heads = std::max(heads, 1);
    else if (w == "all-headers") heads = 9;  // every header again, from the first
    else if (w == "bodies") bodies = 1;
    else if (w == "marked") bodies = 2;
    else if (w == "missing") bodies = 3;
    else if (w == "new" || w == "all") heads = 1, bodies = 1;
    else return kMultiUsage;
  }
  if (!words) return kMultiUsage;
  // Naming neither source means both.
  if (!peers && !usenet) peers = usenet = 1;
  if (!heads && !bodies) return kMultiUsage;
  if (heads == 9 && !g_yes)
    return "refused: all-headers fetches every header of every group again from every server (a lot of data); "
           "add yes to confirm";
  int r = DownloadMulti(peers, usenet, heads, bodies);
  return r == 0 ? "download jobs queued" : "error: " + DownloadResultText(r);
}

const char kFromUsage[] =
    "error: download-from SERVER [PORT] [user=NAME pass=SECRET] "
    "[new|headers|marked|missing|all-headers|grouplist|newgroups]";

std::string DownloadFromCmd(const std::string& args) {
  if (boot_active) return kStarting;
  // Function codes handed to DownloadFromServer; "new" (90) is the default and the last function
  // word wins.
  static const struct {
    const char* name;
    int function;
  } kFunctions[] = {{"new", 90},         {"headers", 91},   {"marked", 92},   {"missing", 93},
                    {"all-headers", 94}, {"grouplist", 95}, {"newgroups", 96}};
  std::istringstream in(args);
  std::string server, w, user, pass;
  int port = 0, function = 90;
  in >> server;
  while (in >> w) {
    bool known = false;
    for (const auto& f : kFunctions)
      if (Lower(w) == f.name) function = f.function, known = true;
    if (known) continue;
    if (w.rfind("user=", 0) == 0) user = w.substr(5);
    else if (w.rfind("pass=", 0) == 0) pass = w.substr(5);
    else if (ParsePort(w) && !port) port = ParsePort(w);
    else return kFromUsage;
  }
  // user= and pass= come together or not at all; an empty value counts as missing.
  if (server.empty() || user.empty() != pass.empty()) return kFromUsage;
  if (!ServerNameValid(server)) return "error: not a host name or address: " + server.substr(0, 80);
  std::string why;
  // On success the server is in the host table under the returned number, added when new.
  int h = DownloadFromServer(server, port, user, pass, function, &why);
  if (h < 0) return "error: " + why;
  return "download from host " + std::to_string(h) + " (" + host[static_cast<size_t>(h)].name +
         ") queued; it starts within a second";
}

std::string MarkCmd(const std::string& args) {
  std::istringstream in(args);
  std::string group, msgid, flag;
  in >> group >> msgid >> flag;
  std::string rest;
  // The message-ID must be 3 to 250 characters inside angle brackets; a third word other than
  // "prio" (any case), or a fourth word, gives the usage text.
  if (group.empty() || msgid.size() < 3 || msgid.size() > 250 || msgid.front() != '<' || msgid.back() != '>' ||
      (!flag.empty() && Lower(flag) != "prio") || (in >> rest))
    return "error: mark GROUP <MSGID> [prio]";
  if (!GroupNameAllowed(group)) return NotAGroup(group);
  if (flag.empty()) {
    // The marked list takes block entries as well as overview entries.
    std::string entry = "[" + group + "]\r\n{0 lines}\r\n" + msgid + "\r\n";
    if (!AppendMarked(entry, msgid)) return "error: cannot extend " + MarkedFilePath();
    // The counter is raised only after the append succeeded.
    ++ds_mark_anz;
    return "marked " + msgid;
  }
  // FindItem returning 0 is taken as the article being queued already.
  if (FindItem(msgid) == 0) return "already queued: " + msgid;
  if (MarkForDownload(group, msgid, 0, 1) != 0) return "error: could not queue " + msgid;
  // DownloadManager(1) tries to start at once; a nonzero result still leaves the article first in
  // the queue.
  int r = DownloadManager(1);
  return r == 0 ? "queued first: " + msgid : "queued first: " + msgid + " (no server to fetch it now)";
}

std::string UndoCmd(const std::string& args) {
  std::string msgid = Trim(args);
  if (msgid.empty()) return "error: undo <MSGID>";
  // 0 from UndoDownload means the article was found and removed somewhere.
  return UndoDownload(msgid) == 0 ? "removed " + msgid : "error: " + msgid + " was not found anywhere";
}

std::string DeleteListCmd(const std::string& args) {
  std::string what = Lower(Trim(args));
  // marked is list 1 and missing is list 2; either needs yes.
  int n = what == "marked" ? 1 : what == "missing" ? 2 : 0;
  if (!n) return "error: delete-list marked|missing yes";
  if (!g_yes) return "error: add yes to delete the " + what + " list";
  // A nonzero result is read as an empty list.
  return ClearDownloadList(n) == 0 ? "deleted the " + what + " list" : "the " + what + " list is empty";
}

std::string DownloadsCmd(const std::string& args) {
  std::string what = Lower(Trim(args));
  if (what == "stop") {
    StopDownload();
    return "downloads stop after the current message";
  }
  if (what == "allow") {
    // Clears stop_sucking, the flag on which download-now and download-getfile refuse to start.
    stop_sucking = 0;
    return "downloads allowed";
  }
  return "error: downloads stop|allow";
}

// A run on a connection of its own reads its server in a wait that keeps
// the loop going. The reply waits for the run's first outcome: the login
// and the answer to its first request (or why it failed); the run goes on
// after it.
void StartOwnRun(const std::string& what, const std::string& server, int port, std::function<int()> run) {
  // One reply goes out, from whichever comes first, the first outcome or the end of the run; both
  // paths share replied.
  const uint64_t conn = DeferReply();
  auto replied = std::make_shared<bool>(false);
  const std::string where = server + (port ? ":" + std::to_string(port) : "");
  // The first outcome, success with its text or failure, answers the caller; a text of "done"
  // means the run has already ended.
  BatchOnFirstOutcome([conn, replied, what, where](bool ok, const std::string& text) {
    *replied = true;
    ControlReply(conn, ok ? what + " from " + where + ": " + text +
                                (text == "done" ? "; see the log" : "; the run goes on (see status and the log)")
                          : "error: " + what + " from " + where + " failed: " + text);
  });
  // Set now so that a second download command before the timer fires is refused; it is cleared as
  // the run begins on the loop.
  suck_in_progress = 1;
  SetCallbackTimer(0, [conn, replied, what, where, run] {
    suck_in_progress = 0;
    // r starts at 2, so a run that leaves early by a fault is answered as failed.
    int r = 2;
    // The caller waits for this answer: a run that ends in a fault (the
    // loop logs it) still answers, or brisel-ctl would wait for ever.
    struct AnswerAtEnd {
      const uint64_t conn;
      const std::shared_ptr<bool> replied;
      const std::string what, where;
      // r is held by reference and declared before answer, so it still lives when answer's
      // destructor runs and holds run()'s result by then.
      const int& r;
      ~AnswerAtEnd() {
        if (*replied) return;
        *replied = true;
        // The first-outcome callback is cleared so that it cannot send a second reply after this
        // one.
        BatchOnFirstOutcome(nullptr);
        ControlReply(conn, r == 0 ? what + " from " + where + " done; see the log"
                                  : "error: " + what + " from " + where + " failed; see the log");
      }
    } answer{conn, replied, what, where, r};
    r = run();
  });
}

std::string BatchRunCmd(const std::string& args, bool all_again) {
  if (boot_active) return kStarting;
  // only-headers belongs to download-now alone; the first word that ParsePort accepts is the port.
  const char* usage = all_again ? "error: download-all-again SERVER [PORT]"
                                : "error: download-now SERVER [PORT] [only-headers]";
  std::istringstream in(args);
  std::string server, w;
  int port = 0;
  bool headers_only = false;
  in >> server;
  while (in >> w) {
    if (!all_again && Lower(w) == "only-headers") headers_only = true;
    else if (ParsePort(w) && !port) port = ParsePort(w);
    else return usage;
  }
  if (server.empty()) return usage;
  if (!ServerNameValid(server)) return "error: not a host name or address: " + server.substr(0, 80);
  // Refused while a run waits for its turn (suck_in_progress) or runs (flag_suck_active).
  if (suck_in_progress || flag_suck_active) return "error: a download run is already active";
  if (stop_sucking) return "error: downloads are stopped (downloads allow)";
  StartOwnRun(all_again ? "download of all headers" : headers_only ? "header download" : "download", server, port,
              [server, port, headers_only, all_again] {
                return all_again ? SuckAllAgain(server, port) : SuckNowFrom(server, port, headers_only);
              });
  // This empty string is not sent: StartOwnRun called DeferReply, so ControlDispatch stays silent
  // and the run answers.
  return "";
}

std::string DownloadNowCmd(const std::string& args) { return BatchRunCmd(args, false); }
std::string DownloadAllAgainCmd(const std::string& args) { return BatchRunCmd(args, true); }

// Mode 8: the entries of "GetFile.txt" on a connection of its own.
std::string GetFileCmd(const std::string& args) {
  if (boot_active) return kStarting;
  const char* usage = "error: download-getfile SERVER [PORT]";
  std::istringstream in(args);
  std::string server, w;
  int port = 0;
  in >> server;
  // At most one word may follow the server, and it must be a port.
  if (in >> w) {
    if (!ParsePort(w)) return usage;
    port = ParsePort(w);
  }
  if (in >> w || server.empty()) return usage;
  if (!ServerNameValid(server)) return "error: not a host name or address: " + server.substr(0, 80);
  if (suck_in_progress || flag_suck_active) return "error: a download run is already active";
  if (stop_sucking) return "error: downloads are stopped (downloads allow)";
  // As in BatchRunCmd, the empty return is not sent; the run answers.
  StartOwnRun("download of GetFile.txt", server, port, [server, port] { return SuckGetFile(server, port); });
  return "";
}

std::string QueueCmd(const std::string&) { return DownloadStatus(); }

std::string FeedCmd(const std::string& args) {
  if (boot_active) return kStarting;
  std::string a = Trim(args);
  long n = a.empty() ? 1 : ParseLong(a);
  // N must be written plainly: "01" and "+1" differ from to_string and are refused. No argument
  // means 1.
  if (n < 1 || (!a.empty() && std::to_string(n) != a)) return "error: feed [N]";
  if (feed_anz <= 0) return "error: no numbered feeds (feed_anz in [feed])";
  switch (FeedAsyncStart(static_cast<int>(n))) {
    // 0 with feed_active unset means nothing was waiting; 66 means the feed waits for its entries
    // to age.
    case 0: return feed_active ? "feed #" + std::to_string(feed_activenumber) + " started; see feed-status and the log"
                               : "nothing to feed";
    case 1: return "error: a numbered feed is still active";
    case -1: return "error: a feed settings file is broken; see the log";
    case 66: return "the first entries are too young: the feed waits";
    default: return "error: the feed could not start; see the log";
  }
}

std::string FeedUpstreamCmd(const std::string&) {
  if (boot_active) return kStarting;
  switch (FeedDefaultStart()) {
    // 0 with feed_defactive unset, and 1, both mean that nothing waits.
    case 0: return feed_defactive ? "upstream sending started; see feed-status and the log" : "nothing to send";
    case 1: return "nothing to send";
    case 6: return "error: upstream sending is still active";
    default: return "error: upstream sending could not start; see the log";
  }
}

std::string FeedStopCmd(const std::string& args) {
  std::string a = Trim(args);
  // Each call raises the level by one and reports it: once stops after the article in hand, twice
  // stops at once.
  if (a == "upstream") return "upstream sending: stop level " + std::to_string(++feed_defstop);
  if (!a.empty()) return "error: feed-stop [upstream]";
  return "numbered feeds: stop level " + std::to_string(++feed_stop);
}

std::string FeedAllowCmd(const std::string& args) {
  std::string a = Trim(args);
  if (!a.empty() && a != "upstream") return "error: feed-allow [upstream]";
  // true allows the numbered feeds, false allows upstream sending.
  FeedAllow(a.empty());
  return "ok";
}

std::string FeedStatusCmd(const std::string&) { return FeedStatus(); }

std::string FeedRepostCmd(const std::string& args) {
  std::string a = Trim(args);
  int n;
  // upstream is list 0 and autopost is -1; a number must be plain decimal from 1 on.
  if (a == "upstream") n = 0;
  else if (a == "autopost") n = -1;
  else if (ParseLong(a) >= 1 && std::to_string(ParseLong(a)) == a) n = static_cast<int>(ParseLong(a));
  else return "error: feed-repost upstream|autopost|N";
  switch (FeedRepost(n)) {
    case 0: return "ok: " + FeedFailPath(n) + " queued again";
    case 1: return "no failure list: " + FeedFailPath(n);
    default: return "error: the list could not be written; see the log";
  }
}

std::string CancelsApplyCmd(const std::string&) {
  if (boot_active) return kStarting;
  // Results 0 to -3 get their own replies; any other result points to the log.
  switch (ReadMessageIds(5)) {
    case 0: return "ok: cancel lists applied and filed as .idr";
    case -1: return "error: a cancel list could not be read, or the message-ID index failed; see the log";
    case -2: return "error: a cancel list holds an unknown record type; it stays as it is";
    case -3: return "error: a cancel list could not be filed as .idr; see the log";
    default: return "error: see the log";
  }
}

// These flags cover the span between a command and its job's turn of the loop, before
// expire_active and the like are set; without them two commands sent in that span would both be
// accepted.
bool expire_pending = false;  // a run is started and waits for its turn of the loop
bool verify_pending = false;  // a verification is started and waits for its turn of the loop
bool repair_pending = false;  // a repair is started and waits for its turn of the loop

// A long run starts on the next turn of the loop. Its reply waits for the
// end up to kRunReplyMs, so that a short run says what it did; a longer one
// is answered "started" and status shows its progress (the run lets the
// loop work between its steps, so the answer goes out on time). A command
// ending in "wait" is answered at the end, however long (scripts, cron).
constexpr unsigned kRunReplyMs = 2000;

// The reply goes out once through owed: whichever timer sends first resets it, and the other finds
// it empty. The connection is taken from g_conn now, because ControlDispatch clears g_conn when
// the handler returns.
std::string StartRun(const std::string& what, bool* pending, std::function<std::string()> job) {
  *pending = true;
  auto owed = std::make_shared<std::optional<uint64_t>>(g_conn);
  // With wait no 2-second timer is set, and the reply comes only at the end. Example: a 500 ms run
  // answers with its result; a 10 s run answers "expiry of alt.test started; see status" at 2 s,
  // and its final result is then not sent.
  if (!g_wait)
    SetCallbackTimer(kRunReplyMs, [owed, what] {
      if (!*owed) return;
      ControlReply(**owed, what + " started; see status");
      owed->reset();
    });
  SetCallbackTimer(0, [owed, pending, job = std::move(job)] {
    *pending = false;
    std::string result = job();
    if (!*owed) return;
    ControlReply(**owed, result);
    owed->reset();
  });
  return kReplyLater;
}

// "expire" all groups, "expire GROUP" (by the settings, whatever the
// group's mode), "expire index", "expire cancel-index", "expire stop". A run
// starts on the next turn of the loop and lets the loop work between its
// steps: status shows its progress meanwhile.
std::string ExpireCmd(const std::string& args) {
  if (boot_active) return kStarting;
  std::string a = Trim(args);
  // stop looks only at expire_active, so before the job's turn it answers that no expiry is
  // running.
  if (Lower(a) == "stop") {
    if (!expire_active) return "no expiry is running";
    exp_stop = 1;
    return "ok: the expiry stops after its current step";
  }
  // An expiry waits for any expiry, verification or repair, running or pending, and for a download
  // run.
  if (expire_active || expire_pending) return "error: an expiry is running (expire stop ends it)";
  if (vf_active || verify_pending) return "error: a verification is running (verify stop ends it)";
  if (repair_active || repair_pending) return "error: a repair is running (repair stop ends it)";
  if (flag_suck_active) return "error: a download run is active: expire later";
  std::function<void()> job;
  std::string what;
  if (a.empty()) {
    job = [] { ExpireAll(); };
    what = "expiry of all groups";
  } else if (Lower(a) == "index") {
    job = [] { ExpireIndex(); };
    what = "expiry of the message-ID index";
  } else if (Lower(a) == "cancel-index") {
    job = [] { ExpireCancelTree(); };
    what = "expiry of the cancel index";
  } else {
    if (a.find(' ') != std::string::npos) return "error: expire [GROUP|index|cancel-index|stop]";
    if (!GroupNameAllowed(a)) return NotAGroup(a);
    int n = GetGroupNumber(a);
    if (n == 0) return "error: no such group: " + a;
    // The group is looked up again by name when the job runs and skipped if it is gone by then;
    // the group data is written either way.
    job = [a] {
      int g = GetGroupNumber(a);
      if (g) Expire(g, 1);
      GroupDataWriteAll(1);
    };
    what = "expiry of " + a;
  }
  return StartRun(what, &expire_pending, [job, what]() -> std::string {
    // Checked again at the job's turn, since a download run or an expiry may have started after
    // the command.
    if (expire_active || flag_suck_active) {
      std::string why = expire_active ? "an expiry is running" : "a download run is active";
      eprint("Control: %s not started: %s.\r\n", what.c_str(), why.c_str());
      return "error: " + what + " not started: " + why;
    }
    // The index runs are named "expiry of the ..."; a group name holds no blank, so no group run
    // begins that way.
    const bool groups = what.rfind("expiry of the ", 0) != 0;  // not an index
    // server_busy is 1 during the job and set to 0 afterwards, not restored to its earlier value.
    server_busy = 1;
    job();
    server_busy = 0;
    print("Expire done (%s).\r\n\r\n", what.c_str());
    if (!groups) return what + " done";
    return what + (exp_last_stopped ? " stopped" : " done") + ": " + std::to_string(exp_last_expired) +
           " articles expired, " + std::to_string(exp_last_available) + " left; " + std::to_string(hsum_expired) +
           " headers expired, " + std::to_string(hsum_remain) + " left";
  });
}

// "verify [quick|intensive|everything|extreme] [GROUP]" (quick by default,
// all groups without a name), "verify stop". The run starts on the next turn
// of the loop and lets the loop work between its steps: status shows its
// progress meanwhile.
std::string VerifyCmd(const std::string& args) {
  if (boot_active) return kStarting;
  const std::string a = Trim(args);
  std::vector<std::string_view> w = SplitWords(a);
  // A first word of "stop" stops the run, whatever follows it.
  if (!w.empty() && Lower(w[0]) == "stop") {
    if (!vf_active) return "no verification is running";
    vf_stop = 1;
    return "ok: the verification stops after its current step";
  }
  if (vf_active || verify_pending) return "error: a verification is running (verify stop ends it)";
  if (expire_active || expire_pending) return "error: an expiry is running: verify later";
  if (repair_active || repair_pending) return "error: a repair is running (repair stop ends it)";
  static const char* const kDepths[] = {"quick", "intensive", "everything", "extreme"};
  int depth = 0;
  size_t at = 0;
  if (!w.empty()) {
    // A first word that names a depth is always the depth, so "verify quick" checks all groups at
    // quick depth and never a group named quick.
    for (int d = 0; d < 4; ++d)
      if (Lower(w[0]) == kDepths[d]) {
        depth = d;
        at = 1;
      }
  }
  // At most one word may follow the depth: the group.
  if (w.size() > at + 1) return "error: verify [quick|intensive|everything|extreme] [GROUP] | verify stop";
  std::string group = at < w.size() ? std::string(w[at]) : "";
  if (!group.empty() && !GroupNameAllowed(group)) return NotAGroup(group);
  if (!group.empty() && GetGroupNumber(group) == 0) return "error: no such group: " + group;
  std::string what = std::string(kDepths[depth]) + " verification of " + (group.empty() ? "all groups" : group);
  return StartRun(what, &verify_pending, [depth, group, what]() -> std::string {
    int n = group.empty() ? 0 : GetGroupNumber(group);
    // Checked again at the job's turn; the group may have been deleted in the meantime.
    if (vf_active || expire_active || (!group.empty() && n == 0)) {
      std::string why =
          vf_active ? "a verification is running" : expire_active ? "an expiry is running" : "the group is gone";
      eprint("Control: %s not started: %s.\r\n", what.c_str(), why.c_str());
      return "error: " + what + " not started: " + why;
    }
    int was_busy = server_busy;
    server_busy = 1;
    vfy_extreme = depth == 3;
    // extreme runs depth 2 with vfy_extreme set for the run: "verify extreme alt.test" calls
    // VerifyDataStart(2, n, 0).
    VerifyDataStart(depth == 3 ? 2 : depth, n, 0);
    vfy_extreme = 0;
    server_busy = was_busy;
    print("Verify done (%s).\r\n\r\n", what.c_str());
    long marked = 0;
    // The count covers every group with grp_defect set, including groups marked by earlier runs.
    for (size_t i = 1; i < grp_tab.size(); ++i) marked += grp_tab[i].grp_defect ? 1 : 0;
    std::string r = what + " done: " + std::to_string(vf_err_fixed) + " minor findings corrected, " +
                    std::to_string(vf_err_severe) + " needing repair";
    if (marked) r += " (" + std::to_string(marked) + " groups marked; repair marked mends them)";
    return r;
  });
}

// "repair" all groups, "repair marked" (the groups a verification marked),
// "repair GROUP", "repair stop". The run starts on the next turn of the loop
// and lets the loop work between its steps: status shows its progress.
std::string RepairCmd(const std::string& args) {
  if (boot_active) return kStarting;
  const std::string a = Trim(args);
  if (Lower(a) == "stop") {
    if (!repair_active) return "no repair is running";
    repair_stop = 1;
    return "ok: the repair stops after its current step";
  }
  if (repair_active || repair_pending) return "error: a repair is running (repair stop ends it)";
  if (expire_active || expire_pending) return "error: an expiry is running: repair later";
  if (vf_active || verify_pending) return "error: a verification is running: repair later";
  std::function<void()> job;
  std::string what;
  // Repair(0) covers all groups, and Repair(1) the groups with grp_defect set.
  if (a.empty()) {
    job = [] { Repair(0); };
    what = "repair of all groups";
  } else if (Lower(a) == "marked") {
    job = [] { Repair(1); };
    what = "repair of the marked groups";
  } else {
    if (a.find(' ') != std::string::npos) return "error: repair [marked|GROUP|stop]";
    if (!GroupNameAllowed(a)) return NotAGroup(a);
    if (GetGroupNumber(a) == 0) return "error: no such group: " + a;
    job = [a] { RepairGroup(a); };
    what = "repair of " + a;
  }
  return StartRun(what, &repair_pending, [job, what]() -> std::string {
    if (repair_active || expire_active || vf_active) {
      eprint("Control: %s not started: another run is active.\r\n", what.c_str());
      return "error: " + what + " not started: another run is active";
    }
    int was_busy = server_busy;
    server_busy = 1;
    job();
    GroupDataWriteAll(1);
    server_busy = was_busy;
    // Bit 2 of database_corrupt after the run reports that some group failed.
    bool failed = (database_corrupt & 2) != 0;
    print("Repair done (%s)%s.\r\n\r\n", what.c_str(), failed ? ": FAILED, see the log" : "");
    return failed ? "error: " + what + " failed for some groups; see the log" : what + " done";
  });
}

std::string TrafficCmd(const std::string& args) {
  if (boot_active) return kStarting;
  std::string a = Trim(args);
  // TrafficReport(0) gives the totals; a host number gives that host's volumes.
  if (a.empty()) return TrafficReport(0);
  int h = HostArg(a);
  return h ? TrafficReport(h) : "error: no such host: " + a;
}

std::string HostsClean(const std::string&) {
  if (boot_active) return kStarting;
  CleanHost();
  return "ok";
}

// A command of the main window runs on the loop's next turn, as a menu
// click would; what it notes and asks is the reply ("ok" when nothing).
void RunActionLater(uint64_t conn, bool yes, std::function<void()> run) {
  // boot_active is checked when the action runs, not when the command came. The capture, opened
  // with the command's yes, answers the action's questions, and what it collects becomes the
  // reply, "ok" when nothing.
  SetCallbackTimer(0, [conn, yes, run = std::move(run)] {
    if (boot_active) {
      ControlReply(conn, kStarting);
      return;
    }
    UiCaptureBegin(yes);
    run();
    std::string reply = UiCaptureEnd();
    ControlReply(conn, reply.empty() ? "ok" : reply);
  });
}

std::string MenuCmd(const std::string& args) {
  long n = ParseLong(args);
  // The number must be 1 to 65535; RunMenuCommand decides what it does.
  if (n <= 0 || n > 0xFFFF) return "error: menu needs a command number";
  const int number = static_cast<int>(n);
  // DeferReply and kReplyLater both keep ControlDispatch silent; RunActionLater sends the reply.
  RunActionLater(DeferReply(), g_yes, [number] { RunMenuCommand(number); });
  return kReplyLater;
}

// Each row is name, argument text, help, then a handler that returns the reply or an action run
// later through RunActionLater; every row sets exactly one of the two. Names match
// case-insensitively, from the first row on, and help lists the rows in this order.
const ControlCommand kCommands[] = {
    {"status", "", "state, listeners, connections, downloads and lamps", Status, nullptr},
    {"help", "", "this list", Help, nullptr},
    {"exit", "", "regular shutdown (asks as the exit menu would)", nullptr, ExitInOrder},
    {"quickexit", "", "shutdown without questions; exit code 9", nullptr, QuickExit},
    {"reload", "", "read the server configuration again", nullptr, ReloadSettings},
    {"trace", "[SWITCH [on|off]] | all | none", "show or set the trace switches", Trace, nullptr},
    {"event-log", "", "file the event log and name the filed copy", EventLog, nullptr},
    {"warning-log", "", "file the warning log and name the filed copy", WarningLog, nullptr},
    {"connection-log", "", "file the connection log and name the filed copy", ConnectionLog, nullptr},
    {"log-file", "", "file the running main log and name the filed copy", ActualLog, nullptr},
    {"open-files", "", "files the server holds open (trace faDsp for more)", OpenFiles, nullptr},
    {"allocations", "", "tracked memory blocks (recorded while mDsp is on)", Allocations, nullptr},
    {"server-start", "", "open the listeners", nullptr, StartListeners},
    {"server-stop", "", "close the listeners", nullptr, StopListeners},
    {"download-stop", "", "stop downloads after the current message (again: enable)", nullptr, ToggleDownloads},
    {"download-enable", "", "allow downloads again", nullptr, EnableDownloads},
    {"download-server", "", "download from the server now", nullptr, DownloadFromServerNow},
    {"login", "", "log in at the peer community", nullptr, Login},
    {"login-headers", "", "log in and fetch headers", nullptr, LoginFetchHeaders},
    {"login-messages", "", "log in and fetch messages", nullptr, LoginFetchMessages},
    {"logout-all", "", "log out at all hosts", nullptr, LogOutEverywhere},
    {"show-ip", "", "this machine's addresses", nullptr, ShowAddresses},
    {"repair", "[marked|GROUP|stop]", "rebuild all groups, the marked ones or one from what is on disk", RepairCmd, nullptr},
    {"expire", "[GROUP|index|cancel-index|stop]", "expire all groups, one group or an index; stop a run", ExpireCmd, nullptr},
    {"expire-index", "", "expire the message-ID index", nullptr, ExpireMessageIdIndex},
    {"rebuild-index", "", "rebuild the message-ID index (needs yes)", nullptr, RebuildMessageIdIndex},
    {"verify", "[quick|intensive|everything|extreme] [GROUP] | stop", "test the article base", VerifyCmd, nullptr},
    {"verify-intensive", "", "intensive test of the article base", nullptr, VerifyIntensive},
    {"verify-repair", "", "test and repair the article base", nullptr, VerifyAndRepair},
    {"schedule-now", "", "run the schedule now", nullptr, RunScheduleNow},
    {"scheduler-off", "", "switch the scheduler off", nullptr, SchedulerOff},
    {"scheduler-on", "", "switch the scheduler on", nullptr, SchedulerOn},
    {"scheduler-reload", "", "reload the schedule and switch it on", nullptr, SchedulerReload},
    {"fullspeed", "", "downloads at full speed", nullptr, DownloadsFullSpeed},
    {"normalspeed", "", "downloads at the configured delays", nullptr, DownloadsNormalSpeed},
    {"feed", "[N]", "start the numbered feeds (from N on)", FeedCmd, nullptr},
    {"feed-upstream", "", "send the waiting posts to the default upstream server", FeedUpstreamCmd, nullptr},
    {"feed-stop", "[upstream]", "raise the stop level (1 after the article in hand, 2 at once)", FeedStopCmd, nullptr},
    {"feed-allow", "[upstream]", "allow the feeds again", FeedAllowCmd, nullptr},
    {"feed-status", "", "the feed lists, failure lists and the last run", FeedStatusCmd, nullptr},
    {"feed-repost", "upstream|autopost|N", "queue a failure list again", FeedRepostCmd, nullptr},
    {"autopost", "", "run the automatic poster", nullptr, AutoPostNow},
    {"cleanup", "[TOPIC...] yes", "show the clean-up topics, delete the ones named", CleanupCmd, nullptr},
    {"disk", "", "free disk space", Disk, nullptr},
    {"sockets", "", "the connection slots", Sockets, nullptr},
    {"sockets-clean", "", "forget closed slots", SocketsClean, nullptr},
    {"socket-kill", "SLOT", "end a connection at once", Kill, nullptr},
    {"socket-disconnect", "SLOT", "end an idle download connection", Disconnect, nullptr},
    {"socket-refuse", "SLOT", "refuse further uploads and close", RefuseUploads, nullptr},
    {"delete-downfile", "", "delete the manual download list (needs yes)", nullptr, DeleteMarkedList},
    {"delete-downmiss", "", "delete the list of missing messages (needs yes)", nullptr, DeleteMissingList},
    {"fetch-all-again", "", "forget the high-water marks and fetch again (needs yes)", nullptr, FetchAllAgain},
    {"fullauto-off", "", "full automatic mode off", nullptr, FullAutoOff},
    {"fullauto-on", "", "full automatic mode on, start now", nullptr, FullAutoOn},
    {"groups", "", "the groups of the local base", Groups, nullptr},
    {"group-add", "NAME|PATTERN", "add a group, or every group of the servers' lists that matches", GroupAdd, nullptr},
    {"group-delete", "NAME yes", "move a group below deleted.grp", GroupDelete, nullptr},
    {"groups-find-lost", "", "add group directories missing from the list", GroupsFindLost, nullptr},
    {"hosts", "", "the host table", Hosts, nullptr},
    {"hosts-reload", "", "load the server settings files again", HostsReload, nullptr},
    {"host-add", "SERVER [PORT] [user=NAME pass=SECRET] [tls=none|implicit|starttls] [tls_fingerprint=HEX] [connections=N]", "new server settings file", HostAddCmd, nullptr},
    {"host-delete", "N yes", "delete a host and its server file", HostDeleteCmd, nullptr},
    {"host-on", "N", "switch a host on", HostOn, nullptr},
    {"host-off", "N", "switch a host off", HostOffCmd, nullptr},
    {"hosts-clean", "", "free the entries of gone peers", HostsClean, nullptr},
    {"connect", "[HOST]", "log in to one host, or to all, and stay idle", ConnectCmd, nullptr},
    {"disconnect-idle", "", "close the idle download connections", DisconnectIdle, nullptr},
    {"test-connection", "SERVER [PORT]", "connect (TLS as set), read the greeting, log in if a user is set, close", TestConnection, nullptr},
    {"cancel-request", "", "end a running test connection or request", CancelRequestCmd, nullptr},
    {"upstream", "", "the upstream connections: host, state, bytes", Upstream, nullptr},
    {"download-multi", "new|headers|marked|missing|all or [peers] [usenet] [heads] [bodies]", "queue host jobs", DownloadMultiCmd, nullptr},
    {"download-from", "SERVER [PORT] [user=NAME pass=SECRET] [new|headers|marked|missing|all-headers|grouplist|newgroups]", "download now from a named server (added to the host table when new)", DownloadFromCmd, nullptr},
    {"mark", "GROUP <MSGID> [prio]", "add to the marked list, or fetch first", MarkCmd, nullptr},
    {"undo", "<MSGID>", "take an article off the lists and the queue", UndoCmd, nullptr},
    {"delete-list", "marked|missing yes", "empty a download list", DeleteListCmd, nullptr},
    {"downloads", "stop|allow", "stop downloads after the current article, or allow them again", DownloadsCmd, nullptr},
    {"download-now", "SERVER [PORT] [only-headers]", "headers of the default groups (then bodies) on a connection of its own", DownloadNowCmd, nullptr},
    {"download-all-again", "SERVER [PORT]", "every header of the default groups again", DownloadAllAgainCmd, nullptr},
    {"download-getfile", "SERVER [PORT]", "the articles listed in GetFile.txt on a connection of its own", GetFileCmd, nullptr},
    {"queue", "", "the download queue: items, per host, bytes", QueueCmd, nullptr},
    {"cancels-apply", "", "apply the cancel lists (*.ids) of the message directory and file them", CancelsApplyCmd, nullptr},
    {"traffic", "[HOST]", "bytes of the last 300 seconds, hour and day; a host's volumes", TrafficCmd, nullptr},
    {"menu", "N [yes]", "any menu command by number", MenuCmd, nullptr},
};

std::string Help(const std::string&) {
  std::string out;
  for (const auto& c : kCommands)
    out += std::string(c.name) + (*c.args ? std::string(" ") + c.args : std::string()) + " - " + c.help + "\n";
  out += "Add \"yes\" to confirm a command that asks.";
  return out;
}

// "host:port", with an IPv6 address in brackets so that its port stands out.
static std::string HostAndPort(const std::string& host, int port) {
  // Any colon marks an IPv6 address unless it is bracketed already: "::1" with 119 gives
  // "[::1]:119".
  bool v6 = host.find(':') != std::string::npos && (host.empty() || host[0] != '[');
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

// The control socket lies in startdir.
std::string ControlPath() { return PathJoin(startdir, "brisel.sock"); }

std::string StatusText() {
  std::ostringstream o;
  // The state is "starting" while boot_active is set, "shutting down" once window_exitflag is set,
  // and "running" otherwise.
  o << "state: " << (boot_active ? "starting" : window_exitflag ? "shutting down" : "running") << "\n";
  o << "name: " << MyName << "\n";
  // The "upstream:" heading appears only when there are upstream lines.
  if (std::string up = UpstreamStatus(); !up.empty()) o << "upstream:\n" << up;
  if (!BatchStatus().empty()) o << "batch: " << BatchStatus() << "\n";
  o << "revision: " << MyRevision << "\n";
  o << "pid: " << getpid() << "\n";
  o << "startdir: " << startdir << "\n";
  o << "settings: " << ininame << "\n";
  o << "uptime: " << FormatTime(tick_count) << "\n";
  // Each listener on its own: a daemon that runs without its NNTP listener
  // must say so here, not only in the event log.
  o << "listeners:";
  // bit is this listener's bit in server_open and listeners_failed; nntps uses bind_nntp, the NNTP
  // address.
  const struct {
    const char* kind;
    int bit, port;
    const std::string& bind;
  } ls[] = {{"nntp", 1, MyNNTP, bind_nntp},
            {"www", 2, MyHTTP, bind_http},
            {"smtp", 4, portSmtp, bind_smtp},
            {"nntps", 8, MyNNTPS, bind_nntp}};
  for (const auto& l : ls) {
    o << (l.bit == 1 ? " " : ", ") << l.kind << " ";
    // A port of 0 or less means the listener is switched off.
    if (l.port <= 0) {
      o << "off";
      continue;
    }
    o << HostAndPort(l.bind, l.port) << " "
      << ((server_open & l.bit) ? "open" : (listeners_failed & l.bit) ? "FAILED (see !event.log)" : "closed");
  }
  o << "\n";
  o << "tls: " << (ReaderTlsReady() ? "certificate loaded" : ReaderTlsError())
    << (tls_login_required ? ", login from outside the LAN only over TLS" : "") << "\n";
  o << "connections: " << sAnz << " of " << sMax << "\n";
  // Which connections are encrypted, readers and upstream alike.
  for (int i = 1; i <= sMax; ++i) {
    const Slot& k = slots[static_cast<size_t>(i)];
    // Only slots 1 to sMax in use are listed. Upstream slots show their host and port (119 when
    // unset), the others the caller's IP; any mode from MODE_SMTP_GREET on is shown as mail.
    if (k.sUse != kSlotInUse) continue;
    std::string who = k.sMode == MODE_UPSTREAM
                          ? HostAndPort(k.asHostName, k.asHostPort > 0 ? k.asHostPort : 119)
                          : IpToIps(k.sIP);
    o << "  " << i << " " << (k.sMode == MODE_UPSTREAM ? "upstream" : k.sMode >= MODE_SMTP_GREET ? "mail" : "reader")
      << " " << who << " " << SlotEncryption(i) << "\n";
  }
  // The host jobs and their queue, or the batch engine's run (its own line
  // above), or nothing.
  std::string progress = DownloadProgress();
  // The host jobs' progress comes first, else the batch flag, else "inactive"; ", stopped" follows
  // when downloads are stopped.
  o << "downloads: " << (!progress.empty() ? progress : suck_in_progress ? "batch run active" : "inactive")
    << (stop_sucking ? ", stopped" : "") << "\n";
  if (std::string e = ExpireStatus(); !e.empty()) o << "expiry: " << e << "\n";
  if (std::string v = VerifyStatus(); !v.empty()) o << "verification: " << v << "\n";
  if (std::string r = RepairStatus(); !r.empty()) o << "repair: " << r << "\n";
  std::string marked;
  for (size_t i = 1; i < grp_tab.size(); ++i)
    if (grp_tab[i].grp_defect) marked += (marked.empty() ? "" : ", ") + grp_tab[i].grp_name;
  if (!marked.empty()) o << "groups needing repair: " << marked << "\n";
  for (const std::string& f : GroupOptionFaults())
    o << "damaged group options (defaults used, file left as it is): " << f << "\n";
  // error_active bit 1 lights the events lamp and bit 2 the warnings lamp; bit 1 of
  // database_corrupt marks the database suspect, and the raw value follows.
  o << "lamps: events " << ((error_active & 1) ? "on" : "off") << ", warnings "
    << ((error_active & 2) ? "on" : "off") << ", database " << ((database_corrupt & 1) ? "suspect" : "ok")
    << " (database_corrupt " << database_corrupt << ")"
    << ", server " << (server_closed ? "closed" : "open") << "\n";
  return o.str();
}

void ControlDispatch(uint64_t conn, const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  // Trailing blanks are trimmed; the name is the text before the first blank and args is
  // everything after it, so a second blank stays: "group-add  x" hands " x" to GroupAdd, which
  // refuses it.
  size_t sp = line.find(' ');
  std::string name = line.substr(0, sp);
  std::string args = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  bool yes = false, wait = false;
  for (;;) {
    // Trailing "yes" and "wait" are stripped repeatedly and in any order: "expire alt.test wait
    // yes" gives args "alt.test" with both set, and a lone "yes" leaves args empty.
    if (args == "yes" || (args.size() > 4 && args.compare(args.size() - 4, 4, " yes") == 0)) {
      yes = true;
      args = args.size() > 3 ? args.substr(0, args.size() - 4) : std::string();
    } else if (args == "wait" || (args.size() > 5 && args.compare(args.size() - 5, 5, " wait") == 0)) {
      wait = true;
      args = args.size() > 4 ? args.substr(0, args.size() - 5) : std::string();
    } else {
      break;
    }
  }
  if (name.empty()) {
    ControlReply(conn, "error: empty command (try help)");
    return;
  }
  // Queries change nothing and a monitor may poll them every few seconds:
  // only commands that act are written to the main log by default.
  static const char* const kQueries[] = {"status", "help",       "sockets", "groups", "hosts",
                                         "disk",   "open-files", "queue",   "traffic"};
  bool query = false;
  // Query names match case-insensitively, as command names do.
  for (const char* q : kQueries) query = query || strcasecmp(name.c_str(), q) == 0;
  if (!query || aDsp) print("Control: %s\r\n", line.c_str());
  for (const auto& c : kCommands) {
    if (strcasecmp(name.c_str(), c.name) != 0) continue;
    // Actions are queued, and RunActionLater answers them; nothing is sent here.
    if (c.action) {
      RunActionLater(conn, yes, c.action);
      return;
    }
    g_yes = yes;
    g_wait = wait;
    g_conn = conn;
    g_deferred = false;
    // Questions a handler asks are answered as for menu commands: yes only
    // when the command said so.
    bool capture = !UiCapturing();
    // A capture that is already open is left to whoever opened it, and this command's notes then
    // stay in it.
    if (capture) UiCaptureBegin(yes);
    std::string reply = c.handler(args);
    std::string notes = capture ? UiCaptureEnd() : std::string();
    g_yes = false;
    g_wait = false;
    g_conn = 0;
    // Either a DeferReply call or the kReplyLater return means the handler answers itself.
    const bool later = g_deferred || reply == kReplyLater;
    g_deferred = false;
    if (later) return;
    // The verdict stays first: brisel-ctl takes its exit status from it.
    if (!notes.empty()) reply += "\n" + notes;
    ControlReply(conn, reply);
    return;
  }
  // No row matched the name.
  ControlReply(conn, "error: unknown command: " + name + " (try help)");
}
