// The host table: upstream servers (from the server settings files
// "multi%d.ini" of the jobs directory), peers, root servers and remote
// readers. A host is named everywhere by its number, its index in `host`.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loop.h"
#include "platform/resolver.h"
#include "platform/wsock.h"
#include "store/base.h"  // stop_sucking

// Host kinds (`mode`).
enum : int {
  HM_FREE = 0,
  HM_ROOT = 1,
  HM_PEER = 2,
  HM_READER = 3,
  HM_PEER_IDLE = 5,
  HM_PEER_GONE = 6,
  HM_USENET = 7,
  HM_USENET_OFF = 8,
  HM_PEER_WATCH = 9,
  HM_PEER_BACK = 10,
  HM_PEER_LOCKED = 11,
};

constexpr int kMaxHosts = 1000;          // entries 1..1000
constexpr int kMaxServerFiles = 50;      // "multi1.ini" .. "multi50.ini"
constexpr int kHostGroupFlags = 1000;    // group numbers 1..999 of a selection
constexpr int kServerCodeHosts = 30;     // hosts with a bit of their own
constexpr long kUnknownServerCode = 0x40000000;
constexpr int kTrafficHistory = 302;

// Text capacities of the record; longer texts are cut to capacity - 1.
constexpr size_t kHostNameLen = 256, kHostShortLen = 32, kHostIpsLen = 64, kHostUserLen = 64;

// Where a host's header run stands (hdmode): the analysis of the fetched
// files and the waits of its connection follow it.
enum class HeaderStep : int {
  kNone = 0,
  kPerGroup = 1,   // the groups one by one, by XHDR or XOVER
  kRanges = 2,     // the ranges the analysis found, by XOVER
  kMessages = 3,   // the messages the analysis chose
  kGroupList = 4,  // the groups of a peer's list
};

struct AHOST2 {
  std::string name;
  int mode = 0;
  int owngroups = 0;
  std::string shortcut;
  int timer = 0;
  int auth = 0;
  int port = 0;
  int head = 0;
  int body = 0;
  int ini = 0;
  int disable = 0;
  int nohead = 0;
  int nobody = 0;
  int prio = 0;
  int hide = 0;
  std::array<int64_t, kTrafficHistory> trafin{};
  std::array<int64_t, kTrafficHistory> trafout{};
  int trafacti = 0, trafacto = 0;
  double volin = 0, volout = 0;
  int ilimit = 0, olimit = 0;
  int prioflag = 0;
  int root = 0;
  int login = 0;
  int fixip = 0;
  int hdonly = 0;
  int filler = 0;
  int nolist = 0;
  int nokill = 0;
  int disconf = 0;
  std::string ips;
  std::string groups;
  std::string comment;
  std::string user;
  std::string pass;
  int sock = 0;
  int available = 0;
  int farm = 0;
  int maxcon = 0;
  int noshare = 0;
  int noasync = 0;
  HeaderStep hdmode = HeaderStep::kNone;
  int ctr_xhdr = 0, ctr_range = 0, ctr_xover = 0, ctr_msg = 0;
  uint64_t ident_request = 0;  // reverse lookup this host waits for, 0 none
  // TLS to this server ("multiN.ini": tls, tls_verify, tls_fingerprint).
  int tls = 0;  // kTlsNone, kTlsImplicit, kTlsStartTls
  int tls_verify = 1;
  std::string tls_fingerprint;
  // Connections the download queue opens to this server at once
  // ("multiN.ini": connections, 1 to kMaxServerConnections).
  int connections = 1;
  // Why the host was switched off by a failure (a refused login, a failed
  // connection, its volume limit, a bad setting), for "hosts"; empty when
  // it was not, cleared when it is switched on.
  std::string disabled_reason;
};

constexpr int kMaxServerConnections = 50;

enum : int { kTlsNone = 0, kTlsImplicit = 1, kTlsStartTls = 2 };

// Entries 0..MAXHOST; entry 0 is a dummy that is never a host.
extern std::vector<AHOST2> host;
extern int MAXHOST;
extern int acthost_new;
extern int acthost_anz;
extern int acthost_timers;
// Group selection of hosts 1..50: host_grp[host][group] for groups 1..999.
extern std::vector<std::array<uint8_t, kHostGroupFlags>> host_grp;


// What the host table needs from the connection side above it, filled in by
// the server when it resets its slot table at start-up:
//  detach     every connection working for the host lets go of it;
//  is_friend  whether a peer's name is on the friends list (CheckFriends).
// Unset, no connection is detached and nobody counts as a friend.
struct HostLinks {
  void (*detach)(int host) = nullptr;
  int (*is_friend)(int slot, const std::string& name, int quiet) = nullptr;
};
void SetHostLinks(const HostLinks& links);

extern int vfyActive;
extern int vfyIndex;
extern int connect_status;

struct PeerEntry {
  std::string address;
  std::string name;
  int port = 0;
  std::string groups;
};

// Back to the start-up state: MAXHOST 1, records 0 and 1 reset, no counters.
void HostTableReset();
bool HostValid(int h);  // 1..MAXHOST
bool HostInUse(int h);  // valid and mode != 0

// Loads every "multi%d.ini" (1..50) of the jobs directory as an upstream host.
int LoadUsenetHosts();
std::string ServerFilePath(int n);
// 0 loaded, 1 file missing, 2 host number above 50.
int LoadHostGroups(int h, int n);
int SaveHostGroups(int h);
void SaveAllHostGroups();

