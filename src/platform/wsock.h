// Non-blocking TCP sockets whose events go to the handler their owner chose.
//
// Event rules (the owner chooses events and handler with ws_watch):
//  FD_READ    one at a time: after one is posted, the next only after the
//             owner called ws_recv (and data or end of stream is there).
//  FD_WRITE   after a connect completes, when selection is (re)requested on a
//             writable socket, and after a send that would block once the
//             socket can take data again. Never merely because it is writable.
//  FD_ACCEPT  one until ws_accept is called.
//  FD_CONNECT once, with its error code (0 on success).
//  FD_CLOSE   once: after the remaining data has been read, or at once with
//             ECONNRESET on a reset.
// Nothing is queued after a local close, and events still queued for a
// closed socket are dropped. Handles are never reused within a run.
//
// Errors are errno values (ws_last_error), folded so that one cause has one
// value: EWOULDBLOCK for a call that would wait, ECONNRESET for a reset or a
// broken pipe, ECONNABORTED for a connection this layer gave up on (a send
// queue that stalled or overflowed, a failed TLS record). Name lookups fail
// with the negative kLookup... values, which never meet an errno value.
#pragma once

#include <netdb.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/loop.h"
#include "platform/netaddr.h"

using SOCKET = uint32_t;
constexpr SOCKET INVALID_SOCKET = 0xFFFFFFFFu;
constexpr int SOCKET_ERROR = -1;

constexpr long FD_READ = 0x01;
constexpr long FD_WRITE = 0x02;
constexpr long FD_ACCEPT = 0x08;
constexpr long FD_CONNECT = 0x10;
constexpr long FD_CLOSE = 0x20;

// Name lookup failures (getaddrinfo's codes, negative).
enum : int {
  kLookupNotFound = EAI_NONAME,
  kLookupTryAgain = EAI_AGAIN,
  kLookupFailed = EAI_FAIL,
  kLookupNoAddress = EAI_NODATA,
};

constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// The error of the last failed call of this layer, on the loop thread.
int ws_last_error();
void ws_set_last_error(int err);
// An errno value as this layer reports it (see above).
int SockErrno(int err);
// What a socket or lookup error means, in plain words with errno's name
// ("connection refused (ECONNREFUSED)", "name not found"), for logs and
// replies.
std::string SocketErrorText(int code);

// Addresses are IPv4 in network byte order, ports in host order.
SOCKET ws_socket();
int ws_bind(SOCKET s, uint32_t addr, uint16_t port);
int ws_listen(SOCKET s, int backlog);
SOCKET ws_accept(SOCKET s, uint32_t* addr = nullptr, uint16_t* port = nullptr);
// Always completes through FD_CONNECT: returns SOCKET_ERROR with
// EWOULDBLOCK while the connection is being made.
int ws_connect(SOCKET s, uint32_t addr, uint16_t port);
// Acknowledges every read at once. A server that writes a reply line and the
// data after it in two small writes (with Nagle on) would otherwise wait for
// our delayed acknowledgement, some 40 ms a reply.
int ws_set_quickack(SOCKET s);
// Whether the socket acknowledges what it reads at once: 1 yes, 0 it may
// delay the acknowledgement, -1 not known.
int ws_acks_at_once(SOCKET s);
// Told after every read that got data, once the socket is set for the next
// one (tests watch the acknowledgement mode with it).
using ReadHook = void (*)(SOCKET s);
void SetReadHook(ReadHook hook);
int ws_recv(SOCKET s, char* buf, int len);
// For an owner that reads the socket in its own wait instead of on FD_READ:
// drops the FD_READ notices still queued for it (FD_CLOSE stays).
void ws_drop_queued_reads(SOCKET s);
int ws_send(SOCKET s, const char* buf, int len);
int ws_shutdown(SOCKET s, int how);
// Graceful close: bytes still queued by ws_send_all are delivered in the
// background (for at most the stall time), then the descriptor is closed.
int ws_closesocket(SOCKET s);
// Hard close: linger 0, shut down both ways, close (reset to the peer).
int ws_abort(SOCKET s);
// Chooses the events of `s` that go to `handler` (with `data`); no events or
// no handler stops them. A new choice re-enables the one-at-a-time events
// and gives FD_WRITE at once when the socket can take data.
int ws_watch(SOCKET s, long events, SocketHandler handler, void* data = nullptr);
// Queues `event` for the socket's handler as if the socket had reported it:
// an owner that stopped reading with data still waiting, or that wants its
// write handler to run, hands the work to a later turn. The event is
// dropped with the socket's others on close.
int ws_post_event(SOCKET s, unsigned event);
int ws_getpeername(SOCKET s, uint32_t* addr, uint16_t* port);
int ws_getsockname(SOCKET s, uint32_t* addr, uint16_t* port);
bool ws_valid(SOCKET s);

