/*
 * Keeps the slot count and the listener flags without opening any socket: starting and stopping
 * only set server_open, the timers report no slot moving data, and each message handler closes the
 * socket passed in wParam.
 */
#include "server/slots.h"

#include "platform/wsock.h"

int sAnz = 0;
int sMax = 90;
int send_active_clients = 0;
int server_open = 0;

void ResetAllSockets() { sAnz = 0; }
int StartServer() {
  // Only bit 1 (NNTP) is set, so mail commands, which need bit 4, are answered 421 and the
  // connection is closed.
  server_open = 1;
  return 0;
}
void StopServer() { server_open = 0; }
void CalcClients() {}
int SlotTimers() { return 0; }
// Until the reader service lands, connections are closed at once.
LRESULT ReaderMessage(UINT, WPARAM wParam, LPARAM) {
  ws_closesocket(static_cast<SOCKET>(wParam));
  return 0;
}
LRESULT WebMessage(UINT, WPARAM wParam, LPARAM) {
  ws_closesocket(static_cast<SOCKET>(wParam));
  return 0;
}
LRESULT SmtpMessage(UINT, WPARAM wParam, LPARAM) {
  ws_closesocket(static_cast<SOCKET>(wParam));
  return 0;
}
void KillMySocket() {}
