/*
 * Keeps the host table in memory, where a host's number is its position in the vector plus one.
 * HostAdd reuses the number of an entry with the same name and port; otherwise it appends a new
 * entry whose mode follows its kind. HostWatch and HostArmTimer address entries by that number.
 * LoggedInPeers and HostFindActiveByAddress select entries by mode. Several entry points do
 * nothing and return 0.
 */
#include "upstream/hosts.h"

namespace {
struct Host {
  PeerEntry e;
  int kind = 0;
  int mode = 0;
  int timer = 0;
};
// Entry i is host i+1, so an erase in RemoveHostReaderIp renumbers every later host.
std::vector<Host> g_hosts;
}  // namespace

int vfyActive = 0;
int vfyIndex = 0;
int connect_status = 0;
int acthost_timers = 0;

int LoadUsenetHosts() {
  g_hosts.clear();
  return 0;
}

int HostAdd(const std::string& name, const std::string& address, int port, const std::string& groups, int kind) {
  for (size_t i = 0; i < g_hosts.size(); ++i)
    if (g_hosts[i].e.name == name && g_hosts[i].e.port == port) return static_cast<int>(i) + 1;
  Host h;
  h.e = PeerEntry{address, name, port, groups};
  h.kind = kind;
  // Kinds 2 and 3 become modes 2 and 3; any other kind gives mode 0.
  h.mode = kind == 2 ? 2 : kind == 3 ? 3 : 0;
  g_hosts.push_back(h);
  return static_cast<int>(g_hosts.size());
}

void HostWatch(int host, int seconds) {
  // Numbers below 1 or above the table size are ignored.
  if (host < 1 || static_cast<size_t>(host) > g_hosts.size()) return;
  g_hosts[static_cast<size_t>(host) - 1].mode = 9;
  g_hosts[static_cast<size_t>(host) - 1].timer = seconds;
}

std::vector<PeerEntry> LoggedInPeers() {
  std::vector<PeerEntry> out;
  for (const auto& h : g_hosts)
    if (h.mode == 2 || h.mode == 9) out.push_back(h.e);
  return out;
}

int HostDeleteIps(const std::string&, int) { return 0; }
void IdentDone(WPARAM, LPARAM) {}
void HostTimerWalk() {}
int HostOrderSocketClosed(uint32_t) { return 0; }

int RemoveHostReaderIp(uint32_t ip) {
  std::string a = std::to_string(ip & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) + "." +
                  std::to_string((ip >> 16) & 0xFF) + "." + std::to_string(ip >> 24);
  size_t before = g_hosts.size();
  std::erase_if(g_hosts, [&](const Host& h) { return h.mode == 3 && h.e.address == a; });
  return static_cast<int>(before - g_hosts.size());
}
void AsyncIdentify(int, uint32_t) {}
void HostArmTimer(int host, int seconds) {
  if (host >= 1 && static_cast<size_t>(host) <= g_hosts.size()) g_hosts[static_cast<size_t>(host) - 1].timer = seconds;
}
void HostSetComment(int, const std::string&) {}
int HostFindActiveByAddress(const std::string& address) {
  for (size_t i = 0; i < g_hosts.size(); ++i)
    if (g_hosts[i].e.address == address && g_hosts[i].mode != 0 && g_hosts[i].mode != 1) return static_cast<int>(i) + 1;
  return 0;
}
void HostSwitchOff(int) {}
