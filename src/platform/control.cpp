/*
 * Serves the control socket on the event loop and provides the client side. Each accepted
 * connection lives in g_conns under an id that is never reused, so callbacks and replies reach it
 * only while it exists. OnConn reads lines into a queue, and Next hands them to the handler one at
 * a time. The handler's ControlReply frames the answer, clears busy and starts the next line.
 * Update sets the epoll mask from the state and closes the connection once the peer has hung up
 * and everything is answered and sent.
 */
#include "platform/control.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>

#include "platform/loop.h"

namespace {

// A partial line longer than this without a newline closes the connection.
constexpr size_t kMaxLine = 4096;
// Once 4 MiB wait unsent, further replies are not queued.
constexpr size_t kMaxOut = 4u << 20;

struct Conn {
  int fd = -1;
  std::string in;
  std::string out;
  std::deque<std::string> lines;
  bool busy = false;  // a command waits for its reply
  bool eof = false;
  // Whether the fd is registered with the loop now; Update unregisters it while there is nothing
  // to wait for.
  bool watched = true;
};

int g_listen = -1;
std::string g_path;
ControlHandler g_handler;
std::map<uint64_t, std::unique_ptr<Conn>> g_conns;
uint64_t g_next = 1;

void Update(uint64_t id);

void OnConn(uint64_t id, uint32_t ev);

// Erasing destroys the Conn, so a caller must not use a reference to it afterwards.
void Drop(uint64_t id) {
  auto it = g_conns.find(id);
  if (it == g_conns.end()) return;
  if (it->second->watched) LoopUnwatchFd(it->second->fd);
  close(it->second->fd);
  g_conns.erase(it);
}

void Next(uint64_t id) {
  auto it = g_conns.find(id);
  if (it == g_conns.end()) return;
  Conn& c = *it->second;
  // The handler may call ControlReply before it returns, which re-enters Next, or the connection
  // may be dropped meanwhile; hence the lookup after each call.
  while (!c.busy && !c.lines.empty()) {
    std::string line = std::move(c.lines.front());
    c.lines.pop_front();
    c.busy = true;
    g_handler(id, line);
    it = g_conns.find(id);
    if (it == g_conns.end()) return;
  }
  Update(id);
}

void OnConn(uint64_t id, uint32_t ev) {
  auto it = g_conns.find(id);
  if (it == g_conns.end()) return;
  Conn& c = *it->second;
  // Pending output is sent first; on EAGAIN the rest waits for the next EPOLLOUT.
  if (ev & EPOLLOUT) {
    while (!c.out.empty()) {
      ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        Drop(id);
        return;
      }
    }
  }
  if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    char buf[4096];
    // One recv per event; a read can hold several lines, each queued with its CR removed.
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        c.lines.push_back(std::move(line));
      }
      if (c.in.size() > kMaxLine) {
        Drop(id);
        return;
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // On end of file or a read error, an unterminated last line is still run as a command.
      c.eof = true;
      if (!c.in.empty()) c.lines.push_back(std::move(c.in));
      c.in.clear();
    }
  }
  Next(id);
}

void Update(uint64_t id) {
  auto it = g_conns.find(id);
  if (it == g_conns.end()) return;
  Conn& c = *it->second;
  if (c.eof && !c.busy && c.lines.empty() && c.out.empty()) {
    Drop(id);
    return;
  }
  uint32_t m = 0;
  if (!c.eof) m |= EPOLLIN;
  if (!c.out.empty()) m |= EPOLLOUT;
  // A hung-up socket reports itself whatever the mask: while there is nothing
  // to read or write it is taken out of the wait altogether.
  if (m == 0) {
    if (c.watched) LoopUnwatchFd(c.fd);
    c.watched = false;
  } else if (!c.watched) {
    c.watched = LoopWatchFd(c.fd, m, [id](uint32_t e) { OnConn(id, e); });
  } else {
    LoopModifyFd(c.fd, m);
  }
}

// The listening socket is non-blocking, so the loop ends when no connection is waiting.
void OnListen(uint32_t) {
  for (;;) {
    int fd = accept4(g_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    uint64_t id = g_next++;
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    g_conns[id] = std::move(c);
    LoopWatchFd(fd, EPOLLIN, [id](uint32_t ev) { OnConn(id, ev); });
  }
}

}  // namespace

// Each line ends in "\n" without its CR, a line starting with '.' gets another dot, and ".\n"
// closes the reply: "a\n.b" gives "a\n..b\n.\n", and empty text gives ".\n".
std::string ControlFrame(const std::string& text) {
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '.') out += '.';
    out += line;
    out += '\n';
  }
  out += ".\n";
  return out;
}

bool ControlOpen(const std::string& path, ControlHandler handler) {
  ControlClose();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The caller holds the instance lock, so a socket file left here is stale.
  unlink(path.c_str());
  // The umask makes the socket 0600 from bind on, not only after chmod.
  mode_t old = umask(0177);
  int r = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  umask(old);
  if (r != 0 || chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  g_listen = fd;
  g_path = path;
  g_handler = std::move(handler);
  LoopWatchFd(fd, EPOLLIN, OnListen);
  return true;
}

void ControlClose() {
  while (!g_conns.empty()) Drop(g_conns.begin()->first);
  if (g_listen >= 0) {
    LoopUnwatchFd(g_listen);
    close(g_listen);
    unlink(g_path.c_str());
  }
  g_listen = -1;
}

void ControlReply(uint64_t id, const std::string& text) {
  auto it = g_conns.find(id);
  if (it == g_conns.end()) return;
  Conn& c = *it->second;
  // Clearing busy lets OnConn, through Next, start the next queued line.
  c.busy = false;
  if (c.out.size() < kMaxOut) c.out += ControlFrame(text);
  // Try at once; the loop finishes what the socket cannot take now.
  OnConn(id, EPOLLOUT);
}

int ControlCall(const std::string& path, const std::string& line, std::string* received) {
  received->clear();
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return kControlPathTooLong;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kControlNoServer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // errno is kept across close so the caller can report the cause.
    int err = errno;
    close(fd);
    errno = err;
    return kControlNoServer;
  }
  std::string out = line + "\n";
  if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    int err = errno;
    close(fd);
    errno = err;
    return kControlSendFailed;
  }
  // Closing the write half is the end of input the server needs to mark eof. It then closes the
  // connection after replying, which ends the recv loop.
  shutdown(fd, SHUT_WR);
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) received->append(buf, static_cast<size_t>(n));
  close(fd);
  return 0;
}

// True only once the "." line arrives: "..x\n.\n" gives ".x\n". An unterminated last line is
// ignored.
bool ControlUnframe(const std::string& received, std::string* text) {
  text->clear();
  size_t pos = 0;
  while (pos < received.size()) {
    size_t nl = received.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string l = received.substr(pos, nl - pos);
    pos = nl + 1;
    if (l == ".") return true;
    if (l.rfind("..", 0) == 0) l.erase(0, 1);
    *text += l + "\n";
  }
  return false;
}
