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
// Reader records: removed when the reader's last connection goes.
int RemoveHostReaderIp(uint32_t ip);
// The reverse lookup of a reader's address (answer: message 1031).
void AsyncIdentify(int host, uint32_t ip);
void HostArmTimer(int host, int seconds);
void HostSetComment(int host, const std::string& comment);
// A host in use with a mode other than 0 and 1 (root) at this address, or 0.
int HostFindActiveByAddress(const std::string& address);
// Takes a host off at run time (its connections were detached first).
void HostSwitchOff(int host);
extern int vfyActive;
extern int vfyIndex;
extern int connect_status;
extern int acthost_timers;
