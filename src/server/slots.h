// Connection slots and the listeners (NNTP, WWW, SMTP).
#pragma once

#include "platform/loop.h"

extern int sAnz;
extern int sMax;
extern int send_active_clients;
extern int server_open;  // the listeners are open

void ResetAllSockets();
// 0 when every configured listener opened.
int StartServer();
void StopServer();
void CalcClients();
// Per-second time-outs of the slots; returns the number of downloading slots.
int SlotTimers();
// Socket messages of the listeners and reader connections (1025, 1026),
// the web (1027, 1028) and mail (1032, 1033).
LRESULT ReaderMessage(UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT WebMessage(UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SmtpMessage(UINT msg, WPARAM wParam, LPARAM lParam);
void KillMySocket();
