/*
 * Runs a loopback NNTP server for tests that either plays scripts or hands each command line to a
 * responder. Start() binds a listener and starts an accept thread. Each accepted socket gets a
 * Conn and a thread running RunConnection(), which walks a FakeStep script or asks a FakeSession
 * for one reply per CRLF line. Stop() writes a byte to a self-pipe that every poll also watches,
 * so each blocked wait wakes. mu_ guards the connection list, the recorded lines, the failures and
 * what to serve, and each socket is closed under mu_. NewsDesk answers commands from its own group
 * and article maps.
 */
#include "tests/common/fake_nntp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "tests/common/line_client.h"

namespace brisel_test {
namespace {

using Clock = std::chrono::steady_clock;

// Compares only the first prefix.size() bytes, folding ASCII case per byte; an empty prefix always
// matches.
bool StartsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The Kind argument decides which of text, chunks and ms the connection loop reads; the other
// fields stay empty.
FakeStep Send(std::string bytes) { return {FakeStep::Kind::kSend, std::move(bytes), {}, 0}; }
FakeStep SendChunks(std::vector<std::string> chunks, int gap_ms) {
  return {FakeStep::Kind::kSendChunks, {}, std::move(chunks), gap_ms};
}
FakeStep Expect(std::string prefix) { return {FakeStep::Kind::kExpect, std::move(prefix), {}, 0}; }
FakeStep ExpectAny() { return {FakeStep::Kind::kExpectAny, {}, {}, 0}; }
FakeStep Close() { return {FakeStep::Kind::kClose, {}, {}, 0}; }
FakeStep Reset() { return {FakeStep::Kind::kReset, {}, {}, 0}; }
FakeStep Silent(int ms) { return {FakeStep::Kind::kSilent, {}, {}, ms}; }
FakeStep Hold() { return {FakeStep::Kind::kHold, {}, {}, 0}; }

// One accepted connection. The fd is closed only by its own thread; Stop()
// shuts it down (under mu_) to wake a blocked send.
struct FakeNntp::Conn {
  // Set to -1 under FakeNntp::mu_ once closed, so Stop() never shuts down a descriptor number that
  // may have been reused.
  int fd = -1;
  std::vector<std::string> lines;  // guarded by FakeNntp::mu_
  std::string in;                  // the connection thread's own
  // The read end of the server's stop pipe, shared by every connection.
  int stop_fd = -1;
  // Copied from the server when accepted; 0 means unpaced writes.
  size_t pace_bytes = 0;
  int pace_ms = 0;

