// Host-name resolution on short-lived threads that report by window message.
// The main thread never waits on DNS. A thread is never killed; an answer for
// a request its owner has given up on is simply not taken (the owner compares
// the request id it kept with the one in the message).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/loop.h"

// Threads still running; shutdown waits for it to reach 0.
extern std::atomic<int> thread_counter;

// Forward lookup of `name` (an IPv4 address). Posts `ok_msg` or `fail_msg` to
// hwnd with wParam = `cookie` and lParam = the request id. Returns the request
// id (> 0), or 0 when no thread could be started.
uint64_t ResolveAsync(const std::string& name, HWND hwnd, UINT ok_msg, UINT fail_msg, uint64_t cookie);
// Reverse lookup of an IPv4 address (network order); posts `msg` with
// wParam = cookie, lParam = request id, whether or not a name was found.
uint64_t ReverseAsync(uint32_t addr, HWND hwnd, UINT msg, uint64_t cookie);

struct ResolveResult {
  bool ok = false;
  uint32_t addr = 0;      // forward: the first IPv4 address, network order
  std::string name;       // reverse: the name found
  int error = 0;          // Windows Sockets number (11001..11004) on failure
};
// Takes (and forgets) the answer of a request; false when there is none.
bool ResolveTake(uint64_t request, ResolveResult& out);

// This machine's IPv4 addresses (network order), from the interfaces, never
// from DNS: loopback last, in interface order otherwise.
std::vector<uint32_t> LocalAddresses();
std::string LocalHostName();
std::string IpToText(uint32_t addr);
