/*
 * Keeps the table of news hosts: Usenet servers loaded from the numbered server settings files,
 * plus peers and readers added while running, at indexes 1..MAXHOST of `host`; entry 0 is never a
 * valid host. LoadServerFile turns file n into a host after checking its name, port, login and TLS
 * keys, and keeps the host's number across reloads; HostAddServer writes a new file and loads it
 * the same way. HostOff, HostKill, BriselDisable, HostSwitchOn and the count-down in HostTimerWalk
 * move hosts between the HM_* modes. acthost_timers must match the number of armed timers, so
 * timers change only through HostArmTimer, ResetHost or the walk's own count-down. Server names
 * are also mapped here to server codes, file names, high-mark files and group selections.
 */
#include "upstream/hosts.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>

#include "connections/slot_table.h"
#include "foundation/log.h"
#include "foundation/question.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/resolver.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "store/groups.h"
#include "upstream/batch.h"
#include "upstream/feed.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "upstream/sharing.h"
#include "upstream/volume.h"

// Starts with entries 0 and 1; HostAdd grows it with emplace_back, and MAXHOST is always its
// highest index.
std::vector<AHOST2> host(2);
int MAXHOST = 1;
// The host number HostAdd gave out last.
int acthost_new = 0;
// Hosts added by HostAdd minus those removed through DeleteHostFromList.
int acthost_anz = 0;
// The number of hosts whose timer is non-zero; kept in step by HostArmTimer, ResetHost and
// HostTimerWalk.
int acthost_timers = 0;
// One row of group flags per host number, indexed by group number; only hosts up to
// kMaxServerFiles have a row.
std::vector<std::array<uint8_t, kHostGroupFlags>> host_grp(kMaxServerFiles + 1);
int vfyActive = 0;
int vfyIndex = 0;
int connect_status = 0;

