// The connection slot table, shared by the reader service and the upstream
// session engine, beneath both: neither reaches the other through it but by
// the links below, which the server registers at start-up.
//
// Every connection, in either direction, holds one slot of `slots` (1..sMax;
// 0 is never used). A slot is never used, in use or closed (SlotUse).
// Reader connections follow the modes below; upstream connections are
// MODE_UPSTREAM and belong to the session engine, which uses the upstream
// fields (their states in upstream_states.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/wsock.h"
#include "connections/upstream_states.h"

// Action kinds (`sAction` of a slot).
enum ActionKind : int {
  ACT_READER = 0,  // a reader's connection, or a peer's that became one
  ACT_FEED = 1,
  ACT_ORDER = 2,
  ACT_DOWNLOAD = 3,
  ACT_VERIFY = 4,
  ACT_DIRECT = 5,
};

// Whether a slot holds a connection (sUse).
enum SlotUse : int {
  kSlotClosed = -1,    // its connection has closed; the slot is free again
  kSlotNeverUsed = 0,  // free, never used since start (or cleaned)
  kSlotInUse = 1,
};

enum SlotMode : int {
  MODE_FREE = 0,
  MODE_GREET = 1,
  MODE_COMMAND = 2,
  MODE_POST = 3,
  MODE_AUTH = 4,
  MODE_WWW = 10,
  MODE_SEND = 11,
  MODE_SEND_WAIT = 12,
  MODE_CLOSE = 20,
  MODE_REFUSED = 21,
  MODE_GET = 22,
  MODE_XOVER = 30,
  MODE_FAST_XOVER = 31,
  MODE_NEWNEWS = 32,  // streaming a NEWNEWS reply
  MODE_ART_PROXY = 40,
  MODE_UPSTREAM = 99,
  MODE_SMTP_GREET = 101,
  MODE_SMTP_COMMAND = 102,
  MODE_SMTP_DATA = 103,
};

// What a reader in MODE_POST or a mail caller in MODE_SMTP_DATA is sending
// (sMode2).
enum IntakeKind : int {
  kIntakeNone = 0,
  kIntakeText = 1,   // a post's or a mail's text
  kIntakeIhave = 2,  // an article offered by IHAVE
};

struct Slot {
  // Server side.
  int sUse = kSlotNeverUsed;
  int sId = 0;  // the socket handle; -1 after a reset
  int sMode = MODE_FREE;
  int sMode2 = kIntakeNone;
  NetAddr sIP;  // the peer's address; empty before it is known
  std::string sGroup;
  long sPointer = 0;
  std::string sStatus;
  int sTimerAct = 0;
  int sTimer = 0;
  int sFlag = 0;
  long sLength = 0;
  FILE* sFile = nullptr;  // tracked stream (copen), closed through cclose
  std::string sBuffer;
  int sFirst = 0;
  char sChar = 0;
  int sAuth = 0;
  int sPermission = 0;
  int sFriend = 0;
  int sRefuse = 0;
  int sShare = 0;
  int sSpeed = 0;
  // Bytes of the current second (the one-second tick moves them on).
  long sTrafin = 0, sTrafout = 0;
  // Bytes since the connection opened, up to the last tick.
  int64_t sBytesIn = 0, sBytesOut = 0;
  long ssBytes = 0, ssMessages = 0;
  int sArticleNumber = 0;
  std::string sArticleId;
  std::string sTelnet;
  int sTelCtr = 0;
  int sDownload = 0;
  int sAction = 0;
  int sDisplayY = 0;
  std::string sLine;  // unfinished command line of a reader
  // Upstream side (the session engine's fields, frozen with the record).
  UpstreamState asMode = kUpNone;  // upstream_states.h
  int asModeHdr = kHeadersByXhdr;  // HeaderMethod
  int as_servernumber = 0;
  std::string asHostName;
  int asHostPort = 0;
  int as_downmode = 0;
  int as_briselflag = 0;
  int asIdle = 0;
  FILE* asFile = nullptr;
  std::string as_filename;
  int as_fullmode = 0;  // the state that began the transfer in hand
  int asHead = 0;
  std::string as_newsgroup;
  std::string as_msgid;
  long as_lines = 0;
  long long as_bytes = 0;  // bytes of the article being received
  int as_size = 0;
  int as_retry = 0;
  int as_problem = 0;
  int as_proxy = 0;
  uint64_t as_thread = 0;  // request id of the slot's resolver thread
  std::vector<NetAddr> as_addrs;  // addresses of the server still to try, in order
  // Upstream article numbers are 64-bit: providers are far past 2^31.
  int64_t as_min_age = 0, as_max_age = 0, as_min_hd = 0, as_max_hd = 0, as_store_min_hd = 0, as_store_max_hd = 0;
  int as_ihave = 0, as_feedtype = 0, as_outspeed = 0;
  std::string as_timeline;
  int as_error = 0;
  std::string asBuf;          // received reply bytes not yet handled, per slot
  std::vector<char> asChunk;  // the slot's read buffer of a bulk transfer
  std::string as_selected;    // group selected on the server
  std::string as_user, as_pass;  // kept for a login that a 480 asks for; never logged
  std::string as_lastcmd;     // the command a 480 login repeats
  int as_relogin = 0;         // 3 logged in at the start, 1 a login after 480 runs, 2 it is done
  UpstreamState as_resume_mode = kUpNone;  // the state a 480 login returns to
  bool as_midline = false;    // the last piece written ended inside an over-long line
  uint64_t as_timer = 0;      // throttle timer, 0 none
  int as_prevtimer = 0;       // countdown before the current event
  bool as_peer_closed = false;  // the server closed while the batch engine held the socket
  bool as_out_of_step = false;  // the batch engine left a reply unread: the stream cannot be trusted
  int sBufLen = 0;
  size_t sOffset = 0;     // bytes of sBuffer already sent by a paced transfer
  bool sDiscard = false;  // the rest of an over-long command line is dropped
  int sPostHead = 0;      // a post being received is still in its header
  bool sPostFailed = false;  // a post failed: its rest is read and dropped
  long sSavedPointer = 0; // the reader's current article while a stream uses sPointer
  bool sSpoke = false;    // a command has come in: the initial time-out is over
  int sAuthFails = 0;     // failed logins on this connection
  bool sAuthHeld = false; // the next login waits on a timer; later commands wait too
  int sProxyPart = 0;     // what a reader in the proxy wait asked for (0 the whole article)
  uint64_t sAccepted = 0; // when the caller came, in order of arrival (0 never a caller)
};

