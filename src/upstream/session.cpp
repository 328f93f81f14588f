// The upstream session engine. Every connection is a slot in state `asMode`
// (upstream_states.h); AsSocketEvent turns socket events into replies and data, the
// replies into events, and UpstreamEvent decides by the slot's state and
// action kind what happens next. Nothing here waits: a connect, a resolve, a
// reply and a throttled read all come back as messages.
#include "upstream/session.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include "foundation/diskspace.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/files.h"
#include "platform/profile.h"
#include "platform/resolver.h"
#include "platform/text.h"
#include "platform/tls.h"
#include "store/base.h"
#include "upstream/batch.h"
#include "upstream/feed.h"
#include "upstream/header_fetch.h"
#include "upstream/hosts.h"
#include "upstream/queue.h"
#include "upstream/session_internal.h"
#include "connections/slot_table.h"
#include "upstream/volume.h"

// The request block that RequestFromHost and RunDirect fill and SetupSlot copies into each new
// slot: host name, address, port, login, host number and file. StartOrders keeps a copy of it and
// writes it back before each slot it sets up.
std::string post_hostname;
NetAddr post_ip;
int post_port = 0;
int post_authflag = 0;
std::string post_authuser, post_authpass;
int post_servernumber = 0;
std::string post_filename;
// Download mode bits of the request. SetupSlot copies them into the slot's as_downmode, and
// LoginDone and HeaderRun choose the job by them.
int am_downmode = 0;
// Host to verify. VerifyHostAsync sets it, and VerifyOnOpenConnection and OpenForAction read it.
int ai_servernumber = 0;
// Outcome of the running direct action; RunDirect waits while it is 0. Values set in this file: 1
// done, -1 no free slot, -2 failed after the connect or timed out, -3 failed while connecting, -4
// closed unexpectedly, -100 cancelled. direct_sock is the slot that stays open.
int direct_result = 0, direct_error = 0, direct_sock = 0;
// direct_why keeps the first failure reason found (later causes do not overwrite it).
// direct_greeting keeps the server's greeting line without its line end.
std::string direct_why, direct_greeting;
// The HTTP request of a direct action with DM_OPEN_GROUP: req_page goes into the GET line,
// req_host and req_port are where RequestGeneral connects, and Connected clears req_buffer before
// sending.
std::string req_buffer, req_page, req_host;
int req_port = 0;
int flag_down_fullspeed = 0;
// Number of the host whose header run holds the shared header state, 0 for none. Only one host at
// a time may run one.
int flag_xover_active = 0;
int down_active_slots = 0;
// Seconds allowed for a reply during connect and login. AsInit reads it from the settings and
// falls back to 180 when the value is not positive.
int to200 = 180;

// Reads the numeric status at the start of a reply: leading spaces are skipped and digits taken
// until a non-digit, with -1 when there is none. Example: "  211 12 1 12 alt.test" gives 211, "ok"
// gives -1. The digit loop stops once the value reaches 100000, so "1234567" yields 123456.
long ReplyCode(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  long v = 0;
  bool any = false;
  while (i < text.size() && isdigit(static_cast<unsigned char>(text[i])) && v < 100000) {
    v = v * 10 + (text[i++] - '0');
    any = true;
  }
  return any ? v : -1;
}