namespace {

HostLinks g_links;

// A string of cap characters or more is cut to cap - 1: with cap 4, "abcd" becomes "abc" and "abc"
// stays.
std::string Cut(const std::string& s, size_t cap) { return s.size() < cap ? s : s.substr(0, cap - 1); }

// The one-character code of a host number: a digit, then 'a' for 10 onwards.
std::string ShortCode(int n) {
  // Host 3 gives "3", host 10 gives "a" and host 12 gives "c".
  return std::string(1, n < 10 ? static_cast<char>('0' + n) : static_cast<char>('a' + (n - 10)));
}

// A name with a domain, or an address of either family (IPv6 has no dots).
bool HasDot(const std::string& s) {
  NetAddr a;
  // The '#' suffix is stripped before the address check, so "::1#2" counts as dotted while
  // "localhost" does not.
  return s.find('.') != std::string::npos || ParseAddr(s.substr(0, s.find('#')), &a);
}

// Fills a reset record as a newly added host.
void FillNew(int h, const std::string& name, const std::string& ips, int port, const std::string& groups, int kind) {
  // The reset runs first, so no field of the entry's earlier occupant survives.
  ResetHost(h);
  AHOST2& x = host[static_cast<size_t>(h)];
  x.ips = Cut(ips, kHostIpsLen);
  x.name = Cut(name, kHostNameLen);
  x.groups = Cut(groups, kHostNameLen);
  x.comment = "new";
  x.mode = kind;
  x.port = port;
  x.user = "none";
  x.pass = "none";
  x.shortcut = ShortCode(h);
  x.prio = 5;
}

// One server settings file as a host: its number, or 0 when the file is
// skipped.
int LoadServerFile(int n) {
  // Every refusal returns 0 and loads nothing; the steps are name, port, login, file permissions,
  // then the host entry and its keys.
  std::string path = ServerFilePath(n);
  if (!FileExists(path)) return 0;
  ProfileSnapshot f = ProfileRead(path);
  std::string server = f.Str("default", "server", "");
  if (server.empty()) return 0;
  // The name and port name the server's files and reach the resolver: a
  // file that holds anything else is not loaded.
  if (!ServerNameValid(server)) {
    wprint("Server file #%d: server=%s is not a host name or address: file skipped.\r\n", n,
           server.substr(0, 80).c_str());
    return 0;
  }
  int port = portNntp;
  if (auto p = f.Get("default", "port"); p && !Trim(*p).empty()) {
    port = ParsePort(Trim(*p));
    if (!port) {
      wprint("Server file #%d: port=%s is not a port (1 to 65535): file skipped.\r\n", n, p->substr(0, 20).c_str());
      return 0;
    }
  }
  int auth = static_cast<int>(f.Long("default", "auth", auto_auth));
  std::string user = f.Str("default", "user", ""), pass = f.Str("default", "pass", "");
  // A file asking for a login without both user and pass is skipped without a log line.
  if (auth && (user.empty() || pass.empty())) return 0;
  if (f.Get("default", "pass")) {
    // The password must stay in the file; nobody else may read it.
    struct stat st;
    // Any group or other permission bit (077) makes the file owner-only (0600).
    if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077)) {
      chmod(path.c_str(), 0600);
      wprint("Server file (%s) was readable by others: now private.\r\n", path.c_str());
    }
  }
  // This placeholder address marks a host loaded from file n; HostAdd matches hosts by their ips
  // text.
  std::string ips = "UseNet-" + std::to_string(n);
  // A host reloaded from the same file keeps its number, so that the server
  // codes stored in message records keep naming it.
  int h = 0;
  // When several in-use entries came from file n, the highest-numbered one is reused.
  for (int i = 1; i <= MAXHOST; ++i)
    if (HostInUse(i) && host[static_cast<size_t>(i)].ini == n) h = i;
  if (h) {
    // Its volumes count against the provider's allowance: a reload keeps them.
    double volin = host[static_cast<size_t>(h)].volin, volout = host[static_cast<size_t>(h)].volout;
    FillNew(h, server, ips, port, "Usenet", HM_USENET);
    host[static_cast<size_t>(h)].volin = volin;
    host[static_cast<size_t>(h)].volout = volout;
  } else {
    // HostAdd returns -1 only when the table is full at kMaxHosts.
    h = HostAdd(server, ips, port, "Usenet", HM_USENET);
    if (h < 0) return 0;
  }
  AHOST2& x = host[static_cast<size_t>(h)];
  auto num = [&](const char* key, long def = 0) { return static_cast<int>(f.Long("default", key, def)); };
  // A server name that is neither dotted nor an address loads switched off.
  if (!HasDot(server)) x.mode = HM_USENET_OFF;
  x.nohead = num("nohead");
  x.nobody = num("nobody");
  x.disable = num("disable");
  x.owngroups = num("owngroups");
  x.shortcut = Cut(f.Str("default", "shortcut", ShortCode(h)), kHostShortLen);
  x.prio = num("prio", 5);
  x.hide = num("hide");
  x.root = num("root");
  x.fixip = num("fixip");
  x.hdonly = num("hdonly");
  x.filler = num("filler");
  x.nolist = num("nolist");
  x.nokill = num("nokill");
  // disconf remembers the file's own disable, which HostSwitchOffByUser and HostOffReason read
  // later.
  x.disconf = x.disable;
  // The farm number indexes the farm table (0..10).
  int farm = num("farm");
  // Example: farm=15 becomes 10 and farm=-2 becomes 0, each with a warning.
  x.farm = std::clamp(farm, 0, 10);
  if (x.farm != farm) wprint("Server file #%d: farm %d out of range 0..10, set to %d.\r\n", n, farm, x.farm);
  x.maxcon = num("maxcon");
  x.noasync = num("noasync");
  x.ini = n;
  x.auth = auth;
  x.user = auth ? Cut(user, kHostUserLen) : "<nouser>";
  x.pass = auth ? Cut(pass, kHostUserLen) : "<nopass>";
  x.ilimit = num("ilimit");
  x.olimit = num("olimit");
  std::string tls = Lower(Trim(f.Str("default", "tls", "none")));
  // Any word but "implicit" or "starttls" maps to kTlsNone here; the check below tells a real
  // "none" from a typing error.
  x.tls = tls == "implicit" ? kTlsImplicit : tls == "starttls" ? kTlsStartTls : kTlsNone;
  x.tls_verify = num("tls_verify", 1) != 0;
  x.tls_fingerprint = Trim(f.Str("default", "tls_fingerprint", ""));
  // Example: connections=0 becomes 1, and a value over kMaxServerConnections becomes
  // kMaxServerConnections.
  x.connections = num("connections", 1);
  if (x.connections < 1 || x.connections > kMaxServerConnections) {
    int c = std::clamp(x.connections, 1, kMaxServerConnections);
    wprint("Server file #%d: connections=%d out of range 1..%d, set to %d.\r\n", n, x.connections,
           kMaxServerConnections, c);
    x.connections = c;
  }
  // At most one of the three checks applies, in this order; each sets both disable and disconf, so
  // the host stays off until host-on.
  if (tls != "none" && tls != "" && x.tls == kTlsNone) {
    // A typing error must not send the password in clear.
    wprint("Server file #%d: tls=%s is not none, implicit or starttls: server disabled.\r\n", n, tls.c_str());
    x.disable = x.disconf = 1;
    x.disabled_reason = "tls in its server file is not none, implicit or starttls";
  } else if (x.tls != kTlsNone && !x.tls_fingerprint.empty() &&
             ws_tls_normalize_fingerprint(x.tls_fingerprint).empty()) {
    wprint("Server file #%d: tls_fingerprint is not a SHA-256 fingerprint (64 hex digits): server disabled.\r\n", n);
    x.disable = x.disconf = 1;
    x.disabled_reason = "tls_fingerprint in its server file is not a SHA-256 fingerprint";
  } else if (x.tls != kTlsNone && !x.tls_verify && x.tls_fingerprint.empty()) {
    wprint("Server file #%d: tls_verify=0 needs tls_fingerprint (no certificate is taken unchecked): server "
           "disabled.\r\n",
           n);
    x.disable = x.disconf = 1;
    x.disabled_reason = "tls_verify=0 in its server file needs tls_fingerprint";
  }
  // root overrides every mode set above, including a switched-off one.
  if (x.root) x.mode = HM_ROOT;
  if (x.owngroups) LoadHostGroups(h, n);
  return h;
}

// The group selection of file n sits next to its server file, as "multi<n>.gtx" beside
// "multi<n>.ini".
std::string GroupSelectionPath(int n) { return PathJoin(PathJoin(startdir, DirName("jobs")), "multi" + std::to_string(n) + ".gtx"); }

}  // namespace

void SetHostLinks(const HostLinks& links) { g_links = links; }

bool HostValid(int h) { return h >= 1 && h <= MAXHOST; }
// A valid number whose entry is not HM_FREE; switched-off file hosts count as in use.
bool HostInUse(int h) { return HostValid(h) && host[static_cast<size_t>(h)].mode != HM_FREE; }

std::string ServerFilePath(int n) {
  return PathJoin(PathJoin(startdir, DirName("jobs")), "multi" + std::to_string(n) + ".ini");
}

