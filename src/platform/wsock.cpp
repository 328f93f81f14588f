#include "platform/wsock.h"

#include "platform/tls_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace {

using platform_internal::TlsIo;
using platform_internal::TlsSession;

thread_local int g_last_error = 0;

// Plain bytes a TLS socket takes from its queue at a time (a file segment is
// read this much at a time as the queue drains).
constexpr size_t kTlsChunk = 64 * 1024;
// The most bytes one memory piece of a send queue holds before the next
// piece starts.
constexpr size_t kQueuePiece = 256 * 1024;

// One entry of a send queue: a run of bytes, or a segment of an open file
// that goes out with sendfile and never passes through memory.
struct OutPiece {
  std::string bytes;
  size_t off = 0;
  UniqueFd file;
  off_t pos = 0;
  size_t left = 0;
  bool is_file() const { return file.valid(); }
};

struct Sock {
  int fd = -1;
  SOCKET h = 0;
  bool listening = false;
  bool connecting = false;
  bool connected = false;
  bool closed = false;  // closed by the owner; only draining its queue
  bool dead = false;    // failed or reset: no more events
  SocketHandler handler = nullptr;
  void* data = nullptr;
  long events = 0;
  bool read_pending = false;
  bool accept_pending = false;
  bool write_wanted = false;
  bool close_posted = false;
  bool hup = false;
  bool quickack = false;  // acknowledge every read at once (client of a server that writes in pieces)
  std::deque<OutPiece> out;
  size_t out_total = 0;  // bytes still to send, file segments included
  size_t out_mem = 0;    // of those, bytes held in memory
  int64_t last_progress = 0;
  uint32_t mask = 0;
  bool in_epoll = false;
  // TLS (tls.h). The queue holds plain bytes; the first tls_clear_left of
  // them go out in clear before the handshake (a "382" line).
  std::unique_ptr<TlsSession> tls;
  size_t tls_clear_left = 0;
  bool tls_connect = false;          // implicit TLS: FD_CONNECT waits for the handshake
  int64_t tls_deadline = 0;          // the handshake's end
  int64_t tls_timeout = 0;
  bool tls_want_write = false;       // a handshake or read waits until the socket takes data
  bool tls_write_wants_read = false; // a send waits for data from the peer
  bool tls_kick = false;             // OpenSSL may hold decrypted bytes no epoll event announces
  std::string tls_stage;             // plain bytes offered to OpenSSL, the same again after a retry
  size_t tls_stage_off = 0;
  std::string tls_error;
};

std::map<SOCKET, std::unique_ptr<Sock>> g_socks;
SOCKET g_next = 100;
int64_t g_stall_ms = kSendStallMs;
StallHook g_stall_hook = nullptr;
ReadHook g_read_hook = nullptr;

int Fail(int err) {
  g_last_error = err;
  return SOCKET_ERROR;
}

Sock* Find(SOCKET s) {
  auto it = g_socks.find(s);
  if (it == g_socks.end() || it->second->closed) return nullptr;
  return it->second.get();
}

size_t OutSize(const Sock& k) { return k.out_total; }

// TLS started and its handshake not done (or not begun: clear bytes first).
bool TlsHandshaking(const Sock& k) { return k.tls && !k.tls->established(); }
bool TlsShaking(const Sock& k) { return TlsHandshaking(k) && k.tls_clear_left == 0 && k.connected; }

void ClearOut(Sock& k) {
  k.out.clear();
  k.out_total = 0;
  k.out_mem = 0;
  k.tls_stage.clear();
  k.tls_stage_off = 0;
}

void Post(Sock& k, long event, int err) {
  if (k.closed || !k.handler) return;
  if (!(k.events & event)) return;
  platform_internal::QueueSocketEvent(k.h, static_cast<unsigned>(event), err, k.handler, k.data);
}

void UpdateInterest(Sock& k) {
  uint32_t m = 0;
  if (k.closed) {
    if (OutSize(k)) m = k.tls_write_wants_read ? EPOLLIN : EPOLLOUT;
  } else if (k.dead) {
    m = 0;
  } else if (k.connecting) {
    m = EPOLLOUT;
  } else if (TlsShaking(k)) {
    m = k.tls_want_write ? EPOLLOUT : EPOLLIN;
  } else if (TlsHandshaking(k) && k.tls_clear_left && k.connected) {
    // Only the clear bytes before the handshake go out now; what the peer
    // sends waits in the socket (level-triggered, asking for it would spin).
    m = EPOLLOUT;
  } else if (k.listening) {
    if ((k.events & FD_ACCEPT) && !k.accept_pending) m = EPOLLIN;
  } else if (k.connected) {
    if (!k.close_posted && !k.read_pending) {
      if (k.events & FD_READ)
        m |= EPOLLIN | EPOLLRDHUP;
      else if (k.events & FD_CLOSE)
        m |= EPOLLRDHUP;
    }
    if ((OutSize(k) && !k.tls_write_wants_read) || (k.write_wanted && !k.hup)) m |= EPOLLOUT;
    if (k.tls_write_wants_read && OutSize(k)) m |= EPOLLIN;
    if (k.tls_want_write) m |= EPOLLOUT;
  }
  int ep = platform_internal::LoopEpollFd();
  if (m == 0) {
    if (k.in_epoll) {
      epoll_ctl(ep, EPOLL_CTL_DEL, k.fd, nullptr);
      k.in_epoll = false;
    }
    k.mask = 0;
    return;
  }
  if (k.in_epoll && m == k.mask) return;
  epoll_event ev{};
  ev.events = m;
  ev.data.u64 = (uint64_t{2} << 32) | k.h;
  epoll_ctl(ep, k.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, k.fd, &ev);
  k.in_epoll = true;
  k.mask = m;
}

