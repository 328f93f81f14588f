// The OpenSSL side of a TLS socket, for the socket layer only (wsock.cpp):
// one object per socket, over its descriptor, never blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/tls.h"

namespace platform_internal {

enum class TlsIo {
  kOk,
  kWantRead,   // needs the socket readable first
  kWantWrite,  // needs the socket writable first
  kClosed,     // the peer's close_notify: a clean end of stream
  kError,      // failed; error() says why
};

class TlsSession {
 public:
  // nullptr with *error set when no session can be made (no server context,
  // verification off without a fingerprint, a bad fingerprint).
  static std::unique_ptr<TlsSession> Server(int fd, std::string* error);
  static std::unique_ptr<TlsSession> Client(int fd, const TlsClientOptions& opt, std::string* error);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  TlsIo Handshake();
  bool established() const { return established_; }
  // Up to `len` decrypted bytes (as many records as are there); *got says
  // how many came, the result why the reading stopped (kOk: `len` is full).
  TlsIo Read(char* buf, size_t len, size_t* got);
  // errno of the last failure on the socket itself (0 for a TLS failure).
  int sys_errno() const { return sys_errno_; }
  // Whether decrypted data can be read now, without taking it.
  TlsIo Peek();
  // After kWantWrite/kWantRead the same bytes must be offered again.
  TlsIo Write(const char* buf, size_t len, size_t* put);
  // Bytes held by OpenSSL that the socket will not signal again.
  bool HasPending() const;
  // Sends close_notify once, as far as the socket takes it now.
  void Shutdown();
  std::string Info() const;
  const std::string& error() const { return error_; }
  void set_error(const std::string& e) { error_ = e; }
  const std::string& peer_fingerprint() const { return peer_fingerprint_; }

  // Used by the certificate check.
  struct ClientCheck {
    std::string host;
    bool verify = true;
    std::string fingerprint;  // normalized
  };
  ClientCheck check_;
  std::string peer_fingerprint_;
  std::string error_;

 private:
  TlsSession() = default;
  TlsIo Result(int ret, const char* what);
  struct Ssl;
  std::unique_ptr<Ssl> ssl_;
  bool established_ = false;
  bool shutdown_sent_ = false;
  int sys_errno_ = 0;
};

}  // namespace platform_internal