// Empties the table to entries 0 and 1 and zeroes every counter and group flag; any timers armed
// before are dropped with it.
void HostTableReset() {
  host.assign(2, AHOST2{});
  MAXHOST = 1;
  acthost_timers = 0;
  ResetHost(0);
  ResetHost(1);
  acthost_new = 0;
  acthost_anz = 0;
  host_grp.assign(kMaxServerFiles + 1, {});
}

// Unlike HostValid this accepts entry 0. The timer count is lowered before the wipe, so
// acthost_timers stays equal to the armed timers.
int ResetHost(int h) {
  if (h < 0 || h > MAXHOST) return 0;
  AHOST2& x = host[static_cast<size_t>(h)];
  if (x.timer) --acthost_timers;
  x = AHOST2{};
  x.shortcut = "@";
  std::string n = std::to_string(h);
  x.name = "ResetHostName#" + n;
  x.ips = "ResetHostIps#" + n;
  x.groups = "ResetHostGroups#" + n;
  x.comment = "ResetHostComments#" + n;
  x.user = "ResetHostUser#" + n;
  x.pass = "ResetHostPass#" + n;
  return 0;
}

// Tries every file number from 1 to kMaxServerFiles; missing or refused files are skipped, and the
// result is always 0.
int LoadUsenetHosts() {
  for (int n = 1; n <= kMaxServerFiles; ++n) LoadServerFile(n);
  return 0;
}

// Returns 2 for a host past kMaxServerFiles, 1 for an invalid host or an unreadable file, else 0.
// The flags are cleared first, so an unreadable file leaves no group selected.
int LoadHostGroups(int h, int n) {
  if (h > kMaxServerFiles) {
    print("Special grouplist for host #%d: max nr is 50!\r\n", h);
    return 2;
  }
  if (!HostValid(h)) return 1;
  std::string path = GroupSelectionPath(n);
  auto& flags = host_grp[static_cast<size_t>(h)];
  flags.fill(0);
  std::string text;
  if (!ReadWholeFile(path, text)) {
    print("Specific grouplist for host#%d (%s) not found (%s)\r\n", h, host[static_cast<size_t>(h)].name.c_str(),
          path.c_str());
    return 1;
  }
  size_t pos = 0;
  // Lines end at '\n' with an optional '\r' before it; empty lines are skipped.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    int g = GetGroupNumber(line);
    // The selection holds groups 1..999 only.
    if (g < 1 || g >= kHostGroupFlags) {
      print("Specific group not found host#%d ini#%d (%s)\r\n", h, n, line.c_str());
      continue;
    }
    flags[static_cast<size_t>(g)] = 1;
  }
  return 0;
}

// Writes the selected group names one per CRLF line, the form LoadHostGroups reads back; only
// hosts from a server file have a place to write to.
int SaveHostGroups(int h) {
  if (!HostValid(h) || h > kMaxServerFiles || host[static_cast<size_t>(h)].ini == 0) return 1;
  const AHOST2& x = host[static_cast<size_t>(h)];
  std::string text;
  // Groups past the flag row's size are never written.
  long last = std::min<long>(group_anz, kHostGroupFlags - 1);
  for (long g = 1; g <= last; ++g)
    if (host_grp[static_cast<size_t>(h)][static_cast<size_t>(g)]) text += grp_tab[static_cast<size_t>(g)].grp_name + "\r\n";
  std::string path = GroupSelectionPath(x.ini);
  if (!WriteFileAtomic(path, text)) {
    print("Cannot write specific grouplist for host#%d (%s) (%s)\r\n", h, x.name.c_str(), path.c_str());
    return 1;
  }
  return 0;
}

// Only hosts from a server file with their own group selection are saved.
void SaveAllHostGroups() {
  for (int h = 1; h <= std::min(MAXHOST, kMaxServerFiles); ++h) {
    const AHOST2& x = host[static_cast<size_t>(h)];
    if (x.owngroups && x.ini) SaveHostGroups(h);
  }
}

// The first pass clears room: an in-use entry with the same ips text leads to deleting the entries
// that have the new name and port, and idle or gone peers are switched off, which frees them when
// no server file backs them.
int HostAdd(const std::string& name, const std::string& ips, int port, const std::string& groups, int kind) {
  for (int h = 1; h <= MAXHOST; ++h) {
    if (!HostInUse(h)) continue;
    AHOST2& x = host[static_cast<size_t>(h)];
    if (x.ips == ips) {
      if (aDsp) print("HostAdd: Host already in our list. deleting first(%s)\r\n", name.c_str());
      HostDelete(name, port);
    }
    if (x.mode == HM_PEER_IDLE) {
      print("HostAdd: Deleting idle host(%s)\r\n", x.name.c_str());
      HostOff(h);
    } else if (x.mode == HM_PEER_GONE) {
      print("HostAdd: Deleting gone host(%s)\r\n", x.name.c_str());
      HostOff(h);
    }
  }
  // The first free entry is reused before the table grows; growth stops at kMaxHosts with -1.
  int h = 1;
  while (h <= MAXHOST && host[static_cast<size_t>(h)].mode != HM_FREE) ++h;
  if (h > MAXHOST) {
    if (MAXHOST >= kMaxHosts) {
      eprint("! Host Add: Overflow of host-list. More than (%d) hosts are logged in!\r\n", MAXHOST);
      return -1;
    }
    host.emplace_back();
    h = ++MAXHOST;
  }
  acthost_new = h;
  ++acthost_anz;
  FillNew(h, name, ips, port, groups, kind);
  return h;
}