  // Waits up to ms (-1: no limit) for input; false when the server stops.
  // Readable data (or EOF) gives true.
  bool WaitReadable(int ms) {
    // If both descriptors are ready, the stop pipe wins and the result is false. A poll error
    // other than EINTR also gives false.
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      int r = poll(p, 2, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return r == 0;  // time-out: not stopped
      // Readable data and EOF both give true here; Fill() tells them apart with recv().
      return !(p[1].revents & POLLIN);
    }
  }
  // A zero time-out makes this a check that never blocks.
  bool Stopped() {
    pollfd p{stop_fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  // Pauses ms while the server runs; false when it stops.
  bool Pause(int ms) {
    pollfd p{stop_fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }
  // Reads what is there into in; false on EOF, error or stop.
  bool Fill(int ms) {
    // A time-out also gets past here, and then recv() finds nothing and returns EAGAIN, so Fill()
    // gives true with in unchanged and drain can re-check its clock.
    if (!WaitReadable(ms)) return false;
    if (Stopped()) return false;
    char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool WriteAll(const char* p, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
      // would kill the test process.
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool Write(const std::string& bytes) {
    if (pace_bytes == 0) return WriteAll(bytes.data(), bytes.size());
    // As an example, 2500 bytes paced at 1000 go out as 1000, 1000 and 500, with a pause before
    // the second and third pieces. A stop during a pause ends the write with false.
    for (size_t off = 0; off < bytes.size(); off += pace_bytes) {
      if (off > 0 && !Pause(pace_ms)) return false;
      if (!WriteAll(bytes.data() + off, std::min(pace_bytes, bytes.size() - off))) return false;
    }
    return true;
  }
};

FakeNntp::~FakeNntp() { Stop(); }

bool FakeNntp::Start(const std::string& address, uint16_t port) {
  // Stopping first lets a running server be started again on a new address.
  Stop();
  address_ = address;
  // An IPv6 address ("::1") listens on IPv6 only, so that a client that
  // reaches it did use IPv6.
  bool v6 = address.find(':') != std::string::npos;
  listen_fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_storage ss{};
  // Both views alias the same storage, and only the one matching v6 is filled and bound.
  auto& sa = reinterpret_cast<sockaddr_in&>(ss);
  auto& sa6 = reinterpret_cast<sockaddr_in6&>(ss);
  bool parsed;
  if (v6) {
    sa6.sin6_family = AF_INET6;
    sa6.sin6_port = htons(port);
    parsed = inet_pton(AF_INET6, address.c_str(), &sa6.sin6_addr) == 1;
  } else {
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    parsed = inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1;
  }
  socklen_t len = v6 ? sizeof sa6 : sizeof sa;
  // getsockname reads back the bound address, which for port 0 holds the port the kernel chose.
  if (!parsed || bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listen_fd_, 128) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0 ||
      pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  port_ = ntohs(v6 ? sa6.sin6_port : sa.sin_port);
  // Started last, so AcceptLoop() only runs once listen_fd_ and the stop pipe are both valid.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// A second call returns at once, because the first call left listen_fd_ at -1.
void FakeNntp::Stop() {
  if (listen_fd_ < 0) return;
  // The stop pipe stays readable from now on: every wait wakes and sees it.
  char b = 1;
  (void)!write(stop_pipe_[1], &b, 1);
  // The acceptor is joined first, so no connection can be added to conns_ or threads_ after they
  // are read below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutting down under mu_ pairs with the close under mu_ in RunConnection(). It wakes a send
    // blocked on a slow client, which the stop pipe alone cannot.
    for (auto& c : conns_)
      if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
    // The threads are moved out so they are joined without holding mu_, since each connection
    // thread takes mu_ to record lines and to close its socket.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  close(listen_fd_);
  listen_fd_ = -1;
  // The pipe is closed only after every thread that polls it has been joined.
  close(stop_pipe_[0]);
  close(stop_pipe_[1]);
  stop_pipe_[0] = stop_pipe_[1] = -1;
}

void FakeNntp::Serve(FakeScript script) { Serve(std::vector<FakeScript>{std::move(script)}); }

void FakeNntp::Serve(std::vector<FakeScript> scripts) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_ = std::move(scripts);
  // The two serving modes exclude each other, and each Serve() clears the other mode.
  make_session_ = nullptr;
}

void FakeNntp::Serve(std::function<FakeSession()> make) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.clear();
  make_session_ = std::move(make);
}

void FakeNntp::SetPacing(size_t piece_bytes, int gap_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  pace_bytes_ = piece_bytes;
  pace_ms_ = gap_ms;
}

// An index that was never accepted gives an empty list rather than an error.
std::vector<std::string> FakeNntp::Lines(size_t connection) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (connection >= conns_.size()) return {};
  return conns_[connection]->lines;
}

std::vector<std::string> FakeNntp::Failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

void FakeNntp::AcceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // Any poll error other than EINTR, or a byte in the stop pipe, ends the loop.
    if (r < 0 || (p[1].revents & POLLIN)) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // With Nagle off, each SendChunks write leaves in its own segment.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Conn>();
    c->fd = fd;
    c->stop_fd = stop_pipe_[0];
    // The lock is held to the end of the iteration, so index matches the Conn's position in conns_
    // and the thread is in threads_ before Stop() can swap the list out.
    std::lock_guard<std::mutex> lock(mu_);
    c->pace_bytes = pace_bytes_;
    c->pace_ms = pace_ms_;
    size_t index = conns_.size();
    conns_.push_back(c);
    ++accepted_;
    ++open_;
    threads_.emplace_back([this, c, index] { RunConnection(c, index); });
  }
}

void FakeNntp::RunConnection(std::shared_ptr<Conn> c, size_t index) {
  FakeScript script;
  std::function<FakeSession()> make;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // With 3 scripts, connection 5 runs scripts[2], since later connections reuse the last one.
    // What to serve is copied under the lock, so a later Serve() does not touch a running
    // connection.
    if (!scripts_.empty()) script = scripts_[std::min(index, scripts_.size() - 1)];
    make = make_session_;
  }
  // Each line is recorded the moment it is consumed; Fill(-1) blocks until data comes, EOF or a
  // stop.
  auto read_line = [&](std::string& line) {
    for (;;) {
      size_t eol = c->in.find("\r\n");
      if (eol != std::string::npos) {
        line = c->in.substr(0, eol);
        c->in.erase(0, eol + 2);
        std::lock_guard<std::mutex> lock(mu_);
        c->lines.push_back(line);
        return true;
      }
      if (!c->Fill(-1)) return false;
    }
  };
  // Records whole lines while discarding input, so tests see what came.
  auto drain = [&](int ms) {
    // A negative ms waits with no limit. A time-out returns true and keeps the connection; EOF or
    // a stop returns false.
    auto until = ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = -1;
      if (ms >= 0) {
        auto now = Clock::now();
        if (now >= until) return true;
        // The extra millisecond keeps rounding down from making poll wake just before the deadline
        // and spin.
        left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
      }
      if (!c->Fill(left)) return false;
      for (size_t eol; (eol = c->in.find("\r\n")) != std::string::npos;) {
        std::lock_guard<std::mutex> lock(mu_);
        c->lines.push_back(c->in.substr(0, eol));
        c->in.erase(0, eol + 2);
      }
    }
  };
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_.push_back("conn " + std::to_string(index) + ": " + what);
  };
  // kGone means the stream already failed, so the socket is closed without a graceful end. kHold
  // means the script ran out, and the client is waited for.
  enum class End { kHold, kClose, kReset, kGone } end = End::kHold;

