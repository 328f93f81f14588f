#include "server/slots.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "server/access.h"
#include "server/mainloop.h"
#include "server/netdate.h"
#include "server/newnews.h"
#include "server/nntp.h"
#include "server/overview_stream.h"
#include "server/reader_internal.h"
#include "upstream/hosts.h"
#include "upstream/batch.h"
#include "upstream/feed.h"
#include "upstream/queue.h"
#include "upstream/session.h"
#include "upstream/sharing.h"

int server_open = 0;
SOCKET nntp_listener = INVALID_SOCKET, www_listener = INVALID_SOCKET, smtp_listener = INVALID_SOCKET,
       nntps_listener = INVALID_SOCKET;

namespace {

// Callers wait in the kernel's queue while the loop is busy; a short queue
// would drop their connection attempts in a burst (a retry a second later).
constexpr int kBacklog = 1024;
constexpr unsigned kRefuseCloseMs = 500;

Slot& S(int slot) { return slots[static_cast<size_t>(slot)]; }
SOCKET Sock(int slot) { return static_cast<SOCKET>(S(slot).sId); }

void CloseFile(FILE*& f) {
  if (f) cclose(f);
  f = nullptr;
}

// Closes the socket of a slot; a failure is logged, and the slot is freed
// anyway: keeping it would leak it for the rest of the run.
void CloseSlotSocket(int slot, const char* fmt) {
  if (ws_closesocket(Sock(slot)) != 0) print(fmt, slot, S(slot).sId, SocketErrorText(ws_last_error()).c_str());
}

struct Listener {
  const char* kind;
  SOCKET* sock;
  int bit;
  SocketHandler handler;
  const char* create_err;
  const char* bind_err;
  const char* select_err;
  const char* listen_err;
  const char* running;
  const char* stopped;
};

const Listener kListeners[] = {
    {"nntp", &nntp_listener, 1, NntpListenerEvent, "Cannot create the NNTP listening socket: %s\r\n",
     "Cannot bind the NNTP server to port %d (address %s): %s\r\n",
     "Cannot watch the NNTP listening socket: %s\r\n",
     "Cannot listen for NNTP callers: %s\r\n", "NNTP-Server is running on port: %d\r\n", "NNTP-Server stopped.\r\n"},
    {"http", &www_listener, 2, WebListenerEvent, "Cannot create the WWW listening socket: %s\r\n",
     "Cannot bind the WWW server to port %d (address %s): %s\r\n",
     "Cannot watch the WWW listening socket: %s\r\n",
     "Cannot listen for WWW callers: %s\r\n", "WWW-Server is running on port: %d\r\n", "WWW-Server stopped.\r\n"},
    {"smtp", &smtp_listener, 4, SmtpListenerEvent, "Cannot create the SMTP listening socket: %s\r\n",
     "Cannot bind the SMTP server to port %d (address %s): %s\r\n",
     "Cannot watch the SMTP listening socket: %s\r\n",
     "Cannot listen for SMTP callers: %s\r\n", "SMTP-Server is running on port=%d\r\n", "SMTP-Server stopped.\r\n"},
    {"nntps", &nntps_listener, 8, NntpsListenerEvent, "Cannot create the NNTPS listening socket: %s\r\n",
     "Cannot bind the NNTPS server to port %d (address %s): %s\r\n",
     "Cannot watch the NNTPS listening socket: %s\r\n",
     "Cannot listen for NNTPS callers: %s\r\n", "NNTPS-Server is running on port: %d\r\n",
     "NNTPS-Server stopped.\r\n"},
};

bool g_tls_ready = false;
std::string g_tls_error = "no certificate and key set (tls_cert, tls_key)";
std::vector<ReaderSession> g_sessions(kSlotCount);

// Loads the readers' certificate and key. A file named without a directory
// is in the start directory.
void LoadReaderTls() {
  g_tls_ready = false;
  if (tls_cert_file.empty() || tls_key_file.empty()) {
    g_tls_error = "no certificate and key set (tls_cert, tls_key)";
    if (!tls_cert_file.empty() || !tls_key_file.empty())
      eprint("TLS for readers not available: %s\r\n", g_tls_error.c_str());
    return;
  }
  auto path = [](const std::string& f) { return f[0] == '/' ? f : PathJoin(startdir, f); };
  g_tls_error = ws_tls_server_init(path(tls_cert_file), path(tls_key_file));
  g_tls_ready = g_tls_error.empty();
  if (g_tls_ready)
    print("TLS for readers: certificate (%s) loaded.\r\n", tls_cert_file.c_str());
  else
    eprint("TLS for readers not available: %s\r\n", g_tls_error.c_str());
}

int OpenListener(const Listener& l, int port, const std::string& bind) {
  // An address of either family: "0.0.0.0" (or nothing) every IPv4
  // address, "::" or "[::]" every address of both families, "::1" and
  // "[::1]" the IPv6 loopback. Anything else opens nothing: a listener
  // meant for one address must never end up on all of them.
  NetAddr addr = NetAddr::FromV4(0);
  std::string b = Trim(bind);
  if (!b.empty() && !ParseAddr(b, &addr)) {
    eprint("Listener %s (port=%d) not opened: the address (%s) is no IPv4 or IPv6 address.\r\n", l.kind, port,
           bind.c_str());
    return -2;
  }
  if (aDsp) print("Bind %s to ip-address (%s) -> (%s)\r\n", l.kind, bind.c_str(), IpToIps(addr).c_str());
  SOCKET s = ws_socket_for(addr);
  if (s == INVALID_SOCKET) {
    eprint(l.create_err, SocketErrorText(ws_last_error()).c_str());
    return -1;
  }
  if (ws_bind(s, addr, static_cast<uint16_t>(port)) != 0) {
    eprint(l.bind_err, port, bind.c_str(), SocketErrorText(ws_last_error()).c_str());
    ws_closesocket(s);
    return -2;
  }
  if (ws_watch(s, FD_ACCEPT, l.handler) != 0) {
    eprint(l.select_err, SocketErrorText(ws_last_error()).c_str());
    ws_closesocket(s);
    return -3;
  }
  if (ws_listen(s, kBacklog) != 0) {
    eprint(l.listen_err, SocketErrorText(ws_last_error()).c_str());
    ws_closesocket(s);
    return -4;
  }
  *l.sock = s;
  server_open |= l.bit;
  print(l.running, port);
  return 0;
}

void GreetOrWait(int slot, SOCKET s);

// The wait for a first command, never longer than the inactivity time-out;
// 0 when off.
int InitialTimeout() {
  if (timer_initial <= 0) return 0;
  return timer_inact > 0 ? std::min(timer_initial, timer_inact) : timer_initial;
}

void ReaderClose(int slot, SOCKET s);

}  // namespace