void Destroy(SOCKET h) {
  auto it = g_socks.find(h);
  if (it == g_socks.end()) return;
  Sock& k = *it->second;
  if (k.in_epoll) epoll_ctl(platform_internal::LoopEpollFd(), EPOLL_CTL_DEL, k.fd, nullptr);
  if (k.fd >= 0) close(k.fd);
  g_socks.erase(it);
}

// The connection failed under the owner: no more sending, one FD_CLOSE.
void FailConnection(Sock& k, int err) {
  ClearOut(k);
  k.write_wanted = false;
  if (!k.close_posted) {
    k.close_posted = true;
    Post(k, FD_CLOSE, err);
  }
  k.dead = true;
}

// Sends one piece of a file segment: sendfile, or a read and a send where
// the file cannot be spliced. >0 bytes sent, 0 the file ended before the
// segment did, -1 with errno set.
ssize_t SendFilePiece(int sock, OutPiece& p, size_t cap) {
  size_t want = std::min<size_t>(std::min<size_t>(p.left, size_t{1} << 30), cap);
  ssize_t n = sendfile(sock, p.file.get(), &p.pos, want);
  if (n >= 0 || (errno != EINVAL && errno != ENOSYS)) return n;
  char buf[65536];
  ssize_t r = pread(p.file.get(), buf, std::min(want, sizeof buf), p.pos);
  if (r <= 0) return r;
  n = send(sock, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
  if (n > 0) p.pos += n;
  return n;
}

bool TlsFlush(Sock& k, int64_t now);
void TlsStep(Sock& k, int64_t now);

// Sends what the queue holds; false when the connection failed. On a TLS
// socket only the bytes queued before TLS started go out here, in clear.
bool Flush(Sock& k, int64_t now) {
  if (k.tls && k.tls_clear_left == 0) return TlsFlush(k, now);
  while (!k.out.empty()) {
    size_t cap = k.tls ? k.tls_clear_left : SIZE_MAX;
    OutPiece& p = k.out.front();
    ssize_t n;
    if (p.is_file()) {
      n = SendFilePiece(k.fd, p, cap);
      if (n == 0) errno = EIO;  // the file is shorter than its segment: the reply cannot be whole
      if (n > 0) p.left -= static_cast<size_t>(n);
    } else {
      n = send(k.fd, p.bytes.data() + p.off, std::min(p.bytes.size() - p.off, cap), MSG_NOSIGNAL);
      if (n > 0) {
        p.off += static_cast<size_t>(n);
        k.out_mem -= static_cast<size_t>(n);
      }
    }
    if (n > 0) {
      k.out_total -= static_cast<size_t>(n);
      k.last_progress = now;
      if (p.is_file() ? p.left == 0 : p.off == p.bytes.size()) k.out.pop_front();
      if (k.tls && (k.tls_clear_left -= static_cast<size_t>(n)) == 0) {
        // The clear part is out: the handshake begins, the rest waits for it.
        if (!k.closed) TlsStep(k, now);
        return !k.dead;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    int err = SockErrno(n < 0 ? errno : EPIPE);
    if (k.closed) {
      ClearOut(k);
    } else {
      if (p.is_file() && n == 0) {
        shutdown(k.fd, SHUT_RDWR);
        err = ECONNABORTED;
      }
      FailConnection(k, err == ECONNABORTED ? err : ECONNRESET);
    }
    return false;
  }
  return true;
}

// The error a failed TLS connection is reported with.
int TlsFailCode(const Sock& k) {
  int e = k.tls ? k.tls->sys_errno() : 0;
  return e == ECONNRESET || e == EPIPE ? ECONNRESET : ECONNABORTED;
}

// The handshake failed or timed out: an implicit TLS connect reports it as
// its FD_CONNECT, a started one as FD_CLOSE.
void TlsFailHandshake(Sock& k, int err, const std::string& why) {
  k.tls_error = why;
  shutdown(k.fd, SHUT_RDWR);
  if (k.tls_connect) {
    k.tls_connect = false;
    ClearOut(k);
    k.write_wanted = false;
    k.dead = true;
    Post(k, FD_CONNECT, static_cast<unsigned>(err));
    return;
  }
  FailConnection(k, err);
}

// Whether decrypted data (or the end) is there: one FD_READ or FD_CLOSE.
void TlsCheckRead(Sock& k) {
  k.tls_kick = false;
  if (!(k.events & FD_READ) || k.read_pending || k.close_posted || k.dead) return;
  switch (k.tls->Peek()) {
    case TlsIo::kOk:
      k.read_pending = true;
      Post(k, FD_READ, 0);
      return;
    case TlsIo::kWantRead:
      return;
    case TlsIo::kWantWrite:
      k.tls_want_write = true;
      return;
    case TlsIo::kClosed:
      k.close_posted = true;
      Post(k, FD_CLOSE, 0);
      return;
    case TlsIo::kError:
      k.tls_error = k.tls->error();
      FailConnection(k, TlsFailCode(k));
      return;
  }
}

// Drives the handshake; once it is done the held sends go out and the owner
// hears what it waits for.
void TlsStep(Sock& k, int64_t now) {
  if (!TlsShaking(k)) return;
  TlsIo r = k.tls->Handshake();
  k.tls_want_write = r == TlsIo::kWantWrite;
  if (r == TlsIo::kWantRead || r == TlsIo::kWantWrite) return;
  if (r != TlsIo::kOk) {
    TlsFailHandshake(k, ECONNABORTED, k.tls->error());
    return;
  }
  k.last_progress = now;
  if (k.tls_connect) {
    k.tls_connect = false;
    k.write_wanted = false;
    Post(k, FD_CONNECT, 0);
    Post(k, FD_WRITE, 0);
  }
  if (OutSize(k) && !TlsFlush(k, now)) return;
  if (!OutSize(k) && k.write_wanted) {
    k.write_wanted = false;
    Post(k, FD_WRITE, 0);
  }
  TlsCheckRead(k);
}

// Encrypts and sends what the queue holds, a chunk at a time; false when the
// connection failed.
bool TlsFlush(Sock& k, int64_t now) {
  if (TlsHandshaking(k)) return true;
  while (OutSize(k)) {
    if (k.tls_stage_off == k.tls_stage.size()) {
      k.tls_stage.clear();
      k.tls_stage_off = 0;
      OutPiece& p = k.out.front();
      if (p.is_file()) {
        size_t want = std::min(p.left, kTlsChunk);
        k.tls_stage.resize(want);
        ssize_t r;
        do {
          r = pread(p.file.get(), k.tls_stage.data(), want, p.pos);
        } while (r < 0 && errno == EINTR);
        if (r <= 0) {
          // The file is shorter than its segment (or unreadable): the reply cannot be whole.
          k.tls_stage.clear();
          if (k.closed) {
            ClearOut(k);
          } else {
            shutdown(k.fd, SHUT_RDWR);
            FailConnection(k, ECONNABORTED);
          }
          return false;
        }
        k.tls_stage.resize(static_cast<size_t>(r));
        p.pos += r;
        p.left -= static_cast<size_t>(r);
        if (p.left == 0) k.out.pop_front();
      } else {
        size_t n = std::min(p.bytes.size() - p.off, kTlsChunk);
        k.tls_stage.assign(p.bytes, p.off, n);
        p.off += n;
        k.out_mem -= n;
        if (p.off == p.bytes.size()) k.out.pop_front();
      }
    }
    size_t put = 0;
    TlsIo r = k.tls->Write(k.tls_stage.data() + k.tls_stage_off, k.tls_stage.size() - k.tls_stage_off, &put);
    k.tls_write_wants_read = r == TlsIo::kWantRead;
    if (r == TlsIo::kOk) {
      k.tls_stage_off += put;
      k.out_total -= put;
      k.last_progress = now;
      continue;
    }
    if (r == TlsIo::kWantRead || r == TlsIo::kWantWrite) return true;
    k.tls_error = k.tls->error();
    if (k.closed)
      ClearOut(k);
    else
      FailConnection(k, TlsFailCode(k));
    return false;
  }
  return true;
}

int SocketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

SOCKET Register(int fd) {
  auto k = std::make_unique<Sock>();
  k->fd = fd;
  k->h = g_next++;
  if (g_next == INVALID_SOCKET || g_next == 0) g_next = 100;
  SOCKET h = k->h;
  g_socks[h] = std::move(k);
  return h;
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int ws_last_error() { return g_last_error; }
void ws_set_last_error(int err) { g_last_error = err; }

int SockErrno(int e) {
  switch (e) {
    case EAGAIN:
    case EINPROGRESS: return EWOULDBLOCK;
    case EBADF: return ENOTSOCK;
    case EPERM: return EACCES;
    case ENFILE: return EMFILE;
    case EPIPE: return ECONNRESET;
    case ENOMEM: return ENOBUFS;
    case EHOSTDOWN: return EHOSTUNREACH;
    default: return e;
  }
}

std::string SocketErrorText(int code) {
  struct Words {
    int code;
    const char* text;
  };
  static const Words kWords[] = {
      {ECONNREFUSED, "connection refused"},
      {ETIMEDOUT, "timed out"},
      {ECONNRESET, "connection reset by the other side"},
      {ECONNABORTED, "connection broken off"},
      {ENETUNREACH, "network unreachable"},
      {EHOSTUNREACH, "no route to the host"},
      {ENETDOWN, "network down"},
      {EADDRINUSE, "address already in use"},
      {EADDRNOTAVAIL, "address not available here"},
      {EACCES, "not permitted"},
      {EMFILE, "too many open files"},
      {ENOBUFS, "out of buffer space"},
      {ENOTCONN, "not connected"},
      {ENOTSOCK, "no such connection"},
      {EWOULDBLOCK, "would wait"},
      {EINVAL, "invalid argument"},
      {kLookupNotFound, "name not found"},
      {kLookupTryAgain, "name not found (the name service did not answer; try again)"},
      {kLookupFailed, "name lookup failed"},
      {kLookupNoAddress, "the name has no address"},
  };
  if (code == 0) return "no error";
  for (const Words& w : kWords)
    if (w.code == code) {
      if (code < 0) return w.text;
      const char* name = strerrorname_np(code);
      return name ? std::string(w.text) + " (" + name + ")" : w.text;
    }
  if (code < 0) return gai_strerror(code);
  const char* name = strerrorname_np(code);
  std::string text = strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
  return name ? text + " (" + name + ")" : text;
}

namespace {
SOCKET NewSocket(int family) {
  LoopInit();
  int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    g_last_error = SockErrno(errno);
    return INVALID_SOCKET;
  }
  if (family == AF_INET6) {
    // "::" takes IPv4 callers too, whatever the system's default says.
    int zero = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  return Register(fd);
}
}  // namespace

SOCKET ws_socket() { return NewSocket(AF_INET); }

SOCKET ws_socket_for(const NetAddr& a) { return NewSocket(a.is_v4() ? AF_INET : AF_INET6); }

int ws_bind(SOCKET s, uint32_t addr, uint16_t port) { return ws_bind(s, NetAddr::FromV4(addr), port); }

int ws_bind(SOCKET s, const NetAddr& addr, uint16_t port) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  int one = 1;
  setsockopt(k->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage sa;
  socklen_t len = AddrToSockaddr(addr, port, &sa);
  if (bind(k->fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) return Fail(SockErrno(errno));
  return 0;
}

int ws_listen(SOCKET s, int backlog) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  if (listen(k->fd, backlog) != 0) return Fail(SockErrno(errno));
  k->listening = true;
  UpdateInterest(*k);
  return 0;
}

SOCKET ws_accept(SOCKET s, uint32_t* addr, uint16_t* port) {
  NetAddr a;
  SOCKET h = ws_accept_from(s, &a, port);
  if (addr) *addr = a.v4();
  return h;
}

SOCKET ws_accept_from(SOCKET s, NetAddr* addr, uint16_t* port) {
  Sock* k = Find(s);
  if (!k) {
    g_last_error = ENOTSOCK;
    return INVALID_SOCKET;
  }
  k->accept_pending = false;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int fd = accept4(k->fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  UpdateInterest(*k);
  if (fd < 0) {
    g_last_error = SockErrno(errno);
    return INVALID_SOCKET;
  }
  NetAddr a = AddrFromSockaddr(sa, port);
  if (addr) *addr = a;
  // Every reply is written whole (a status line, an article, its end line):
  // holding the last small piece back until the reader acknowledges the one
  // before only adds a round trip to each answer.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SOCKET h = Register(fd);
  Sock& n = *g_socks[h];
  n.connected = true;
  // The accepted socket starts writable: selecting FD_WRITE posts one.
  return h;
}

int ws_set_quickack(SOCKET s) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  k->quickack = true;
  int one = 1;
  setsockopt(k->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  return 0;
}

int ws_acks_at_once(SOCKET s) {
  Sock* k = Find(s);
  if (!k) return -1;
  int on = 0;
  socklen_t len = sizeof on;
  if (getsockopt(k->fd, IPPROTO_TCP, TCP_QUICKACK, &on, &len) != 0) return -1;
  return on ? 1 : 0;
}

void SetReadHook(ReadHook hook) { g_read_hook = hook; }

int ws_connect(SOCKET s, uint32_t addr, uint16_t port) { return ws_connect(s, NetAddr::FromV4(addr), port); }

int ws_connect(SOCKET s, const NetAddr& addr, uint16_t port) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  if (k->connected) return Fail(EISCONN);
  if (k->connecting) return Fail(EALREADY);
  sockaddr_storage sa;
  socklen_t len = AddrToSockaddr(addr, port, &sa);
  int r = connect(k->fd, reinterpret_cast<sockaddr*>(&sa), len);
  if (r != 0 && errno != EINPROGRESS) return Fail(SockErrno(errno));
  // Even an immediate success is reported through FD_CONNECT.
  k->connecting = true;
  UpdateInterest(*k);
  return Fail(EWOULDBLOCK);
}

void ws_drop_queued_reads(SOCKET s) { platform_internal::DropSocketEvents(s, FD_READ); }

namespace {

int TlsRecv(Sock& k, char* buf, int len) {
  if (TlsHandshaking(k) || k.dead) {
    UpdateInterest(k);
    return Fail(k.dead ? ECONNABORTED : EWOULDBLOCK);
  }
  size_t got = 0;
  TlsIo r = k.tls->Read(buf, static_cast<size_t>(len), &got);
  if (r == TlsIo::kWantWrite) k.tls_want_write = true;
  // Stopped before the socket ran dry: OpenSSL may hold more, which no epoll
  // event will announce.
  k.tls_kick = got > 0 && r != TlsIo::kWantRead;
  if (k.quickack && got > 0) {
    int one = 1;
    setsockopt(k.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  if (g_read_hook && got > 0) g_read_hook(k.h);
  if (k.tls_write_wants_read && OutSize(k)) TlsFlush(k, LoopNowMs());
  UpdateInterest(k);
  if (got > 0 || len == 0) return static_cast<int>(got);
  switch (r) {
    case TlsIo::kClosed: return 0;
    case TlsIo::kError: {
      // The owner hears of it once, as of any failed connection; no
      // close_notify goes out on it later.
      k.tls_error = k.tls->error();
      int err = TlsFailCode(k);
      FailConnection(k, err);
      UpdateInterest(k);
      return Fail(err);
    }
    default: return Fail(EWOULDBLOCK);
  }
}

}  // namespace

int ws_recv(SOCKET s, char* buf, int len) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  if (len < 0) return Fail(EINVAL);
  k->read_pending = false;
  if (k->tls) return TlsRecv(*k, buf, len);
  ssize_t n;
  do {
    n = recv(k->fd, buf, static_cast<size_t>(len), 0);
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  if (k->quickack && n > 0) {
    // Linux leaves quick-ack mode on its own: re-arm it after every read.
    int one = 1;
    setsockopt(k->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
  if (g_read_hook && n > 0) g_read_hook(s);
  UpdateInterest(*k);
  if (n < 0) return Fail(SockErrno(err));
  return static_cast<int>(n);
}

int ws_send(SOCKET s, const char* buf, int len) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  if (k->dead) return Fail(ECONNABORTED);
  if (!k->connected) return Fail(ENOTCONN);
  if (len < 0) return Fail(EINVAL);
  if (k->tls && !TlsHandshaking(*k) && !OutSize(*k)) {
    // OpenSSL wants a record it could not send offered again: the bytes
    // are queued and go out from there.
    if (ws_send_all(s, buf, static_cast<size_t>(len)) != 1) return SOCKET_ERROR;
    return len;
  }
  if (OutSize(*k) || k->tls) {
    // Keep the order: nothing overtakes bytes still queued.
    k->write_wanted = true;
    UpdateInterest(*k);
    return Fail(EWOULDBLOCK);
  }
  ssize_t n;
  do {
    n = send(k->fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      k->write_wanted = true;
      UpdateInterest(*k);
    }
    return Fail(SockErrno(err));
  }
  return static_cast<int>(n);
}

int ws_send_all(SOCKET s, const char* buf, size_t len) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK), 0;
  if (k->dead) return Fail(ECONNABORTED), 0;
  if (!k->connected) return Fail(ENOTCONN), 0;
  size_t done = 0;
  int64_t now = LoopNowMs();
  if (!OutSize(*k) && !k->tls) {
    while (done < len) {
      ssize_t n = send(k->fd, buf + done, len - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return Fail(SockErrno(n < 0 ? errno : EPIPE)), 0;
    }
    if (done == len) return 1;
    k->last_progress = now;
  }
  if (k->out_mem + (len - done) > kSendQueueLimit) {
    // A reader this far behind, or a reply cut short, cannot go on: the
    // connection fails as a stalled one does.
    shutdown(k->fd, SHUT_RDWR);
    FailConnection(*k, ECONNABORTED);
    UpdateInterest(*k);
    return Fail(ENOBUFS), 0;
  }
  // Queued bytes go into pieces of bounded size: one piece the size of the
  // whole window would be copied on every growth and moved on every
  // compaction, a cost that grows with the reply and holds the loop.
  if (k->out.empty() || k->out.back().is_file() || k->out.back().bytes.size() >= kQueuePiece)
    k->out.emplace_back();
  OutPiece& p = k->out.back();
  if (p.off > 0 && p.off * 2 > p.bytes.size()) {
    p.bytes.erase(0, p.off);
    p.off = 0;
  }
  p.bytes.append(buf + done, len - done);
  k->out_mem += len - done;
  k->out_total += len - done;
  if (k->tls && k->tls_clear_left == 0) {
    if (k->out_total == len) k->last_progress = now;
    if (!TlsFlush(*k, now)) {
      UpdateInterest(*k);
      return Fail(ECONNABORTED), 0;
    }
    if (!OutSize(*k)) return 1;
  }
  // A send that could not complete owes the owner an FD_WRITE once it can go on.
  k->write_wanted = true;
  UpdateInterest(*k);
  return 1;
}

int ws_send_file(SOCKET s, UniqueFd file, int64_t offset, size_t len) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK), 0;
  if (k->dead) return Fail(ECONNABORTED), 0;
  if (!k->connected) return Fail(ENOTCONN), 0;
  if (!file.valid() || offset < 0) return Fail(EINVAL), 0;
  if (len == 0) return 1;
  OutPiece p;
  p.file = std::move(file);
  p.pos = static_cast<off_t>(offset);
  p.left = len;
  bool was_empty = !OutSize(*k);
  k->out.push_back(std::move(p));
  k->out_total += len;
  int64_t now = LoopNowMs();
  if (was_empty) {
    k->last_progress = now;
    if (!Flush(*k, now)) {
      UpdateInterest(*k);
      return Fail(ECONNABORTED), 0;
    }
    if (!OutSize(*k)) return 1;
  }
  k->write_wanted = true;
  UpdateInterest(*k);
  return 1;
}

size_t ws_pending_files(SOCKET s) {
  auto it = g_socks.find(s);
  if (it == g_socks.end()) return 0;
  return static_cast<size_t>(std::count_if(it->second->out.begin(), it->second->out.end(),
                                           [](const OutPiece& p) { return p.is_file(); }));
}

size_t ws_pending_out(SOCKET s) {
  auto it = g_socks.find(s);
  return it == g_socks.end() ? 0 : OutSize(*it->second);
}

int ws_shutdown(SOCKET s, int how) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  int h = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  bool notify = k->tls && how != SD_RECEIVE && !k->dead && k->tls->established();
  if (notify) k->tls->Shutdown();  // close_notify before the end of the stream
  if (shutdown(k->fd, h) != 0) {
    // A peer that had closed already answers the close_notify with a reset:
    // the connection ended as asked.
    if (notify && errno == ENOTCONN) return 0;
    return Fail(SockErrno(errno));
  }
  return 0;
}

int ws_closesocket(SOCKET s) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  platform_internal::DropSocketEvents(s);
  k->closed = true;
  if (OutSize(*k) && !k->dead && !TlsShaking(*k)) {
    // Deliver the last reply (a farewell line) in the background.
    UpdateInterest(*k);
    return 0;
  }
  if (k->tls && !k->dead) k->tls->Shutdown();
  Destroy(s);
  return 0;
}

int ws_abort(SOCKET s) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  platform_internal::DropSocketEvents(s);
  linger lg{1, 0};
  setsockopt(k->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  shutdown(k->fd, SHUT_RDWR);
  Destroy(s);
  return 0;
}

int ws_watch(SOCKET s, long events, SocketHandler handler, void* data) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  k->handler = handler;
  k->data = data;
  k->events = handler ? events : 0;
  // A new selection re-enables the one-at-a-time events.
  k->read_pending = false;
  k->accept_pending = false;
  if (k->tls && !TlsHandshaking(*k)) k->tls_kick = true;  // decrypted bytes may wait already
  if (k->connected && !k->dead && (k->events & FD_WRITE) && TlsHandshaking(*k)) {
    k->write_wanted = true;  // FD_WRITE once the handshake is done
  } else if (k->connected && !k->dead && (k->events & FD_WRITE) && !OutSize(*k)) {
    pollfd p{k->fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
      k->write_wanted = false;
      Post(*k, FD_WRITE, 0);
    }
  }
  UpdateInterest(*k);
  return 0;
}

int ws_post_event(SOCKET s, unsigned event) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  if (k->handler) platform_internal::QueueSocketEvent(s, event, 0, k->handler, k->data);
  return 0;
}

