/*
 * Holds the process-wide OpenSSL contexts, builds one TlsSession per socket over its descriptor,
 * and turns OpenSSL results into TlsIo values and error text. The server context exists only after
 * ws_tls_server_init succeeds. The client context is built on first use and rebuilt after
 * ws_tls_client_ca_file. A client session stores a pointer to itself in its SSL under
 * g_session_index, so the certificate callback can read that session's pinned fingerprint and host
 * and record its error there. Every OpenSSL call is preceded by clearing the thread's error queue,
 * so a stale entry is never read as a new failure.
 */
#include "platform/tls.h"

#include "platform/netaddr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cctype>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/tls_session.h"

namespace platform_internal {

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// Set only at the end of a fully successful ws_tls_server_init; while null, Server refuses to
// build sessions.
CtxPtr g_server_ctx;
// Null until ClientCtx first succeeds, and reset by ws_tls_client_ca_file so the trust anchors are
// loaded again.
CtxPtr g_client_ctx;
std::string g_client_ca_file;
// Allocated once by the first CommonSetup and shared by both contexts; -1 means not yet allocated.
int g_session_index = -1;

// The reason of the last OpenSSL errors ("unexpected eof while reading"), or
// `fallback`. Empties the error queue so that the next call starts clean.
std::string OpenSslError(const std::string& fallback) {
  std::string text;
  // Each ERR_get_error pops one entry, and 0 means the queue is empty, which ends the loop.
  while (unsigned long e = ERR_get_error()) {
    const char* r = ERR_reason_error_string(e);
    std::string one = r ? r : "error " + std::to_string(e);
    // A reason repeated in the queue is joined only once, so "x; x" stays "x".
    if (text.find(one) != std::string::npos) continue;
    if (!text.empty()) text += "; ";
    text += one;
  }
  return text.empty() ? fallback : text;
}

std::string Hex(const unsigned char* p, unsigned len) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    if (i) out += ':';
    // Each byte becomes two upper-case hex digits joined by colons, e.g. {0xAB, 0x01} gives
    // "AB:01", the same form ws_tls_normalize_fingerprint makes, so pins compare as plain strings.
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

std::string Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // "" for no certificate or a failed digest; a SHA-256 digest gives 32 pairs, 95 characters.
  if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  return Hex(md, len);
}

// An address of either family (IPv6 bare or bracketed) is checked as an
// address, and never sent as a server name.
bool IsAddress(const std::string& host) {
  NetAddr a;
  return ParseAddr(host, &a);
}

// The whole certificate check of a client connection: the configured
// fingerprint, or the chain against the trust store and the host name.
int CheckServerCertificate(X509_STORE_CTX* store, void*) {
  // The SSL comes from the store through OpenSSL's own ex-data index, and the session through the
  // slot Client filled; without a session the certificate is rejected.
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* session = ssl ? static_cast<TlsSession*>(SSL_get_ex_data(ssl, g_session_index)) : nullptr;
  if (!session) return 0;
  const TlsSession::ClientCheck& check = session->check_;
  session->peer_fingerprint_ = Fingerprint(X509_STORE_CTX_get0_cert(store));
  // A matching pin accepts at once, with no chain or name check, even when verify is on.
  if (!check.fingerprint.empty() && session->peer_fingerprint_ == check.fingerprint) return 1;
  // Client only allows verify off together with a pin, so here the pin did not match.
  if (!check.verify) {
    session->set_error("certificate of " + check.host + " does not have the configured fingerprint (it has " +
                       session->peer_fingerprint_ + ")");
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  // This callback replaces OpenSSL's own verification, so the chain check, including the host name
  // or IP set up in Client, must be run here.
  if (X509_verify_cert(store) == 1) return 1;
  int err = X509_STORE_CTX_get_error(store);
  std::string why = err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH
                        ? "is not made out to " + check.host
                        : std::string("is not trusted: ") + X509_verify_cert_error_string(err);
  // Set here so that Result, which only fills an empty error, keeps this text rather than the
  // generic handshake failure.
  session->set_error("certificate of " + check.host + " " + why + " (SHA-256 fingerprint " +
                     session->peer_fingerprint_ + ")");
  return 0;
}

void CommonSetup(SSL_CTX* ctx) {
  // OpenSSL writes with write(2): a connection the peer reset would raise
  // SIGPIPE (the daemon ignores it anyway; so does every user of TLS here).
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The send queue offers a record again from wherever its buffer is now,
  // and takes partial writes as progress.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Fewer reads a record; what is read ahead counts as pending (HasPending).
  SSL_CTX_set_read_ahead(ctx, 1);
  // Guarded so that building the second context reuses the slot the first one got.
  if (g_session_index < 0) g_session_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
}

// Returns the cached context; on a failure nothing is cached, so the next call tries again.
SSL_CTX* ClientCtx(std::string* error) {
  if (g_client_ctx) return g_client_ctx.get();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) {
    *error = OpenSslError("no TLS client context");
    return nullptr;
  }
  CommonSetup(ctx.get());
  // The system store is always loaded; a configured CA file only adds to it.
  SSL_CTX_set_default_verify_paths(ctx.get());
  if (!g_client_ca_file.empty() && SSL_CTX_load_verify_locations(ctx.get(), g_client_ca_file.c_str(), nullptr) != 1) {
    *error = "cannot load " + g_client_ca_file + ": " + OpenSslError("unreadable");
    return nullptr;
  }
  // With SSL_VERIFY_PEER, a 0 from the callback fails the handshake.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), CheckServerCertificate, nullptr);
  g_client_ctx = std::move(ctx);
  return g_client_ctx.get();
}

}  // namespace

