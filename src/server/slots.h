// The listeners (NNTP, WWW, SMTP) and the reader side of the slot table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/wsock.h"
#include "connections/slot_table.h"

extern int server_open;  // bit 1 NNTP, 2 WWW, 4 SMTP, 8 NNTPS listening

// The listening sockets (INVALID_SOCKET when closed).
extern SOCKET nntp_listener, www_listener, smtp_listener, nntps_listener;


// Readers over TLS. The certificate and key ("tls_cert", "tls_key") are
// loaded when the reader listeners open; ReaderTlsError says why TLS is not
// available ("" when it is).
bool ReaderTlsReady();
const std::string& ReaderTlsError();
// How long a reader's TLS handshake may take: the connect time-out, never
// longer than the wait for a first command.
int64_t ReaderTlsTimeoutMs();
// The connection is neither local nor on the LAN, has no TLS, and
// "tls_login_required" asks for TLS before a login.
bool TlsRequiredForLogin(int slot);
// "TLSv1.3 TLS_AES_256_GCM_SHA384" for an encrypted connection, "handshake"
// while TLS is being set up, "plain" otherwise.
std::string SlotEncryption(int slot);

// What the reader service keeps about a connection beyond its slot: the
// permission accept granted (STARTTLS goes back to it) and whether the
// caller has logged in with AUTHINFO.
struct ReaderSession {
  int id = -1;  // the socket handle it belongs to
  int permission = 0;
  bool logged_in = false;
};
// The entry of the connection the slot holds now (a fresh one when the slot
// holds another connection than before).
ReaderSession& ReaderState(int slot);

void ResetAllSockets();
// The checks of a listener's event: false (logged) when it is no accept.
bool AcceptEventOk(unsigned event, int error);
// What a listener's checks make of a caller before it takes a slot: the
// reply that turns it away, or "" when it may stay.
using CallerCheck = std::function<std::string(const NetAddr&)>;
// Takes the caller waiting at a listener: the new socket, its first free
// slot in *slot and its address in *addr. INVALID_SOCKET when the accept
// failed, when `check` turns the caller away (it is told why), or when no
// slot is free: the caller is then told `overload` and let go (over TLS
// with `tls`). A full table makes room only for a caller the check lets in.
SOCKET TakeCaller(SOCKET listener, const char* overload, int* slot, NetAddr* addr, bool tls,
                  const CallerCheck& check);
// The slots a new caller finds free, one it would make free by displacing a
// silent caller included.
int FreeSlotsForCaller();
// The connections (readers and mail, not upstream) from the caller's host:
// its address, or for an IPv6 caller from outside the LAN its /64.
int ConnectionsFromHost(const NetAddr& addr);
void KillSock(int slot);
// 0 when every configured listener opened, else the first failure (-1..-4,
// -5 an NNTPS listener without a usable certificate); every listener is tried.
int StartServer();
int StopServer();


// Closing paths used by the command interpreter and delivery.
void ErrorClose(int slot);
void SoftClose(int slot);
// Refuses a caller: events stop, the reply goes out, the socket closes half a
// second later on a timer. `select_error` is the log line when the events
// cannot be stopped: a format taking the error's text and the caller's address.
void RefuseSocket(SOCKET s, const std::string& reply, const char* select_error);
// Whether the lock-out list "NoAccess.txt" holds the address (the matching
// line in *mask).
bool InNoAccess(const std::string& addr, std::string* mask);

// The one-second time-outs; returns the number of slots that moved data.
int SlotTimers();
// The socket handlers: the listeners' (a caller at the NNTPS listener starts
// TLS at once, then is a reader like any other), the reader connections', and
// mail's (in server/smtp.cpp).
void NntpListenerEvent(uint32_t s, unsigned event, int error, void* data);
void NntpsListenerEvent(uint32_t s, unsigned event, int error, void* data);
void WebListenerEvent(uint32_t s, unsigned event, int error, void* data);
void ReaderSocketEvent(uint32_t s, unsigned event, int error, void* data);
void SmtpListenerEvent(uint32_t s, unsigned event, int error, void* data);
void SmtpSocketEvent(uint32_t s, unsigned event, int error, void* data);

// Operations of the sockets window.
void KillMySocket();
std::string SocketsList();
std::string SocketKill(int slot);
std::string SocketDisconnectIdle(int slot);
std::string SocketRefuseUploads(int slot);