namespace upstream_session {




// Gives the host entry only when the slot's host number is valid and in use. Otherwise the result
// is nullptr, and callers treat the slot as a connection without a host, such as a direct action
// or a host number of 0.
AHOST2* HostOf(const Slot& k) {
  int h = k.as_servernumber;
  return HostValid(h) && HostInUse(h) ? &host[static_cast<size_t>(h)] : nullptr;
}


// Cancels a pending callback timer and zeroes its id, so a second call does nothing.
void CancelThrottle(Slot& k) {
  if (k.as_timer) CancelCallbackTimer(k.as_timer);
  k.as_timer = 0;
}

// An unfinished transfer file is worthless: it goes with the slot.
void DropTransferFile(Slot& k) {
  if (k.asFile) {
    cclose(k.asFile);
    k.asFile = nullptr;
    // The file is removed only when its name is known; the name itself is left in the slot.
    if (!k.as_filename.empty()) RemoveFile(k.as_filename);
  }
}

// Frees an upstream slot: its socket must already be closed or handed on.
void ReleaseSlot(int slot) {
  // Resets every per-connection field that a reused slot must not inherit: the timer, the
  // unfinished file, buffers, credentials, the last command, the selected group, the relogin
  // stage, the close and step flags and the relay link. FreeSocket runs only while the slot is
  // still marked in use, so releasing twice does not free twice.
  Slot& k = S(slot);
  CancelThrottle(k);
  DropTransferFile(k);
  k.asBuf = std::string();
  k.as_user.clear();
  k.as_pass.clear();
  k.as_lastcmd.clear();
  k.as_selected.clear();
  k.as_relogin = 0;
  k.as_midline = false;
  k.as_peer_closed = false;
  k.as_out_of_step = false;
  k.as_proxy = 0;
  if (k.sUse == kSlotInUse) FreeSocket(slot);
}

// Aborts the connection rather than shutting it down, drops the socket id so the release does not
// touch it again, then frees the slot.
void KillAndRelease(int slot) {
  if (HasSocket(slot)) ws_abort(Sock(slot));
  S(slot).sId = kNoSocket;
  ReleaseSlot(slot);
}

// State 298: the conversation is over; close and free at once.
void CloseNow(int slot, const char* why) {
  Slot& k = S(slot);
  k.asMode = kUpDead;
  if (HasSocket(slot)) {
    SOCKET s = Sock(slot);
    // A failed shutdown is only reported with aDsp on; a failed close is always reported. The slot
    // is freed either way.
    if (ws_shutdown(s, 2) != 0 && aDsp)
      print("Error in shutdown socket # %d - %d: (code:%s)\r\n", slot, k.sId, SocketErrorText(ws_last_error()).c_str());
    if (ws_closesocket(s) != 0)
      print("Error in closing socket # %d- %d: (code:%s)\r\n", slot, k.sId, SocketErrorText(ws_last_error()).c_str());
  }
  k.sId = kNoSocket;
  Status(slot, "asConnection: ", why ? why : "done.");
  ReleaseSlot(slot);
}

// The reader that is relayed the article of this upstream slot goes back to
// command mode; its pipelined commands go on.
void EndRelay(int slot, bool complete) {
  Slot& k = S(slot);
  int r = k.as_proxy;
  k.as_proxy = 0;
  // Only a reader slot index inside the table counts; otherwise the link was already cleared or
  // never set.
  if (r <= 0 || r >= kSlotCount) return;
  Slot& w = S(r);
  // The reader may have left proxy mode or the table meanwhile; then there is nothing to end.
  if (w.sUse != kSlotInUse || w.sMode != MODE_ART_PROXY) return;
  if (complete) {
    ++w.ssMessages;
    Status(r, "ProxyData:", " Article complete");
    // A complete relay ends the article for the reader with ".\r\n", and its three bytes are
    // counted as traffic. A cut relay sends nothing, and the reader gets no terminator.
    if (SocketSendData(static_cast<SOCKET>(w.sId), ".\r\n") != 1) {
      print("  Could not Send Data(sOut): Error: %s\r\n", SocketErrorText(ws_last_error()).c_str());
      print("! Error in SocketSendData.\r\n");
      print("Proxy mode stopped.\r\n");
    } else {
      w.sTrafout += 3;
    }
  } else {
    print("Proxy mode stopped.\r\n");
  }
  // The reader goes back to command mode whether or not the terminator went out, and ReaderResume
  // lets it take its next pipelined command.
  w.sMode = MODE_COMMAND;
  w.as_msgid.clear();
  ReaderResume(r);
}

// Sends relayed bytes to the waiting reader; a failure ends the relay for
// that reader only, the download goes on.
void Relay(int slot, const std::string& bytes) {
  Slot& k = S(slot);
  int r = k.as_proxy;
  if (r <= 0 || r >= kSlotCount || bytes.empty()) return;
  Slot& w = S(r);
  // The reader left proxy mode or its slot: the link is dropped so that later chunks of this
  // article go nowhere.
  if (w.sUse != kSlotInUse || w.sMode != MODE_ART_PROXY) {
    k.as_proxy = 0;
    return;
  }
  // On a failed send the reader is put back to command mode, but ReaderResume is not called here,
  // unlike EndRelay.
  if (SocketSendData(static_cast<SOCKET>(w.sId), bytes) != 1) {
    print("  Could not Send Data(sOut): Error: %s\r\n", SocketErrorText(ws_last_error()).c_str());
    print("! Error in SocketSendData.\r\n");
    k.as_proxy = 0;
    print("Proxy mode stopped.\r\n");
    w.sMode = MODE_COMMAND;
    w.as_msgid.clear();
    return;
  }
  // Relayed bytes count both as the reader's article bytes and as its outgoing traffic.
  w.ssBytes += static_cast<long>(bytes.size());
  w.sTrafout += static_cast<long>(bytes.size());
}

// Download slots use down_speed; every other action uses order_speed.
int SpeedOf(const Slot& k) { return k.sAction == ACT_DOWNLOAD ? down_speed : order_speed; }

// Takes a slot from FirstFreeSlot and fills it from the request block: host, port, login, host
// number and download mode. The slot starts in the prepared state with no socket and no address,
// and with a placeholder group name; as_selected is cleared so the first item always selects its
// group. Verify slots start with as_briselflag set, so SendModeCommand sends the Brisel mode line
// instead of MODE READER.
void SetupSlot(int slot, int kind) {
  ResetSocket(slot);
  Slot& k = S(slot);
  ++sAnz;
  k.as_servernumber = post_servernumber;
  k.sAction = kind;
  k.sMode = MODE_UPSTREAM;
  k.asMode = kUpPrepared;
  k.sUse = kSlotInUse;
  k.sId = kNoSocket;
  k.sIP = NetAddr{};
  k.as_addrs.clear();
  k.sTimer = k.sTimerAct = 0;
  k.as_newsgroup = "No.Group.Selected";
  k.as_selected.clear();
  k.asHostName = post_hostname;
  k.asHostPort = post_port;
  k.as_downmode = am_downmode;
  k.sFlag = post_authflag;
  k.as_user = post_authuser;
  k.as_pass = post_authpass;
  k.sSpeed = kind == ACT_DOWNLOAD ? down_speed : order_speed;
  k.as_briselflag = kind == ACT_VERIFY ? 1 : 0;
  if (kind == ACT_FEED) FeedSetupSlot(slot);
  CalcClients();
}

// A slot matches a place by its host name (case-insensitive) or, when the name parses as an
// address, by its connected address. The ports must be equal, or with any_port either side may be
// 0. Example: slot port 0, request port 119: this matches with any_port and fails without it.
bool SamePlace(const Slot& k, const std::string& name, int port, bool any_port) {
  bool named = !k.asHostName.empty() && strcasecmp(k.asHostName.c_str(), name.c_str()) == 0;
  NetAddr a;
  bool addressed = !k.sIP.empty() && ParseAddr(name, &a) && a == k.sIP;
  if (!named && !addressed) return false;
  return k.asHostPort == port || (any_port && (k.asHostPort == 0 || port == 0));
}

// Returns the lowest matching slot, or 0. Reader and feed connections never count, so only order,
// download, verify and direct connections are found.
int FindConnection(const std::string& name, int port, bool any_port) {
  for (int i = 1; i <= sMax; ++i) {
    const Slot& k = S(i);
    if (k.sUse != kSlotInUse || k.sMode != MODE_UPSTREAM || k.sAction == ACT_READER || k.sAction == ACT_FEED) continue;
    if (SamePlace(k, name, port, any_port)) return i;
  }
  return 0;
}

// The connections that work for the host of the request block: those to its
// address and port that carry its host number (two server files naming one
// address and port are two servers, each with connections of its own; a
// number alone may have been a deleted host's), or no number (a connection
// that lost its host is still the server's).
bool ForRequest(const Slot& k) {
  if (k.sUse != kSlotInUse || k.sMode != MODE_UPSTREAM || (k.sAction != ACT_ORDER && k.sAction != ACT_DOWNLOAD)) return false;
  if (!SamePlace(k, post_hostname, post_port, false)) return false;
  return post_servernumber <= 0 || k.as_servernumber == post_servernumber || k.as_servernumber == 0;
}

void OpenConnection(int slot);
void Connect(int slot);
void FetchFirst(int slot, SOCKET s);

// Starts the queue on the host of the request block with as many
// connections as it is set for (at most one an item queued), all at once:
// idle ones take items now, new ones are opened for the rest. 0, or 5 when
// no slot was free for any.
int StartOrders() {
  const int h = post_servernumber;
  // The host's configured connection count, clamped to 1..kMaxServerConnections, and 1 for an
  // invalid host number.
  int want = HostValid(h) ? std::clamp(host[static_cast<size_t>(h)].connections, 1, kMaxServerConnections) : 1;
  // Never more connections than queued items, and at least 1. Example: connections=4 and gsanz=2
  // give 2; gsanz=0 gives 1.
  want = static_cast<int>(std::min<long>(want, std::max<long>(gsanz, 1)));
  std::vector<int> idle;
  int have = 0;
  for (int i = 1; i <= sMax; ++i) {
    if (!ForRequest(S(i))) continue;
    ++have;
    if (S(i).asMode == kUpIdle) idle.push_back(i);
  }
  // Enough connections already work for this host and none is idle, so nothing starts.
  if (have >= want && idle.empty()) {
    if (aDsp) print("Download already in progress.\r\n");
    return 0;
  }
  // Opening a connection may pump the loop that fill the request block
  // anew: each one is set up from this copy.
  const std::string name = post_hostname, user = post_authuser, pass = post_authpass, file = post_filename;
  const NetAddr ip = post_ip;
  const int port = post_port, auth = post_authflag, mode = am_downmode;
  // Puts the saved request block back, with the host number taken from the local h.
  auto restore = [&] {
    post_hostname = name, post_ip = ip, post_port = port, post_authflag = auth;
    post_authuser = user, post_authpass = pass, post_servernumber = h, post_filename = file, am_downmode = mode;
  };
  int opened = 0;
  while (have < want) {
    // The farm and the overall limit count the connections opened so far.
    if (opened > 0 && HostValid(h) && MaxConn(h) != 0) break;
    int n = FirstFreeSlot();
    if (!n) {
      print("UpstreamEvent(Order): Cannot get a logical socket for download (max reached?)! \r\n");
      // Returns 5 only when nothing at all can work on the queue: no new slot, no idle connection
      // and none running.
      if (opened == 0 && idle.empty() && have == 0) return 5;
      break;
    }
    restore();
    SetupSlot(n, ACT_ORDER);
    OpenConnection(n);
    ++have;
    ++opened;
  }
  if (opened > 1) print("Download (%s): %d connections opened at once.\r\n", name.c_str(), opened);
  // Idle connections get their work after the new ones are opened. Each is checked again, since
  // opening may have changed the slot table.
  for (int c : idle) {
    Slot& k = S(c);
    if (k.sUse != kSlotInUse || k.sMode != MODE_UPSTREAM || k.asMode != kUpIdle) continue;
    print("(%d) Download(%s): Server already connected. Start directly.\r\n", c, name.c_str());
    k.sAction = ACT_ORDER;
    FetchFirst(c, Sock(c));
  }
  // The request block is left as it was on entry, for the caller.
  restore();
  return 0;
}

void Failed(int slot, SOCKET s);
void LoginDone(int slot, SOCKET s);
void FetchFirst(int slot, SOCKET s);
void FetchItem(int slot, SOCKET s);
void FetchArticle(int slot, SOCKET s);
void AfterItem(int slot, SOCKET s, int event);
void StopEntire(int slot, SOCKET s);
void HeaderRun(int slot, SOCKET s);
void BodyRun(int slot, SOCKET s);
void Receive(int slot, SOCKET s);
void BulkReceive(int slot, SOCKET s);
void HandleReply(int slot, SOCKET s, const std::string& reply);

// Sends a command and remembers it, so that a 480 can repeat it after the
// login it asks for.
int Command(int slot, SOCKET s, const std::string& text) {
  S(slot).as_lastcmd = text;
  return asOut(slot, s, text);
}

// A connection marked Brisel (a verify or a known peer) announces this side's name, plus
// "/sharing" when backsharing is on, unless flag_mode_reader forces the plain command. The state
// is set before the send so that the reply is read as the mode answer. A failed send fails the
// connection with the socket error.
void SendModeCommand(int slot, SOCKET s) {
  Slot& k = S(slot);
  std::string cmd = "mode reader\r\n";
  if (k.as_briselflag && !flag_mode_reader) {
    cmd = "mode Brisel " + MyName;
    if (flag_backsharing) cmd += " /sharing";
    cmd += "\r\n";
  }
  k.asMode = kUpModeSent;
  k.sTimerAct = to200;
  if (asOut(slot, s, cmd) != 0) {
    k.as_error = ws_last_error();
    UpstreamEvent(slot, s, EV_FAILED);
  }
}

// Sets the user-sent state and its reply timer before sending AUTHINFO USER, so that LoginReply
// reads the 381 or 281 in the right case.
void SendUser(int slot, SOCKET s) {
  Slot& k = S(slot);
  k.asMode = kUpUserSent;
  k.sTimerAct = to200;
  if (asOut(slot, s, "authinfo user " + k.as_user + "\r\n") != 0) {
    k.as_error = ws_last_error();
    UpstreamEvent(slot, s, EV_FAILED);
  }
}

// The login is over: either the action starts, or the command that a 480
// interrupted is sent again.
void LoginComplete(int slot, SOCKET s) {
  Slot& k = S(slot);
  // as_relogin stages: 0 no login yet, 3 the login at the start, 1 a login asked by a 480 in
  // progress, 2 that login done. Stage 1 repeats the interrupted command in the state that was
  // saved.
  if (k.as_relogin == 1) {
    k.as_relogin = 2;
    print("(%d) [%s] Logged in again; repeating the command.\r\n", slot, HostLabel(k));
    k.asMode = k.as_resume_mode;  // the state the 480 interrupted
    k.sTimerAct = to_response_article;
    // The repeated command failing to go out stops the connection like any send error in the fetch
    // loop.
    if (asOut(slot, s, k.as_lastcmd) != 0) UpstreamEvent(slot, s, EV_STOP);
    return;
  }
  print("----- Connection to news-server is done. Now ACTION !\r\n");
  UpstreamEvent(slot, s, EV_LOGIN);
}

// A 480 to a command after the login: log in once and repeat the command.
// False when that is not possible (no login known, or done already).
bool LoginAgain(int slot, SOCKET s) {
  Slot& k = S(slot);
  // Once per connection; a login at the start (3) does not count.
  if ((k.as_relogin != 0 && k.as_relogin != 3) || k.as_user.empty()) return false;
  k.as_relogin = 1;
  // The interrupted state is saved so that LoginComplete can put the slot back into it once the
  // relogin is done.
  k.as_resume_mode = k.asMode;
  SendUser(slot, s);
  return true;
}

// A peer's announced name is used in file names: only a plain one is taken.
bool PlainPeerName(const std::string& n) {
  // Accepts 2 to 64 characters of lowercase letters, digits, '.', '_' and '-'. Example:
  // "peer-1.local" passes; "peer/1" and "x" do not. The caller lowercases the name first, so
  // capitals in the greeting do not reject it.
  if (n.size() < 2 || n.size() > 64) return false;
  for (char c : n)
    if (!(islower(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// A connection on its way to STARTTLS: CAPABILITIES asked (its status line,
// then its list), then STARTTLS; the greeting is taken up again once TLS
// runs (the state stays 200 meanwhile).
struct StartTlsWait {
  enum Stage { kCapabilities, kList, kStartTls };
  // The socket the wait belongs to, so that a slot reused for a new connection does not inherit
  // the wait of an old one.
  SOCKET s = 0;
  // The clear-text greeting. Only its first three characters, the status, are replayed once TLS
  // runs.
  std::string greeting;
  Stage stage = kCapabilities;
  // Set when a capability line names STARTTLS as its first word.
  bool offered = false;
};
// Pending STARTTLS waits by slot number. Each entry is erased on refusal, on a send failure, or
// just before TLS starts.
std::map<int, StartTlsWait> g_starttls;

// True while a wait for this slot's current socket is still reading the CAPABILITIES status or
// list, and false once STARTTLS has been sent.
bool ReadingCapabilities(int slot) {
  auto it = g_starttls.find(slot);
  return it != g_starttls.end() && it->second.s == Sock(slot) && it->second.stage != StartTlsWait::kStartTls;
}

// A slot without a positive port is taken as port 119.
int TlsPort(const Slot& k) { return k.asHostPort > 0 ? k.asHostPort : 119; }

// The server whose TLS settings a connection follows: its host, or (a feed
// target, a direct action) the configured server of that name and port.
const AHOST2* TlsHostOf(const Slot& k) {
  if (const AHOST2* h = HostOf(k)) return h;
  return HostForServer(k.asHostName, TlsPort(k));
}

// Logs the TLS failure text for this server and port with its settings number. For a direct
// action, the first such text also becomes direct_why, trimmed.
void TlsFailureLine(int slot, SOCKET s) {
  Slot& k = S(slot);
  const AHOST2* h = TlsHostOf(k);
  const std::string text = HostTlsFailure(s, h ? h->name : k.asHostName, TlsPort(k), h ? h->ini : 0);
  eprint("(%d) %s", slot, text.c_str());
  if (k.sAction == ACT_DIRECT && direct_why.empty()) direct_why = Trim(text);
}

// Starts TLS on the connection of `slot` with its host's settings; false
// (logged) when it cannot start.
bool StartTls(int slot, SOCKET s, int timeout_s) {
  Slot& k = S(slot);
  const AHOST2* h = TlsHostOf(k);
  if (!h) return false;
  TlsClientOptions opt;
  HostTlsOptions(*h, timeout_s, &opt);
  if (ws_tls_connect_start(s, opt) == 0) return true;
  TlsFailureLine(slot, s);
  return false;
}

void Greeting(int slot, SOCKET s, const std::string& reply) {
  Slot& k = S(slot);
  long code = ReplyCode(reply);
  const std::string text = CutCr(reply);
  // 201 only says that posting is not allowed: every action but feeding can
  // go on with it.
  if (code == 200 || (code == 201 && k.sAction != ACT_FEED)) {
    if (k.sAction == ACT_DIRECT) direct_greeting = text;
    const AHOST2* th = TlsHostOf(k);
    // A server set for STARTTLS whose connection is still in clear: the greeting waits in
    // g_starttls, and LoginReply carries on once the capability list arrives.
    if (th && th->tls == kTlsStartTls && !ws_tls_active(s)) {
      // Nothing else is said in clear: a server that does not take STARTTLS
      // fails the connection.
      g_starttls[slot] = StartTlsWait{s, reply};
      if (asOut(slot, s, "CAPABILITIES\r\n") != 0) {
        g_starttls.erase(slot);
        k.as_error = ws_last_error();
        UpstreamEvent(slot, s, EV_FAILED);
      }
      return;
    }
    // Peer greeting form "200 Brisel <name>": the name lies between position 12, just after '<',
    // and the next '>'. Example: "200 Brisel <peer.one> ready" gives "peer.one".
    if (code == 200 && StartsNoCase(reply, "200 Brisel <")) {
      size_t end = reply.find('>', 12);
      if (end == std::string::npos) {
        print("(%d) Host [%s] delivers corrupt 200 Brisel msg: %s\r\n", slot, HostLabel(k), text.c_str());
      } else {
        std::string name = Lower(reply.substr(12, end - 12));
        if (!PlainPeerName(name)) {
          print("(%d) Host [%s] delivers illegal short name: (%s)\r\n", slot, HostLabel(k), CutCr(name).c_str());
        } else {
          k.as_briselflag = 1;
          print("This is a Brisel-Server (%s)\r\n", name.c_str());
          AHOST2* h = HostOf(k);
          if (h && h->tls != kTlsNone && h->name != name) {
            // The name of a server set for TLS is the one its certificate
            // is checked against: no server renames itself.
            print("(%d) Host [%s] set for TLS announces the name (%s): kept as it is.\r\n", slot, HostLabel(k),
                  name.c_str());
            // A host in watch mode stays in watch mode; any other mode becomes peer.
            if (h->mode != HM_PEER_WATCH) h->mode = HM_PEER;
          } else if (h) {
            if (h->name != name) {
              h->name = name;
              if (h->mode != HM_PEER_WATCH) h->mode = HM_PEER;
            } else {
              h->mode = HM_PEER;
              print("Reconnect to Brisel host (%s): Change mode to Brisel.\r\n", name.c_str());
            }
          }
          // The slot takes the announced name only when no TLS applies to it, so a TLS connection
          // keeps the name it connected with.
          if (const AHOST2* th = TlsHostOf(k); !th || th->tls == kTlsNone) k.asHostName = name;
        }
      }
    }
    // sFlag 2 means no login (RunDirect sets it when no user is given): the action starts right
    // after the greeting, with no mode command.
    if (k.sFlag == 2) {
      LoginComplete(slot, s);
      return;
    }
    // sFlag 1 means log in: relogin stage 3 marks this as the login at the start.
    if (FeedIhave(slot)) {
      // A transit server takes IHAVE only as long as it is not switched to
      // reading.
      if (k.sFlag == 1) {
        k.as_relogin = 3;
        SendUser(slot, s);
      } else {
        LoginComplete(slot, s);
      }
      return;
    }
    // The mode command goes first: after AUTHINFO a server may hand the
    // connection to a reader process that is not logged in.
    SendModeCommand(slot, s);
    return;
  }
  if (code == 502) {
    // A 502 naming Brisel disables only the peer role of that host; any other 502 kills the host
    // entry. The connection fails in both cases with error 502.
    if (reply.size() > 4 && StartsNoCase(reply.substr(4), "Brisel ")) {
      print("(%d) Cannot use this Brisel (%s). Answer: (%s)\r\n", slot, HostLabel(k), text.c_str());
      BriselDisable(k.as_servernumber, slot, 502);
    } else {
      print("(%d) Cannot use this server(%s). Answer was (%s)\r\n", slot, HostLabel(k), text.c_str());
      if (k.as_servernumber) HostKill(slot, k.as_servernumber);
    }
    k.as_error = 502;
    UpstreamEvent(slot, s, EV_FAILED);
    return;
  }
  if (code >= 400 && code <= 499) {
    print("Server (%s) refuses access (%s) - server skipped.\r\n", HostLabel(k), text.c_str());
  } else {
    eprint("Unexpected answer from server (not 200): (%s)\r\n", text.c_str());
  }
  // A reply without a readable status is recorded as error 0.
  k.as_error = static_cast<int>(code < 0 ? 0 : code);
  UpstreamEvent(slot, s, EV_FAILED);
}

void ConnectionError(int slot, const std::string& text, const char* what) {
  print("(%d) [%s] Connection error: \r\n", slot, HostLabel(S(slot)));
  print("%s", what);
  print("Answer was: (%s)\r\n", CutCr(text).c_str());
}

// Handles replies in the login states: greeting, STARTTLS exchange, user, password and mode. Each
// accepted reply sends the next command and moves the state on; any other reply ends in EV_FAILED
// with the reply code as the error.
void LoginReply(int slot, SOCKET s, const std::string& reply) {
  Slot& k = S(slot);
  long code = ReplyCode(reply);
  switch (k.asMode) {
    case kUpGreeting:
      // A wait left by an earlier connection in this slot is dropped, so that this socket's
      // greeting is read afresh.
      if (auto it = g_starttls.find(slot); it != g_starttls.end() && it->second.s != s) g_starttls.erase(it);
      if (auto it = g_starttls.find(slot); it != g_starttls.end()) {
        StartTlsWait& w = it->second;
        auto refuse = [&](const char* what) {
          eprint("(%d) Server [%s] %s (%s): set to tls=starttls, it is not used in clear.\r\n", slot, HostLabel(k),
                 what, CutCr(reply).c_str());
          g_starttls.erase(slot);
          k.as_error = static_cast<int>(code < 0 ? 0 : code);
          UpstreamEvent(slot, s, EV_FAILED);
        };
        if (w.stage == StartTlsWait::kCapabilities) {
          // The capability request must get 101 first; after that, list lines come until the ".".
          if (code != 101) return refuse("does not list its capabilities");
          w.stage = StartTlsWait::kList;
          return;
        }
        if (w.stage == StartTlsWait::kList) {
          std::string cap = CutCr(reply);
          if (cap != ".") {
            auto words = SplitWords(cap);
            // Only the first word of each capability line is compared, without regard to case;
            // "STARTTLS" anywhere else in a line does not count.
            if (!words.empty() && Lower(std::string(words[0])) == "starttls") w.offered = true;
            return;
          }
          if (!w.offered) return refuse("does not offer STARTTLS");
          w.stage = StartTlsWait::kStartTls;
          if (asOut(slot, s, "STARTTLS\r\n") != 0) {
            g_starttls.erase(slot);
            k.as_error = ws_last_error();
            UpstreamEvent(slot, s, EV_FAILED);
          }
          return;
        }
        // After STARTTLS only 382 lets TLS start; any other reply refuses the server.
        if (code != 382) return refuse("refuses STARTTLS");
        // Whatever came in clear behind the 382 would later be read as if it
        // had come over TLS.
        if (!k.asBuf.empty()) {
          eprint("(%d) Server [%s] sends more in clear after 382 (%s): connection closed.\r\n", slot, HostLabel(k),
                 CutCr(k.asBuf.substr(0, 80)).c_str());
          k.asBuf.clear();
          g_starttls.erase(slot);
          k.as_error = EINVAL;
          UpstreamEvent(slot, s, EV_FAILED);
          return;
        }
        const std::string greeting = w.greeting;
        g_starttls.erase(it);
        if (!StartTls(slot, s, to200)) {
          k.as_error = EINVAL;
          UpstreamEvent(slot, s, EV_FAILED);
          return;
        }
        // Nothing learnt in clear carries over (RFC 4642): of the greeting
        // only its status is taken up again.
        Greeting(slot, s, greeting.substr(0, 3) + "\r\n");  // sends wait for the handshake
        return;
      }
      Greeting(slot, s, reply);
      return;
    case kUpUserSent:
      if (code == 381) {
        k.asMode = kUpPassSent;
        k.sTimerAct = to200;
        if (asOut(slot, s, "authinfo pass " + k.as_pass + "\r\n") != 0) {
          k.as_error = ws_last_error();
          UpstreamEvent(slot, s, EV_FAILED);
        }
        return;
      }
      // 281 straight after the user name finishes the login without a password.
      if (code == 281) {  // a server that needs no password
        LoginComplete(slot, s);
        return;
      }
      ConnectionError(slot, reply, "! 381 Pass required missing !\r\n");
      if (k.sAction == ACT_DIRECT) direct_why = "login as " + k.as_user + " refused (" + CutCr(reply) + ")";
      k.as_error = static_cast<int>(code < 0 ? 0 : code);
      UpstreamEvent(slot, s, EV_FAILED);
      return;
    case kUpPassSent:
      if (code == 281) {
        LoginComplete(slot, s);
        return;
      }
      // 502 after the password kills the host entry; any other reply only fails this connection.
      if (code == 502) {
        ConnectionError(slot, reply, "Authentication failed - server disabled now!\r\n");
        if (k.as_servernumber) HostKill(slot, k.as_servernumber);
      } else {
        ConnectionError(slot, reply, "! 281 OK missing (after PASS)!\r\n");
      }
      if (k.sAction == ACT_DIRECT) direct_why = "login as " + k.as_user + " refused (" + CutCr(reply) + ")";
      k.as_error = static_cast<int>(code < 0 ? 0 : code);
      UpstreamEvent(slot, s, EV_FAILED);
      return;
    case kUpModeSent:
      // Accepted as the end of the mode step: 200, 201, 500 (a server that does not know the
      // command), or any reply that contains "OK.".
      if (code == 200 || code == 201 || code == 500 || reply.find("OK.") != std::string::npos) {
        // A Brisel peer that answers 200 is marked available and allowed to share.
        if (code == 200 && k.as_briselflag) {
          if (AHOST2* h = HostOf(k)) {
            h->available = 1;
            h->noshare = 0;
          }
        }
        // With a login configured and none done yet, the login follows the mode command as stage
        // 3.
        if (k.sFlag == 1 && k.as_relogin == 0) {
          k.as_relogin = 3;  // the first login, after the mode command
          SendUser(slot, s);
          return;
        }
        LoginComplete(slot, s);
        return;
      }
      if (code == 480 && k.sFlag == 1 && k.as_relogin == 0) {
        // The server wants the login before the mode command: log in, then
        // repeat it.
        k.as_relogin = 1;
        // The mode command is the one to repeat after this login, and the mode state is where
        // LoginComplete resumes.
        k.as_lastcmd = "mode reader\r\n";
        k.as_resume_mode = kUpModeSent;
        SendUser(slot, s);
        return;
      }
      print("! 200 OK missing (after MODE READER)!\r\n");
      k.as_error = static_cast<int>(code < 0 ? 0 : code);
      UpstreamEvent(slot, s, EV_FAILED);
      return;
    default:
      return;
  }
}

}  // namespace upstream_session

using namespace upstream_session;

// ---------------------------------------------------------------------------

void AsInit() {
  // Zeroes the download message and line counters, then reads the reply timeout. Values of 0 or
  // less fall back to 180 seconds.
  ds_msg = ds_msg_done = ds_msg_fail = 0;
  ds_lines = ds_lines_done = 0;
  SetIniFile();
  to200 = static_cast<int>(Gppl("timer", "to200", 180));
  if (to200 <= 0) to200 = 180;
}

// Cuts the text at its last LF, then at the last CR left, and caps the result at 256 characters
// for log lines. Example: "211 ok\r\n" becomes "211 ok".
std::string CutCr(const std::string& text) {
  std::string t = text;
  size_t lf = t.rfind('\n');
  if (lf != std::string::npos) t.resize(lf);
  size_t cr = t.rfind('\r');
  if (cr != std::string::npos) t.resize(cr);
  if (t.size() > 256) t.resize(256);
  return t;
}

// Codes 1 to 8 are the reasons this side sets itself; InternalReason has a text for each.
bool IsInternalReason(int code) { return code >= 1 && code <= 8; }

// Codes 200 to 999 are taken as NNTP reply codes.
bool IsReplyCode(int code) { return code >= 200 && code <= 999; }

// Gives a text for a failure code. NNTP codes, errno values, lookup results and the
// close-during-login codes are matched first. Any other code in 200..999 is an unusual NNTP code,
// 1..199 goes to the platform's socket error text, and the rest gets a generic text.
std::string GetSockError(int code) {
  switch (code) {
    case 400: return "Service discontinued - Usually overload, quota exceeded or host is shutting down";
    case 480:
    case 502: return "No Access for you - usually Username/Password wrong or missing";
    case EWOULDBLOCK: return "the operation would wait (programming problem)";
    case ENOTSOCK: return "operation on a closed connection (programming problem)";
    case ENETDOWN: return "the network is down";
    case ENETUNREACH: return "the network is unreachable";
    case ENETRESET: return "the network dropped the connection";
    case ECONNABORTED: return "the connection was broken off here";
    case ECONNRESET: return "the server reset the connection";
    case ENOBUFS: return "out of buffer space";
    case ETIMEDOUT: return "no answer (timed out): the host is not online, gone, or behind a firewall";
    case ECONNREFUSED: return "connection refused: the host is up, but no news server listens on that port";
    case EHOSTUNREACH: return "no route to the host: perhaps this machine is not online";
    case kLookupNotFound:
    case kLookupNoAddress: return "name not found";
    case kLookupTryAgain: return "name not found (the name service did not answer; try again)";
    case kLookupFailed: return "the name lookup failed";
    case kFailNoAnswer: return "no answer (timed out)";
    case kFailClosedAtOnce: return "the server closed the connection at once (a firewall?)";
    case kFailClosedAfterUser: return "the server closed the connection after the user name";
    case kFailClosedAfterPassword: return "the server closed the connection after the password";
    case kFailClosedAfterMode: return "the server closed the connection after MODE READER";
    default: break;
  }
  if (IsReplyCode(code)) return "Unusual NNTP-error code - delivered from host";
  if (code > 0 && code < 200) return SocketErrorText(code);
  return "Unusual error code - almost programming problem";
}

// Shorter failure texts for direct actions. Example: 481 gives "the server refused (reply 481)".
// Negative codes and 1..199 go to the socket error text, and anything else appears as "error N".
std::string ConnectFailureText(int code) {
  switch (code) {
    case ECONNREFUSED: return "connection refused (no news server on that port)";
    case ETIMEDOUT: return "no answer (timed out)";
    case kLookupNotFound:
    case kLookupNoAddress: return "name not found";
    case kLookupTryAgain: return "name not found (the name service did not answer; try again)";
    case ENETUNREACH: return "network unreachable";
    case EHOSTUNREACH: return "no route to that address";
    case ECONNRESET: return "the server reset the connection";
    case ECONNABORTED: return "the connection was broken off";
    case kFailNoAnswer: return "no answer (timed out)";
    case kFailClosedAtOnce: return "the server closed the connection at once";
    case kFailClosedAfterUser:
    case kFailClosedAfterPassword: return "the server closed the connection during the login";
    case kFailClosedAfterMode: return "the server closed the connection after MODE READER";
    default: break;
  }
  if (code >= 400 && code < 600) return "the server refused (reply " + std::to_string(code) + ")";
  if (code < 0 || (code > 0 && code < 200)) return SocketErrorText(code);
  return "error " + std::to_string(code);
}

// Texts for the reasons set in this file: 1 the resolver thread could not start, 2 the name
// failed, 3 no socket, 4 the socket could not be watched, 5 the connect failed with an errno value
// in this range, 7 TLS without settings, 8 the TLS start failed.
static const char* InternalReason(int code) {
  switch (code) {
    case 1: return "the name lookup could not be started";
    case 2: return "name not found";
    case 3: return "no socket could be had (too many open files?)";
    case 4: return "the connection could not be watched";
    case 5: return "the connection could not be made";
    case 6: return "the connection did not start";
    case 7: return "the server is set for TLS, but this port has no TLS settings";
    case 8: return "TLS could not start";
    default: return "?";
  }
}

// Internal reasons 1..8 take their own text; every other code goes through GetSockError.
std::string FailureText(int code) {
  return IsInternalReason(code) ? std::string(InternalReason(code)) : GetSockError(code);
}

// Returns 0 on success or the socket error. When the platform reports no error number,
// ECONNABORTED is returned, so a failed send is never 0. Outgoing bytes are counted only for a
// slot index inside the table.
int asOut(int slot, SOCKET s, const std::string& text) {
  // A password never reaches a log line or a trace.
  bool secret = StartsNoCase(text, "authinfo pass");
  if (ioDsp) {
    if (secret)
      print("asOut(%ld): xxx password xxx \r\n", static_cast<long>(slot));
    else
      print("asOut(%ld): %s", static_cast<long>(slot), text.c_str());
  }
  if (SocketSendData(s, text) != 1) {
    int err = ws_last_error();
    print("(%d) asOut: Could not send data: %s\r\n", slot, SocketErrorText(err).c_str());
    return err ? err : ECONNABORTED;
  }
  if (slot > 0 && slot < kSlotCount) S(slot).sTrafout += static_cast<long>(text.size());
  return 0;
}

// Sends QUIT and waits up to 60 seconds for the 205 in the quit state. With no socket, or a failed
// send, the slot is closed at once.
void AsQuit(int slot) {
  if (slot <= 0 || slot >= kSlotCount || S(slot).sUse != kSlotInUse) return;
  Slot& k = S(slot);
  print("AsQuit: finish connection\r\n");
  k.asMode = kUpQuitSent;
  k.sTimerAct = 60;
  if (!HasSocket(slot) || asOut(slot, Sock(slot), "quit\r\n") != 0) CloseNow(slot, "done.");
}

// Only upstream slots in use are killed. An article being asked for or arriving is returned to the
// queue and its relay cut, and a feed slot is released from the feed, before the connection is
// aborted.
void AsKill(int slot) {
  if (slot <= 0 || slot >= kSlotCount || S(slot).sUse != kSlotInUse || S(slot).sMode != MODE_UPSTREAM) return;
  Slot& k = S(slot);
  print("Killing socket#%d [%d]\r\n", slot, k.sId);
  if (k.asMode == kUpArticleAsked || k.asMode == kUpArticleArriving) {
    EndRelay(slot, false);
    QueueReturnArticle(slot);
  }
  if (k.sAction == ACT_FEED) FeedRelease(slot);
  KillAndRelease(slot);
  DownloadCleanup();
}

void AsIdle(int slot, const char* text) {
  Slot& k = S(slot);
  SOCKET s = Sock(slot);
  // Backsharing: the first time a Brisel connection goes idle it offers "sharing", unless a reader
  // connection from the same address is already open. asIdle 1 records that the offer was made, so
  // this is not repeated.
  if (flag_backsharing && k.asIdle == 0 && k.as_briselflag) {
    int other = 0;
    for (int i = 1; i <= sMax && !other; ++i) {
      const Slot& o = S(i);
      if (i != slot && o.sUse == kSlotInUse && o.sAction == ACT_READER && !k.sIP.empty() && o.sIP == k.sIP) other = i;
    }
    if (!other) {
      k.asIdle = 1;
      k.sTimerAct = 100;
      k.asMode = kUpSharingAsked;
      Status(slot, "AsSharing.", "");
      if (asOut(slot, s, "sharing\r\n") != 0) CloseNow(slot, "failed.");
      return;
    }
    print("(%d) Another backsharing connection [%d] is still open.\r\n", slot, other);
  } else if (k.asIdle) {
    print("(%d) Use of backsharing connection done. idle now.\r\n", slot);
  }
  // The slot returns to order duty in the idle state, where StartOrders and
  // DownloadOnOpenConnection can pick it up.
  k.sAction = ACT_ORDER;
  k.asMode = kUpIdle;
  Status(slot, text ? text : "AsIdle.", "");
  // A Brisel peer is told the connection is idle. With flag_maxhost set, the inactivity timer
  // drops to 10 seconds.
  if (k.as_briselflag && HasSocket(slot)) asOut(slot, s, "idle\r\n");
  if (flag_maxhost) k.sTimerAct = 10;
  if (vfyTimer1 > 0 && k.as_briselflag && HostOf(k)) HostWatch(k.as_servernumber, vfyTimer1);
}

namespace upstream_session {

// Marks the slot idle for orders without sending anything, unlike AsIdle.
void GoIdle(int slot, const char* text) {
  Slot& k = S(slot);
  k.sAction = ACT_ORDER;
  k.asMode = kUpIdle;
  Status(slot, text, "");
}

// ---- opening ---------------------------------------------------------------

void OpenConnection(int slot) {
  // Finds the slot's address and starts the connect. The request block's address is used when it
  // has one, and a name that is an address is used as it is. Any other name goes to the resolver
  // thread, whose answer comes back through AsResolved as EV_RESOLVED or EV_UNRESOLVED.
  Slot& k = S(slot);
  NetAddr literal;
  if (k.sAction == ACT_DIRECT && !ParseAddr(k.asHostName, &literal)) {
    // "name:port", "1.2.3.4:port" or "[v6]:port"; a bare IPv6 address has
    // colons of its own and no port.
    size_t colon = k.asHostName.rfind(':');
    bool v6_port = !k.asHostName.empty() && k.asHostName[0] == '[' && colon != std::string::npos && colon > 0 &&
                   k.asHostName[colon - 1] == ']';
    // A name with more than one colon that is not in brackets is left whole. Example:
    // "news.host:563" becomes "news.host" on port 563, and "[2001:db8::1]:119" keeps the brackets
    // with port 119.
    if (colon != std::string::npos && !v6_port && k.asHostName.find(':') != colon) colon = std::string::npos;
    if (colon != std::string::npos) {
      int p = atoi(k.asHostName.c_str() + colon + 1);
      // The suffix is cut even when its number is outside 1..65535; then the old port stays.
      k.asHostName.resize(colon);
      if (p > 0 && p < 65536) {
        k.asHostPort = p;
        print("(%d) Direct port in hostname used: %d\r\n", slot, p);
      }
    }
  }
  // The address in the request block takes precedence over the slot's own name.
  if (!post_ip.empty()) {
    print("  No resolver necessary - contact by IP [%s]\r\n", IpToIps(post_ip).c_str());
    k.sIP = post_ip;
    Connect(slot);
    return;
  }
  std::string name = k.asHostName;
  size_t hash = name.find('#');
  std::string lookup = hash == std::string::npos ? name : name.substr(0, hash);
  // An address of either family, IPv6 with or without brackets, needs no
  // lookup.
  NetAddr a;
  if (ParseAddr(lookup, &a)) {
    k.sIP = a;
    Connect(slot);
    return;
  }
  // A name with no dot that is also no address is refused with reason 2, the same as an unknown
  // name.
  if (lookup.find('.') == std::string::npos) {
    print("Server name not valid (not dots): %s\r\n", name.c_str());
    k.as_error = 2;
    UpstreamEvent(slot, 0, EV_FAILED);
    return;
  }
  // The slot waits with a 1000-second timer. The slot number is the resolver cookie, so AsResolved
  // can find the slot again.
  k.sId = kResolving;
  k.asMode = kUpResolving;
  k.sTimerAct = 1000;
  // One server can appear under several host names that differ only in a
  // '#' suffix: the suffix is not part of the name looked up.
  k.as_thread = ResolveAsync(lookup, AsResolved, static_cast<uint64_t>(slot));
  if (k.as_thread == 0) {
    print("Could not create a thread for resolving servername (Reason:%d)\r\n", errno);
    k.as_error = 1;
    UpstreamEvent(slot, 0, EV_FAILED);
  }
}

// On a failed connect, the next resolved address is tried: the failed socket is aborted, and the
// address leaves the list before Connect runs again. Returns false when no address is left, so the
// caller reports the failure.
bool TryNextAddress(int slot, SOCKET failed, int err) {
  Slot& k = S(slot);
  if (k.as_addrs.empty()) return false;
  print("(%d) Connect to (%s) at [%s] failed (%s): trying [%s].\r\n", slot, k.asHostName.c_str(),
        IpToIps(k.sIP).c_str(), SocketErrorText(err).c_str(), IpToIps(k.as_addrs.front()).c_str());
  ws_abort(failed);
  k.sId = kNoSocket;
  k.sIP = k.as_addrs.front();
  k.as_addrs.erase(k.as_addrs.begin());
  Connect(slot);
  return true;
}

void Connect(int slot) {
  Slot& k = S(slot);
  // A direct action without bit 0x0002 in its download mode ends once the address is known: the
  // result is 1 and the slot is freed without connecting.
  if (k.sAction == ACT_DIRECT && !(k.as_downmode & 0x0002)) {
    direct_result = 1;
    k.sId = kNoSocket;
    ReleaseSlot(slot);
    return;
  }
  // The host entry records the address actually tried.
  if (AHOST2* h = HostOf(k)) h->ips = IpToIps(k.sIP);
  SOCKET s = ws_socket_for(k.sIP);
  if (s == INVALID_SOCKET) {
    print("Creating socket failed!\r\n");
    k.as_error = 3;
    UpstreamEvent(slot, 0, EV_FAILED);
    return;
  }
  k.sId = static_cast<int>(s);
  // Calls go out from the listener's address when it is one of the
  // server's family; "any" of either family leaves the choice to the system.
  NetAddr local;
  if (ParseAddr(bind_nntp, &local) && !local.empty() && local != NetAddr::FromV4(0) &&
      local.is_v4() == k.sIP.is_v4()) {
    if (ws_bind(s, local, 0) != 0)
      print("Could not connect from the local address %s: %s\r\n", bind_nntp.c_str(), SocketErrorText(ws_last_error()).c_str());
  }
  if (ws_watch(s, FD_READ | FD_WRITE | FD_CONNECT | FD_CLOSE, UpstreamSocketEvent) != 0) {
    print("asOpenServer(%s): cannot watch the socket (%s)!\r\n", k.asHostName.c_str(), SocketErrorText(ws_last_error()).c_str());
    k.as_error = 4;
    UpstreamEvent(slot, s, EV_FAILED);
    return;
  }
  ws_set_quickack(s);
  k.sTimerAct = 60;
  k.asMode = kUpConnecting;
  int port = k.asHostPort > 0 ? k.asHostPort : 119;
  // A server listed for TLS under this name but with no settings for this port is never contacted
  // in clear: reason 7.
  if (!TlsHostOf(k) && ServerSetForTls(k.asHostName)) {
    eprint("(%d) Server (%s:%d) has no TLS settings for this port but is set for TLS: it is not used in clear.\r\n",
           slot, k.asHostName.c_str(), port);
    k.as_error = 7;
    UpstreamEvent(slot, s, EV_FAILED);
    return;
  }
  // Linux may complete a connect at once; the platform reports that, like
  // every other outcome, through FD_CONNECT.
  if (ws_connect(s, k.sIP, static_cast<uint16_t>(port)) != 0 && ws_last_error() != EWOULDBLOCK) {
    int err = ws_last_error();
    print("Connect to server (%s) failed: %s\r\n", k.asHostName.c_str(), SocketErrorText(err).c_str());
    if (TryNextAddress(slot, s, err)) return;
    // The cause itself (no route, address not available) is the answer;
    // errno values that overlap the reasons of this side stay a plain 5.
    k.as_error = IsInternalReason(err) ? 5 : err;
    UpstreamEvent(slot, s, EV_FAILED);
    return;
  }
  // Implicit TLS: FD_CONNECT comes once the handshake is done, within the
  // connect state's 60 s so that the log says which of the two failed.
  const AHOST2* h = TlsHostOf(k);
  // With implicit TLS the handshake starts right after the connect call and gets 55 seconds. A
  // failure to start is reason 8.
  if (h && h->tls == kTlsImplicit && !StartTls(slot, s, 55)) {
    k.as_error = 8;
    UpstreamEvent(slot, s, EV_FAILED);
  }
}

// ---- connection failures ---------------------------------------------------

void Failed(int slot, SOCKET s) {
  // Logs why the connection failed: plainly when it has no host, as a disappearance when the host
  // was available, and at error level for a configured host. The failure is then handed to the
  // action: a feed releases its target, a direct action sets its result and reason, a verify
  // disables the peer, and orders and downloads send the item and the server error back to the
  // queue.
  Slot& k = S(slot);
  AHOST2* h = HostOf(k);
  const std::string hn = h ? h->name : k.asHostName;
  const int port = k.asHostPort > 0 ? k.asHostPort : 119;
  if (!h) {
    conprint("OpenServer: Cannot access that server (%s:%d).\r\n", hn.c_str(), port);
  } else if (h->available) {
    conprint("(%d) OpenServer [%s] disappeared (%s:%d) (%s).\r\n", slot, hn.c_str(), hn.c_str(), port,
             FailureText(k.as_error).c_str());
  } else {
    auto out = h->ini ? eprint : conprint;
    out("(%d) OpenServer [%s] failed: (%s:%d).\r\n", slot, hn.c_str(), hn.c_str(), port);
    if (IsReplyCode(k.as_error))
      out("     Code#%d: %s\r\n", k.as_error, GetSockError(k.as_error).c_str());
    else
      out("     Reason: %s\r\n", FailureText(k.as_error).c_str());
  }
  if (k.sAction == ACT_FEED) {
    FeedRelease(slot);
    KillAndRelease(slot);
    return;
  }
  if (k.sAction == ACT_DIRECT || k.sAction == ACT_VERIFY) {
    if (k.sAction == ACT_DIRECT) {
      // -3 means the failure came while connecting, -2 after the connect (or before it, while
      // resolving).
      direct_result = k.asMode == kUpConnecting ? -3 : -2;
      direct_error = k.as_error;
      if (direct_why.empty())
        direct_why = k.as_error == 2 ? std::string("name not found")
                     : !IsInternalReason(k.as_error) ? ConnectFailureText(k.as_error)
                                                     : InternalReason(k.as_error);
    } else if (k.as_servernumber) {
      BriselDisable(k.as_servernumber, slot, k.as_error);
    }
    KillAndRelease(slot);
    return;
  }
  // A header run of this host that was waiting for this connection gives up the header flag.
  if ((k.as_downmode & DM_HEADERS) && flag_xover_active == k.as_servernumber) flag_xover_active = 0;
  k.as_downmode = 0;
  // The connect-failed state is the one CloseEvent ignores a close in.
  k.asMode = kUpConnectFailed;
  if (h && (h->mode == HM_PEER || h->mode == HM_PEER_WATCH)) BriselDisable(k.as_servernumber, slot, k.as_error);
  Status(slot, "OpenServer: ", "failed: " + FailureText(k.as_error));
  (void)s;
  // The item in hand goes back first, so that the server error sends it on
  // to the next host.
  if (!k.as_msgid.empty() && (k.sAction == ACT_ORDER || k.sAction == ACT_DOWNLOAD)) DownloadFail(slot);
  DownloadServerError(slot);
  KillAndRelease(slot);
  DownloadCleanup();
}

// ---- after the login -------------------------------------------------------

void LoginDone(int slot, SOCKET s) {
  // Starts the slot's action once the login is over. A direct action either closes or stays idle
  // for vfyTimer6 seconds. A verify sets the host to peer or watch mode. A download starts its
  // header run, body run or plain idle by the mode bits, an order fetches its first item, and a
  // feed hands over to FeedEvent.
  Slot& k = S(slot);
  switch (k.sAction) {
    case ACT_DIRECT:
      direct_result = 1;
      direct_sock = slot;
      if (vfyTimer6 == 0) {
        CloseNow(slot, "done.");
      } else {
        GoIdle(slot, "Direct: Server present");
        // GoIdle set the order action: the direct action is put back so the slot is still found as
        // the direct one.
        k.sAction = ACT_DIRECT;
        k.sTimerAct = vfyTimer6;
      }
      return;
    case ACT_VERIFY: {
      int h = k.as_servernumber;
      if (vfyTimer2 == 0) {
        if (HostValid(h)) host[static_cast<size_t>(h)].mode = HM_PEER;
        print("Host set to Brisel\r\n");
        AsQuit(slot);
      } else {
        if (HostValid(h)) host[static_cast<size_t>(h)].mode = HM_PEER_WATCH;
        print("Host set to Watch\r\n");
        GoIdle(slot, "Verify: idle");
        // The watch connection keeps its timer from before this event when vfyTimer6 is 0.
        k.sTimerAct = vfyTimer6 ? vfyTimer6 : k.as_prevtimer;
      }
      return;
    }
    case ACT_DOWNLOAD:
      // Headers come before bodies: with both bits set, HeaderRun goes on to BodyRun itself.
      if (k.as_downmode & DM_HEADERS)
        HeaderRun(slot, s);
      else if (k.as_downmode & DM_BODIES)
        BodyRun(slot, s);
      else if (k.as_downmode & DM_CONNECT) {
        print("DownloadFromHost(): Connection established. Done.\r\n");
        AsIdle(slot, "Connected: idle");
      } else {
        print("DownloadFromHost(): as_downmode undefined (%d).\r\n", k.as_downmode);
        GoIdle(slot, "AsIdle.");
      }
      return;
    case ACT_ORDER:
      FetchFirst(slot, s);
      return;
    case ACT_FEED:
      FeedEvent(slot, s, EV_LOGIN);
      return;
    default:
      return;
  }
}

void HeaderRun(int slot, SOCKET s) {
  // Runs the header job of a download connection. Lists, range fetches and per-group fetches start
  // on the async path and return at once. Everything else runs in the batch engine while the slot
  // waits in the lent state; after that run the slot closes, goes idle, quits or goes on to
  // bodies.
  Slot& k = S(slot);
  int h = k.as_servernumber;
  if (h < 1) {
    print("Xover: Illegal host-number: %d (sock:%d)\r\n", h, slot);
    print("Xover not executed.\r\n");
    AsIdle(slot, "AsIdle.");
    return;
  }
  if (flag_suck_active || timer_xover_active || timer_xhdr_active) {
    // Another batch run or an analysis holds the shared state (filters,
    // overview files): the job waits for a later turn of the queue.
    AHOST2& x = host[static_cast<size_t>(h)];
    // The job is saved on the host only when none is saved yet: head keeps the mode bits without
    // DM_BODIES, and body records whether bodies were asked for.
    if (!x.head && !x.body) {
      x.head = k.as_downmode & ~DM_BODIES;
      x.body = (k.as_downmode & DM_BODIES) ? 1 : 0;
    }
    print("(%d) Header run on host #%d put back: another header run or analysis is active.\r\n", slot, h);
    AsIdle(slot, "AsIdle.");
    return;
  }
  // Only one host may run headers at a time; flag_xover_active holds its number until the run
  // ends.
  if (flag_xover_active && flag_xover_active != h) {
    wprint("Attempt to start Xover on Host#%d while still running on Host#%d. Skipped.\r\n", h, flag_xover_active);
    AsIdle(slot, "AsIdle.");
    return;
  }
  flag_xover_active = h;
  AHOST2& hr = host[static_cast<size_t>(h)];
  std::string groupset;
  int job = kBatchChooseHeaders;
  if (k.as_downmode & DM_GROUPLIST) {
    print((k.as_downmode & DM_NEWGROUPS) ? "Download new groups from server\r\n" : "Download grouplist from server\r\n");
    groupset = "*grouplist";
  } else if (flag_fastheader &&
             ((k.as_downmode & DM_RANGES) ||
              (!hr.noasync && (!k.as_briselflag || !(hr.nolist || suck_all || (k.as_downmode & DM_ACT_GROUPS)))))) {
    // A peer that gives no list, a fetch of everything and the act groups
    // file are the batch engine's: it runs them below.
    int r = 1;
    if (k.as_downmode & DM_RANGES) {
      // A range fetch uses the download mode only once: it is cleared before the fetch starts.
      k.as_downmode = 0;
      hr.hdmode = HeaderStep::kRanges;
      r = StartRangeFetch(slot);
    } else if (!hr.noasync) {
      if (!k.as_briselflag) {
        // Non-peer servers fetch headers per group: by XHDR when the host has filler set, by XOVER
        // otherwise.
        k.asModeHdr = hr.filler ? kHeadersByXhdr : kHeadersByXover;
        hr.hdmode = HeaderStep::kPerGroup;
        hr.ctr_xhdr = hr.ctr_range = hr.ctr_xover = hr.ctr_msg = 0;
        r = StartXoverHDR(slot);
      } else {
        k.asModeHdr = kHeadersByXhdr;
        hr.hdmode = HeaderStep::kGroupList;
        r = StartXoverList(slot);
      }
    }
    // The async runs do not hold the header flag. A nonzero start result means nothing was
    // started, and the slot goes idle.
    flag_xover_active = 0;
    if (r != 0) AsIdle(slot, "AsIdle.");
    return;
  } else if (k.as_downmode & DM_ACT_GROUPS) {
    groupset = "*" + PathJoin(tempdir, "act-" + HostFileName(hr.name, hr.port) + ".grp.dat");
  } else if (hr.owngroups && hr.ini) {
    groupset = "*" + PathJoin(PathJoin(startdir, DirName("jobs")), "multi" + std::to_string(hr.ini) + ".gtx");
  } else {
    groupset = k.as_briselflag ? "*default" : "*usenet";
  }
  // A group-list job stays kBatchChooseHeaders. Otherwise headers only, unless bodies were asked
  // for and xover_only is off.
  if (!(k.as_downmode & DM_GROUPLIST)) job = (xover_only || !(k.as_downmode & DM_BODIES)) ? kBatchHeadersOnly : kBatchChooseHeaders;
  if (k.as_downmode & DM_ALL) suck_all = 1;
  // While the batch engine holds the socket, FD_READ is ignored and FD_CLOSE only sets
  // as_peer_closed.
  k.asMode = kUpLentToBatch;
  int r = BatchHeaderRun(slot, groupset, job);
  // The slot may have been freed, or taken by another connection, during the run: nothing more is
  // done with it then.
  if (S(slot).sUse != kSlotInUse || S(slot).asMode != kUpLentToBatch) {
    flag_xover_active = 0;
    return;
  }
  if (k.as_peer_closed || k.as_out_of_step) {
    // The server left while the batch engine held the socket, or the run
    // ended inside a reply whose rest would be taken for the next answers:
    // close now.
    flag_xover_active = 0;
    CloseNow(slot, "closed.");
    DownloadCleanup();
    return;
  }
  flag_xover_active = 0;
  GoIdle(slot, "AsIdle.");
  if (r != 0) print("(%d) Header run on host #%d ended early (%d).\r\n", slot, h, r);
  if (CheckDiskSpace() != 0) {
    print("Download stopped. Diskspace low !\r\n");
    AsQuit(slot);
    return;
  }
  if (stop_sucking) {
    print("Download-Xover terminated by users request!\r\n\r\n");
    AsQuit(slot);
    return;
  }
  // A header run lists the bodies of groups whose mode asks for them.
  if ((k.as_downmode & DM_BODIES) || batch_listed > 0) {
    print("Download: Headers done. Now start bodies.\r\n");
    // With priority by host or by sequence the slot goes on as an order connection.
    if (prio_byhost || prio_sequence) k.sAction = ACT_ORDER;
    BodyRun(slot, s);
    return;
  }
  AsIdle(slot, "AsIdle.");
}

void BodyRun(int slot, SOCKET s) {
  // Starts the body job: a failed read of the host's download file, or an empty file with nothing
  // queued, leaves the slot idle. A host that serves headers only hands the job to
  // DownloadManager; otherwise the queue's first item is fetched.
  Slot& k = S(slot);
  int h = k.as_servernumber;
  std::string path = HostDownFilePath(h);
  long n = ReadDownloadFile(path, 2);
  if (n < 0) {
    print("DownloadFromHost(): Could not read the download file (%s). Download skipped.\r\n", path.c_str());
    AsIdle(slot, "AsIdle.");
    return;
  }
  if (n == 0 && gsanz == 0) {
    print("DownloadFromHost(): Nothing todo. (%s). Download skipped.\r\n", path.c_str());
    AsIdle(slot, "AsIdle.");
    return;
  }
  if (HostValid(h) && host[static_cast<size_t>(h)].hdonly) {
    print("DownloadFromHost(): Only headers here - start regular download\r\n");
    AsIdle(slot, "AsIdle.");
    DownloadManager(1);
    return;
  }
  FetchFirst(slot, s);
}

// ---- fetching from the queue -----------------------------------------------

void QueueEmpty(int slot) {
  // Leaves the slot idle and runs DownloadCleanup. AsIdle follows only if the cleanup left the
  // slot idle, since the cleanup may give it new work or free it.
  Slot& k = S(slot);
  print("[%s] (%d) Download queue empty. Switching to idle.\r\n", HostLabel(k), slot);
  GoIdle(slot, "Download empty: idle");
  k.as_msgid.clear();
  DownloadCleanup();
  if (S(slot).sUse == kSlotInUse && S(slot).asMode == kUpIdle) AsIdle(slot, "AsIdle.");
}

void FetchFirst(int slot, SOCKET s) {
  // A nonzero result from DownloadFirst means there is no item for this slot.
  if (DownloadFirst(slot) != 0) {
    QueueEmpty(slot);
    return;
  }
  FetchItem(slot, s);
}

// Sends a command of the fetch loop and waits for its reply in `state`.
void Request(int slot, SOCKET s, UpstreamState state, const char* label, const std::string& what, const std::string& cmd) {
  Slot& k = S(slot);
  k.asMode = state;
  // Every fetch command waits to_response_article seconds for its reply. A failed send stops the
  // whole download on this connection.
  k.sTimerAct = to_response_article;
  Status(slot, label, what);
  if (Command(slot, s, cmd) != 0) {
    print("General error. Socket(%d:%d) suspended.\r\n", slot, k.sId);
    UpstreamEvent(slot, s, EV_STOP);
  }
}

void FetchItem(int slot, SOCKET s) {
  // Takes the current queue item from the down_* values that DownloadFirst or DownloadNext set.
  // as_size is the line count clamped to int. GROUP is sent only when the item names a group other
  // than the one selected (compared without case). An item without a group goes straight to
  // ARTICLE.
  Slot& k = S(slot);
  k.as_msgid = down_msgid;
  k.as_newsgroup = down_group;
  k.as_lines = down_lines;
  k.as_size = static_cast<int>(std::min<long>(down_lines, INT32_MAX));
  k.as_retry = 0;
  if (!k.as_newsgroup.empty() && strcasecmp(k.as_selected.c_str(), k.as_newsgroup.c_str()) != 0) {
    Request(slot, s, kUpGroupSent, "Group: ", k.as_newsgroup, "group " + k.as_newsgroup + "\r\n");
    return;
  }
  FetchArticle(slot, s);
}

// Temporary article numbers come from "!tempctr.dat", reserved 256 at a
// time: the counter file is written (and synced) once a block, not once an
// article, which would hold the loop on the disk.
// Before the first transfer of a run nothing is being received: a
// temporary article file in the message directory is what a run that was
// killed during a transfer left behind.
void RemoveLeftoverTempFiles() {
  // Only names of the form digits plus ".ntx", at least 12 characters long, are removed. Example:
  // "00000042.ntx" is removed, while "draft.ntx" and "42.ntx" are kept.
  int n = 0;
  for (const std::string& name : ListDir(msgdir, "*.ntx")) {
    if (name.size() < 12 || name.find_first_not_of("0123456789") != name.size() - 4) continue;
    if (RemoveFile(PathJoin(msgdir, name))) ++n;
  }
  if (n) print("Removed %d temporary article file(s) of an interrupted transfer.\r\n", n);
}

long DrawTempNumber() {
  // The process keeps its numbering state across calls. Moving datadir starts it again, as on the
  // first call.
  static long next = 0, reserved = -1;
  static std::string dir;
  if (reserved < 0 || dir != datadir) {
    RemoveLeftoverTempFiles();
    // Reads the counter file (mode 1). reserved is set to the value read, so the check below
    // reserves a new block before the first number is handed out.
    long last = CreateNumber(datadir, "!tempctr.dat", 1);
    if (last < 0) return -1;
    next = last + 1;
    reserved = last;
    dir = datadir;
  }
  // Example: the file holds 500. next=501 exceeds reserved=500, so 756 is written and 501
  // returned. Numbers up to 756 need no write; 757 writes 1012. Any failure returns -1.
  if (next > reserved) {
    if (CreateNumber(datadir, "!tempctr.dat", 2, next + 255) < 0) return -1;
    reserved = next + 255;
  }
  return next++;
}

void FetchArticle(int slot, SOCKET s) {
  // Opens a new temporary file and asks for the article. With no file possible, the item goes back
  // to the queue and the slot goes idle without sending anything.
  Slot& k = S(slot);
  DropTransferFile(k);
  // A number whose file is there already (left by a crash) is passed over.
  for (int tries = 0; tries < 1000 && !k.asFile; ++tries) {
    long nr = DrawTempNumber();
    if (nr < 0) break;
    char name[32];
    // Example: number 42 becomes "00000042.ntx", the form RemoveLeftoverTempFiles removes.
    snprintf(name, sizeof name, "%08ld.ntx", nr);
    k.as_filename = PathJoin(msgdir, name);
    // Mode "x" creates the file only if it does not exist. EEXIST moves on to the next number,
    // while any other error ends the loop after at most 1000 tries.
    k.asFile = copen(k.as_filename.c_str(), "wbx");
    if (!k.asFile && errno != EEXIST) break;
  }
  if (!k.asFile) {
    if (k.as_filename.empty())
      print("! Cannot create temporary message-file-number.\r\n");
    else
      print("! Cannot create the message-file: %s \r\n", k.as_filename.c_str());
    k.as_filename.clear();
    QueueReturnArticle(slot);
    AsIdle(slot, "AsIdle.");
    return;
  }
  // Article data goes out in 64 KiB blocks rather than line by line.
  setvbuf(k.asFile, nullptr, _IOFBF, 64 * 1024);
  Request(slot, s, kUpArticleAsked, "Article: ", k.as_msgid, "ARTICLE " + k.as_msgid + "\r\n");
}

// Step 8 of the fetch loop: after an article arrived or was missing.
void AfterItem(int slot, SOCKET s, int event) {
  // Each item passes the checks here. After a received article: a host disabled by the user
  // (unless DM_EVEN_DISABLED) or over its volume quits the connection. After any item: a user stop
  // leaves the slot idle, a disabled host quits, and otherwise the next item is fetched. An empty
  // queue leaves the slot idle.
  Slot& k = S(slot);
  AHOST2* h = HostOf(k);
  if (event == EV_RECEIVED && h) {
    if (h->disable && !(k.as_downmode & DM_EVEN_DISABLED)) {
      print("Server (%s) stopped - disabled manually by user.\r\n", h->name.c_str());
      DownloadCleanup();
      AsQuit(slot);
      return;
    }
    if (VolumeOver(k.as_servernumber)) {
      eprint("Download Volume exceeded for server (%s).\r\n", h->name.c_str());
      if (flag_volstop) {
        eprint("Server (%s) disabled due to volume overflow\r\n", h->name.c_str());
        // With flag_volstop the host is disabled with a reason; without it, only this connection
        // quits.
        h->disable = 1;
        h->disabled_reason = "over its download volume limit (ilimit)";
      }
      DownloadCleanup();
      AsQuit(slot);
      return;
    }
  }
  if (event == EV_NOTFOUND && aDsp) print("Missing article. Download next message\r\n");
  if (stop_sucking) {
    print("Download(%d) stopped by user.\r\n", slot);
    GoIdle(slot, "Download stopped by user: idle.");
    k.as_msgid.clear();
    if (flag_maxhost) k.sTimerAct = 10;
    DownloadCleanup();
    return;
  }
  if (h && h->disable && !(k.as_downmode & DM_EVEN_DISABLED)) {
    print("Server (%s) stopped - disabled manually by user.\r\n", h->name.c_str());
    DownloadCleanup();
    AsQuit(slot);
    return;
  }
  if (DownloadNext(slot) == 0) {
    FetchItem(slot, s);
    return;
  }
  print("[%s] (%d) Download complete. Switching to idle.\r\n", HostLabel(k), slot);
  // A download connection that finished gets a 5-second inactivity timer.
  if (k.sAction == ACT_DOWNLOAD) k.sTimerAct = 5;
  GoIdle(slot, "Download done: idle.");
  k.as_msgid.clear();
  DownloadCleanup();
  if (S(slot).sUse == kSlotInUse && S(slot).asMode == kUpIdle) AsIdle(slot, "AsIdle.");
}

void Received(int slot, SOCKET s) {
  // Files the finished article: an oversize one is refused for good, and a wrong one is kept aside
  // and fetched once more. A good one is added to the base and the item marked done, then
  // AfterItem goes on.
  Slot& k = S(slot);
  const std::string file = k.as_filename;
  if (k.as_problem & kOversize) {
    // Every server would send the same: it is given up here, not listed as
    // missing for another try.
    if (FileExists(file)) RemoveFile(file);
    k.as_filename.clear();
    DownloadRefused(slot);
    AfterItem(slot, s, EV_NOTFOUND);
    return;
  }
  // Bit 1 of as_problem marks a wrong article. It is copied to the "WrongMsg" bag and asked for
  // once more; as_retry 4 marks that second try, and a second failure fails the item.
  if (k.as_problem & 1) {
    CopyToBag(file, "WrongMsg");
    if (k.as_retry == 0) {
      k.as_retry = 4;
      print("Retry to fetch the message sock: %d, Host (%s)[h#%d]  MsgID: %s\r\n", slot, HostLabel(k),
            k.as_servernumber, k.as_msgid.c_str());
      RemoveFile(file);
      FetchArticle(slot, s);
      return;
    }
    print("(%d) Retry fetching article also failed (wrong msgid again): %s\r\n", slot, k.as_msgid.c_str());
    RemoveFile(file);
    DownloadFail(slot);
    AfterItem(slot, s, EV_NOTFOUND);
    return;
  }
  if (k.as_retry) print("(%d) Retry fetching article worked: %s\r\n", slot, k.as_msgid.c_str());
  const std::string msgid = k.as_msgid;
  const std::string group = k.as_newsgroup;
  if (flag_keep_bags) CopyToBag(file, group);
  int r = XmanAddArticle(group, file, msgid);
  if (r != 0) print("Download: Error in XmanAddArticle [%ld]\r\n", static_cast<long>(r));
  if (FileExists(file)) RemoveFile(file);
  k.as_filename.clear();
  // The item succeeds once the article is stored: other readers waiting for
  // it are served from the base then.
  DownloadSuccess(slot);
  // DownloadSuccess may have freed the slot; then it gets no next item.
  if (S(slot).sUse != kSlotInUse) return;
  AfterItem(slot, s, EV_RECEIVED);
}

void StopEntire(int slot, SOCKET s) {
  // Ends the download on this connection: the relay is cut, the unfinished file dropped, the item
  // failed and the server error reported before the slot is freed. DownloadCleanup runs last, when
  // the slot is gone.
  Slot& k = S(slot);
  print("Stop entire download\r\n");
  if (k.as_retry) print("(%d) Retry fetching article also failed (stopped): %s\r\n", slot, k.as_msgid.c_str());
  EndRelay(slot, false);
  DropTransferFile(k);
  if (!k.as_msgid.empty()) DownloadFail(slot);
  DownloadServerError(slot);
  k.as_msgid.clear();
  // The slot leaves upstream service; its socket goes with it, whoever
  // raised the stop.
  if (S(slot).sUse == kSlotInUse) {
    if (HasSocket(slot)) ws_closesocket(s);
    S(slot).sId = kNoSocket;
    ReleaseSlot(slot);
  }
  DownloadCleanup();
}

// ---- the receive path ------------------------------------------------------

// A reply line in a state that waits for one.
void HandleReply(int slot, SOCKET s, const std::string& reply) {
  Slot& k = S(slot);
  long code = ReplyCode(reply);
  int m = k.asMode;
  if (IsLoginState(m)) {
    LoginReply(slot, s, reply);
    return;
  }
  // A 480 to GROUP or ARTICLE logs in again once. When that is not possible, a GROUP 480 skips the
  // group below, and an ARTICLE 480 falls to the unknown-answer branch and stops.
  if (code == 480 && (m == kUpGroupSent || m == kUpArticleAsked) && LoginAgain(slot, s)) return;
  switch (m) {
    case kUpGroupSent:
      if (code == 211) {
        k.as_selected = k.as_newsgroup;
        UpstreamEvent(slot, s, EV_GROUP);
      } else if (code == 411) {
        print("Download: Group not found (%s)!  Skip all msgs from this group.\r\n", k.as_newsgroup.c_str());
        UpstreamEvent(slot, s, EV_NOGROUP);
      } else if (code == 480) {
        print("Download: 480 permission denied to access the group (%s). \r\n", k.as_newsgroup.c_str());
        UpstreamEvent(slot, s, EV_NOGROUP);
      } else {
        print("(%d) [%s] Group select error: \r\n", slot, HostLabel(k));
        print("Download: Cant select group (211 missing) (%s) Answer:(%s)!\r\n", k.as_newsgroup.c_str(),
              CutCr(reply).c_str());
        UpstreamEvent(slot, s, EV_STOP);
      }
      return;
    case kUpArticleAsked:
      if (code == 220) {
        k.asMode = kUpArticleArriving;
        k.as_fullmode = kUpArticleArriving;
        // The article starts with its head, with problem flags, byte count and partial-line state
        // reset before the data arrives.
        k.asHead = 1;
        k.sTimerAct = to_receive_article;
        k.as_problem = 0;
        k.as_bytes = 0;
        k.as_midline = false;
        k.sBuffer.clear();
        for (int i = 1; i <= sMax; ++i) {
          Slot& w = S(i);
          // A reader in proxy mode waiting for this message id, at part 0, gets the article
          // relayed, unless another upstream connection already relays to it. Only the first such
          // reader is served.
          if (w.sUse == kSlotInUse && w.sMode == MODE_ART_PROXY && w.sProxyPart == 0 && w.as_msgid == k.as_msgid) {
            bool taken = false;
            for (int j = 1; j <= sMax; ++j)
              if (j != slot && S(j).sUse == kSlotInUse && S(j).sMode == MODE_UPSTREAM && S(j).as_proxy == i) taken = true;
            if (taken) continue;
            k.as_proxy = i;
            if (aDsp) print("Proxy-Mode for socket #%d (%d)\r\n", i, slot);
            char line[512];
            snprintf(line, sizeof line, "220 %d %s head and body follows\r\n", w.sArticleNumber,
                     w.sArticleId.empty() ? "<none@none>" : w.sArticleId.c_str());
            Relay(slot, line);
            break;
          }
        }
        return;
      }
      if (code == 430) {
        // 430 is a missing article, 412 a missing group, 400 a server that stops; any other answer
        // stops the download too.
        UpstreamEvent(slot, s, EV_NOTFOUND);
      } else if (code == 412) {
        print("Download-Article: Group not found (%s)!  Skip all msgs from this group.\r\n", k.as_newsgroup.c_str());
        UpstreamEvent(slot, s, EV_NOGROUP);
      } else if (code == 400) {
        print("Server does not deliver. Download stopped. Reason:\r\n %s\r\n", CutCr(reply).c_str());
        UpstreamEvent(slot, s, EV_STOP);
      } else {
        print("Unknown answer to ARTICLE-Command:\r\n");
        print("%s\r\n", CutCr(reply).c_str());
        UpstreamEvent(slot, s, EV_STOP);
      }
      return;
    case kUpQuitSent:
      if (code != 205)
        wprint("Unexpected reply (not 205) to 'Quit': [%ld] (%s).\r\n", code, CutCr(reply).c_str());
      CloseNow(slot, "done.");
      return;
    case kUpSharingAsked:
      if (code == 200) {
        // After a 200 the socket is handed to the reader service. The slot becomes a reader in
        // command mode, and asIdle 2 marks the handed-over connection. If the handover fails, the
        // slot just goes idle.
        if (ws_watch(s, FD_READ | FD_WRITE | FD_CLOSE, ReaderSocketHandler()) != 0) {
          print("Sharing mode: the connection cannot be handed to the reader service (%s)\r\n",
                SocketErrorText(ws_last_error()).c_str());
          AsIdle(slot, "AsIdle.");
          return;
        }
        k.asMode = kUpNone;
        k.sAction = ACT_READER;
        k.sMode = MODE_COMMAND;
        k.asIdle = 2;
        return;
      }
      AsIdle(slot, "AsIdle.");
      return;
    case kUpDateSent:
      // Any answer to DATE but 400 counts as a verified peer, and the verify goes on as after a
      // login.
      if (code != 400) {
        print("Verify ok. (Answer:%s)\r\n", CutCr(reply).c_str());
        UpstreamEvent(slot, s, EV_LOGIN);
      } else {
        BriselDisable(k.as_servernumber, slot, 400);
        CloseNow(slot, "Verify: Server closed.");
      }
      return;
    case kUpIdle:
      // Data on an idle connection is only logged: whole when short, otherwise its first 1024
      // bytes.
      if (reply.size() < 256) {
        print("(%d) Incoming data from IDLE socket ignored (%d bytes).\r\n", slot, static_cast<int>(reply.size()));
        print("Data was: (%s)\r\n", CutCr(reply).c_str());
      } else {
        print("(%d) Incoming data from IDLE socket ignored (%d bytes).\r\n", slot, static_cast<int>(reply.size()));
        print("First 1024 bytes: (%s)\r\n", reply.substr(0, 1024).c_str());
      }
      return;
    default:
      break;
  }
  if (IsFeedState(m) || m == kUpFeedStopped) {
    FeedReply(slot, s, reply);
    return;
  }
  if (IsHeaderCommand(m)) {
    XoverReply(slot, reply);
    return;
  }
  print("(%d) Upstream: data arrived in state %ld, which reads none; ignored.\r\n", slot, static_cast<long>(m));
  print("(%d) [%s] Incoming data was: (%s)\r\n", slot, HostLabel(k), CutCr(reply).c_str());
}

void CloseEvent(int slot, SOCKET s, int err) {
  // Reacts to the server closing by state. A lent socket is only flagged, a failed connect
  // ignored, and a close during login fails the connection. Feed states release the feed, and
  // fetch or header states stop the download. The rest set a direct result or log the disconnect
  // before the slot is freed.
  Slot& k = S(slot);
  int m = k.asMode;
  if (ws_tls_active(s) && !ws_tls_error(s).empty()) TlsFailureLine(slot, s);
  if (m == kUpLentToBatch) {
    // The batch engine still reads this socket in its own wait: it closes
    // it when it returns (a descriptor number is reused at once).
    k.as_peer_closed = true;
    return;
  }
  if (m == kUpConnectFailed) {
    print("(%d) FD_CLOSE encountered after connection fail. Ignored.\r\n", slot);
    return;
  }
  if (IsLoginState(m)) {
    print("(%d) Host [%s] closes connection during Connect/Auth/Mode. Unusable (mode: %d)\r\n", slot, HostLabel(k), m);
    // The failure code is the state's offset from the greeting state, 200, added to
    // kFailClosedAtOnce, so the failure codes follow the login states in the same order. Example:
    // a close in the greeting state gives kFailClosedAtOnce.
    k.as_error = kFailClosedAtOnce + (m - 200);
    UpstreamEvent(slot, s, EV_FAILED);
    return;
  }
  if (m == kUpArticleSending || m == kUpFeedGroupSent || m == kUpArticleSent || m == kUpModeStreamSent || m == kUpStreaming) {
    k.asMode = kUpFeedStopped;
    UpstreamEvent(slot, s, EV_FEEDLOST);
    // The feed's own handling may already have freed or reused the slot. It is killed here only
    // while it still holds this socket.
    if (S(slot).sUse == kSlotInUse && S(slot).sId == static_cast<int>(s)) KillAndRelease(slot);
    return;
  }
  if (m == kUpIhaveSent || m == kUpStatSent || m == kUpPostSent) {
    print("(f%d) Feeder: Unexpected disconnect: %s (Mode was: %d-%d)\r\n", slot, SocketErrorText(err).c_str(), k.sMode, m);
    k.asMode = kUpFeedStopped;
    Status(slot, "Feed: Socket disconnected unexpectedly", "");
    UpstreamEvent(slot, s, EV_FEEDLOST);
    if (S(slot).sUse == kSlotInUse && S(slot).sId == static_cast<int>(s)) KillAndRelease(slot);
    return;
  }
  if (IsArticleFetch(m) || IsHeaderState(m)) {
    if (AHOST2* h = HostOf(k)) h->hdmode = HeaderStep::kNone;
    print("[%s] Socket #%d: Socket closed unexpected in Download (mode:%d).\r\n", HostLabel(k), slot, m);
    UpstreamEvent(slot, s, EV_STOP);
    return;
  }
  if (m == kUpDirectOpen) {
    print("(%d) Direct: Unexpected close of socket.\r\n", slot);
    direct_result = -4;
  } else if (m == kUpDirectHttp) {
    print("(%d) Direct: Socket closed - result data complete.\r\n", slot);
    direct_result = 1;
  } else if (m == kUpIdle) {
    print("(%d) Download: Socket closed.\r\n", slot);
  } else {
    print("(%d) Upstream: Disconnect: %s (Mode was: %d-%d)\r\n", slot, SocketErrorText(err).c_str(), k.sMode, m);
    RemoveHostReader(slot);
  }
  if (ws_closesocket(s) != 0) print("(%d) Upstream: closing the connection failed: %s !\r\n", slot, SocketErrorText(ws_last_error()).c_str());
  k.sId = kNoSocket;
  ReleaseSlot(slot);
  DownloadCleanup();
}


}  // namespace upstream_session

bool AsSocketEvent(SOCKET s, unsigned ev, int err) {
  // Turns a platform socket event into work for the slot that owns the socket. It returns false
  // only for an unknown socket with an unknown event; UpstreamSocketEvent then hands that event to
  // the reader service.
  int slot = SlotOfSocket(s);
  if (slot && S(slot).sMode != MODE_UPSTREAM) slot = 0;
  if (!slot) {
    if (ev == FD_CLOSE) {
      print("Upstream: Unknown socket (id:%d) closed finally (files and buffers not released).\r\n", static_cast<int>(s));
      ws_closesocket(s);
      return true;
    }
    if (ev == FD_WRITE || ev == FD_READ) return true;  // late events of a socket already given up
    print("Upstream: Could not identify this connection ($%lx)(%ld) [event %u]!\r\n", static_cast<unsigned long>(s),
          static_cast<long>(s), ev);
    return false;
  }
  Slot& k = S(slot);
  // The timer from before this event is kept; a verify without vfyTimer6 goes on with it in
  // LoginDone.
  k.as_prevtimer = k.sTimerAct;
  // Any event outside the quit and idle states restarts the inactivity timer at down_idle_time, or
  // 300 seconds when that is not set.
  if (k.asMode != kUpQuitSent && k.asMode != kUpIdle) k.sTimerAct = down_idle_time > 0 ? down_idle_time : 300;
  // A slot marked to close next is closed on whatever event comes, before the event is looked at.
  if (k.asMode == kUpCloseNext) {
    CloseNow(slot, "done.");
    return true;
  }
  switch (ev) {
    case FD_CONNECT:
      if (k.asMode != kUpConnecting) {
        if (k.asIdle == 3) print("(%d) Connection event of a reverse sharing ignored.\r\n", slot);
        return true;
      }
      if (err) {
        // A failed TLS handshake is logged and fails the connection without trying another
        // address; a plain connect failure tries the next address first.
        if (ws_tls_active(s)) {
          TlsFailureLine(slot, s);
        } else if (TryNextAddress(slot, s, static_cast<int>(err))) {
          return true;
        }
        conprint("(%d) CONNECT to (%s) failed: %s\r\n", slot, k.asHostName.c_str(), SocketErrorText(err).c_str());
        k.as_error = err;
        UpstreamEvent(slot, s, EV_FAILED);
        return true;
      }
      // The greeting has to arrive within to200 seconds.
      k.sTimerAct = to200;
      UpstreamEvent(slot, s, EV_CONNECTED);
      return true;
    case FD_WRITE:
      if (IsLoginState(k.asMode)) {
        k.sTimerAct = to200;
      } else if (k.asMode == kUpDirectOpen || k.asMode == kUpDirectHttp) {
        k.sTimerAct = 30;
      } else if (IsFeedState(k.asMode) || k.asMode == kUpFeedStopped) {
        FeedEvent(slot, s, -2);  // the feed's sending may go on
      } else if (k.asIdle == 3) {
        print("FD-WRITE for reverse sharing socket #%d detected. Ignored.\r\n", slot);
      } else if (aDsp && k.asMode != kUpConnecting) {
        print("Upstream: the connection became writable in state %d, which sends nothing; ignored.\r\n", k.asMode);
      }
      // While an article is asked for or arriving, writability sets the timer to the receive
      // timeout.
      if (k.asMode == kUpArticleArriving || k.asMode == kUpArticleAsked) k.sTimerAct = to_receive_article;
      return true;
    case FD_READ:
      // The batch engine reads this socket itself while it holds it.
      if (k.asMode == kUpLentToBatch) return true;
      if (IsBulkReceive(k.asMode)) {
        BulkReceive(slot, s);
      } else {
        Receive(slot, s);
      }
      return true;
    case FD_CLOSE:
      CloseEvent(slot, s, err);
      return true;
    default:
      print("Upstream: Undefined event %u\r\n", ev);
      return true;
  }
}

void UpstreamSocketEvent(uint32_t s, unsigned event, int error, void*) {
  // An event the upstream side cannot place is logged and given to the reader service when one is
  // registered.
  if (AsSocketEvent(static_cast<SOCKET>(s), event, error)) return;
  eprint("Upstream rejects the event %u of connection %u: handed to the reader service\r\n", event,
         static_cast<unsigned>(s));
  if (SocketHandler reader = ReaderSocketHandler()) reader(s, event, error, nullptr);
}

void AsResolved(uint64_t cookie, uint64_t req, bool ok) {
  // Runs on the loop when a lookup ends. The answer is used only while the slot is still in use,
  // still resolving, and waiting for this very request. A slot that gave up or was reused drops it
  // with a log line.
  int slot = static_cast<int>(cookie);
  ResolveResult res;
  bool have = ResolveTake(req, res);
  if (slot <= 0 || slot >= kSlotCount || S(slot).sUse != kSlotInUse || S(slot).asMode != kUpResolving || S(slot).as_thread != req) {
    print("Cannot identify the socket for the resolver !  Notification skipped. \r\n");
    return;
  }
  Slot& k = S(slot);
  k.as_thread = 0;
  k.sId = kNoSocket;
  if (ok && have && res.ok) {
    k.sIP = res.addr;
    // The first address is tried now; the others stay in as_addrs for TryNextAddress.
    k.as_addrs.assign(res.addrs.begin() + 1, res.addrs.end());
    UpstreamEvent(slot, 0, EV_RESOLVED);
  } else {
    print("Resolver failed on %s: %s\r\n", k.asHostName.c_str(),
          SocketErrorText(have ? res.error : kLookupNotFound).c_str());
    k.as_error = 2;
    UpstreamEvent(slot, 0, EV_UNRESOLVED);
  }
}

namespace {

// A download job for a host that is connected already: an idle connection
// of the host takes it; when all are busy, a host set for more connections
// gets a new one (false: open one).
bool DownloadOnOpenConnection() {
  // Picks the first connection working for the request's host, preferring an idle one. Example:
  // slots 3 busy and 5 idle give 5.
  int c = 0, have = 0;
  for (int i = 1; i <= sMax; ++i) {
    if (!ForRequest(S(i))) continue;
    ++have;
    if (c == 0 || (S(i).asMode == kUpIdle && S(c).asMode != kUpIdle)) c = i;
  }
  // Without a host number, any connection to that name and port will do, including any port 0.
  if (c == 0 && post_servernumber <= 0) c = FindConnection(post_hostname, post_port, true);
  const int allowed = HostValid(post_servernumber) ? host[static_cast<size_t>(post_servernumber)].connections : 1;
  // A busy connection, while the host allows more than are open, means a new one is opened instead
  // (except for a plain connect request).
  if (c && S(c).asMode != kUpIdle && am_downmode != DM_CONNECT && have < allowed) c = 0;
  if (!c) return false;
  Slot& k = S(c);
  if (!k.as_servernumber) {
    k.as_servernumber = post_servernumber;
    print("Re-Activated the socket (%d) for host (%d)\r\n", c, post_servernumber);
  }
  k.as_downmode = am_downmode;
  if (k.asMode != kUpIdle) {
    print("(%d) DownloadFromHost(%s): Host still busy [mode:%d]. Xover skipped.\r\n", c, post_hostname.c_str(),
          k.asMode);
    // The header run this request would have started does not run, so the header flag it held for
    // this host is released.
    if (flag_xover_active == post_servernumber && (am_downmode & DM_HEADERS)) flag_xover_active = 0;
    return true;
  }
  if (am_downmode == DM_CONNECT) {
    print("(%d) Already connected to the host (%s). Just connection created.\r\n", c, post_hostname.c_str());
    return true;
  }
  print("(%d) DownloadFromHost(%s): Host already connected. Start xOver/xDown [%d].\r\n", c, post_hostname.c_str(),
        am_downmode);
  k.sAction = ACT_DOWNLOAD;
  // The idle connection starts the download as if its login had just finished.
  LoginDone(c, Sock(c));
  return true;
}

// A verification of a host that is connected already asks for its DATE on
// that connection (false: open one).
bool VerifyOnOpenConnection() {
  int h = ai_servernumber;
  if (!HostValid(h)) return false;
  const AHOST2& hr = host[static_cast<size_t>(h)];
  int c = FindConnection(hr.name, hr.port, true);
  if (!c) return false;
  Slot& k = S(c);
  if (k.asMode == kUpIdle) {
    k.sAction = ACT_VERIFY;
    k.asMode = kUpDateSent;
    if (asOut(c, Sock(c), "date\r\n") != 0) CloseNow(c, "failed.");
  } else {
    // A busy connection counts as handled: no second connection is opened to verify.
    print("VerifyHost: Still active socket with this host. Skipped.\r\n");
  }
  return true;
}

// A new connection for the request block: 0 on its way, 5 no slot free.
int OpenForAction(int kind, const char* name) {
  int n = FirstFreeSlot();
  if (!n) {
    print("UpstreamEvent(%s): Cannot get a logical socket for download (max reached?)! \r\n", name);
    if (kind == ACT_DIRECT) direct_result = -1;
    return 5;
  }
  SetupSlot(n, kind);
  // A peer to verify is reached at the address it announced.
  if (kind == ACT_VERIFY && HostValid(ai_servernumber)) {
    S(n).as_servernumber = ai_servernumber;
    NetAddr ip;
    if (ParseAddr(host[static_cast<size_t>(ai_servernumber)].ips, &ip) && !ip.empty()) {
      S(n).sIP = ip;
      Connect(n);
      return 0;
    }
  }
  OpenConnection(n);
  return 0;
}

// The connection is up: a direct one is done (or asks its HTTP page); the
// others wait for the greeting.
void Connected(int slot, SOCKET s) {
  Slot& k = S(slot);
  if (k.sAction == ACT_DIRECT && !(k.as_downmode & DM_CONNECT)) {
    if (k.as_downmode & DM_OPEN_GROUP) {
      k.asMode = kUpDirectHttp;
      k.sTimerAct = 60;
      req_buffer.clear();
      // The page request uses HTTP/1.0 with LF line ends; its reply is read in the HTTP state
      // until the server closes, which sets direct_result to 1.
      std::string get = "GET " + req_page + " HTTP/1.0\nUser-Agent: Brisel\n\n";
      asOut(slot, s, get);
    } else {
      k.asMode = kUpDirectOpen;
      direct_result = 1;
      direct_sock = slot;
    }
    return;
  }
  k.asMode = kUpGreeting;
  k.sTimerAct = to200;
}

// The server lacks the group: every queued item of this group fails here;
// the next one of another group goes on.
void GroupMissing(int slot, SOCKET s) {
  Slot& k = S(slot);
  EndRelay(slot, false);
  DropTransferFile(k);
  const std::string group = k.as_newsgroup;
  DownloadFail(slot);
  // Every following item of the same group (compared without case) fails too. The loop ends at the
  // first item of another group, which is fetched, or at the end of the queue, which leaves the
  // slot idle.
  for (;;) {
    if (DownloadNext(slot) != 0) {
      k.as_msgid.clear();
      print("[%s] (%d) Download complete. Switching to idle.\r\n", HostLabel(k), slot);
      GoIdle(slot, "Download done: idle.");
      DownloadCleanup();
      if (S(slot).sUse == kSlotInUse && S(slot).asMode == kUpIdle) AsIdle(slot, "AsIdle.");
      return;
    }
    if (strcasecmp(down_group.c_str(), group.c_str()) != 0) break;
    k.as_msgid = down_msgid;
    k.as_size = static_cast<int>(std::min<long>(down_lines, INT32_MAX));
    DownloadFail(slot);
  }
  FetchItem(slot, s);
}

// The events of an order or download connection after its login.
int DownloadEvent(int slot, SOCKET s, int event) {
  Slot& k = S(slot);
  switch (event) {
    case EV_GROUP:
      FetchArticle(slot, s);
      return 0;
    case EV_NOTFOUND:
      if (k.as_retry) print("(%d) Retry fetching article also failed (not present): %s\r\n", slot, k.as_msgid.c_str());
      EndRelay(slot, false);
      DropTransferFile(k);
      DownloadFail(slot);
      AfterItem(slot, s, EV_NOTFOUND);
      return 0;
    case EV_RECEIVED:
      Received(slot, s);
      return 0;
    case EV_NOGROUP:
      GroupMissing(slot, s);
      return 0;
    case EV_STOP:
      StopEntire(slot, s);
      return 0;
    default:
      print("(%d) Upstream: socket %d, event %d: the connection has no known job (%d).\r\n", slot, static_cast<int>(s), event, k.sAction);
      return -1;
  }
}

}  // namespace

int StartUpstreamAction(int kind) {
  // kNames is indexed by the action value, so its order must follow the ACT_ values from ACT_FEED
  // to ACT_DIRECT.
  static const char* kNames[] = {"", "Feed", "Order", "Download", "Verify", "Direct"};
  if (kind < ACT_FEED || kind > ACT_DIRECT) {
    print("UpstreamEvent(0,0,%d): Undefined mode (%d): Skipped.\r\n", kind, kind);
    return 1;
  }
  // Orders always go through StartOrders. Downloads and verifies first try a connection that is
  // open already, and every other case opens a new slot.
  if (kind == ACT_ORDER) return StartOrders();
  if (kind == ACT_DOWNLOAD && DownloadOnOpenConnection()) return 0;
  if (kind == ACT_VERIFY && VerifyOnOpenConnection()) return 0;
  return OpenForAction(kind, kNames[kind]);
}

int UpstreamEvent(int slot, SOCKET s, int event) {
  // Dispatches an event for a slot in use, and returns -1 for any other slot. Resolve, connect,
  // failure and login events are the same for every action; all other events go to the feed or to
  // the download handling by the slot's action.
  if (slot <= 0 || slot >= kSlotCount || S(slot).sUse != kSlotInUse) return -1;
  Slot& k = S(slot);
  switch (event) {
    case EV_RESOLVED:
      Connect(slot);
      return 0;
    case EV_UNRESOLVED:
    case EV_FAILED:
      Failed(slot, s);
      return 0;
    case EV_CONNECTED:
      Connected(slot, s);
      return 0;
    case EV_LOGIN:
      LoginDone(slot, s);
      return 0;
    default:
      break;
  }
  if (k.sAction == ACT_FEED) return FeedEvent(slot, s, event);
  if (k.sAction != ACT_ORDER && k.sAction != ACT_DOWNLOAD) {
    print("UpstreamEvent(%d,%d,%d): sAction undefined: %d\r\n", slot, static_cast<int>(s), event, k.sAction);
    return -1;
  }
  return DownloadEvent(slot, s, event);
}

void AsInactive(int slot) {
  // Handles a slot's inactivity timeout by its state and action: it stops, fails, quits or kills
  // the connection, or, for an idle connection marked for sharing, sends "idle" once and rearms
  // the timer.
  Slot& k = S(slot);
  SOCKET s = Sock(slot);
  const char* name = HostLabel(k);
  int m = k.asMode;
  if (k.sAction == ACT_FEED) {
    print("Feed(%d): Inactivity timeout (mode:%d)\r\n", slot, m);
    const int sid = k.sId;
    // A feed still logging in is not stopped, only released and killed below.
    if (!IsLoginState(m)) {
      print("Feed(%d): Stop feed and try later.\r\n", slot);
      UpstreamEvent(slot, s, EV_STOP);
    }
    // The stop may have freed the slot, and another connection taken it.
    if (S(slot).sUse == kSlotInUse && S(slot).sMode == MODE_UPSTREAM && S(slot).sId == sid) {
      FeedRelease(slot);
      KillAndRelease(slot);
    }
    return;
  }
  if (IsArticleFetch(m)) {
    print(m == kUpGroupSent   ? "[%s] Socket #%d: Timeout in Group-Command - Socket killed.\r\n"
          : m == kUpArticleAsked ? "[%s] Socket #%d: Timeout in Article-Command - Socket killed.\r\n"
                     : "[%s] Socket #%d: Timeout in Article download- Socket killed.\r\n",
          name, slot);
    UpstreamEvent(slot, s, EV_STOP);
    // The stop normally frees the slot; if it is still an upstream slot in use, it is killed here.
    if (S(slot).sUse == kSlotInUse && S(slot).sMode == MODE_UPSTREAM) KillAndRelease(slot);
    return;
  }
  if (IsHeaderState(m) || IsHeaderWait(m)) {
    print(IsHeaderState(m) ? "[%s] Socket #%d: Timeout in HEADER Fetch (mode:%d) - Socket killed.\r\n"
                   : "[%s] Socket #%d: Timeout in HEADER Wait (mode:%d) - Socket killed.\r\n",
          name, slot, m);
    // The header mode and the header flag are cleared so that the host can start another run.
    HostClearHeaderMode(k.as_servernumber);
    KillAndRelease(slot);
    return;
  }
  if (m == kUpGreeting || m == kUpConnecting) {
    wprint("[%s] Socket #%d: TimeOut. Mode= %d. Socket closed.\r\n", name, slot, m);
    k.as_error = kFailNoAnswer;
    UpstreamEvent(slot, s, EV_FAILED);
    if (S(slot).sUse == kSlotInUse && S(slot).sMode == MODE_UPSTREAM) KillAndRelease(slot);
    return;
  }
  if (IsLoginState(m)) {  // past the greeting
    // A login that never ends is a failed connection: the work waiting for
    // it goes on elsewhere or to the missing list.
    print("[%s] Socket #%d: TimeOut. Mode=%d. Close connection.\r\n", name, slot, m);
    k.as_error = kFailNoAnswer;
    UpstreamEvent(slot, s, EV_FAILED);
    if (S(slot).sUse == kSlotInUse && S(slot).sMode == MODE_UPSTREAM) CloseNow(slot, "done.");
    return;
  }
  if (m == kUpQuitSent) {
    conprint("[%s] Socket #%d: Timeout in Quitting - Socket killed.\r\n", name, slot);
    CloseNow(slot, "done.");
    return;
  }
  if (m == kUpIdle) {
    // An idle connection that offered sharing gets one "idle" and a new timer; the next timeout
    // without sharing quits it.
    if (k.asIdle) {
      k.asIdle = 0;
      print("(%d) Send IDLE.\r\n", slot);
      asOut(slot, s, "idle\r\n");
      k.sTimerAct = down_idle_time;
    } else {
      print("Closing inactive download connection (sock: %d)\r\n", static_cast<int>(s));
      AsQuit(slot);
    }
    return;
  }
  print("Inactivity on socket(%d) [Mode: %d]--> Close socket\r\n", slot, m);
  // The slot is detached from the running lookup, so that AsResolved will find no waiting slot.
  if (m == kUpResolving) {
    // The resolver thread cannot be stopped; its answer will find the slot
    // gone and be dropped.
    k.as_thread = 0;
    k.sId = kNoSocket;
  }
  RemoveHostReader(slot);
  // A direct action with no result yet ends as -2, so that RunDirect stops waiting.
  if (k.sAction == ACT_DIRECT && direct_result == 0) direct_result = -2;
  KillAndRelease(slot);
  DownloadCleanup();
}

// ---------------------------------------------------------------------------

namespace {

// A nested wait that keeps the loop running. The slot's own time-outs end
// every direct action; the bound is only a last guard.
bool PumpUntil(const std::function<bool()>& done) {
  // The bound is to200 plus 1100 seconds. Example: to200=180 gives 1280 seconds.
  const int64_t give_up = LoopNowMs() + (static_cast<int64_t>(to200) + 1100) * 1000;
  while (!done()) {
    if (LoopNowMs() > give_up) return false;
    // When no message is ready, the loop polls for 50 ms before checking the condition again.
    if (!LoopPumpOne()) LoopPoll(50);
  }
  return true;
}

}  // namespace

bool RequestFromHost(int h, int downmode) {
  // Fills the request block from host entry h. It returns false for a bad host, and for a peer or
  // dotless name with no usable address, unless it is a usenet host with a name.
  if (!HostValid(h) || !HostInUse(h)) return false;
  const AHOST2& x = host[static_cast<size_t>(h)];
  // A peer is reached at the address it announced; so is a host whose name
  // is no address or domain name.
  bool peer = x.mode == HM_PEER || x.mode == HM_PEER_WATCH || x.mode == HM_PEER_GONE || x.mode == HM_PEER_IDLE;
  if (peer || x.name.find('.') == std::string::npos) {
    NetAddr ip;
    if (!ParseAddr(x.ips, &ip)) ip = NetAddr{};
    if (ip.empty() && !(x.mode == HM_USENET && !x.name.empty())) return false;
    // With an address the block carries both its text and its parsed form; otherwise only the
    // name, for the resolver.
    post_hostname = !ip.empty() ? x.ips : x.name;
    post_ip = ip;
  } else {
    post_hostname = x.name;
    post_ip = NetAddr{};
  }
  // A host without a positive port gets 119.
  post_port = x.port > 0 ? x.port : 119;
  post_authflag = x.auth;
  post_authuser = x.user;
  post_authpass = x.pass;
  post_servernumber = h;
  post_filename.clear();
  am_downmode = downmode;
  return true;
}

int AsyncConnectOne(int h) {
  if (!HostValid(h) || !HostInUse(h)) return 1;
  const AHOST2& r = host[static_cast<size_t>(h)];
  // Disabled, switched-off, gone and root hosts are not connected.
  if (r.disable || r.mode == HM_USENET_OFF || r.mode == HM_PEER_GONE || r.mode == HM_ROOT) return 1;
  NetAddr named, listed;
  // A name that has no dot and is no address is skipped, unless the host lists an address other
  // than empty or 0.0.0.0.
  if (r.name.find('.') == std::string::npos && !ParseAddr(r.name, &named) &&
      !(ParseAddr(r.ips, &listed) && !listed.empty() && listed != NetAddr::FromV4(0))) {
    print("Skip Brisel Host (%s)\r\n", r.name.c_str());
    return 1;
  }
  if (!RequestFromHost(h, DM_CONNECT)) return 1;
  return StartUpstreamAction(ACT_DOWNLOAD) == 0 ? 0 : 1;
}

int AsyncConnect() {
  int started = 0;
  // Only the first 100 host numbers are tried. The result is 0 when at least one connection
  // started.
  for (int h = 1; h <= std::min(MAXHOST, 100); ++h)
    if (AsyncConnectOne(h) == 0) ++started;
  return started ? 0 : 1;
}

void AsyncExit() {
  for (int i = 1; i <= sMax; ++i) {
    const Slot& k = S(i);
    // Only idle connections and stopped feeds are told to quit; connections at work are left as
    // they are.
    if (k.sUse == kSlotInUse && k.sMode == MODE_UPSTREAM && (k.asMode == kUpIdle || k.asMode == kUpFeedStopped)) {
      print("Closing idle download socket (%d - %d)\r\n", i, k.sId);
      AsQuit(i);
    }
  }
}

void AsyncDisconnect() { AsyncExit(); }

int VerifyHostAsync(int h) {
  if (!HostValid(h) || !HostInUse(h)) return 1;
  if (!RequestFromHost(h, 0)) return 1;
  ai_servernumber = h;
  return StartUpstreamAction(ACT_VERIFY) == 0 ? 0 : 1;
}

namespace {

// A direct action, waited for in a nested loop; without a user it ends
// after the greeting.
int RunDirect(const std::string& name, int port, int downmode, const std::string& user = "",
              const std::string& pass = "") {
  // The request block is filled for a direct action with no host number, and the result fields are
  // reset so that PumpUntil waits for this action only.
  post_hostname = name;
  post_ip = NetAddr{};
  post_port = port;
  post_authflag = user.empty() ? 2 : 1;
  post_authuser = user;
  post_authpass = pass;
  post_servernumber = 0;
  am_downmode = downmode;
  direct_result = direct_error = direct_sock = 0;
  direct_why.clear();
  direct_greeting.clear();
  // A start that failed without setting a result gives -1; a wait that ran past its bound gives 1.
  if (StartUpstreamAction(ACT_DIRECT) != 0) return direct_result ? direct_result : -1;
  if (!PumpUntil([] { return direct_result != 0; })) return 1;
  return direct_result;
}

}  // namespace

int ConnectHostAsync(const std::string& name, int port) {
  const AHOST2* h = HostForServer(name, port);
  // A configured server with a login uses its user and password; otherwise the connection goes
  // without a login.
  if (h && h->auth && !h->user.empty()) return RunDirect(name, port, 7, h->user, h->pass);
  return RunDirect(name, port, 7);
}

// The request texts belong to peer sharing; the kind is theirs.
int RequestGeneral(int) { return RunDirect(req_host, req_port, 19); }

void CancelRequest() {
  for (int i = 1; i <= sMax; ++i) {
    Slot& k = S(i);
    if (k.sUse != kSlotInUse || k.sMode != MODE_UPSTREAM || k.sAction != ACT_DIRECT) continue;
    // A resolving slot is detached from its lookup before it is killed.
    if (k.asMode == kUpResolving) {
      k.as_thread = 0;
      k.sId = kNoSocket;
    }
    KillAndRelease(i);
  }
  // -100 ends any RunDirect that is waiting, since its condition is a nonzero result.
  direct_result = -100;
}

int ResolvingSlots() {
  int n = 0;
  for (int i = 1; i <= sMax; ++i)
    if (S(i).sUse == kSlotInUse && S(i).sMode == MODE_UPSTREAM && S(i).asMode == kUpResolving) ++n;
  return n;
}

void HostClearHeaderMode(int h) {
  // Clears the host's header mode and, if this host held it, the header flag.
  if (HostValid(h)) host[static_cast<size_t>(h)].hdmode = HeaderStep::kNone;
  if (flag_xover_active == h) flag_xover_active = 0;
}

std::string UpstreamStatus() {
  std::string out;
  char b[512];
  for (int i = 1; i <= sMax; ++i) {
    const Slot& k = S(i);
    if (k.sUse != kSlotInUse || k.sMode != MODE_UPSTREAM) continue;
    static const char* kKinds[] = {"reader", "feed", "order", "download", "verify", "direct"};
    const char* kind = k.sAction >= 0 && k.sAction <= 5 ? kKinds[k.sAction] : "?";
    // One line per upstream slot: number, action, host:port with 0 shown as 119, state, total
    // bytes in and out, and the message id in hand.
    snprintf(b, sizeof b, "%2d %-8s %-24s state %3d  in %ld out %ld  %s\n", i, kind,
             (k.asHostName + ":" + std::to_string(k.asHostPort > 0 ? k.asHostPort : 119)).c_str(), k.asMode,
             static_cast<long>(k.sBytesIn + k.sTrafin), static_cast<long>(k.sBytesOut + k.sTrafout), k.as_msgid.c_str());
    out += b;
  }
  return out;
}
