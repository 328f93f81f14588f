// Network addresses of either family, as one value.
//
// An IPv4 address is kept in its IPv4-mapped IPv6 form (::ffff:a.b.c.d): a
// caller from 127.0.0.1 is the same address whether it reached a listener
// on 0.0.0.0 or on a dual-stack "::", so comparisons, access rules and the
// per-address limits need no second case.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct NetAddr {
  std::array<uint8_t, 16> b{};

  bool operator==(const NetAddr&) const = default;
  // All zero: no address at all (also the text "::").
  bool empty() const;
  // An IPv4 address (the mapped form).
  bool is_v4() const;
  // The IPv4 address in network order; 0 when the address is not IPv4.
  uint32_t v4() const;
  static NetAddr FromV4(uint32_t network_order);
};

// Printed form: dotted for IPv4, RFC 5952 for IPv6 (at most
// INET6_ADDRSTRLEN - 1 characters); "" for the empty address.
std::string AddrText(const NetAddr& a);
// Takes "1.2.3.4", "2001:db8::1", "::ffff:1.2.3.4" and the bracketed form
// "[2001:db8::1]"; nothing else (no names, no ports, no zone).
bool ParseAddr(std::string_view text, NetAddr* out);
// Whether the first `bits` bits of a and net agree (IPv4 prefixes count from
// bit 96 of the mapped form: 10.0.0.0/8 is bits = 104).
bool AddrInPrefix(const NetAddr& a, const NetAddr& net, int bits);
bool AddrIsLoopback(const NetAddr& a);
// Whether two callers from outside count as one host for the limits per
// address: the same IPv4 address, or the same IPv6 /64 (a host out there
// has a whole /64 and can call from any address in it).
bool SameCallerHost(const NetAddr& a, const NetAddr& b);

// Socket address conversions for the socket layer.
NetAddr AddrFromSockaddr(const sockaddr_storage& sa, uint16_t* port);
// Fills `sa` for a socket of the address's family; returns its length.
socklen_t AddrToSockaddr(const NetAddr& a, uint16_t port, sockaddr_storage* sa);
