// A scripted NNTP server for tests of the upstream engine. It listens on a
// loopback address and serves every connection on a thread of its own, so
// the code under test can run its loop on the test thread while the fake
// answers (threads are fine in a test peer).
//
// Each connection either runs a script of steps or, in responder mode, gets
// a greeting and then one answer per command line. NewsDesk is a ready
// responder over a map of groups and articles.
//
//   FakeNntp fake;
//   ASSERT_TRUE(fake.Start());
//   fake.Serve({Send("200 hi\r\n"), Expect("MODE READER"), Send("200 ok\r\n"), Close()});
//   ... connect the engine to fake.Address():fake.Port() ...
//   EXPECT_EQ(fake.Lines(0), (std::vector<std::string>{"MODE READER"}));
//   EXPECT_TRUE(fake.Failures().empty());
//
// Every accessor is thread-safe. Stop() (and the destructor) wakes and joins
// every thread and closes every socket.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brisel_test {

struct FakeStep {
  enum class Kind { kSend, kSendChunks, kExpect, kExpectAny, kClose, kReset, kSilent, kHold };
  Kind kind;
  std::string text;                 // kSend: bytes; kExpect: prefix
  std::vector<std::string> chunks;  // kSendChunks
  int ms = 0;                       // kSendChunks: gap; kSilent: duration
};
using FakeScript = std::vector<FakeStep>;

// The bytes in one write() (or in paced pieces, see SetPacing).
FakeStep Send(std::string bytes);
// Separate writes with gap_ms between them (TCP_NODELAY is on), so that the
// client sees separate reads.
FakeStep SendChunks(std::vector<std::string> chunks, int gap_ms);
// Reads one CRLF-terminated command line and compares its start with prefix,
// ignoring case. On a mismatch (or EOF) records a failure and closes.
FakeStep Expect(std::string prefix);
FakeStep ExpectAny();
// Graceful close: FIN, then reads until the client closes (at most 2 s).
FakeStep Close();
// Close with SO_LINGER 0: the client sees a reset.
FakeStep Reset();
// Reads and discards for ms, answering nothing.
FakeStep Silent(int ms);
// Reads and discards until the client closes or the server stops.
FakeStep Hold();
// A script that ends without Close() or Reset() holds the connection.

// What a responder answers to one line: bytes to write (may be empty), then
// optionally a close. Converts from a string.
struct FakeReply {
  enum class After { kNothing, kClose, kReset };
  std::string bytes;
  After after = After::kNothing;
  FakeReply() = default;
  FakeReply(std::string b, After a = After::kNothing) : bytes(std::move(b)), after(a) {}
  FakeReply(const char* b) : bytes(b) {}
};
using FakeResponder = std::function<FakeReply(const std::string& line)>;

// One connection in responder mode: the greeting (sent as is; add CRLF)
// and the answers. Made fresh for each connection, so it may keep state.
struct FakeSession {
  std::string greeting;
  FakeResponder respond;
};

class FakeNntp {
 public:
  FakeNntp() = default;
  ~FakeNntp();
  FakeNntp(const FakeNntp&) = delete;
  FakeNntp& operator=(const FakeNntp&) = delete;

  // Listens on address:port (0: a port the kernel picks); an IPv6 address
  // ("::1") listens on IPv6 only. Set what to serve
  // before or after; a connection takes whatever is set when it is accepted.
  bool Start(const std::string& address = "127.0.0.1", uint16_t port = 0);
  void Stop();

  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }

  // Every connection runs this script.
  void Serve(FakeScript script);
  // Connection i runs scripts[i]; later ones run the last script.
  void Serve(std::vector<FakeScript> scripts);
  // Every connection gets a session made by make().
  void Serve(std::function<FakeSession()> make);

  // Writes every Send and every reply in pieces of at most piece_bytes with
  // gap_ms between them (0 bytes: no pacing). For throttled clients.
  void SetPacing(size_t piece_bytes, int gap_ms);

  int Accepted() const { return accepted_; }
  int OpenConnections() const { return open_; }
  // The command lines connection i sent (without CRLF), in order.
  std::vector<std::string> Lines(size_t connection) const;
  // Every Expect that did not match, "conn N: expected X, got Y".
  std::vector<std::string> Failures() const;

 private:
  struct Conn;
  void AcceptLoop();
  void RunConnection(std::shared_ptr<Conn> c, size_t index);

  std::string address_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::vector<FakeScript> scripts_;
  std::function<FakeSession()> make_session_;
  std::vector<std::string> failures_;
  size_t pace_bytes_ = 0;
  int pace_ms_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
};

// A small news server as a responder: groups, articles by message-id and by
// number, AUTHINFO, MODE READER, DATE, QUIT. Configure before serving;
// AddArticle() may also be called while connections run.
class NewsDesk {
 public:
  std::string greeting = "200 fake news server ready (posting ok)";
  std::string mode_reader_reply = "200 reader mode, posting ok";
  // With a user set, AUTHINFO USER answers 381 and PASS 281 or 481; without
  // one, AUTHINFO answers 502. require_auth makes other commands answer 480
  // until then.
  std::string user;
  std::string password;
  bool require_auth = false;
  std::string date = "20260101120000";

  // A body in wire form (CRLF, dot-stuffed, ending in ".\r\n"), made once
  // and shared by as many articles as wanted: thousands of large articles
  // then cost one body.
  using SharedBody = std::shared_ptr<const std::string>;
  static SharedBody Body(const std::string& body);  // lines end in "\n" or "\r\n"

  NewsDesk();
  // Articles are numbered 1, 2, ... within their group in order of adding.
  // text: headers, blank line, body, with CRLF line ends, not dot-stuffed.
  void AddArticle(const std::string& group, const std::string& msgid, const std::string& text);
  // The headers of MakeArticle() over a shared body.
  void AddArticle(const std::string& group, const std::string& msgid, const std::string& subject,
                  SharedBody body);
  void AddGroup(const std::string& group);
  // The article as a reader gets it: unstuffed, CRLF, no final "."; empty
  // when unknown.
  std::string Text(const std::string& msgid);
  // From, Newsgroups, Subject, Message-ID and Date headers over body.
  static std::string MakeArticle(const std::string& group, const std::string& msgid,
                                 const std::string& subject, const std::string& body);
  static std::string MakeHead(const std::string& group, const std::string& msgid,
                              const std::string& subject);

  // Serve with fake.Serve(desk.Sessions()). The desk must outlive the server.
  std::function<FakeSession()> Sessions();

 private:
  struct Article {
    std::string head;  // header lines, each with CRLF, no blank line
    SharedBody body;   // wire form
  };
  struct Group {
    std::vector<std::string> ids;  // number i+1
  };
  FakeReply Answer(const std::string& line, std::string& current_group, bool& authed,
                   bool& user_given);
  FakeReply ServeArticle(const std::string& verb, const std::string& arg, const std::string& group);

  std::mutex mu_;
  std::unordered_map<std::string, Article> articles_;
  std::map<std::string, Group> groups_;
};

}  // namespace brisel_test