// Returns how many in-use entries with exactly this name and port were taken out.
int HostDelete(const std::string& name, int port) {
  int removed = 0;
  for (int h = 1; h <= MAXHOST; ++h) {
    const AHOST2& x = host[static_cast<size_t>(h)];
    if (HostInUse(h) && x.name == name && x.port == port) {
      DeleteHostFromList(h);
      ++removed;
    }
  }
  return removed;
}

int HostDeleteIps(const std::string& ips, int verbose) {
  int removed = 0;
  for (int h = 1; h <= MAXHOST; ++h) {
    if (!HostInUse(h) || host[static_cast<size_t>(h)].ips != ips) continue;
    if (verbose) print("HostDeleteIps: (%d)(%s)\r\n", h, ips.c_str());
    DeleteHostFromList(h);
    ++removed;
  }
  return removed;
}

// Only reader entries are matched, against the address in its text form.
int RemoveHostReaderIp(const NetAddr& ip) {
  std::string ips = IpToIps(ip);
  int removed = 0;
  for (int h = 1; h <= MAXHOST; ++h) {
    const AHOST2& x = host[static_cast<size_t>(h)];
    if (x.mode == HM_READER && x.ips == ips) {
      DeleteHostFromList(h);
      ++removed;
    }
  }
  return removed;
}

// The detach hook runs first, then the volumes are saved; the timer goes through HostArmTimer so
// the count stays right. A host from a server file stays as HM_USENET_OFF so a reload finds its
// number again; any other entry becomes free.
int HostOff(int h) {
  if (!HostValid(h)) return 0;
  if (g_links.detach) g_links.detach(h);
  VolumeSaveHost(h);
  AHOST2& x = host[static_cast<size_t>(h)];
  HostArmTimer(h, 0);
  x.head = x.body = 0;
  x.disable |= 2;
  x.mode = x.ini ? HM_USENET_OFF : HM_FREE;
  return 0;
}

// Each call lowers acthost_anz, whatever the host's mode was before.
int DeleteHostFromList(int h) {
  if (!HostValid(h)) return 0;
  if (aDsp) print("DeleteHostFromList: (%d)(%s)\r\n", h, host[static_cast<size_t>(h)].name.c_str());
  HostOff(h);
  --acthost_anz;
  return 0;
}

// Frees gone peers and disarms the timers of free entries; file hosts in other modes are left
// alone.
int CleanHost() {
  for (int h = 1; h <= MAXHOST; ++h) {
    AHOST2& x = host[static_cast<size_t>(h)];
    if (x.mode != HM_FREE && x.mode != HM_PEER_GONE) continue;
    HostArmTimer(h, 0);
    x.mode = HM_FREE;
    x.port = 0;
    x.disable |= 2;
  }
  return 0;
}

// A host marked nokill is left as it is and 0 is returned; an unknown number gives 1.
int HostKill(int slot, int h) {
  if (HostValid(h) && host[static_cast<size_t>(h)].nokill) {
    eprint("HostKill(): Remove that server manually: [%s]\r\n", host[static_cast<size_t>(h)].name.c_str());
    return 0;
  }
  if (!HostValid(h)) {
    eprint("HostKill(%d - %d): Unknown host - no entry found.\r\n", slot, h);
    return 1;
  }
  AHOST2& x = host[static_cast<size_t>(h)];
  eprint("HostKill(%s): Host no longer accessed: %s\r\n", x.name.c_str(), x.ips.c_str());
  x.disabled_reason = "login refused (" + UsenetDate(time(nullptr)) + ")";
  // Bit 4 is the refused login that HostOffReason reports and HostSwitchOn clears.
  x.disable = 4;
  x.disabled_reason = "the server refused the login";
  if (x.mode == HM_PEER || x.mode == HM_PEER_WATCH) x.mode = HM_PEER_GONE;
  // A host from a server file also gets disable=1 in its file, so it stays off after a restart.
  if (x.ini) ProfileSet(ServerFilePath(x.ini), "default", "disable", "1");
  return 0;
}

// The new mode is chosen in this order: sharing offered (available bits 2 or 4) gives
// HM_PEER_BACK, a server file gives HM_USENET_OFF, a non-sharing host under access_onlyshare that
// is no friend is locked out, and any other host stays HM_PEER_GONE.
int BriselDisable(int h, int slot, int) {
  if (!HostValid(h)) {
    eprint("Brisel-Disable(host#%d - sock#%d): Illegal host-number. Skipped.\r\n", h, slot);
    return 1;
  }
  AHOST2& x = host[static_cast<size_t>(h)];
  HostArmTimer(h, 0);
  x.head = x.body = 0;
  x.mode = HM_PEER_GONE;
  if (x.available & (2 | 4)) {
    x.mode = HM_PEER_BACK;
    print("(%d) BriselDisable[%s]: Host offered sharing (%d).\r\n", slot, x.name.c_str(), x.available);
  } else if (x.ini) {
    x.mode = HM_USENET_OFF;
    print("(%d) Host #%d (%s) set to OFF state (avail:%d).\r\n", slot, h, x.name.c_str(), x.available);
  } else if (!(x.available & 1) && access_onlyshare &&
             !(g_links.is_friend && g_links.is_friend(slot, x.name, 1))) {
    x.noshare |= 1;
    wprint("(%d) BriselDisable[%s]: Nonsharing host locked out.\r\n", slot, x.name.c_str());
    x.mode = HM_PEER_LOCKED;
  } else {
    print("(%d) Brisel-Host #%d (%s) gone (avail:%d).\r\n", slot, h, x.name.c_str(), x.available);
  }
  return 0;
}