// Keeps OpenSSL types out of tls_session.h; the SSL is freed together with the session.
struct TlsSession::Ssl {
  SSL* ssl = nullptr;
  ~Ssl() { SSL_free(ssl); }
};

TlsSession::~TlsSession() = default;

std::unique_ptr<TlsSession> TlsSession::Server(int fd, std::string* error) {
  if (!g_server_ctx) {
    *error = "no certificate and key loaded";
    return nullptr;
  }
  std::unique_ptr<TlsSession> t(new TlsSession);
  t->ssl_ = std::make_unique<Ssl>();
  t->ssl_->ssl = SSL_new(g_server_ctx.get());
  if (!t->ssl_->ssl || SSL_set_fd(t->ssl_->ssl, fd) != 1) {
    *error = OpenSslError("no TLS session");
    return nullptr;
  }
  // Handshake then acts as the server side.
  SSL_set_accept_state(t->ssl_->ssl);
  return t;
}

std::unique_ptr<TlsSession> TlsSession::Client(int fd, const TlsClientOptions& opt, std::string* error) {
  ClientCheck check;
  check.host = opt.host;
  check.verify = opt.verify;
  if (!opt.fingerprint.empty()) {
    // Normalized so the callback can compare it with Fingerprint's output as strings.
    check.fingerprint = ws_tls_normalize_fingerprint(opt.fingerprint);
    if (check.fingerprint.empty()) {
      *error = "the fingerprint \"" + opt.fingerprint + "\" is not 32 bytes of hex";
      return nullptr;
    }
  }
  // Never a connection that takes any certificate at all.
  if (!check.verify && check.fingerprint.empty()) {
    *error = "verification is off and no fingerprint is given";
    return nullptr;
  }
  // Without a name there is nothing to match the chain against.
  if (check.verify && check.host.empty()) {
    *error = "no host name to check the certificate against";
    return nullptr;
  }
  SSL_CTX* ctx = ClientCtx(error);
  if (!ctx) return nullptr;
  std::unique_ptr<TlsSession> t(new TlsSession);
  t->check_ = check;
  t->ssl_ = std::make_unique<Ssl>();
  SSL* ssl = t->ssl_->ssl = SSL_new(ctx);
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    *error = OpenSslError("no TLS session");
    return nullptr;
  }
  // The session owns this SSL, so the stored pointer stays valid for the SSL's whole life.
  SSL_set_ex_data(ssl, g_session_index, t.get());
  if (!check.host.empty()) {
    // An IP literal is matched as an address and sent without SNI; a name goes into both SNI and
    // the host check.
    if (IsAddress(check.host)) {
      NetAddr a;
      ParseAddr(check.host, &a);
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), AddrText(a).c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, check.host.c_str());
      SSL_set1_host(ssl, check.host.c_str());
    }
  }
  SSL_set_connect_state(ssl);
  return t;
}

// ret only feeds SSL_get_error; the _ex callers pass 0, their failure value. Wants and a clean
// close are not errors; anything else records text and returns kError.
TlsIo TlsSession::Result(int ret, const char* what) {
  int e = SSL_get_error(ssl_->ssl, ret);
  switch (e) {
    case SSL_ERROR_WANT_READ: return TlsIo::kWantRead;
    case SSL_ERROR_WANT_WRITE: return TlsIo::kWantWrite;
    case SSL_ERROR_ZERO_RETURN: return TlsIo::kClosed;
    default: break;
  }
  // Saved first, because collecting the error text could change errno.
  int saved_errno = errno;
  std::string reason = OpenSslError("");
  // Only a system-call failure carries errno; the socket layer reads it to tell a reset from other
  // failures.
  sys_errno_ = e == SSL_ERROR_SYSCALL ? saved_errno : 0;
  // The first error wins, e.g. the certificate text the callback set during this handshake.
  if (error_.empty()) {
    if (e == SSL_ERROR_SYSCALL && reason.empty())
      reason = saved_errno ? std::strerror(saved_errno) : "connection closed";
    if (reason == "unexpected eof while reading") reason = "connection closed without close_notify";
    if (reason.empty()) reason = "failed";
    error_ = std::string(what) + ": " + reason;
  }
  return TlsIo::kError;
}

