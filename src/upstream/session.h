// The upstream session engine: every connection this system opens to another
// news server (downloads, verification of peers, direct connections and
// feeding). Each connection lives in a slot of the slot table (MODE_UPSTREAM)
// and moves through the states of `asMode` (upstream_states.h, which lists
// the events each state accepts); socket events, resolver answers and
// the throttle timers come in through UpstreamSocketEvent and AsResolved and become the
// events of UpstreamEvent.
#pragma once

#include <cstdint>
#include <string>

#include "platform/loop.h"
#include "platform/wsock.h"
#include "connections/slot_table.h"

// Why a connection failed (`as_error`, `direct_error`): 1..8 a reason of this
// side (InternalReason), an errno value or a negative lookup error (wsock.h),
// an NNTP reply code (200..999), or one of these.
enum : int {
  kFailNoAnswer = 19999,            // no greeting or login reply in time
  kFailClosedAtOnce = 20200,        // closed before the greeting
  kFailClosedAfterUser = 20201,     // closed after AUTHINFO USER
  kFailClosedAfterPassword = 20202, // closed after AUTHINFO PASS
  kFailClosedAfterMode = 20203,     // closed after MODE READER
};
bool IsInternalReason(int code);
bool IsReplyCode(int code);
// The failure in plain words.
std::string FailureText(int code);

// Events of UpstreamEvent (upstream_states.h says which state takes which).
enum UpstreamEventId : int {
  EV_LOGIN = 1,      // greeting, login and mode command accepted
  EV_GROUP = 2,      // 211
  EV_NOTFOUND = 3,   // 430; feeds: send the article now
  EV_RECEIVED = 4,   // article complete; feeds: accepted or skipped
  EV_NOGROUP = 5,    // 411, 480, 412
  EV_FEEDLOST = 6,   // posting failed or feed connection lost
  EV_FEEDGROUP = 7,  // feed: group selected
  EV_STOP = 8,       // the server does not deliver, or a protocol or local error
  EV_CONNECTED = 10,
  EV_FAILED = 11,    // reason in as_error
  EV_RESOLVED = 15,
  EV_UNRESOLVED = 16,
  EV_FEEDKEEP = 20,  // feed: group not found, keep the article
};

// `as_downmode` bits of download actions.
enum : int {
  DM_HEADERS = 0x0001,
  DM_BODIES = 0x0002,
  DM_CONNECT = 0x0004,  // only connect and log in
  DM_ALL = 0x0008,
  DM_OPEN_GROUP = 0x0010,  // direct actions: send an HTTP request
  DM_GROUPLIST = 0x0020,
  DM_NEWGROUPS = 0x0100,
  DM_ACT_GROUPS = 0x0400,
  DM_RANGES = 0x0800,
  DM_EVEN_DISABLED = 0x4000,
};

// The request block: the caller of StartUpstreamAction fills it, the engine copies it
// into the new slot.
extern std::string post_hostname;
extern NetAddr post_ip;  // empty: resolve post_hostname
extern int post_port;
extern int post_authflag;  // 0 none, 1 user and password, 2 neither login nor mode command
extern std::string post_authuser, post_authpass;
extern int post_servernumber;
extern std::string post_filename;
extern int am_downmode;
extern int ai_servernumber;  // verification: the host to verify
// Results of direct actions: 1 done, -1 no free slot, -2 open failed,
// -3 connect failed, -4 closed by the server, -100 cancelled.
extern int direct_result, direct_error, direct_sock;
// What the last direct action learnt, in the user's words: why it failed
// ("" before a failure), and the server's greeting.
extern std::string direct_why, direct_greeting;
// The answer of a direct HTTP request (at most 8000 bytes) and its page.
extern std::string req_buffer, req_page, req_host;
extern int req_port;

// Runtime switches: full speed ignores the configured download speeds.
extern int flag_down_fullspeed;
// The host number of the header run in progress, 0 none.
extern int flag_xover_active;
// Upstream slots that received data in the last second (the speed share).
extern int down_active_slots;
// Login time-out (key "to200" of section "timer").
extern int to200;

// Fills the request block from host h (a peer at its announced address);
// false when the host has no usable address.
bool RequestFromHost(int host, int downmode);

void AsInit();
// Starts an action of `kind` (ACT_*) for the request block: an idle
// connection of the host takes it when there is one, else a new connection
// is opened. 0 on its way, 1 an unknown kind, 5 no slot free.
int StartUpstreamAction(int kind);
// Hands an event (EV_*) to the connection of `slot`, which acts on it by its
// state and action kind: 0 done, -1 no such connection, or an event its kind
// does not define.
int UpstreamEvent(int slot, SOCKET s, int event);
// The socket handler of upstream connections. An event of a socket that is
// no upstream connection goes on to the reader service's handler.
void UpstreamSocketEvent(uint32_t s, unsigned event, int error, void* data);
// One socket event of an upstream slot; false when the socket is not an
// upstream connection.
bool AsSocketEvent(SOCKET s, unsigned event, int error);
// Resolver answers (resolver.h).
void AsResolved(uint64_t slot, uint64_t request, bool ok);
// The one-second countdown of an upstream slot reached 0.
void AsInactive(int slot);
void AsQuit(int slot);
void AsIdle(int slot, const char* text);
// Sends one command line; 0 or the socket error. The line after a password
// flag is set is logged masked.
int asOut(int slot, SOCKET s, const std::string& text);
// Resets an upstream connection and frees its slot (control: kill).
void AsKill(int slot);

int AsyncConnectOne(int host);
int AsyncConnect();
// Idle download connections quit politely.
void AsyncExit();
void AsyncDisconnect();
int VerifyHostAsync(int host);
// Direct connection (test a server): waits in a nested loop; the result is
// direct_result. The greeting, and the login when the server has a user
// and password in its settings file (with its TLS settings).
int ConnectHostAsync(const std::string& name, int port);
int RequestGeneral(int kind);
// Ends the running direct request (direct_result -100).
void CancelRequest();

std::string GetSockError(int code);
// Why a connection to a server failed, in the user's words, for a replies
// ("connection refused (no news server on that port)", "name not found").
std::string ConnectFailureText(int code);
// Cut at the last LF, then at the last CR, at most 256 characters.
std::string CutCr(const std::string& text);
// The number a reply line starts with (after blanks), -1 for none.
long ReplyCode(const std::string& text);

// Slots that are resolving a name (kUpResolving), for shutdown.
int ResolvingSlots();
// Clears the header job mark of a host after a header time-out.
void HostClearHeaderMode(int host);
// One line per upstream connection for `status`: host, state, bytes.
std::string UpstreamStatus();
