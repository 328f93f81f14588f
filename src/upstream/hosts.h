// The host table: upstream servers, peers and remote readers.
#pragma once

#include <string>
#include <vector>

#include "platform/loop.h"

struct PeerEntry {
  std::string address;
  std::string name;
  int port = 0;
  std::string groups;
};

int LoadUsenetHosts();
// Adds (or finds) a host; kind 2 = peer. Returns the host number, < 0 on error.
int HostAdd(const std::string& name, const std::string& address, int port, const std::string& groups, int kind);
// Puts a host into watch mode (9) with its timer in seconds.
void HostWatch(int host, int seconds);
// Peers currently logged in (hosts in mode 2 or 9).
std::vector<PeerEntry> LoggedInPeers();
int HostDeleteIps(const std::string& address, int mode);
void IdentDone(WPARAM wParam, LPARAM lParam);
// The per-second walk over the host timers.
void HostTimerWalk();
// The host whose order connection is this socket (0 none); clears it.
int HostOrderSocketClosed(uint32_t sock);
extern int vfyActive;
extern int vfyIndex;
extern int connect_status;
extern int acthost_timers;
