/*
 * Runs each lookup on a detached thread of its own. The thread stores a ResolveResult under the
 * request id in a map guarded by a mutex, then queues the caller's callback with LoopDefer. The
 * callback receives only the cookie, the id and success, and fetches the result with ResolveTake.
 * Start hands out the ids and keeps thread_counter raised while a thread runs. Forward lookups use
 * getaddrinfo unless a test lookup is set. The interface and host-name helpers run on the calling
 * thread.
 */
#include "platform/resolver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/wsock.h"

// The count rises before a thread starts and falls only after its work has stored the result and
// queued the callback, so 0 means no resolver thread will touch the map again.
std::atomic<int> thread_counter{0};

namespace {
std::mutex g_mu;
std::map<uint64_t, ResolveResult> g_results;
std::atomic<uint64_t> g_next{1};

// The few outcomes the callers tell apart.
int LookupError(int e) {
  // Every error not listed here, EAI_SYSTEM among them, becomes kLookupFailed.
  switch (e) {
    case EAI_NONAME: return kLookupNotFound;
    case EAI_AGAIN: return kLookupTryAgain;
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return kLookupNoAddress;
    default: return kLookupFailed;
  }
}

uint64_t Start(std::function<void(uint64_t)> work) {
  // Ids start at 1 and only grow, which leaves 0 free to mean that no thread started. An id taken
  // by a failed start is not reused.
  uint64_t id = g_next++;
  thread_counter++;
  // std::thread throws when no thread can be created, and the count raised above is then taken
  // back.
  try {
    std::thread([id, work = std::move(work)] {
      work(id);
      thread_counter--;
    }).detach();
  } catch (...) {
    thread_counter--;
    return 0;
  }
  return id;
}
}  // namespace

namespace {
std::mutex g_lookup_mu;
LookupFn g_lookup;

int SystemLookup(const std::string& name, std::vector<NetAddr>* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int e = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (e != 0) {
    if (res) freeaddrinfo(res);
    return LookupError(e);
  }
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (!p->ai_addr || (p->ai_family != AF_INET && p->ai_family != AF_INET6)) continue;
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    sockaddr_storage ss{};
    std::memcpy(&ss, p->ai_addr, p->ai_addrlen);
    NetAddr a = AddrFromSockaddr(ss, nullptr);
    bool seen = false;
    for (const NetAddr& x : *out) seen |= x == a;
    if (!seen) out->push_back(a);
  }
  freeaddrinfo(res);
  return out->empty() ? kLookupNoAddress : 0;
}
}  // namespace

void SetLookupForTests(LookupFn fn) {
  std::lock_guard<std::mutex> g(g_lookup_mu);
  g_lookup = std::move(fn);
}

uint64_t ResolveAsync(const std::string& name, ResolveDone done, uint64_t cookie) {
  LookupFn lookup;
  {
    std::lock_guard<std::mutex> g(g_lookup_mu);
    // The lookup is copied under its lock when the request is made, so a later SetLookupForTests
    // does not change a thread already started.
    lookup = g_lookup;
  }
  return Start([=](uint64_t id) {
    ResolveResult r;
    int e = lookup ? lookup(name, &r.addrs) : SystemLookup(name, &r.addrs);
    // A lookup that reports 0 but finds no addresses still fails, with kLookupNoAddress. On any
    // failure addrs is emptied, so a partial list never reaches the caller.
    if (e == 0 && !r.addrs.empty()) {
      r.ok = true;
      r.addr = r.addrs.front();
    } else {
      r.addrs.clear();
      r.error = e ? e : kLookupNoAddress;
    }
    {
      std::lock_guard<std::mutex> g(g_mu);
      // The result is stored before the callback is queued, so ResolveTake called from inside the
      // callback finds it.
      g_results[id] = r;
    }
    const bool ok = r.ok;
    // Only the flag crosses back. The data stays in the map until it is taken, and it stays there
    // if its owner never takes it.
    LoopDefer([done, cookie, id, ok] { done(cookie, id, ok); });
  });
}

uint64_t ReverseAsync(const NetAddr& addr, ResolveDone done, uint64_t cookie) {
  return Start([=](uint64_t id) {
    ResolveResult r;
    sockaddr_storage sa;
    socklen_t len = AddrToSockaddr(addr, 0, &sa);
    char host[NI_MAXHOST];
    // NI_NAMEREQD turns a missing name into an error instead of returning the numeric form. r.addr
    // is set either way.
    int e = getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    r.addr = addr;
    if (e == 0) {
      r.ok = true;
      r.name = host;
    } else {
      r.error = LookupError(e);
    }
    {
      std::lock_guard<std::mutex> g(g_mu);
      g_results[id] = r;
    }
    const bool ok = r.ok;
    LoopDefer([done, cookie, id, ok] { done(cookie, id, ok); });
  });
}

bool ResolveTake(uint64_t request, ResolveResult& out) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_results.find(request);
  if (it == g_results.end()) return false;
  // Moving the result out and erasing it lets each answer be taken once; a second call returns
  // false.
  out = std::move(it->second);
  g_results.erase(it);
  return true;
}

std::vector<uint32_t> LocalAddresses() {
  std::vector<uint32_t> out, loop;
  ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) != 0) return out;
  for (ifaddrs* p = ifa; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    uint32_t a = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
    // Loopback addresses are collected apart and appended last, and an address shown on several
    // interfaces is kept once.
    bool lo = (ntohl(a) >> 24) == 127;
    std::vector<uint32_t>& v = lo ? loop : out;
    bool seen = false;
    for (uint32_t x : v) seen |= x == a;
    if (!seen) v.push_back(a);
  }
  freeifaddrs(ifa);
  out.insert(out.end(), loop.begin(), loop.end());
  return out;
}

std::vector<NetAddr> LocalNetAddresses() {
  std::vector<NetAddr> out;
  // The IPv4 addresses come first, in LocalAddresses' order. A second pass over the interfaces
  // then adds IPv6, with ::1 last.
  for (uint32_t a : LocalAddresses()) out.push_back(NetAddr::FromV4(a));
  std::vector<NetAddr> v6, loop;
  ifaddrs* ifa = nullptr;
  if (getifaddrs(&ifa) == 0) {
    for (ifaddrs* p = ifa; p; p = p->ifa_next) {
      if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET6) continue;
      sockaddr_storage ss{};
      std::memcpy(&ss, p->ifa_addr, sizeof(sockaddr_in6));
      NetAddr a = AddrFromSockaddr(ss, nullptr);
      std::vector<NetAddr>& v = AddrIsLoopback(a) ? loop : v6;
      bool seen = false;
      for (const NetAddr& x : v) seen |= x == a;
      if (!seen) v.push_back(a);
    }
    freeifaddrs(ifa);
  }
  out.insert(out.end(), v6.begin(), v6.end());
  out.insert(out.end(), loop.begin(), loop.end());
  return out;
}

std::string LocalHostName() {
  char buf[256] = {};
  // One byte is held back so the zeroed buffer stays terminated even when the name is cut to fit.
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string IpToText(uint32_t addr) {
  // The bytes are read in memory order, which for a network-order value is the dotted order:
  // 0x0100007F on a little-endian machine prints as 127.0.0.1.
  const unsigned char* b = reinterpret_cast<const unsigned char*>(&addr);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}