// The most slots there can be (entry 0 unused); how many are used, sMax,
// follows the descriptor limit (SlotsForDescriptorLimit).
constexpr int kSlotCount = 4097;
extern std::vector<Slot> slots;  // kSlotCount entries
extern int sAnz;
extern int sMax;
extern int send_active_clients;
extern int share_anz;

// Freeing a slot also lets go of what the reader service keeps for it
// elsewhere (a NEWNEWS stream): the server registers that at start-up.
void SetSlotReleaseHook(void (*release)(int slot));

void ResetSocket(int slot);
void FreeSocket(int slot);
void CleanSock();
void CalcClients();
int SlotOfSocket(SOCKET s);
// The first slot not in use (1..sMax), 0 none.
int FirstFreeSlot();
// Raises the soft limit of open descriptors to the hard limit and answers
// how many slots it allows: each connection may hold its socket and a file
// it sends, and a reserve stays for listeners, logs, indexes and the loop.
// Between 1 and kSlotCount - 1.
int SlotsForDescriptorLimit();

int cOut(int slot, SOCKET s, const std::string& text);
int sOut(SOCKET s, const std::string& text);
int sOutNoprint(SOCKET s, const std::string& text);
void Status(int slot, const std::string& label, const std::string& text);
void SetMode(int slot, int mode, const char* text = nullptr);
// Detaches every connection from a host record (the host is being taken off).
void AsDetachHost(int host);

// What the engine and the queue need of the reader service for a reader in
// the proxy wait (MODE_ART_PROXY), registered by the server at start-up:
//  resume  the reader is back in command mode: its pipelined commands go on;
//  serve   the awaited article is stored now: send it from the base (0), or
//          non-zero when it cannot be served;
//  socket_event  the reader connections' socket handler: an upstream
//          connection that a sharing peer turns around becomes a reader,
//          and an event the engine does not know goes there.
// Unset, resume does nothing, serve fails and such events are dropped.
struct ReaderLinks {
  void (*resume)(int slot) = nullptr;
  int (*serve)(int slot) = nullptr;
  SocketHandler socket_event = nullptr;
};
void SetReaderLinks(const ReaderLinks& links);
SocketHandler ReaderSocketHandler();
void ReaderResume(int slot);
int ReaderServeStored(int slot);