namespace {

// Port 0 or below stands for the NNTP default, 119.
int EffectivePort(int port) { return port > 0 ? port : 119; }

// Splits a server line name into name and port (0 when it has none).
void SplitServerLine(const std::string& text, std::string* name, int* port) {
  *name = text;
  *port = 0;
  size_t colon = text.rfind(':');
  // A port of more than five digits, or none after the colon, means the text has no port.
  if (colon == std::string::npos || colon + 1 >= text.size() || colon + 6 < text.size()) return;
  std::string_view digits = std::string_view(text).substr(colon + 1);
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return;
  int p = atoi(std::string(digits).c_str());
  if (p < 1 || p > 65535) return;
  if (text[0] == '[') {
    if (colon < 2 || text[colon - 1] != ']') return;
    *name = text.substr(1, colon - 2);
  } else {
    // A bare IPv6 address has colons of its own and no port.
    if (text.find(':') != colon) return;
    *name = text.substr(0, colon);
  }
  *port = p;
}

}  // namespace

// The inverse of SplitServerLine: port 0 or 119 gives the bare name, and an IPv6 name gets
// brackets, so "::1" at 563 gives "[::1]:563".
std::string ServerLineName(const std::string& name, int port) {
  if (EffectivePort(port) == 119) return name;
  std::string n = name.find(':') != std::string::npos ? "[" + name + "]" : name;
  return n + ":" + std::to_string(port);
}

// An entry with the same name and effective port wins at once; when the text names no port, the
// first entry with the name is kept in case none is at 119. A text that fails both ways is retried
// as a whole name.
int GetServerCode(const std::string& text, int* h, long* code) {
  *h = 0;
  *code = kUnknownServerCode;
  std::string name;
  int port = 0;
  SplitServerLine(text, &name, &port);
  int found = 0;
  for (int i = 1; i <= MAXHOST; ++i) {
    const AHOST2& x = host[static_cast<size_t>(i)];
    if (x.name != name) continue;
    if (EffectivePort(x.port) == (port ? port : 119)) {
      found = i;
      break;
    }
    if (!port && !found) found = i;
  }
  if (!found) {
    // A name with a colon of its own that was no port after all.
    if (port == 0 || text == name) return 1;
    for (int i = 1; i <= MAXHOST && !found; ++i)
      if (host[static_cast<size_t>(i)].name == text) found = i;
    if (!found) return 1;
  }
  const AHOST2& x = host[static_cast<size_t>(found)];
  *h = found;
  // A peer or reader is found (*h is set) but has no code, so 1 is returned.
  if (!x.ini) return 1;
  // One bit per host up to 30: bit 30 is the unknown server and bit 31 the
  // sign; later hosts get no bit rather than a wrong one.
  *code = found <= kServerCodeHosts ? 1L << (found - 1) : 0;
  if (aDsp) print("GetServerCode(%s): Server-Number: %d, Code: $%08lx\r\n", text.c_str(), found, *code);
  return 0;
}

// Off file hosts go back to HM_USENET and gone or idle peers to HM_PEER; bit 2 is always cleared,
// and bits 1 or 4 clear the whole disable with a note.
int HostSwitchOn(int h) {
  if (!HostInUse(h)) return 1;
  AHOST2& x = host[static_cast<size_t>(h)];
  if (x.mode == HM_USENET_OFF) x.mode = HM_USENET;
  if (x.mode == HM_PEER_GONE || x.mode == HM_PEER_IDLE) x.mode = HM_PEER;
  x.disabled_reason.clear();
  x.disable &= ~2;
  x.disabled_reason.clear();
  if (x.disable & (1 | 4)) {
    Note("Host is disabled by config - now activated.", "Host");
    x.disable = 0;
  }
  return 0;
}

// A host disabled in its server file gets bit 1 back, so HostSwitchOn is needed to use it again.
int HostSwitchOffByUser(int h) {
  if (!HostInUse(h)) return 1;
  AHOST2& x = host[static_cast<size_t>(h)];
  x.disable |= 2;
  if (x.disconf) x.disable |= 1;
  HostArmTimer(h, 0);
  x.head = x.body = 0;
  return 0;
}

// The server file is removed as well, so the host is not loaded again at the next start.
int HostDeleteByUser(int h) {
  if (!HostInUse(h)) return 1;
  AHOST2& x = host[static_cast<size_t>(h)];
  int ini = x.ini;
  DeleteHostFromList(h);
  x.mode = HM_FREE;
  x.disable = 1;
  x.name = "<deleted>";
  x.ini = 0;
  if (ini) {
    std::string path = ServerFilePath(ini);
    print("Removing host file: %s\r\n", path.c_str());
    RemoveFile(path);
  }
  return 0;
}

// A name as it names the server: a '#' suffix only tells entries apart.
static std::string ServerPart(const std::string& name) { return Lower(name.substr(0, name.find('#'))); }

// The pointer points into `host`, whose storage HostAdd's emplace_back can move; it must not be
// kept across that.
const AHOST2* HostForServer(const std::string& server, int port) {
  const std::string want = ServerPart(server);
  const AHOST2* found = nullptr;
  for (int h = 1; h <= MAXHOST; ++h) {
    const AHOST2& x = host[static_cast<size_t>(h)];
    if (!HostInUse(h) || x.port != port || ServerPart(x.name) != want) continue;
    // Of two entries for one server, the one set for TLS wins: never clear
    // where TLS was asked for.
    if (!found || (found->tls == kTlsNone && x.tls != kTlsNone)) found = &x;
  }
  return found;
}