void ResetAllSockets() {
  for (auto& k : slots) {
    CloseFile(k.sFile);
    CloseFile(k.asFile);
    k = Slot{};
  }
  sAnz = 0;
  share_anz = 0;
  send_active_clients = 0;
  SetHostLinks(HostLinks{AsDetachHost, CheckFriends});
  SetSlotReleaseHook(NewnewsRelease);
  SetReaderLinks(ReaderLinks{reader::ProxyResume, reader::ProxyServeStored, ReaderSocketEvent});
}

void KillSock(int slot) {
  Slot& k = S(slot);
  if (k.sUse != kSlotInUse) {
    print("KillSock(%d): This was an inactive socket. Ignored.\r\n", slot);
    return;
  }
  print("Killing socket#%d [%d]\r\n", slot, k.sId);
  if (k.sMode == MODE_POST) {
    ReaderSocketEvent(static_cast<uint32_t>(k.sId), FD_CLOSE, 0, nullptr);
    return;
  }
  if (k.sMode == MODE_SMTP_DATA) {
    SmtpSocketEvent(static_cast<uint32_t>(k.sId), FD_CLOSE, 0, nullptr);
    return;
  }
  RemoveHostReader(slot);
  KillSocket(Sock(slot));
  FreeSocket(slot);
}

int StartServer() {
  int first = 0;
  // The certificate is loaded whenever the reader service opens afresh: a
  // renewed certificate takes effect when the listeners are started again.
  if (!(server_open & (1 | 8)) && (MyNNTP > 0 || MyNNTPS > 0)) LoadReaderTls();
  const int ports[] = {MyNNTP, MyHTTP, portSmtp, MyNNTPS};
  const std::string* binds[] = {&bind_nntp, &bind_http, &bind_smtp, &bind_nntp};
  // Each listener is tried: one that cannot open must not keep the others shut.
  for (int i = 0; i < 4; ++i) {
    const Listener& l = kListeners[i];
    if ((server_open & l.bit) || ports[i] <= 0) continue;
    if (l.bit == 8 && !g_tls_ready) {
      eprint("NNTPS-Server not started (port %d): %s\r\n", ports[i], g_tls_error.c_str());
      if (first == 0) first = -5;
      continue;
    }
    int r = OpenListener(l, ports[i], *binds[i]);
    if (r != 0 && first == 0) first = r;
  }
  return first;
}