TlsIo TlsSession::Handshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_->ssl);
  if (r == 1) {
    established_ = true;
    // A client session already has the fingerprint from the callback; a server takes the client's
    // certificate here, "" when none was sent.
    if (peer_fingerprint_.empty()) peer_fingerprint_ = Fingerprint(SSL_get0_peer_certificate(ssl_->ssl));
    return TlsIo::kOk;
  }
  return Result(r, "TLS handshake");
}

TlsIo TlsSession::Read(char* buf, size_t len, size_t* got) {
  *got = 0;
  // Reads record after record: with len 100 and records of 60 and 70, the second read takes 40 and
  // the rest stays buffered, and the result is kOk.
  while (*got < len) {
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_->ssl, buf + *got, len - *got, &n);
    if (r == 1) {
      *got += n;
      continue;
    }
    // Bytes already in *got stay counted whatever the stopping reason.
    return Result(0, "TLS");
  }
  return TlsIo::kOk;
}

TlsIo TlsSession::Peek() {
  ERR_clear_error();
  char c;
  size_t n = 0;
  // One byte is looked at, not taken: kOk means decrypted data is waiting.
  if (SSL_peek_ex(ssl_->ssl, &c, 1, &n) == 1) return TlsIo::kOk;
  return Result(0, "TLS");
}

TlsIo TlsSession::Write(const char* buf, size_t len, size_t* put) {
  *put = 0;
  ERR_clear_error();
  // With partial writes enabled, kOk may come with *put below len.
  if (SSL_write_ex(ssl_->ssl, buf, len, put) == 1) return TlsIo::kOk;
  return Result(0, "TLS");
}

bool TlsSession::HasPending() const { return SSL_has_pending(ssl_->ssl) == 1; }

void TlsSession::Shutdown() {
  // At most once, and never before the handshake is done.
  if (shutdown_sent_ || !established_) return;
  shutdown_sent_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_->ssl);
  // Shutdown's own errors are dropped so the next call does not read them.
  ERR_clear_error();
}

std::string TlsSession::Info() const {
  if (!established_) return "";
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_->ssl);
  return std::string(SSL_get_version(ssl_->ssl)) + " " + (c ? SSL_CIPHER_get_name(c) : "?");
}

}  // namespace platform_internal

using platform_internal::CtxPtr;

std::string ws_tls_server_init(const std::string& cert_file, const std::string& key_file) {
  // The mode is checked on the file that is then read: a path looked at
  // twice may name another file the second time.
  UniqueFd key_fd(open(key_file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!key_fd.valid()) return "key file " + key_file + ": " + std::strerror(errno);
  struct stat st{};
  if (fstat(key_fd.get(), &st) != 0) return "key file " + key_file + ": " + std::strerror(errno);
  // Any group or other bit refuses: 0640 & 077 is 040, while 0600 and 0400 pass.
  if (st.st_mode & 077) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "key file " + key_file + " may be read by group or others (mode " + mode +
           "); it must be 0600 or stricter";
  }
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return platform_internal::OpenSslError("no TLS server context");
  platform_internal::CommonSetup(ctx.get());
  // Readers do not come back for resumption often enough to pay for tickets.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1)
    return "certificate file " + cert_file + ": " + platform_internal::OpenSslError("unusable");
  {
    // BIO_NOCLOSE leaves the descriptor to key_fd, which closes it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_fd(key_fd.get(), BIO_NOCLOSE), &BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, &EVP_PKEY_free);
    if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1)
      return "key file " + key_file + ": " + platform_internal::OpenSslError("unusable");
  }
  // The key must match the certificate's public key.
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return "key file " + key_file + " does not belong to the certificate in " + cert_file;
  // On any earlier return the new context is freed and the previous one stays in use.
  platform_internal::g_server_ctx = std::move(ctx);
  return "";
}

bool ws_tls_server_ready() { return platform_internal::g_server_ctx != nullptr; }

std::string ws_tls_client_ca_file(const std::string& ca_file) {
  platform_internal::g_client_ca_file = ca_file;
  // Rebuilt at once so a bad file is reported here; after a failure the context stays null and
  // each Client call tries the same file again.
  platform_internal::g_client_ctx.reset();
  std::string error;
  return platform_internal::ClientCtx(&error) ? "" : error;
}

std::string ws_tls_normalize_fingerprint(const std::string& text) {
  std::string hex;
  for (char c : text) {
    // Colons and blanks are skipped anywhere, so "ab:cd…" and "ABCD…" give the same result.
    if (c == ':' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // 64 hex digits are the 32 bytes of a SHA-256 digest.
  if (hex.size() != 64) return "";
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}