// The port is not compared: any in-use entry for the server with TLS set gives true.
bool ServerSetForTls(const std::string& server) {
  const std::string want = ServerPart(server);
  for (int h = 1; h <= MAXHOST; ++h) {
    const AHOST2& x = host[static_cast<size_t>(h)];
    if (HostInUse(h) && x.tls != kTlsNone && ServerPart(x.name) == want) return true;
  }
  return false;
}

void HostTlsOptions(const AHOST2& h, int timeout_s, TlsClientOptions* opt) {
  // The name as configured: a '#' suffix only tells two entries apart.
  opt->host = h.name.substr(0, h.name.find('#'));
  opt->verify = h.tls_verify != 0;
  opt->fingerprint = h.tls_fingerprint;
  // A timeout of 0 or below gives 60 s, that is 60000 ms.
  opt->timeout_ms = int64_t{1000} * (timeout_s > 0 ? timeout_s : 60);
}

// The fingerprint hint is added only when the peer's fingerprint is known and the error mentions a
// certificate.
std::string HostTlsFailure(SOCKET s, const std::string& name, int port, int ini) {
  std::string why = ws_tls_error(s);
  std::string text = "TLS to " + name + ":" + std::to_string(port) + " failed: " + (why.empty() ? "connection lost" : why);
  std::string fp = ws_tls_peer_fingerprint(s);
  if (!fp.empty() && why.find("certificate") != std::string::npos) {
    text += ". To accept this certificate, set tls_fingerprint=" + fp;
    text += ini ? " in multi" + std::to_string(ini) + ".ini" : std::string(" in the server's settings file");
  }
  return text + "\r\n";
}

const char* TlsModeName(int tls) {
  return tls == kTlsImplicit ? "implicit" : tls == kTlsStartTls ? "starttls" : "none";
}

// An empty result means nothing keeps the host off. A stored reason wins while the host is
// disabled or off; otherwise the text is built from the disable bits and the mode.
std::string HostOffReason(int h) {
  if (!HostInUse(h)) return "not in use";
  const AHOST2& x = host[static_cast<size_t>(h)];
  std::string why;
  auto add = [&](const std::string& t) { why += (why.empty() ? "" : "; ") + t; };
  if (!x.disabled_reason.empty() && (x.disable || x.mode == HM_USENET_OFF || x.mode == HM_PEER_GONE)) {
    add(x.disabled_reason + "; host-on switches it on");
    if (x.disable & 2) add("switched off");
    return why;
  }
  if (x.disable & 4) add("the server refused the login; host-on switches it on");
  if (x.disable & 1) add(x.disconf ? "disabled in its server file" : "disabled (over its volume limit, or by the operator)");
  if (x.disable & 2) add("switched off");
  if (x.mode == HM_USENET_OFF && !x.disable) {
    if (x.ips == "ConnFail") add("switched off after a failed connection; host-on switches it on");
    else if (x.name.find('.') == std::string::npos && x.name.find(':') == std::string::npos) add("the name has no dot");
    else add("switched off");
  }
  if (x.mode == HM_PEER_GONE || x.mode == HM_PEER_LOCKED || x.mode == HM_PEER_IDLE) add("peer gone or locked out");
  return why;
}

// Returns the new host number, or -1 with the reason in *why when why is given. Everything is
// checked before a file number is taken, so a refusal writes nothing.
int HostAddServer(const NewServer& s, std::string* why) {
  auto refuse = [&](const std::string& text) {
    if (why) *why = text;
    return -1;
  };
  if (!ServerNameValid(s.server)) return refuse("not a host name or address: " + s.server.substr(0, 80));
  if (s.port < 1 || s.port > 65535) return refuse("the port is not 1 to 65535");
  // The values go into a settings file: a line break would add keys.
  for (const std::string* t : {&s.user, &s.pass})
    for (unsigned char c : *t)
      if (c < ' ' || c == 127) return refuse("control characters in the login");
  if (s.user.empty() != s.pass.empty()) return refuse("user and pass go together");
  if (s.tls != kTlsNone && s.tls != kTlsImplicit && s.tls != kTlsStartTls) return refuse("tls is none, implicit or starttls");
  std::string fp;
  if (!s.tls_fingerprint.empty()) {
    if (s.tls == kTlsNone) return refuse("tls_fingerprint needs tls=implicit or tls=starttls");
    fp = ws_tls_normalize_fingerprint(s.tls_fingerprint);
    if (fp.empty()) return refuse("tls_fingerprint is not a SHA-256 fingerprint (64 hex digits)");
  }
  if (s.connections < 1 || s.connections > kMaxServerConnections)
    return refuse("connections is 1 to " + std::to_string(kMaxServerConnections));
  // The number starts one past the highest ini of an in-use host and skips files already on disk:
  // with hosts from files 1 and 3 it starts at 4, and moves to 5 if "multi4.ini" exists.
  int n = 1;
  for (int h = 1; h <= MAXHOST; ++h)
    if (HostInUse(h)) n = std::max(n, host[static_cast<size_t>(h)].ini + 1);
  while (n <= kMaxServerFiles && FileExists(ServerFilePath(n))) ++n;
  if (n > kMaxServerFiles) {
    eprint("Could not add this host (%s) !\r\n", s.server.c_str());
    return refuse("all " + std::to_string(kMaxServerFiles) + " server files are in use");
  }
  MakeDir(PathJoin(startdir, DirName("jobs")));
  bool auth = !s.user.empty();
  std::vector<ProfileEntry> e = {
      {"default", "server", s.server},
      {"default", "port", std::to_string(s.port)},
      {"default", "auth", auth ? "1" : "0"},
      {"default", "user", s.user},
      {"default", "pass", s.pass},
      {"default", "newsgroup", "*usenet"},
      {"default", "prio", "5"},
      {"default", "shortcut", ShortCode(n)},
      {"default", "tls", TlsModeName(s.tls)},
      {"default", "connections", std::to_string(s.connections)},
  };
  if (!fp.empty()) e.push_back({"default", "tls_fingerprint", fp});
  // Every remaining key is written as 0, so the new file shows all the options LoadServerFile
  // reads.
  for (const char* k : {"disable", "nohead", "nobody", "owngroups", "hide", "root", "fixip", "hdonly", "filler",
                        "nolist", "nokill", "ilimit", "olimit", "farm", "maxcon", "noasync"})
    e.push_back({"default", k, "0"});
  // The file holds a password key: ProfileSetMany creates it private.
  if (!ProfileSetMany(ServerFilePath(n), e)) {
    eprint("Could not add this host (%s) !\r\n", s.server.c_str());
    return refuse("the server file " + ServerFilePath(n) + " could not be written");
  }
  print("Host not yet in our hostlist. Adding now.\r\n");
  // The file goes through the same checks as at start-up; a refusal there leaves the file written
  // but no host.
  int h = LoadServerFile(n);
  if (h <= 0) return refuse("the server file " + ServerFilePath(n) + " could not be loaded (see the log)");
  return h;
}