int ws_getpeername(SOCKET s, uint32_t* addr, uint16_t* port) {
  NetAddr a;
  int r = ws_peer_address(s, &a, port);
  if (r == 0 && addr) *addr = a.v4();
  return r;
}

int ws_getsockname(SOCKET s, uint32_t* addr, uint16_t* port) {
  NetAddr a;
  int r = ws_local_address(s, &a, port);
  if (r == 0 && addr) *addr = a.v4();
  return r;
}

int ws_peer_address(SOCKET s, NetAddr* addr, uint16_t* port) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getpeername(k->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Fail(SockErrno(errno));
  NetAddr a = AddrFromSockaddr(sa, port);
  if (addr) *addr = a;
  return 0;
}

int ws_local_address(SOCKET s, NetAddr* addr, uint16_t* port) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK);
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (getsockname(k->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return Fail(SockErrno(errno));
  NetAddr a = AddrFromSockaddr(sa, port);
  if (addr) *addr = a;
  return 0;
}

bool ws_valid(SOCKET s) { return Find(s) != nullptr; }

void SetSendStallMs(int64_t ms) { g_stall_ms = ms; }
void SetSendStallHook(StallHook hook) { g_stall_hook = hook; }

size_t ws_open_count() {
  size_t n = 0;
  for (auto& [h, k] : g_socks)
    if (!k->closed) ++n;
  return n;
}

void ws_reset_all() {
  while (!g_socks.empty()) Destroy(g_socks.begin()->first);
}

namespace {

void TlsOnEvent(Sock& k, uint32_t ev, int64_t now) {
  if (TlsHandshaking(k)) {
    if (k.tls_clear_left) {
      if (ev & EPOLLOUT) Flush(k, now);
    } else {
      TlsStep(k, now);
    }
    return;
  }
  if (OutSize(k) && (ev & (EPOLLOUT | EPOLLIN)) && !TlsFlush(k, now)) return;
  if ((ev & EPOLLOUT) && !OutSize(k) && k.write_wanted) {
    k.write_wanted = false;
    Post(k, FD_WRITE, 0);
  }
  bool retry = k.tls_want_write && (ev & EPOLLOUT);
  if (retry) k.tls_want_write = false;
  if (retry || (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
    if (k.events & FD_READ) {
      TlsCheckRead(k);
    } else if (!k.close_posted && (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      k.close_posted = true;
      Post(k, FD_CLOSE, static_cast<unsigned>(SockErrno(SocketError(k.fd))));
    }
  }
}

// Handshakes past their time and sockets whose decrypted bytes wait.
bool TlsHandshakeDue(const Sock& k) {
  return k.tls && !k.closed && !k.dead && TlsHandshaking(k) && (k.connecting || TlsShaking(k));
}
bool TlsKickDue(const Sock& k) {
  return k.tls_kick && !k.closed && !k.dead && !k.read_pending && !k.close_posted && (k.events & FD_READ) &&
         !TlsHandshaking(k);
}

}  // namespace

namespace platform_internal {

void SocketsOnEvent(uint32_t handle, uint32_t ev) {
  auto it = g_socks.find(handle);
  if (it == g_socks.end()) return;
  Sock& k = *it->second;
  int64_t now = LoopNowMs();
  if (ev & (EPOLLHUP | EPOLLERR)) k.hup = true;

  if (k.closed) {
    bool ok = Flush(k, now);
    if (!ok || !OutSize(k) || TlsShaking(k)) {
      if (ok && k.tls) k.tls->Shutdown();
      Destroy(handle);
    } else {
      UpdateInterest(k);
    }
    return;
  }
  if (k.connecting) {
    int err = SocketError(k.fd);
    k.connecting = false;
    if (err) {
      k.dead = true;
      Post(k, FD_CONNECT, SockErrno(err));
    } else if (k.tls) {
      k.connected = true;
      k.hup = false;
      TlsStep(k, now);
    } else {
      k.connected = true;
      k.hup = false;
      Post(k, FD_CONNECT, 0);
      Post(k, FD_WRITE, 0);
    }
    UpdateInterest(k);
    return;
  }
  if (k.listening) {
    if ((ev & EPOLLIN) && (k.events & FD_ACCEPT) && !k.accept_pending) {
      k.accept_pending = true;
      Post(k, FD_ACCEPT, 0);
    }
    UpdateInterest(k);
    return;
  }
  if (k.dead) {
    UpdateInterest(k);
    return;
  }
  if (k.tls) {
    TlsOnEvent(k, ev, now);
    UpdateInterest(k);
    return;
  }
  if (ev & EPOLLOUT) {
    if (OutSize(k) && !Flush(k, now)) {
      UpdateInterest(k);
      return;
    }
    if (!OutSize(k) && k.write_wanted) {
      k.write_wanted = false;
      Post(k, FD_WRITE, 0);
    }
  }
  if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
    if ((k.events & FD_READ) && !k.read_pending && !k.close_posted) {
      char c;
      ssize_t n = recv(k.fd, &c, 1, MSG_PEEK);
      if (n > 0) {
        k.read_pending = true;
        Post(k, FD_READ, 0);
      } else if (n == 0) {
        k.close_posted = true;
        Post(k, FD_CLOSE, 0);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        int err = SockErrno(errno);
        k.close_posted = true;
        Post(k, FD_CLOSE, err);
        k.dead = true;
      }
    } else if (!(k.events & FD_READ) && !k.close_posted &&
               (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
      int err = SocketError(k.fd);
      k.close_posted = true;
      Post(k, FD_CLOSE, SockErrno(err));
    }
  }
  UpdateInterest(k);
}

int64_t SocketsNextDeadline() {
  int64_t next = -1;
  for (auto& [h, k] : g_socks) {
    if (TlsKickDue(*k)) return LoopNowMs();
    if (TlsHandshakeDue(*k) && (next < 0 || k->tls_deadline < next)) next = k->tls_deadline;
    if (!OutSize(*k) || TlsShaking(*k)) continue;
    int64_t d = k->last_progress + g_stall_ms;
    if (next < 0 || d < next) next = d;
  }
  return next;
}

void SocketsCheckStalls(int64_t now) {
  for (auto it = g_socks.begin(); it != g_socks.end();) {
    Sock& k = *it->second;
    SOCKET h = it->first;
    ++it;
    if (TlsHandshakeDue(k) && now >= k.tls_deadline) {
      TlsFailHandshake(k, ETIMEDOUT,
                       "TLS handshake not finished within " + std::to_string((k.tls_timeout + 999) / 1000) + " s");
      UpdateInterest(k);
      continue;
    }
    if (TlsKickDue(k)) {
      TlsCheckRead(k);
      if (OutSize(k) && !k.dead) TlsFlush(k, now);
      UpdateInterest(k);
    }
    if (!OutSize(k) || TlsShaking(k) || now - k.last_progress < g_stall_ms) continue;
    if (k.closed) {
      Destroy(h);
      continue;
    }
    if (g_stall_hook) g_stall_hook(h);
    shutdown(k.fd, SHUT_RDWR);
    FailConnection(k, ECONNABORTED);
    UpdateInterest(k);
  }
}

}  // namespace platform_internal

// ---------------------------------------------------------------------------
// The whole-buffer send.

namespace {
SendLimitHook g_limit_hook = nullptr;
}  // namespace

void SetSendLimitHook(SendLimitHook hook) { g_limit_hook = hook; }

int SocketSendData(SOCKET s, const char* buf, size_t size) {
  if (ws_send_all(s, buf, size) == 1) return 1;
  if (ws_last_error() == ENOBUFS && g_limit_hook) g_limit_hook(s, kSendQueueLimit);
  return 0;
}

int SocketSendData(SOCKET s, const std::string& text) { return SocketSendData(s, text.data(), text.size()); }

// ---------------------------------------------------------------------------
// TLS on a socket (tls.h); the contexts and the OpenSSL calls are in tls.cpp.

namespace {

// Sets up the session; the handshake begins at once, or after the clear
// bytes, or (implicit TLS) once the connection is made.
int TlsStart(Sock& k, std::unique_ptr<TlsSession> t, int64_t timeout_ms) {
  int64_t now = LoopNowMs();
  k.tls = std::move(t);
  k.tls_connect = k.connecting;
  k.tls_timeout = timeout_ms > 0 ? timeout_ms : 60000;
  k.tls_deadline = now + k.tls_timeout;
  k.tls_clear_left = k.connecting ? 0 : OutSize(k);
  if (!OutSize(k)) k.last_progress = now;
  if (TlsShaking(k)) TlsStep(k, now);
  UpdateInterest(k);
  return 0;
}

Sock* TlsStartable(SOCKET s, bool connecting_ok) {
  Sock* k = Find(s);
  if (!k) return Fail(ENOTSOCK), nullptr;
  if (k->tls) return Fail(EISCONN), nullptr;
  if (k->dead || k->listening || !(k->connected || (connecting_ok && k->connecting))) return Fail(ENOTCONN), nullptr;
  return k;
}

}  // namespace

int ws_tls_accept_start(SOCKET s, int64_t timeout_ms) {
  Sock* k = TlsStartable(s, false);
  if (!k) return SOCKET_ERROR;
  std::string error;
  auto t = TlsSession::Server(k->fd, &error);
  if (!t) {
    k->tls_error = error;
    return Fail(EINVAL);
  }
  return TlsStart(*k, std::move(t), timeout_ms);
}

int ws_tls_connect_start(SOCKET s, const TlsClientOptions& opt) {
  Sock* k = TlsStartable(s, true);
  if (!k) return SOCKET_ERROR;
  std::string error;
  auto t = TlsSession::Client(k->fd, opt, &error);
  if (!t) {
    k->tls_error = error;
    return Fail(EINVAL);
  }
  return TlsStart(*k, std::move(t), opt.timeout_ms);
}

bool ws_tls_active(SOCKET s) {
  Sock* k = Find(s);
  return k && k->tls;
}

std::string ws_tls_info(SOCKET s) {
  Sock* k = Find(s);
  return k && k->tls ? k->tls->Info() : "";
}

std::string ws_tls_error(SOCKET s) {
  Sock* k = Find(s);
  if (!k) return "";
  if (!k->tls_error.empty()) return k->tls_error;
  return k->tls ? k->tls->error() : "";
}

std::string ws_tls_peer_fingerprint(SOCKET s) {
  Sock* k = Find(s);
  return k && k->tls ? k->tls->peer_fingerprint() : "";
}
