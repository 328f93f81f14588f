// A plain blocking NNTP client for test peers and their self-tests: one
// connection, line reads with a receive time-out, multi-line blocks
// unstuffed. Not for the code under test (which never blocks).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace brisel_test {

class LineClient {
 public:
  LineClient() = default;
  ~LineClient() { Close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Connects to address:port, from source when given (a loopback address).
  bool Connect(const std::string& address, uint16_t port, const std::string& source = {},
               int timeout_ms = 10000) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!source.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      if (inet_pton(AF_INET, source.c_str(), &src.sin_addr) != 1 ||
          bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        Close();
        return false;
      }
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      Close();
      return false;
    }
    return true;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    buf_.clear();
    pos_ = 0;
  }
  bool Open() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool SendLine(std::string_view line) { return Send(std::string(line) + "\r\n"); }

  // One line without its CRLF; nullopt on close, error or time-out.
  std::optional<std::string> ReadLine() {
    for (;;) {
      size_t eol = buf_.find("\r\n", pos_);
      if (eol != std::string::npos) {
        std::string line = buf_.substr(pos_, eol - pos_);
        pos_ = eol + 2;
        if (pos_ > 65536) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return line;
      }
      char chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The status code of the next line, 0 when none came.
  int ReadCode(std::string* line_out = nullptr) {
    auto line = ReadLine();
    if (!line || line->size() < 3) return 0;
    if (line_out) *line_out = *line;
    return std::atoi(line->substr(0, 3).c_str());
  }

  // A multi-line block up to the "." line: unstuffed, each line with CRLF,
  // the "." line not included.
  std::optional<std::string> ReadBlock() {
    std::string out;
    for (;;) {
      auto line = ReadLine();
      if (!line) return std::nullopt;
      if (*line == ".") return out;
      std::string_view l = *line;
      if (!l.empty() && l[0] == '.') l.remove_prefix(1);
      out.append(l);
      out.append("\r\n");
    }
  }

  // Sends a command and returns the code of its reply.
  int Command(std::string_view line, std::string* reply = nullptr) {
    if (!SendLine(line)) return 0;
    return ReadCode(reply);
  }

 private:
  int fd_ = -1;
  std::string buf_;
  size_t pos_ = 0;
};

// CRLF line ends, and dot-stuffing unless stuff is false, for a body whose
// lines end in "\n" or "\r\n" (a last line without an end gets one). No
// final ".".
inline std::string StuffBody(std::string_view body, bool stuff = true) {
  std::string out;
  out.reserve(body.size() + body.size() / 64 + 2);
  while (!body.empty()) {
    size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (stuff && !line.empty() && line[0] == '.') out.push_back('.');
    out.append(line);
    out.append("\r\n");
  }
  return out;
}

}  // namespace brisel_test
