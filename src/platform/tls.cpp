#include "platform/tls.h"

// Not wired into the socket layer yet: every start refuses.

std::string ws_tls_server_init(const std::string&, const std::string&) { return "TLS is not available yet"; }
bool ws_tls_server_ready() { return false; }
int ws_tls_accept_start(SOCKET, int64_t) {
  WSASetLastError(WSAEINVAL);
  return SOCKET_ERROR;
}
int ws_tls_connect_start(SOCKET, const TlsClientOptions&) {
  WSASetLastError(WSAEINVAL);
  return SOCKET_ERROR;
}
bool ws_tls_active(SOCKET) { return false; }
std::string ws_tls_info(SOCKET) { return ""; }
std::string ws_tls_error(SOCKET) { return ""; }
std::string ws_tls_peer_fingerprint(SOCKET) { return ""; }
std::string ws_tls_client_ca_file(const std::string&) { return "TLS is not available yet"; }
std::string ws_tls_normalize_fingerprint(const std::string&) { return ""; }
