// A reader service running in the benchmark process, and blocking clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/loop.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "tests/common/free_port.h"

namespace bench {

// User and system CPU seconds of this process so far.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Opens the NNTP listener on a free loopback port; the caller has set up the
// directories. Returns the port.
inline uint16_t StartListener() {
  LoopReset();
  ws_reset_all();
  LoopInit();
  ConsoleSetStream(nullptr);
  MyName = "bench";
  timer_inact = 300;
  share_max = 20;
  ResetAllSockets();
  sMax = 90;
  MyNNTP = FreePort();
  MyHTTP = portSmtp = 0;
  bind_nntp = "127.0.0.1";
  StartServer();
  return static_cast<uint16_t>(MyNNTP);
}

inline void StopListener() {
  StopServer();
  for (int i = 1; i < kSlotCount; ++i)
    if (slots[static_cast<size_t>(i)].sUse == 1) {
      ws_abort(static_cast<SOCKET>(slots[static_cast<size_t>(i)].sId));
      FreeSocket(i);
    }
  ws_reset_all();
  LoopReset();
}

inline int Dial(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Runs the loop for `ms` milliseconds.
inline void Serve(int ms) {
  int64_t end = LoopNowMs() + ms;
  while (LoopNowMs() < end) {
    LoopPoll(5);
    LoopPumpAll();
  }
}

// Runs `conns` blocking clients, client(c) each on a thread of its own,
// while the loop serves them; the seconds until the last one is done.
inline double RunClients(int conns, const std::function<void(int)>& client) {
  std::atomic<int> finished{0};
  std::vector<std::thread> clients;
  int64_t t0 = LoopNowMs();
  for (int c = 0; c < conns; ++c)
    clients.emplace_back([&, c] {
      client(c);
      ++finished;
    });
  while (finished < conns) Serve(5);
  for (auto& t : clients) t.join();
  return static_cast<double>(LoopNowMs() - t0) / 1000.0;
}

// One reply line (with its CR LF) from a blocking client socket; bytes read
// past it wait in `pending` for the next call. false at the end of stream.
inline bool ReadLine(int fd, std::string& pending, std::string* line) {
  char b[65536];
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      *line = pending.substr(0, nl + 1);
      pending.erase(0, nl + 1);
      return true;
    }
    ssize_t n = recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    pending.append(b, static_cast<size_t>(n));
  }
}

}  // namespace bench
