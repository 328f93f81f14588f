// The listeners (NNTP, WWW, SMTP) and the reader side of the slot table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/wsock.h"
#include "upstream/slot_table.h"

extern int server_open;  // bit 1 NNTP, 2 WWW, 4 SMTP listening

// The listening sockets (INVALID_SOCKET when closed).
extern SOCKET nntp_listener, www_listener, smtp_listener;

void ResetAllSockets();
// The checks of a listener's event: false (logged) when it is no accept.
bool AcceptEventOk(LPARAM lParam);
// Takes the caller waiting at a listener: the new socket, its first free
// slot in *slot and its address in *addr. INVALID_SOCKET when the accept
// failed, or when no slot is free: the caller is then told `overload` and
// let go.
SOCKET TakeCaller(SOCKET listener, const char* overload, int* slot, uint32_t* addr);
void KillSock(int slot);
// 0 when every configured listener opened, else the first failure (-1..-4);
// every listener is tried.
int StartServer();
int StopServer();


// Closing paths used by the command interpreter and delivery.
void ErrorClose(int slot);
void SoftClose(int slot);
// Refuses a caller: events stop, the reply goes out, the socket closes half a
// second later on a timer.
void RefuseSocket(SOCKET s, const std::string& reply, const char* select_error);
// Whether the lock-out list "NoAccess.txt" holds the address (the matching
// line in *mask).
bool InNoAccess(const std::string& addr, std::string* mask);

// The one-second time-outs; returns the number of slots that moved data.
int SlotTimers();
// Socket messages of the listeners and reader connections (1025, 1026),
// the web (1027, 1028) and mail (1032, 1033, in server/smtp.cpp).
LRESULT ReaderMessage(UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT WebMessage(UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SmtpMessage(UINT msg, WPARAM wParam, LPARAM lParam);

// Operations of the sockets window.
void KillMySocket();
std::string SocketsList();
std::string SocketKill(int slot);
std::string SocketDisconnectIdle(int slot);
std::string SocketRefuseUploads(int slot);