  if (make) {
    FakeSession session = make();
    if (!c->Write(session.greeting)) end = End::kGone;
    std::string line;
    while (end == End::kHold) {
      if (!read_line(line)) {
        end = End::kGone;
        break;
      }
      // A session without a responder answers every line with 500. After a failed write the
      // reply's kClose or kReset is ignored.
      FakeReply r = session.respond ? session.respond(line) : FakeReply("500 What?\r\n");
      if (!r.bytes.empty() && !c->Write(r.bytes)) end = End::kGone;
      else if (r.after == FakeReply::After::kClose) end = End::kClose;
      else if (r.after == FakeReply::After::kReset) end = End::kReset;
    }
  } else {
    for (const FakeStep& s : script) {
      bool ok = true;
      std::string line;
      switch (s.kind) {
        case FakeStep::Kind::kSend:
          ok = c->Write(s.text);
          break;
        case FakeStep::Kind::kSendChunks:
          for (size_t i = 0; ok && i < s.chunks.size(); ++i) {
            // The pause comes before every chunk after the first, and a stop during it skips the
            // remaining writes.
            if (i > 0) ok = c->Pause(s.ms);
            ok = ok && c->Write(s.chunks[i]);
          }
          break;
        case FakeStep::Kind::kExpect:
          if (!read_line(line)) {
            fail("expected \"" + s.text + "\", got end of stream");
            ok = false;
          } else if (!StartsWithNoCase(line, s.text)) {
            fail("expected \"" + s.text + "\", got \"" + line + "\"");
            // A mismatched line gets a graceful close, while EOF counts as kGone because the peer
            // is already gone.
            end = End::kClose;
            ok = false;
          }
          break;
        case FakeStep::Kind::kExpectAny:
          ok = read_line(line);
          break;
        case FakeStep::Kind::kClose:
          end = End::kClose;
          break;
        case FakeStep::Kind::kReset:
          end = End::kReset;
          break;
        case FakeStep::Kind::kSilent:
          ok = drain(s.ms);
          break;
        case FakeStep::Kind::kHold:
          break;
      }
      if (!ok && end == End::kHold) end = End::kGone;
      // A Hold step ends the script early, leaving end at kHold, which the drain below handles.
      if (!ok || end != End::kHold || s.kind == FakeStep::Kind::kHold) break;
    }
  }

