// A newsreader's bytes, as sent over one connection to the reader service
// running in this process: command lines of every length and shape, and
// posts. The client sends the input, closes its sending side and reads until
// the server hangs up (or a few seconds pass, and then aborts).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "fuzz/base_fixture.h"
#include "platform/loop.h"
#include "server/access.h"
#include "server/mainloop.h"
#include "server/slots.h"
#include "tests/common/free_port.h"

namespace {

uint16_t g_port = 0;

void StartReaderService() {
  brisel_fuzz::MakeBase();
  subnet_ip = IpsToIp("10.9.8.0");
  local_ip = IpsToIp("10.9.8.7");
  local_ips = "10.9.8.7";
  g_port = FreePort();
  MyNNTP = g_port;
  MyHTTP = 0;
  portSmtp = 0;
  bind_nntp = "127.0.0.1";
  LoopReset();
  LoopInit();
  ResetAllSockets();
  sMax = 90;
  if (StartServer() != 0) abort();
}

void Pump() {
  LoopPoll(1);
  LoopPumpAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (StartReaderService(), true);
  (void)ready;
  brisel_fuzz::Tidy();
  if (size > 64 * 1024) return 0;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(g_port);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) abort();
  fcntl(fd, F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  bool sending = true, closed = false;
  int64_t end = LoopNowMs() + 3000;
  while (!closed && LoopNowMs() < end) {
    if (sending && sent < size) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sending = false;
    }
    if (sending && sent == size) {
      shutdown(fd, SHUT_WR);
      sending = false;
    }
    Pump();
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      break;
    }
  }
  // A reset ends whatever the server still holds for this connection.
  linger lg{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(fd);
  // The reset frees the connection's slot at once: one left in use is a leak
  // that would fill the table.
  int used = 1;
  for (int i = 0; i < 100 && used; ++i) {
    Pump();
    used = 0;
    for (const Slot& k : slots) used += k.sUse == 1;
  }
  if (used) brisel_fuzz::Broken("connection slot still in use after the reset");
  return 0;
}
