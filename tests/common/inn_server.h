// INN (Debian's inn2) as a real upstream for tests: a private instance in its
// own directory under /tmp, listening on one loopback address and port, with
// nothing shared with a system INN (/etc/news, /var/lib/news, /var/spool/news
// and /run/news are never touched).
//
// Readers connect from anywhere in 127.0.0.0/8 (except the feed address
// below) and reach nnrpd; without credentials reading and posting are open,
// with credentials everything but AUTHINFO answers 480 until AUTHINFO
// USER/PASS succeeds. Test articles are fed by IHAVE/TAKETHIS from
// kInnFeedAddress, the one peer incoming.conf names.
//
// Needs root (innd runs as user news) and the inn2 package. Start() returns
// false with a reason when either is missing; tests then skip:
//   if (!inn.Start(opts)) GTEST_SKIP() << "INN not available: " << inn.Error();
//
// Every process of an instance (innd, its nnrpd children) ends with Stop() or
// the destructor, and also when the test binary dies: a watchdog process
// cleans up when the binary's end of a pipe closes.
//
// Not thread-safe: call from one test thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brisel_test {

// The source address of the fixture's feeding connections. innd answers 401
// to reader commands from a peer, so readers must not use it.
inline constexpr const char* kInnFeedAddress = "127.0.0.254";

struct InnOptions {
  std::string address = "127.0.0.2";
  uint16_t port = 0;                // 0: a free port
  std::vector<std::string> groups;  // created before innd starts
  std::string user;                 // empty: no authentication
  std::string password;
  std::string tz;                   // TZ of innd and nnrpd; empty: none (UTC)
  // More peers whose connections innd takes itself (IHAVE) instead of
  // handing them to nnrpd.
  std::vector<std::string> peers;
  // A certificate and its key (PEM, copied into the instance): nnrpd then
  // takes STARTTLS on the port, and with implicit_tls a second nnrpd
  // (-D -S) serves TLS from the first byte on tls_port (0: a free port).
  std::string tlscertfile;
  std::string tlskeyfile;
  bool implicit_tls = false;
  uint16_t tls_port = 0;
};

struct InnArticle {
  std::string group;    // may be "a,b" to crosspost
  std::string msgid;    // with the angle brackets
  std::string subject;
  std::string body;     // lines end in "\n" or "\r\n"; dot-stuffing is done here
  std::string extra_headers = {};  // more header lines ("Name: value\n" each), if any
};

class InnServer {
 public:
  InnServer() = default;
  ~InnServer();
  InnServer(const InnServer&) = delete;
  InnServer& operator=(const InnServer&) = delete;

  bool Start(const InnOptions& options = {});
  void Stop();
  bool Running() const { return watchdog_ > 0; }
  const std::string& Error() const { return error_; }

  const std::string& Address() const { return options_.address; }
  uint16_t Port() const { return options_.port; }
  uint16_t TlsPort() const { return options_.tls_port; }
  const std::string& Dir() const { return dir_; }
  const InnOptions& Options() const { return options_; }

  // ctlinnd newgroup NAME y.
  bool AddGroup(const std::string& name);

  // One article by IHAVE with a fresh Date. False (reason in Error()) unless
  // innd answered 235.
  bool Post(const std::string& group, const std::string& msgid, const std::string& subject,
            const std::string& body);

  // Many articles on one streaming connection (TAKETHIS, pipelined). make(i)
  // builds article i; it is called once each, in order, so the caller need
  // not hold all of them. True when innd took every one (239).
  bool PostMany(size_t count, const std::function<InnArticle(size_t)>& make);

  // The article as ARTICLE <msgid> serves it to a reader: unstuffed, CRLF
  // line ends, without the final ".". Empty when the reader is refused it.
  std::optional<std::string> ArticleBytes(const std::string& msgid);

  // The full article text the fixture sends for a post (headers + body,
  // CRLF, not dot-stuffed).
  static std::string Compose(const InnArticle& a);

  // One open instance (127.0.0.2, no credentials) for the whole test binary,
  // started on first use and stopped at exit. Each test creates its own
  // groups with AddGroup(). Null when INN cannot run; reason in SharedError().
  static InnServer* Shared();
  static const std::string& SharedError();

 private:
  bool Fail(std::string reason);
  int Run(const std::vector<std::string>& argv);  // as news, with INNCONF; exit code
  bool WriteConfig();
  bool WaitReady();

  InnOptions options_;
  std::string dir_;
  std::string error_;
  pid_t watchdog_ = -1;
  int watchdog_pipe_ = -1;
};

}  // namespace brisel_test