  // Lines the client sends after the script ends are still recorded until it closes or the server
  // stops.
  if (end == End::kHold) drain(-1);
  if (end == End::kReset) {
    // Linger on with a zero time-out makes the close below send a reset instead of a FIN.
    linger l{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (end == End::kClose) {
    // Closing with unread input would send a reset: let the client see the
    // end of the stream and close first.
    shutdown(c->fd, SHUT_WR);
    drain(2000);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Closed under mu_, so Stop() either shuts the socket down before this or sees fd as -1.
    close(c->fd);
    c->fd = -1;
  }
  --open_;
}

// ---- NewsDesk ----

NewsDesk::NewsDesk() = default;

void NewsDesk::AddGroup(const std::string& group) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] creates the group empty if it is missing and leaves an existing group's articles
  // alone.
  groups_[group];
}

NewsDesk::SharedBody NewsDesk::Body(const std::string& body) {
  // The terminating ".\r\n" is added here, so a shared body can be written out unchanged after any
  // reply line.
  return std::make_shared<const std::string>(StuffBody(body) + ".\r\n");
}

void NewsDesk::AddArticle(const std::string& group, const std::string& msgid, const std::string& text) {
  // Without a blank line the whole text becomes the head and the body is empty. Otherwise the head
  // keeps the CRLF of its last header line (sep + 2), and the body starts after the blank line
  // (sep + 4).
  size_t sep = text.find("\r\n\r\n");
  Article a;
  a.head = sep == std::string::npos ? StuffBody(text, false) : text.substr(0, sep + 2);
  a.body = Body(sep == std::string::npos ? std::string() : text.substr(sep + 4));
  std::lock_guard<std::mutex> lock(mu_);
  articles_[msgid] = std::move(a);
  // The article number in the group is the id's position plus one, in the order of adding.
  groups_[group].ids.push_back(msgid);
}

void NewsDesk::AddArticle(const std::string& group, const std::string& msgid, const std::string& subject,
                          SharedBody body) {
  Article a{MakeHead(group, msgid, subject), std::move(body)};
  std::lock_guard<std::mutex> lock(mu_);
  articles_[msgid] = std::move(a);
  groups_[group].ids.push_back(msgid);
}

std::string NewsDesk::Text(const std::string& msgid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = articles_.find(msgid);
  if (it == articles_.end()) return {};
  std::string out = it->second.head + "\r\n";
  const std::string& w = *it->second.body;
  // Undoes dot-stuffing line by line: "..x\r\n" becomes ".x\r\n", and the lone "." line that ends
  // the body stops the loop.
  for (size_t pos = 0; pos < w.size();) {
    size_t eol = w.find("\r\n", pos);
    if (eol == pos + 1 && w[pos] == '.') break;  // the final "."
    if (w[pos] == '.') ++pos;
    out.append(w, pos, eol + 2 - pos);
    pos = eol + 2;
  }
  return out;
}

std::string NewsDesk::MakeHead(const std::string& group, const std::string& msgid, const std::string& subject) {
  return "From: Brisel Test <test@example.com>\r\nNewsgroups: " + group + "\r\nSubject: " + subject +
         "\r\nMessage-ID: " + msgid + "\r\nDate: Thu, 01 Jan 2026 12:00:00 +0000\r\n";
}

std::string NewsDesk::MakeArticle(const std::string& group, const std::string& msgid,
                                  const std::string& subject, const std::string& body) {
  return MakeHead(group, msgid, subject) + "\r\n" + StuffBody(body, false);
}

// Each call of the returned function builds a fresh session with its own State, so group choice
// and login belong to one connection. The captured this means the desk must outlive the server.
std::function<FakeSession()> NewsDesk::Sessions() {
  return [this] {
    FakeSession s;
    s.greeting = greeting + "\r\n";
    struct State {
      std::string group;
      bool authed = false;
      bool user_given = false;
    };
    auto st = std::make_shared<State>();
    s.respond = [this, st](const std::string& line) {
      return Answer(line, st->group, st->authed, st->user_given);
    };
    return s;
  };
}

