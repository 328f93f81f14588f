// Host-name resolution on short-lived threads that report by a call on the
// loop thread.
// The main thread never waits on DNS. A thread is never killed; an answer for
// a request its owner has given up on is simply not taken (the owner compares
// the request id it kept with the one it is called with).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/loop.h"
#include "platform/netaddr.h"

// Threads still running; shutdown waits for it to reach 0.
extern std::atomic<int> thread_counter;

// Forward lookup of `name`: its addresses of either family, in the order
// the system prefers them (RFC 6724), to be tried in turn. Calls `done` on
// the loop thread with `cookie`, the request id and whether addresses were
// found (ResolveTake has them, or the error). Returns the request id (> 0),
// or 0 when no thread could be started.
using ResolveDone = void (*)(uint64_t cookie, uint64_t request, bool ok);
uint64_t ResolveAsync(const std::string& name, ResolveDone done, uint64_t cookie);
// Reverse lookup of an address; calls `done` as above, whether or not a name
// was found.
uint64_t ReverseAsync(const NetAddr& addr, ResolveDone done, uint64_t cookie);

struct ResolveResult {
  bool ok = false;
  NetAddr addr;                // forward: the first address
  std::vector<NetAddr> addrs;  // forward: every address, in the order to try
  std::string name;            // reverse: the name found
  int error = 0;               // kLookupNotFound... (wsock.h) on failure
};

// The forward lookup the threads run: 0 and the addresses, or the lookup
// error (kLookupNotFound...). Tests put a lookup of their own in place of the system's
// (an empty function restores it); it runs on the resolver threads.
using LookupFn = std::function<int(const std::string& name, std::vector<NetAddr>* out)>;
void SetLookupForTests(LookupFn fn);
// Takes (and forgets) the answer of a request; false when there is none.
bool ResolveTake(uint64_t request, ResolveResult& out);

// This machine's IPv4 addresses (network order), from the interfaces, never
// from DNS: loopback last, in interface order otherwise.
std::vector<uint32_t> LocalAddresses();
// The same with the IPv6 addresses (after the IPv4 ones, ::1 last).
std::vector<NetAddr> LocalNetAddresses();
std::string LocalHostName();
std::string IpToText(uint32_t addr);