// Adds a host of kind `kind`; returns its number (also in acthost_new), or
// -1 when the table is full.
int HostAdd(const std::string& name, const std::string& address, int port, const std::string& groups, int kind);
int HostDelete(const std::string& name, int port);
int HostDeleteIps(const std::string& address, int verbose);
// Removes every reader host (HM_READER) whose address is ip (network order).
int RemoveHostReaderIp(const NetAddr& ip);
// The same for the peer of a connection slot.
void RemoveHostReader(int slot);
int ResetHost(int h);
int CleanHost();
int HostOff(int h);
int DeleteHostFromList(int h);
// 0, or 1 for host number 0.
int HostKill(int slot, int h);
// 0, or 1 for an illegal host number.
int BriselDisable(int h, int slot, int code);
// 0 with the host's bit in code; 1 with code = kUnknownServerCode (unknown
// name or a host without server settings file). Hosts above 30 have no bit:
// code 0 and result 0. The name is a server as ServerLineName writes it:
// with a port, only the entry at that port is meant; without one, the entry
// at the default port, else the first of that name.
int GetServerCode(const std::string& name, int* h, long* code);
// A server as the header files name it ("Server: " lines): its name, with
// ":port" (an IPv6 address in brackets) when the port is not 119, so that
// two entries at one address keep their headers apart.
std::string ServerLineName(const std::string& name, int port);

// The operator's switches: 0, or 1 for a host not in use.
int HostSwitchOn(int h);
int HostSwitchOffByUser(int h);
// Deletes a host for good (its server settings file too); 0 or 1.
int HostDeleteByUser(int h);
// Writes a new server settings file (mode 0600) one above the highest in use
// and loads it; the host number, or -1.
// The host of a server by its name (as in "server", a '#' suffix on either
// side left out) and port; nullptr when there is none (then there is no TLS
// to use).
const AHOST2* HostForServer(const std::string& server, int port);
// Whether any host of that name (at any port) is set for TLS: a connection
// to it that finds no host of its own must not go in clear.
bool ServerSetForTls(const std::string& server);
struct TlsClientOptions;
// The TLS options of a connection to `h` (its name checked against the
// certificate), the handshake time-out in seconds.
void HostTlsOptions(const AHOST2& h, int timeout_s, TlsClientOptions* opt);
// The log line for a TLS connection to `name` that failed: why, and the
// certificate's fingerprint with the setting that accepts it.
std::string HostTlsFailure(SOCKET s, const std::string& name, int port, int ini);

// What "host-add" writes into a new server settings file.
struct NewServer {
  std::string server;
  int port = 119;
  std::string user, pass;
  int tls = kTlsNone;
  std::string tls_fingerprint;  // as given; stored normalized
  int connections = 1;
};
// Writes the file and loads it: the host number, or -1 with the reason in
// *why (nothing is written for a refused value).
int HostAddServer(const NewServer& s, std::string* why);
int HostAddServer(const std::string& server, int port, const std::string& user, const std::string& pass);
// The text of a TLS mode as in the settings file: none, implicit, starttls.
const char* TlsModeName(int tls);
// Why a host is not used, in the operator's words; empty when it is on.
std::string HostOffReason(int h);

// What the operator may give for a server, checked wherever one enters
// (control commands, server settings files). A port is the whole text in
// digits without a leading zero, 1 to 65535; 0 when the text is not one.
int ParsePort(std::string_view text);
// A server name: a host name (RFC 1123: labels of letters, digits and
// hyphens, at most 63 each, not beginning or ending with a hyphen, joined by
// dots, at most 253 in all; all-digit labels only as an IPv4 address) or an
// IPv6 address, optionally with a '#' and up to 32 letters, digits, hyphens
// or underscores that tell two entries for one server apart.
bool ServerNameValid(std::string_view name);

// The one name of a server's own files (marks, group list, volumes, body
// list, work files): its name made safe (letters, digits, '.', '-' and '_'
// stay, anything else becomes '_', a leading '.' gets a '_' before it, at
// most 200 characters), and for a port other than 119 "@PORT" after it, so
// that two servers at one address never share a file ('@' is never part of
// a made-safe name). Port 0 means 119.
std::string HostFileName(const std::string& name, int port);
// dir/prefix + HostFileName(name, port) + suffix. A server at a port other
// than 119 whose file does not exist yet takes over the file of the same
// name without the port (written before files were kept per port), unless a
// host of that name at port 119 is in the table: that one keeps it.
std::string HostFilePath(const std::string& dir, const std::string& prefix, const std::string& name, int port,
                         const std::string& suffix);
// The high-water file "High-<name>[@port].ini" of a host in the hosts
// directory.
std::string HighFilePath(int h);
long HighGet(int h, const std::string& section, const std::string& group);
int HighSet(int h, const std::string& group, long high, long low);

// Sets a host's countdown and keeps acthost_timers in step.
void HostArmTimer(int h, int seconds);
// Puts a host into watch mode (9) with its timer in seconds.
void HostWatch(int h, int seconds);
// Peers currently logged in (hosts in mode 2 or 9).
std::vector<PeerEntry> LoggedInPeers();
void AsyncIdentify(int h, const NetAddr& ip);
// The answer of AsyncIdentify's reverse lookup (resolver.h): names the
// reader's host entry when it still waits for this request.
void IdentDone(uint64_t host, uint64_t request, bool ok);
// Where AsyncIdentify's answers go: IdentDone. Tests hold answers back here
// to choose the order in which they arrive.
extern ResolveDone ident_answer;
// The per-second walk over the host timers.
void HostTimerWalk();
// The host whose order connection is this socket (0 none); clears it.
int HostOrderSocketClosed(uint32_t sock);
// A host in use with a mode other than 0 and 1 (root) at this address, or 0.
int HostFindActiveByAddress(const std::string& address);