FakeReply NewsDesk::Answer(const std::string& line, std::string& current_group, bool& authed,
                           bool& user_given) {
  // Only the verb is uppercased; group names, message-ids and credentials keep their case.
  size_t sp = line.find(' ');
  std::string verb = Upper(line.substr(0, sp));
  std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  if (verb == "QUIT") return {"205 bye\r\n", FakeReply::After::kClose};
  if (verb == "AUTHINFO") {
    // With no user configured, every AUTHINFO answers 502 whatever its argument.
    if (user.empty()) return "502 authentication unavailable\r\n";
    std::string sub = Upper(arg.substr(0, arg.find(' ')));
    std::string value = arg.find(' ') == std::string::npos ? "" : arg.substr(arg.find(' ') + 1);
    if (sub == "USER") {
      // A wrong user still gets 381, so a failure shows only at PASS.
      user_given = value == user;
      return "381 password please\r\n";
    }
    if (sub == "PASS") {
      if (user_given && value == password) {
        authed = true;
        return "281 authentication accepted\r\n";
      }
      return "481 authentication failed\r\n";
    }
    return "501 unknown AUTHINFO\r\n";
  }
  // QUIT and AUTHINFO are handled above, so they work before login; every other command is refused
  // until authed.
  if (require_auth && !authed) return "480 authentication required\r\n";
  if (verb == "MODE" && Upper(arg) == "READER") return mode_reader_reply + "\r\n";
  if (verb == "DATE") return "111 " + date + "\r\n";
  if (verb == "GROUP") {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = groups_.find(arg);
    if (it == groups_.end()) return "411 no such group\r\n";
    current_group = arg;
    size_t n = it->second.ids.size();
    // As an example, 3 articles give "211 3 1 3 alt.x". An empty group gives "211 0 0 0 alt.x",
    // with 0 as the first number.
    return "211 " + std::to_string(n) + " " + std::to_string(n ? 1 : 0) + " " + std::to_string(n) + " " +
           arg + "\r\n";
  }
  if (verb == "ARTICLE" || verb == "HEAD" || verb == "BODY" || verb == "STAT")
    return ServeArticle(verb, arg, current_group);
  return "500 What?\r\n";
}

FakeReply NewsDesk::ServeArticle(const std::string& verb, const std::string& arg, const std::string& group) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = arg;
  std::string number = "0";
  // An argument starting with '<' is a message-id, and the number in the reply stays "0". Anything
  // else is read as a number in the current group. An empty argument reads as 0 and gives 423, or
  // 412 when no group is selected.
  if (arg.empty() || arg[0] != '<') {
    auto g = groups_.find(group);
    if (g == groups_.end()) return "412 no group selected\r\n";
    size_t n = static_cast<size_t>(std::strtoul(arg.c_str(), nullptr, 10));
    if (n == 0 || n > g->second.ids.size()) return "423 no such article number\r\n";
    id = g->second.ids[n - 1];
    number = std::to_string(n);
  }
  auto it = articles_.find(id);
  if (it == articles_.end()) return "430 no such article\r\n";
  const Article& a = it->second;
  if (verb == "STAT") return "223 " + number + " " + id + "\r\n";
  std::string intro = (verb == "ARTICLE" ? "220 " : verb == "HEAD" ? "221 " : "222 ") + number + " " + id + "\r\n";
  // A head is already CRLF-terminated per line, so only the end mark is added. The body carries
  // its own end mark.
  if (verb == "HEAD") return intro + a.head + ".\r\n";
  std::string out;
  // Reserving up front copies a large shared body only once into the reply.
  out.reserve(intro.size() + a.head.size() + 2 + a.body->size());
  out = intro;
  if (verb == "ARTICLE") out += a.head + "\r\n";
  out += *a.body;
  return out;
}

}  // namespace brisel_test