// A port of 0 or below becomes 119; the result is HostAddServer's, without the reason text.
int HostAddServer(const std::string& server, int port, const std::string& user, const std::string& pass) {
  NewServer s;
  s.server = server;
  s.port = port > 0 ? port : 119;
  s.user = user;
  s.pass = pass;
  return HostAddServer(s, nullptr);
}

// Returns 0 for anything but 1..65535 in plain digits; a leading zero is refused, and five digits
// at most keep the sum from overflowing.
int ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5 || text[0] == '0') return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535 ? port : 0;
}

// The '#' tag must be 1..32 letters, digits, '-' or '_'; brackets are taken only around a name
// with a colon. Examples: "a..b" fails on its empty label, "-a.b" on its hyphen, "12" as an
// all-digit non-address.
bool ServerNameValid(std::string_view name) {
  if (size_t hash = name.find('#'); hash != std::string_view::npos) {
    std::string_view tag = name.substr(hash + 1);
    if (tag.empty() || tag.size() > 32) return false;
    for (char c : tag)
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    name = name.substr(0, hash);
  }
  // An IPv6 address may come in brackets, as in a URL.
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    if (name.find(':') == std::string_view::npos) return false;
  }
  if (name.empty() || name.size() > 253) return false;
  const std::string text(name);
  in6_addr a6{};
  // A name with a colon must be a complete IPv6 address.
  if (text.find(':') != std::string::npos) return inet_pton(AF_INET6, text.c_str(), &a6) == 1;
  bool all_digits = true;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      if (!isdigit(static_cast<unsigned char>(c))) all_digits = false;
    }
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Digits and dots alone are an address or nothing ("999.1.2.3", "12").
  in_addr a4{};
  return !all_digits || inet_pton(AF_INET, text.c_str(), &a4) == 1;
}

// Any character but letters, digits, '.', '-' and '_' becomes '_'; a leading '.' or an empty name
// gets a '_' in front. Example: "news.host#2" at 563 gives "news.host_2@563".
std::string HostFileName(const std::string& name, int port) {
  std::string out;
  for (unsigned char c : name.substr(0, 200)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    out += ok ? static_cast<char>(c) : '_';
  }
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  if (port > 0 && port != 119) out += "@" + std::to_string(port);
  return out;
}

// A port-119 name, or a port name whose file exists, is used as it is. Otherwise the old port-less
// file is moved to the port name, but only while no in-use port-119 host with the same file name
// still needs it.
std::string HostFilePath(const std::string& dir, const std::string& prefix, const std::string& name, int port,
                         const std::string& suffix) {
  std::string path = PathJoin(dir, prefix + HostFileName(name, port) + suffix);
  if (port <= 0 || port == 119 || FileExists(path)) return path;
  std::string old = PathJoin(dir, prefix + HostFileName(name, 119) + suffix);
  if (!FileExists(old)) return path;
  for (int h = 1; h <= MAXHOST; ++h) {
    const AHOST2& x = host[static_cast<size_t>(h)];
    if (HostInUse(h) && (x.port <= 0 || x.port == 119) && HostFileName(x.name, 119) == HostFileName(name, 119))
      return path;
  }
  // Until files were kept per port, the servers of one address shared this
  // one: its marks go on with the first of them that is not at port 119.
  if (MoveNoReplace(old, path))
    print("The file %s of %s is now the file of %s:%d (%s).\r\n", old.c_str(), name.c_str(), name.c_str(), port,
          path.c_str());
  return path;
}

std::string HighFilePath(int h) {
  // An invalid host gets the file name made from "", that is "High-_.ini".
  if (!HostValid(h)) return PathJoin(hostdir, "High-" + HostFileName("", 119) + ".ini");
  const AHOST2& x = host[static_cast<size_t>(h)];
  return HostFilePath(hostdir, "High-", x.name, x.port, ".ini");
}