// Either family: a socket for connecting to or listening on `a` (IPv4 for a
// mapped address, else IPv6; the empty address "::" listens on both
// families). The uint32_t forms above are IPv4 only: an IPv6 peer reads as 0
// there.
SOCKET ws_socket_for(const NetAddr& a);
int ws_bind(SOCKET s, const NetAddr& addr, uint16_t port);
int ws_connect(SOCKET s, const NetAddr& addr, uint16_t port);
SOCKET ws_accept_from(SOCKET s, NetAddr* addr, uint16_t* port = nullptr);
int ws_peer_address(SOCKET s, NetAddr* addr, uint16_t* port);
int ws_local_address(SOCKET s, NetAddr* addr, uint16_t* port);

// An owned file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Queues the whole buffer for sending without ever waiting: what the socket
// cannot take now is kept and flushed by the loop, in order with later sends.
// Returns 1, or 0 with ws_last_error set when the socket is gone or failed,
// or when the bytes held in memory would exceed the bound (ENOBUFS).
int ws_send_all(SOCKET s, const char* buf, size_t len);
// Queues `len` bytes of an open file from `offset`, in order with the bytes
// queued before and after; they go out with sendfile and are never held in
// memory, so they do not count against kSendQueueLimit. The queue owns the
// descriptor until the segment is sent or the connection ends. A file that
// turns out shorter than the segment fails the connection (FD_CLOSE with ECONNABORTED):
// the reader must not take a truncated reply for a whole one. Returns as
// ws_send_all.
int ws_send_file(SOCKET s, UniqueFd file, int64_t offset, size_t len);
// Bytes still queued, file segments included.
size_t ws_pending_out(SOCKET s);
// File segments still queued (each holds a descriptor).
size_t ws_pending_files(SOCKET s);

// A queue that made no progress for this long fails the connection: the
// owner gets FD_CLOSE with ECONNABORTED. The hook is told first.
constexpr int64_t kSendStallMs = 10000;
// Long replies are streamed (files as segments, produced text in windows of
// a few MiB), so a queue needs no more than a window and its last piece;
// this bounds what a reader that stopped reading costs.
constexpr size_t kSendQueueLimit = 4u << 20;
void SetSendStallMs(int64_t ms);  // tests shorten the wait
using StallHook = void (*)(SOCKET s);
void SetSendStallHook(StallHook hook);

// The whole-buffer send every reply goes through (ws_send_all): 1 sent or
// queued, 0 failed (ws_last_error tells why). A send refused because the
// queue would pass kSendQueueLimit is also told to the limit hook, with the
// bound, so that the log can say why the connection went.
int SocketSendData(SOCKET s, const char* buf, size_t size);
int SocketSendData(SOCKET s, const std::string& text);
using SendLimitHook = void (*)(SOCKET s, size_t limit);
void SetSendLimitHook(SendLimitHook hook);

// Number of open handles (diagnostics and tests).
size_t ws_open_count();
// Closes everything (end of run, tests).
void ws_reset_all();
