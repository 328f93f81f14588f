/*
 * Keeps every address as 16 bytes, with IPv4 in the mapped form, and converts between that form,
 * text and socket addresses. The prefix, loopback and caller-host tests compare those bytes
 * directly, so one path serves both families. FromV4 writes the mapped prefix and is_v4 and v4
 * read it. The socket conversions choose the family from is_v4.
 */
#include "platform/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace {
constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
}

bool NetAddr::empty() const {
  for (uint8_t x : b)
    if (x) return false;
  return true;
}

bool NetAddr::is_v4() const { return std::memcmp(b.data(), kMapped, sizeof kMapped) == 0; }

// Bytes 12 to 15 are copied as they lie, so the result stays in network order. An address that is
// not IPv4 gives 0, the same value as a mapped 0.0.0.0.
uint32_t NetAddr::v4() const {
  if (!is_v4()) return 0;
  uint32_t a;
  std::memcpy(&a, b.data() + 12, 4);
  return a;
}

NetAddr NetAddr::FromV4(uint32_t network_order) {
  NetAddr a;
  std::memcpy(a.b.data(), kMapped, sizeof kMapped);
  std::memcpy(a.b.data() + 12, &network_order, 4);
  return a;
}

std::string AddrText(const NetAddr& a) {
  if (a.empty()) return std::string();
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.is_v4()) {
    in_addr v4{};
    v4.s_addr = a.v4();
    if (!inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::string();
  } else if (!inet_ntop(AF_INET6, a.b.data(), buf, sizeof buf)) {
    return std::string();
  }
  return buf;
}

bool ParseAddr(std::string_view text, NetAddr* out) {
  bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  if (bracketed) text = text.substr(1, text.size() - 2);
  // Anything this long cannot be an address, and refusing it here also bounds the copy below.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  std::string t(text);
  NetAddr a;
  in_addr v4{};
  if (!bracketed && inet_pton(AF_INET, t.c_str(), &v4) == 1) {
    *out = NetAddr::FromV4(v4.s_addr);
    return true;
  }
  if (inet_pton(AF_INET6, t.c_str(), a.b.data()) != 1) return false;
  *out = a;
  return true;
}

bool AddrInPrefix(const NetAddr& a, const NetAddr& net, int bits) {
  if (bits < 0 || bits > 128) return false;
  // For example, bits = 104 gives whole = 13 and rest = 0, which compares the mapped prefix plus
  // the first IPv4 byte. bits = 60 compares 7 bytes and then the top 4 bits of byte 7 under mask
  // 0xF0.
  int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a.b.data(), net.b.data(), static_cast<size_t>(whole)) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.b[static_cast<size_t>(whole)] & mask) == (net.b[static_cast<size_t>(whole)] & mask);
}

bool AddrIsLoopback(const NetAddr& a) {
  if (a.is_v4()) return (ntohl(a.v4()) >> 24) == 127;
  NetAddr one;
  one.b[15] = 1;
  return a == one;
}

bool SameCallerHost(const NetAddr& a, const NetAddr& b) {
  // A mapped address never equals an IPv6 one, so callers of mixed families never count as one
  // host.
  if (a.is_v4() || b.is_v4()) return a == b;
  return AddrInPrefix(a, b, 64);
}

NetAddr AddrFromSockaddr(const sockaddr_storage& sa, uint16_t* port) {
  NetAddr a;
  uint16_t p = 0;
  // Any other family gives the empty address and port 0.
  if (sa.ss_family == AF_INET) {
    const auto& s4 = reinterpret_cast<const sockaddr_in&>(sa);
    a = NetAddr::FromV4(s4.sin_addr.s_addr);
    p = ntohs(s4.sin_port);
  } else if (sa.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(a.b.data(), &s6.sin6_addr, 16);
    p = ntohs(s6.sin6_port);
  }
  if (port) *port = p;
  return a;
}

socklen_t AddrToSockaddr(const NetAddr& a, uint16_t port, sockaddr_storage* sa) {
  // Zeroing first leaves sin6_flowinfo and sin6_scope_id at 0.
  std::memset(sa, 0, sizeof *sa);
  if (a.is_v4()) {
    auto& s4 = reinterpret_cast<sockaddr_in&>(*sa);
    s4.sin_family = AF_INET;
    s4.sin_addr.s_addr = a.v4();
    s4.sin_port = htons(port);
    return sizeof s4;
  }
  auto& s6 = reinterpret_cast<sockaddr_in6&>(*sa);
  s6.sin6_family = AF_INET6;
  std::memcpy(&s6.sin6_addr, a.b.data(), 16);
  s6.sin6_port = htons(port);
  return sizeof s6;
}