long HighGet(int h, const std::string& section, const std::string& group) {
  auto v = ProfileGet(HighFilePath(h), section, group);
  // A missing key gives 0.
  return v ? ParseLong(*v) : 0;
}

// The high and low marks are written in one call, to the sections "High" and "Low"; 0 on success,
// -1 when writing failed.
int HighSet(int h, const std::string& group, long high, long low) {
  return ProfileSetMany(HighFilePath(h), {{"High", group, std::to_string(high)}, {"Low", group, std::to_string(low)}})
             ? 0
             : -1;
}

// The count changes only when a timer goes from zero to non-zero or back; a negative value counts
// as zero.
void HostArmTimer(int h, int seconds) {
  if (!HostValid(h)) return;
  AHOST2& x = host[static_cast<size_t>(h)];
  if (seconds < 0) seconds = 0;
  if (!x.timer && seconds) ++acthost_timers;
  if (x.timer && !seconds) --acthost_timers;
  x.timer = seconds;
}

// The host becomes a watched peer whose timer leads HostTimerWalk to verify it.
void HostWatch(int h, int seconds) {
  if (!HostValid(h)) return;
  host[static_cast<size_t>(h)].mode = HM_PEER_WATCH;
  HostArmTimer(h, seconds);
}

std::vector<PeerEntry> LoggedInPeers() {
  std::vector<PeerEntry> out;
  for (int h = 1; h <= MAXHOST; ++h) {
    const AHOST2& x = host[static_cast<size_t>(h)];
    if (x.mode == HM_PEER || x.mode == HM_PEER_WATCH) out.push_back(PeerEntry{x.ips, x.name, x.port, x.groups});
  }
  return out;
}

void RemoveHostReader(int slot) {
  if (slot > 0 && slot < kSlotCount) RemoveHostReaderIp(slots[static_cast<size_t>(slot)].sIP);
}

// The request number is stored so that IdentDone can tell a stale answer from the current one.
void AsyncIdentify(int h, const NetAddr& ip) {
  if (!flag_identify || !HostValid(h)) return;
  conprint("AsyncIdentify (Host:%ld,%s)\r\n", static_cast<long>(h), IpToIps(ip).c_str());
  host[static_cast<size_t>(h)].ident_request = ReverseAsync(ip, ident_answer, static_cast<uint64_t>(h));
}

ResolveDone ident_answer = IdentDone;

void IdentDone(uint64_t cookie, uint64_t request, bool) {
  ResolveResult r;
  if (!ResolveTake(request, r)) return;
  int h = static_cast<int>(cookie);
  // The reader may have gone and its entry been reused meanwhile.
  if (!HostValid(h) || host[static_cast<size_t>(h)].ident_request != request) return;
  AHOST2& x = host[static_cast<size_t>(h)];
  x.ident_request = 0;
  if (r.ok) {
    // Only a host that is still a reader takes the looked-up name.
    if (x.mode == HM_READER) x.name = Cut(r.name, kHostNameLen);
    return;
  }
  if (r.error == kLookupNoAddress)
    eprint("IdentError(): Could not identify IP [%s]- no Reverse DNS !\r\n", x.ips.c_str());
  else
    eprint("IdentDone(): no name for [%s]: %s!\r\n", x.ips.c_str(), SocketErrorText(r.error).c_str());
}

// Counts down each armed timer by one per call and starts at most one verification or download per
// call, returning right after it. Watched peers wait while a verification runs.
void HostTimerWalk() {
  for (int h = 1; h <= MAXHOST; ++h) {
    AHOST2& x = host[static_cast<size_t>(h)];
    if (!x.mode || !x.timer) continue;
    if (x.mode == HM_PEER_WATCH && vfyActive) continue;
    if (--x.timer > 0) continue;
    // The timer reached zero, so it no longer counts; any re-arming below adds it back.
    --acthost_timers;
    if (x.mode == HM_PEER_WATCH) {
      // A disabled watched host is left with no timer, so it is not verified again.
      if (x.disable) continue;
      VerifyHostAsync(h);
      HostArmTimer(h, vfyTimer2);
      return;
    }
    if (stop_sucking) {
      if (aDsp) print("Timer: Download stopped or scheduler off ... suspended to %d seconds\r\n", h);
      // The host is re-armed with its own number in seconds, so hosts 2 and 5 retry after 2 and 5
      // seconds rather than together.
      HostArmTimer(h, h);
      continue;
    }
    if (flag_suck_active || flag_xover_active) {
      if (aDsp) print("Timer: Other job active... suspended to %d seconds\r\n", h);
      HostArmTimer(h, h);
      continue;
    }
    DownloadFromHost(h);
    return;
  }
}

// Clears the socket of the first host holding it and returns that host's number; 0 for socket 0 or
// no match.
int HostOrderSocketClosed(uint32_t sock) {
  if (!sock) return 0;
  for (int h = 1; h <= MAXHOST; ++h)
    if (static_cast<uint32_t>(host[static_cast<size_t>(h)].sock) == sock) {
      host[static_cast<size_t>(h)].sock = 0;
      return h;
    }
  return 0;
}

// Free and root entries are never matched; the first other entry with this address text is
// returned.
int HostFindActiveByAddress(const std::string& address) {
  for (int h = 1; h <= MAXHOST; ++h) {
    const AHOST2& x = host[static_cast<size_t>(h)];
    if (x.mode != HM_FREE && x.mode != HM_ROOT && x.ips == address) return h;
  }
  return 0;
}