int StopServer() {
  for (const Listener& l : kListeners) {
    if (!(server_open & l.bit)) continue;
    ws_closesocket(*l.sock);
    *l.sock = INVALID_SOCKET;
    server_open &= ~l.bit;
    print("%s", l.stopped);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Refusals close after a timer: the loop never waits for them.

void RefuseSocket(SOCKET s, const std::string& reply, const char* select_error) {
  if (ws_watch(s, 0, nullptr) != 0) {
    int err = ws_last_error();
    NetAddr addr;
    ws_peer_address(s, &addr, nullptr);
    // Every form of the line takes the error; some also name the caller.
    eprint(select_error, SocketErrorText(err).c_str(), IpToIps(addr).c_str());
    ws_closesocket(s);
    return;
  }
  if (SocketSendData(s, reply) != 1) eprint("  Error while sending notice to temporary socket.\r\n");
  SetCallbackTimer(kRefuseCloseMs, [s] { ws_closesocket(s); });
}

bool InNoAccess(const std::string& addr, std::string* mask) {
  CFile f(PathJoin(datadir, "NoAccess.txt"), "rb");
  if (!f) return false;
  std::string line;
  while (fgetscr(line, 251, f.get())) {
    if (line.size() < 2 || line[0] == ' ' || line[0] == ';' || line[0] == '#') continue;
    if (AddressPatternMatches(Trim(line), addr)) {
      *mask = line;
      return true;
    }
  }
  return false;
}

bool AcceptEventOk(unsigned event, int error) {
  if (error) {
    eprint("A listening socket failed: %s\r\n", SocketErrorText(error).c_str());
    return false;
  }
  if (event != FD_ACCEPT) {
    eprint("^---! Unknown message from Server-Socket !\r\n");
    return false;
  }
  return true;
}

namespace {

uint64_t g_arrivals = 0;  // callers accepted so far, the order of sAccepted
bool g_none_waiting = false;  // the last TakeCaller found no caller waiting
// Callers taken in one turn of the loop: one a turn would leave a reader
// behind a burst of a thousand silent callers for seconds.
constexpr int kAcceptBurst = 32;

// The reader that has held a slot longest without sending a command; 0
// when every connection is at work.
int OldestSilentCaller() {
  int oldest = 0;
  for (int i = 1; i <= sMax; ++i) {
    const Slot& k = S(i);
    if (k.sUse != kSlotInUse || k.sSpoke || k.sAccepted == 0 ||
        (k.sMode != MODE_GREET && k.sMode != MODE_COMMAND && k.sMode != MODE_AUTH))
      continue;
    if (oldest == 0 || k.sAccepted < S(oldest).sAccepted) oldest = i;
  }
  return oldest;
}

// When every slot is taken, the reader that has held one longest without
// sending a command gives it up to the new caller, as busy servers do:
// callers that connect and say nothing cannot lock readers out. The slot,
// or 0 when every connection is at work.
int DisplaceSilentCaller() {
  int oldest = OldestSilentCaller();
  if (oldest == 0) return 0;
  Slot& k = S(oldest);
  if (aDsp)
    print("(%d) Caller (%s) that sent nothing closed: all %d connections are taken.\r\n", oldest,
          IpToIps(k.sIP).c_str(), sMax);
  SocketSendData(Sock(oldest), "400 Brisel-NNTP-Server: closed, you sent nothing and others are waiting.\r\n");
  RemoveHostReader(oldest);
  CloseSlotSocket(oldest, "(%d) Closing connection %d failed: %s\r\n");
  Status(oldest, "Displaced:", "Socked closed.");
  FreeSocket(oldest);
  return oldest;
}

}  // namespace

int FreeSlotsForCaller() {
  int free_slots = 0;
  for (int i = 1; i <= sMax; ++i)
    if (S(i).sUse != kSlotInUse) ++free_slots;
  return free_slots == 0 && OldestSilentCaller() ? 1 : free_slots;
}

int ConnectionsFromHost(const NetAddr& addr) {
  // Machines of the LAN share its IPv6 prefix, each with addresses of its
  // own: only a caller from outside is counted by its /64.
  const bool by_prefix = !CheckLocalIp(addr);
  int same = 0;
  for (int i = 1; i <= sMax; ++i) {
    if (S(i).sUse != kSlotInUse || S(i).sMode == MODE_UPSTREAM) continue;
    if (by_prefix ? SameCallerHost(S(i).sIP, addr) : S(i).sIP == addr) ++same;
  }
  return same;
}

SOCKET TakeCaller(SOCKET listener, const char* overload, int* slot, NetAddr* addr, bool tls,
                  const CallerCheck& check) {
  *slot = 0;
  // The caller is taken first: a slot is made free only for one that is
  // there.
  SOCKET s = ws_accept_from(listener, addr);
  if (s == INVALID_SOCKET) {
    // Nobody more is waiting (or accept fails): a burst ends here.
    g_none_waiting = true;
    if (ws_last_error() != EWOULDBLOCK)
      eprint("Could not accept the incoming connection: %s\r\n", SocketErrorText(ws_last_error()).c_str());
    return INVALID_SOCKET;
  }
  // Refusal is decided before anyone is displaced: a caller turned away
  // must not close a silent reader's connection on its way out.
  if (std::string refusal = check ? check(*addr) : std::string(); !refusal.empty()) {
    if (tls) ws_tls_accept_start(s, ReaderTlsTimeoutMs());
    RefuseSocket(s, refusal, "  Could not turn away a caller: %s (%s)\r\n");
    // Counted as traffic of the slot it would have had.
    if (int free_slot = FirstFreeSlot()) S(free_slot).sTrafout += static_cast<long>(refusal.size());
    return INVALID_SOCKET;
  }
  *slot = FirstFreeSlot();
  // Only a caller that may have the slot displaces anyone: a remote one
  // that the reserve for local readers turns away would close a reader's
  // connection and then be refused all the same.
  std::string mask;
  const bool may_stay =
      access_localonly ? AddrIsLoopback(*addr) : (CheckLocalIp(*addr) || local_reserve <= 0);
  if (!*slot && may_stay && !server_closed && !InNoAccess(IpToIps(*addr), &mask)) *slot = DisplaceSilentCaller();
  if (*slot) return s;
  eprint("Maximum number of incoming connections (%d) reached.\r\n  Notifying request to try on a few seconds.\r\n",
         sMax);
  // A TLS caller could not read the notice in clear; if TLS cannot start,
  // it goes out in clear all the same.
  if (tls) ws_tls_accept_start(s, ReaderTlsTimeoutMs());
  RefuseSocket(s, overload, "  Could not turn away a caller over the connection limit: %s\r\n");
  return INVALID_SOCKET;
}

namespace {

// What the checks grant a reader that may stay.
struct ReaderGrant {
  int permission = 0;
  int need_auth = 0;
  int nolog = 0;
  std::string name;  // how the connection is shown: its address, or what it is
};

// The checks of a new reader, before it takes a slot: the reply that turns
// it away, or "" with what it is granted.
std::string CheckReader(const NetAddr& addr, ReaderGrant* grant) {
  const std::string ips = IpToIps(addr);
  grant->name = ips;
  char reply[512];
  acc_nolog = 0;
  if (server_closed) {
    if (aDsp) print("ServerClosed: External user (%s) attempt to connect NNTP - rejected!\r\n", ips.c_str());
    snprintf(reply, sizeof reply, "400 Brisel <%s> Server actually closed.\r\n", MyName.c_str());
    return reply;
  }
  if (!basic_sharing) {
    wprint("NoSharing: External user (%s) attempt to connect NNTP - rejected!\r\n", ips.c_str());
    snprintf(reply, sizeof reply, "502 Brisel <%s> No sharing.\r\n", MyName.c_str());
    return reply;
  }
  if (access_localonly && !AddrIsLoopback(addr)) {
    eprint("LocalOnly: External user (%s) attempt to connect NNTP - rejected!\r\n", ips.c_str());
    snprintf(reply, sizeof reply, "502 Brisel <%s> No remote access.\r\n", MyName.c_str());
    return reply;
  }
  if (share_max < 2) share_max = 1;
  if (!CheckLocalIp(addr) && share_anz >= share_max) {
    if (aDsp) print("External user (%s) connects. Overflow sharing connections - rejected!\r\n", ips.c_str());
    snprintf(reply, sizeof reply, "400 Brisel <%s> Too may connections (%d).\r\n", MyName.c_str(), share_max);
    return reply;
  }
  if (!CheckLocalIp(addr)) {
    // Remote callers never take the last free slots, and one host never
    // takes more than its share: idle callers cannot lock the LAN out.
    if (FreeSlotsForCaller() <= local_reserve) {
      eprint("Remote caller (%s) refused: the last %d slots are kept for local readers.\r\n", ips.c_str(),
             local_reserve);
      return "400 Brisel-NNTP-Server: Overload. Try later.\r\n";
    }
    int same = ConnectionsFromHost(addr);
    if (remote_per_ip > 0 && same >= remote_per_ip) {
      eprint("Remote caller (%s) refused: %d connections from this address.\r\n", ips.c_str(), same);
      return "400 Brisel-NNTP-Server: Too many connections from your address.\r\n";
    }
  }
  if (access_selective) {
    int r = AccessCheckIp(ips);
    if (r == 0) {
      print("Access rejected by IP (%s).\r\n", ips.c_str());
      snprintf(reply, sizeof reply, "502 Brisel <%s> You have no permission to talk.\r\n", MyName.c_str());
      return reply;
    }
    if (r == 1) {
      grant->permission = acc_permission | PERM_AUTH;
      if (aDsp) print("Access granted.\r\n");
    } else {
      grant->need_auth = 1;
      if (aDsp) print("Authentication required.\r\n");
    }
  }
  grant->nolog = acc_nolog;
  if (no_multi > 0) {
    if (int same = ConnectionsFromHost(addr)) {
      if (IsThisMachine(addr)) {
        grant->name = "local program";
      } else {
        grant->name = "remote client";
        if (same > no_multi) {
          eprint("Attempt multiple connection [%s] (#%d)\r\n", ips.c_str(), same);
          return "502 Brisel-NNTP-Server: Multiple connections not allowed.\r\n";
        }
      }
    }
  }
  std::string mask;
  if (InNoAccess(ips, &mask)) {
    eprint("Access denied to IP: %s [mask:%s]\r\n", ips.c_str(), mask.c_str());
    return "502 Brisel-NNTP-Server: You are locked out!\r\n";
  }
  return std::string();
}

// Watches the new connection's events and, at the NNTPS listener, starts
// TLS; false (the socket closed) when either fails.
bool WatchReaderSocket(SOCKET s, bool tls, const std::string& ips) {
  // The events are selected before TLS starts: a caller that sent garbage
  // before it was accepted fails the handshake at once, and that failure
  // must reach this connection's close path.
  if (ws_watch(s, FD_READ | FD_WRITE | FD_CLOSE, ReaderSocketEvent) != 0) {
    print("Cannot watch the accepted connection: %s\r\n", SocketErrorText(ws_last_error()).c_str());
    ws_closesocket(s);
    return false;
  }
  if (tls && ws_tls_accept_start(s, ReaderTlsTimeoutMs()) != 0) {
    eprint("NNTPS: TLS could not start for (%s): %s %s\r\n", ips.c_str(), SocketErrorText(ws_last_error()).c_str(),
           ws_tls_error(s).c_str());
    ws_abort(s);
    return false;
  }
  return true;
}

// The slot of an accepted reader: its connection, what it was granted, and
// its count among the remote (sharing) or local connections.
void OpenReaderSlot(int slot, SOCKET s, const NetAddr& addr, const ReaderGrant& grant, bool tls) {
  const std::string ips = IpToIps(addr);
  Slot& k = S(slot);
  k.asHostName = grant.name;
  Status(slot, "Accept:", "Incoming Connection (" + ips + ")");
  if (!CheckLocalIp(addr) && !grant.nolog)
    conprint(tls ? "(%d) NNTPS-Connect from (%s) at %s\r\n" : "(%d) NNTP-Connect from (%s) at %s\r\n", slot,
             ips.c_str(), CreateNetDate().c_str());
  k.sId = static_cast<int>(s);
  k.sUse = kSlotInUse;
  k.sAccepted = ++g_arrivals;
  k.sMode = MODE_GREET;
  k.sGroup = "<>";
  k.sIP = addr;
  k.sTimerAct = InitialTimeout() ? InitialTimeout() : timer_inact;
  k.ssBytes = k.ssMessages = 0;
  k.sBytesIn = k.sBytesOut = 0;
  k.sSpeed = static_cast<int>(send_bytes);
  k.asMode = kUpNone;
  k.asHostPort = 0;
  k.sAuth = grant.need_auth;
  k.sRefuse = 0;
  k.sPermission = grant.permission;
  ReaderSession& rs = ReaderState(slot);
  rs.permission = grant.permission;
  rs.logged_in = false;
  if (!CheckLocalIp(addr)) {
    k.sShare = 1;
    ++share_anz;
    if (aDsp) print("Sharing connections now: %d [max:%d]\r\n", share_anz, share_max);
  } else {
    k.sShare = 2;
    if (aDsp) print("Local connect. Sharing connections now: %d [max:%d]\r\n", share_anz, share_max);
  }
  ++sAnz;
}

// A reader from another machine is a host of the table: the one of its
// address, or a new reader host (identified, or called back for its
// articles with suck_back_reader).
void LinkReaderHost(int slot, const NetAddr& addr) {
  if (IsThisMachine(addr)) return;
  const std::string ips = IpToIps(addr);
  Slot& k = S(slot);
  int host = HostFindActiveByAddress(ips);
  if (host > 0) {
    k.as_servernumber = host;
    return;
  }
  if (suck_back_reader == 0) {
    host = HostAdd("unknown", ips, 0, "Reader", 3);
    if (host > 0) ::host[static_cast<size_t>(host)].comment = "connect";
  } else {
    host = HostAdd(ips, ips, portNntp, "ReaderBack", 3);
    if (host > 0) {
      ::host[static_cast<size_t>(host)].comment = "connect-back";
      HostArmTimer(host, suck_back_reader);
    }
  }
  if (host > 0) {
    k.as_servernumber = host;
    if (!CheckLocalIp(addr)) AsyncIdentify(host, addr);
  }
}

// A caller at the NNTP listener, or with `tls` at the NNTPS listener: TLS
// starts at once there, so every reply (refusals too) goes out encrypted.
void AcceptReader(SOCKET listener, bool tls) {
  int slot = 0;
  NetAddr addr;
  ReaderGrant grant;
  SOCKET s = TakeCaller(listener, "400 Brisel-NNTP-Server: Overload. Try later.\r\n", &slot, &addr, tls,
                        [&grant](const NetAddr& a) { return CheckReader(a, &grant); });
  if (s == INVALID_SOCKET) return;
  ResetSocket(slot);
  const std::string ips = IpToIps(addr);
  if (!WatchReaderSocket(s, tls, ips)) return;
  if (aDsp) print("Call from: %s\r\n", ips.c_str());
  OpenReaderSlot(slot, s, addr, grant, tls);
  LinkReaderHost(slot, addr);
}

void GreetOrWait(int slot, SOCKET s) {
  Slot& k = S(slot);
  k.sMode = k.sAuth ? MODE_AUTH : MODE_COMMAND;
  char greet[512];
  bool may_post = !(k.sPermission & PERM_NOPOST) &&
                  !(access_posting > 0 && !CheckLocalIp(k.sIP) && !(k.sPermission & PERM_POST));
  if (!may_post)
    snprintf(greet, sizeof greet, "201 Brisel <%s> ver%d bw%ld,%d No posting\r\n", MyName.c_str(), MyBuild,
             send_bytes, share_anz ? share_anz : 1);
  else if (flag_mode_server)
    snprintf(greet, sizeof greet, "200 server brisel - posting ok\r\n");
  else
    snprintf(greet, sizeof greet, "200 Brisel <%s> ver%d bw%ld,%d Posting OK\r\n", MyName.c_str(), MyBuild,
             send_bytes, share_anz ? share_anz : 1);
  cOut(slot, s, greet);
}

void ReaderClose(int slot, SOCKET s) {
  Slot& k = S(slot);
  switch (k.sMode) {
    case MODE_XOVER:
    case MODE_FAST_XOVER:
      print(k.sMode == MODE_XOVER ? "(%d) Closing the active Xover !\r\n" : "(%d) Closing the active Fast-Xover !\r\n",
            slot);
      CloseFile(k.sFile);
      k.sLength = 0;
      k.sBuffer.clear();
      k.sMode = MODE_COMMAND;
      break;
    case MODE_POST:
      if (k.sFile) print("(%d) Closing the active PostFile !\r\n", slot);
      PostRelease(slot);
      k.sMode = MODE_COMMAND;
      PostCounter(-1);
      break;
    case MODE_SEND:
    case MODE_SEND_WAIT:
      print("(%d) Closing the active article sending !\r\n", slot);
      CloseFile(k.sFile);
      k.sBuffer.clear();
      break;
    default:
      break;
  }
  k.sTimer = 0;
  Status(slot, "Close:", "Socked closed.");
  RemoveHostReader(slot);
  CloseSlotSocket(slot, "(%d) Closing connection %d failed: %s\r\n");
  (void)s;
  FreeSocket(slot);
}

void ClientEvent(SOCKET s, unsigned ev, int error) {
  int slot = SlotOfSocket(s);
  if (!slot) {
    if (ev == FD_WRITE) {
      if (aDsp) print("FD_Write skipped from closed logical socket($%lx)(%ld)\r\n", static_cast<unsigned long>(s),
                      static_cast<long>(s));
    } else {
      eprint("! Could not identify this client-socket ($%lx)(%ld)!\r\n", static_cast<unsigned long>(s),
             static_cast<long>(s));
    }
    return;
  }
  Slot& k = S(slot);
  if (k.sMode == MODE_UPSTREAM) {
    AsSocketEvent(s, ev, error);
    return;
  }
  // Any event restarts the inactivity countdown, but not the short one
  // before the first command: a caller that only connects gives its slot
  // back after "timer_initial".
  if (k.sSpoke || InitialTimeout() == 0) k.sTimerAct = timer_inact;
  switch (ev) {
    case FD_READ:
      ReaderRead(slot, s);
      return;
    case FD_WRITE:
      switch (k.sMode) {
        case MODE_GREET:
          GreetOrWait(slot, s);
          return;
        case MODE_COMMAND:
        case MODE_AUTH:
        case MODE_POST:
          return;
        case MODE_SEND:
        case MODE_SEND_WAIT:
        case MODE_XOVER:
        case MODE_FAST_XOVER:
        case MODE_NEWNEWS:
          DeliveryNext(slot, s);
          return;
        case MODE_CLOSE:
          if (aDsp) print("FD_WRITE for socket (%d) in MODE_CLOSE skipped.\r\n", slot);
          return;
        case MODE_REFUSED:
          return;
        case MODE_GET:
          if (aDsp) print("FD_WRITE for socket (%d) in MODE_GET skipped.\r\n", slot);
          return;
        case MODE_ART_PROXY:
          if (aDsp) print("FD_WRITE for socket (%d) in MODE_ART_PROXY skipped.\r\n", slot);
          return;
        default:
          eprint("! FD_WRITE with unknown mode (#%ld: sock=%ld)!\r\n", static_cast<long>(slot), static_cast<long>(s));
          ErrorClose(slot);
          return;
      }
    case FD_CLOSE:
      if (ws_tls_active(s)) {
        // A failed handshake (a plain-text caller at the NNTPS port, garbage,
        // a time-out) or a broken record ends this connection only: the log
        // says why.
        std::string why = ws_tls_error(s);
        if (error || !why.empty())
          eprint("(%d) TLS connection with (%s) ended: %s (%s)\r\n", slot, IpToIps(k.sIP).c_str(),
                 why.empty() ? "closed" : why.c_str(), SocketErrorText(error).c_str());
      }
      ReaderClose(slot, s);
      return;
    default:
      eprint("^---! Unknown event from the reader connection (#%d) ! (event=%u)\r\n", slot, ev);
  }
}

void Inactivity(int slot) {
  Slot& k = S(slot);
  if (k.sMode == MODE_UPSTREAM) {
    AsInactive(slot);
    return;
  }
  {
    if (aDsp) print("Inactivity on socket(%d) [Mode: %d]--> Close socket\r\n", slot, k.sMode);
    if (k.sMode == MODE_SMTP_DATA || k.sMode == MODE_POST) {
      print(k.sMode == MODE_SMTP_DATA ? "(%d) Timeout! Closing the active Mail-PostFile !\r\n"
                                      : "(%d) Timout! Closing the active PostFile (%s)!\r\n",
            slot, k.as_filename.c_str());
      PostRelease(slot);
      PostCounter(-1);
    } else if (k.sMode == MODE_SEND || k.sMode == MODE_SEND_WAIT) {
      print("(%d) Timeout - Closing the active article sending !\r\n", slot);
      CloseFile(k.sFile);
      k.sBuffer.clear();
    }
  }
  RemoveHostReader(slot);
  CloseSlotSocket(slot, "(%d) Closing connection %d failed: %s\r\n");
  Status(slot, "Inactivity: ", "Socked closed.");
  FreeSocket(slot);
}

void Resume(int slot) {
  Slot& k = S(slot);
  SOCKET s = Sock(slot);
  switch (k.sMode) {
    // The events go through the queue, so the connection's handler is never
    // re-entered while it pumps the loop itself.
    case MODE_SEND:
      Status(slot, "Send Article:", std::to_string(k.sLength) + " bytes");
      ws_post_event(s, FD_WRITE);
      return;
    case MODE_XOVER:
      ws_post_event(s, FD_WRITE);
      return;
    case MODE_POST:
      k.sFlag = 0;
      ws_post_event(s, FD_READ);
      return;
    case MODE_CLOSE:
    case MODE_REFUSED: {
      if (aDsp) print("Quit-Timeout: Closing Socket (%d)(%d)\r\n", slot, k.sId);
      RemoveHostReader(slot);
      // A reset would lose what is still queued (the farewell line, the tail
      // of a reply): the close is graceful and bounded by the send stall limit.
      CloseSlotSocket(slot, "(%d) Closing connection %d failed: %s\r\n");
      Status(slot, "Quit-Timeout:", "Socked closed normally.");
      FreeSocket(slot);
      return;
    }
    default:
      eprint("!Illegal (unknown) mode of timer(%d): %d!\r\n", slot, k.sMode);
  }
}

}  // namespace

void ErrorClose(int slot) {
  print("! The socket(%d/%d) is closed due to an error!\r\n", slot, S(slot).sId);
  RemoveHostReader(slot);
  CloseSlotSocket(slot, "(%d) error_close: closing connection %d failed: %s\r\n");
  print("Client Socket (%d,%ld) closed.\r\n", slot, static_cast<long>(S(slot).sId));
  FreeSocket(slot);
}

void SoftClose(int slot) {
  if (aDsp) print("SoftClose (%d)\r\n", slot);
  S(slot).sMode = MODE_CLOSE;
  S(slot).sTimer = 2;
}

int SlotTimers() {
  int dl_active = 0;
  reader::ReleaseClosedStreams();
  for (int i = 1; i <= sMax; ++i) {
    Slot& k = S(i);
    if (k.sUse != kSlotInUse) continue;
    if (k.sDownload) {
      ++dl_active;
      k.sDownload = 0;
    }
    if (k.sTimerAct) {
      if (tDsp) print("<a%d:%d>", i, k.sTimerAct);
      if (--k.sTimerAct == 0) {
        Inactivity(i);
        if (k.sUse != kSlotInUse) continue;
      }
    }
    if (k.sMode != MODE_SEND_WAIT && k.sTimer) {
      if (--k.sTimer == 0) Resume(i);
    }
  }
  down_active_slots = dl_active;
  return dl_active;
}

static void ListenerEvent(bool tls, unsigned event, int error) {
  if (!AcceptEventOk(event, error)) return;
  for (int i = 0; i < kAcceptBurst && (tls ? nntps_listener : nntp_listener) != INVALID_SOCKET; ++i) {
    g_none_waiting = false;
    AcceptReader(tls ? nntps_listener : nntp_listener, tls);
    if (g_none_waiting) break;
  }
}

void NntpListenerEvent(uint32_t, unsigned event, int error, void*) { ListenerEvent(false, event, error); }
void NntpsListenerEvent(uint32_t, unsigned event, int error, void*) { ListenerEvent(true, event, error); }

void ReaderSocketEvent(uint32_t s, unsigned event, int error, void*) {
  ClientEvent(static_cast<SOCKET>(s), event, error);
}

// The web service is not built yet: its callers are told so.
static void TurnAway(SOCKET listener, unsigned event, const char* reply) {
  if (event != FD_ACCEPT) return;
  SOCKET s = ws_accept(listener);
  if (s != INVALID_SOCKET)
    RefuseSocket(s, reply, "  Could not turn away a caller: %s (%s)\r\n");
}

void WebListenerEvent(uint32_t, unsigned event, int, void*) {
  TurnAway(www_listener, event, "HTTP/1.0 503 Service Unavailable\r\n\r\n");
}

// ---------------------------------------------------------------------------
// TLS.

bool ReaderTlsReady() { return g_tls_ready; }
const std::string& ReaderTlsError() { return g_tls_error; }

int64_t ReaderTlsTimeoutMs() {
  int64_t sec = to200 > 0 ? to200 : 180;
  if (InitialTimeout() > 0) sec = std::min<int64_t>(sec, InitialTimeout());
  return sec * 1000;
}

bool TlsRequiredForLogin(int slot) {
  const Slot& k = S(slot);
  return tls_login_required && !CheckLocalIp(k.sIP) && !ws_tls_active(Sock(slot));
}

std::string SlotEncryption(int slot) {
  SOCKET s = Sock(slot);
  if (S(slot).sUse != kSlotInUse || !ws_tls_active(s)) return "plain";
  std::string info = ws_tls_info(s);
  return info.empty() ? "TLS handshake" : info;
}

ReaderSession& ReaderState(int slot) {
  ReaderSession& r = g_sessions[static_cast<size_t>(slot)];
  if (r.id != S(slot).sId) r = ReaderSession{S(slot).sId};
  return r;
}

void KillMySocket() {}

std::string SocketsList() {
  std::string out;
  char b[512];
  for (int i = 1; i <= sMax; ++i) {
    const Slot& k = S(i);
    if (k.sUse == kSlotNeverUsed) continue;
    snprintf(b, sizeof b, "%2d %-6s mode %3d  %-15s in %ld out %ld  %s\n", i,
             k.sUse == kSlotInUse ? "in use" : "closed", k.sMode, IpToIps(k.sIP).c_str(),
             static_cast<long>(k.sBytesIn + k.sTrafin), static_cast<long>(k.sBytesOut + k.sTrafout),
             k.sStatus.c_str());
    out += b;
  }
  return out.empty() ? "no connections" : out;
}

std::string SocketKill(int slot) {
  if (slot < 1 || slot > sMax) return "error: no such slot";
  if (S(slot).sUse != kSlotInUse) return "Kill Socket \r\n This is an inactive socket. \r\n Use 'Clean' to remove it.";
  if (S(slot).sMode == MODE_UPSTREAM) {
    AsKill(slot);
    return "killed";
  }
  KillSock(slot);
  return "killed";
}

std::string SocketDisconnectIdle(int slot) {
  if (slot < 1 || slot > sMax || S(slot).sUse != kSlotInUse) return "error: no such connection";
  const Slot& k = S(slot);
  if (k.sMode == MODE_UPSTREAM && (k.asMode == kUpIdle || k.asMode == kUpFeedStopped)) {
    print("Closing idle download socket (%d - %d)\r\n", slot, k.sId);
    AsQuit(slot);
    return "disconnected";
  }
  return "Disconnect socket \r\n This socket is not idle.";
}

std::string SocketRefuseUploads(int slot) {
  if (slot < 1 || slot > sMax || S(slot).sUse != kSlotInUse) return "error: no such connection";
  S(slot).sRefuse = 1;
  S(slot).sTimerAct = 1;
  return "refused";
}
