// Access control: who may connect, who must log in, what each connection may
// do, which groups it sees, and which callers count as local.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/netaddr.h"

enum : int {
  PERM_APPLIED = 0x001,
  PERM_READ = 0x002,
  PERM_POST = 0x004,
  PERM_IHAVE = 0x008,
  PERM_XOVER = 0x010,
  PERM_GROUPLIST = 0x020,
  PERM_WWW = 0x040,
  PERM_NOLOG = 0x080,
  PERM_NOPOST = 0x100,
  PERM_GROUPS = 0x200,
  PERM_ALLHEAD = 0x400,
  PERM_AUTH = 0x800,
};

extern int acc_permission;
extern int acc_nolog;
extern std::string community_ok;

int Access(int slot, int permission);
void AccessPermission(std::string_view text);
int ReadAccessFile();
// 0 refused, 1 granted (acc_permission), 2 login required.
int AccessCheckIp(const std::string& address);
int AccessCheckUser(const std::string& user, const std::string& password);
int AccessCheckBrisel(const std::string& name);
int AccessGroupForbidden(int slot, const std::string& group);
int CheckAccess(int slot, const std::string& name);
int CheckFriends(int slot, const std::string& name, int quiet);
int CheckTrolls(int slot, const std::string& name, int quiet);
int CheckCommunity(const std::string& wanted, const std::string& offered);

// Local classes: this machine (its address, 127.0.0.1, ::1 and its own IPv6
// addresses), the LAN (the /24 of subnet_ip, else of this machine, or the
// prefix subnet_ip names as address/length of either family; all of
// 172.16.x.x and 192.168.x.x; the IPv6 link-local fe80::/10 and unique local
// fc00::/7). Every other address is remote. An IPv4 caller at a dual-stack
// listener (::ffff:a.b.c.d) is classed as the IPv4 address it is.
int CheckLocalIp(const NetAddr& address);
bool IsThisMachine(const NetAddr& address);
// IPv4 forms (network order), as the settings keep them.
int CheckLocalIp(unsigned long address);
bool IsThisMachine(unsigned long address);
// Whether an address line of the access file or the lock-out list covers the
// address: a whole address of either family ("10.1.2.3", "2001:db8::7",
// compared as addresses), a prefix ADDRESS/BITS of either family
// ("fd00::/8", "10.0.0.0/8"), or an IPv4 text with "*" ("10.0.*").
bool AddressPatternMatches(std::string_view pattern, const std::string& address);
int IsLocalIp(int slot);
int IsFullSpeed(int slot);
int IsLocalProxy(int slot);
int IsLocalHeader(int slot);
int IsLocalFeed(int slot);

// Warns once when the access file can be read by other users.
void AccessFileModeCheck();
