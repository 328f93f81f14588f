// TLS on the sockets of wsock.h. The socket layer keeps the state: a socket
// with TLS started keeps its handle, its events and its send queue; only the
// bytes on the wire are encrypted. The event rules of wsock.h hold as they
// stand (FD_READ means decrypted data, FD_CLOSE comes after the last
// decrypted byte, ws_send_file reads the file in chunks as the queue drains).
#pragma once

#include <cstdint>
#include <string>

#include "platform/wsock.h"

// Loads the reader side's certificate chain and key (PEM). Refuses a key file
// that group or others may read (mode must be 0600 or stricter) and says why.
// Returns "" on success, else the error text for the log. Replaces a previous context.
std::string ws_tls_server_init(const std::string& cert_file, const std::string& key_file);
bool ws_tls_server_ready();
// Starts TLS as the server on a connected socket (implicit TLS right after
// ws_accept, or after "382" for STARTTLS). Bytes already queued by ws_send_all
// go out in clear first (the 382 line); bytes sent after this call are held
// and encrypted once the handshake is done. FD_READ comes only for decrypted
// data. A handshake that does not finish within timeout_ms, or fails, ends in
// FD_CLOSE (ECONNABORTED, or ETIMEDOUT for the time-out); ws_tls_error() says why.
int ws_tls_accept_start(SOCKET s, int64_t timeout_ms);

struct TlsClientOptions {
  std::string host;         // name checked against the certificate (SNI too)
  bool verify = true;       // system trust store + host name
  std::string fingerprint;  // SHA-256 of the certificate (hex, colons optional): accepted instead of the chain
  int64_t timeout_ms = 60000;
};
// Starts TLS as the client. Called right after ws_connect (implicit TLS): the
// owner's FD_CONNECT comes after the handshake, with 0 or the error. Called on a
// connected socket (after "382" to STARTTLS): sends are held until the
// handshake is done; a failure ends in FD_CLOSE. ws_tls_error() says why.
int ws_tls_connect_start(SOCKET s, const TlsClientOptions& opt);
bool ws_tls_active(SOCKET s);            // TLS started on this socket
std::string ws_tls_info(SOCKET s);       // "TLSv1.3 TLS_AES_256_GCM_SHA384" once established, else ""
std::string ws_tls_error(SOCKET s);      // why the handshake or the connection failed (certificate, name, time-out, bad record)
std::string ws_tls_peer_fingerprint(SOCKET s);  // SHA-256 hex with colons, for the log line that lets the operator pin it

// Trust anchors (PEM) the client accepts besides the system store; "" keeps
// only the system store. For a private certificate authority (and tests).
// Returns "" or the error text.
std::string ws_tls_client_ca_file(const std::string& ca_file);
// A fingerprint as ws_tls_peer_fingerprint writes it (upper-case hex pairs
// with colons) from one given with or without colons, any case; "" when it
// is not 32 bytes of hex.
std::string ws_tls_normalize_fingerprint(const std::string& text);
