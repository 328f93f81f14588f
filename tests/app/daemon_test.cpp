// The daemon as an operator meets it: started in a fresh start directory,
// driven with brisel-ctl and signals, stopped regularly or not.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "tests/common/fake_nntp.h"
#include "tests/common/free_port.h"
#include "tests/common/inn_server.h"
#include "tests/common/tls_cert.h"

namespace {

// Returns the file's bytes unchanged, or an empty string when the file cannot be opened, so a
// missing file reads as empty text.
std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// True for anything stat can reach, including directories and the control socket.
bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

// code is the command's exit status, or -1 when it could not be run or did not exit normally; out
// is its merged output.
struct Result {
  int code;
  std::string out;
};

// Runs a command line through popen in `dir`, capturing its output.
Result Shell(const std::string& cmd) {
  Result r{-1, {}};
  // stderr goes into the same pipe, so error replies land in out beside normal ones.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  // A command ended by a signal reports -1, the same as one that never started.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A blocking NNTP client for the tests (reads time out after 10 seconds).
class NntpClient {
 public:
  // The greeting is read only when connect succeeds; otherwise greeting() stays empty, which the
  // tests' prefix checks then reject.
  explicit NntpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The receive timeout makes a silent server end Line() with eof instead of hanging the test.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) greeting_ = Line();
  }
  ~NntpClient() { close(fd_); }
  const std::string& greeting() const { return greeting_; }
  // One line without its CR LF; "" (and eof) when the connection ended.
  std::string Line() {
    for (;;) {
      // Complete lines already buffered are returned before any new read, so one recv that holds
      // several replies serves several calls.
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      char b[65536];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      // On a closed connection, an error or a timeout, any partial line in the buffer is returned
      // and the buffer emptied; eof_ then stops Text and Lines.
      if (n <= 0) {
        eof_ = true;
        std::string l;
        l.swap(pending_);
        return l;
      }
      pending_.append(b, static_cast<size_t>(n));
    }
  }
  // Appends CR LF and returns the first reply line; a multi-line body must then be read with Text
  // or Lines.
  std::string Cmd(const std::string& c) {
    Send(c + "\r\n");
    return Line();
  }
  // The lines of a multi-line answer up to the final ".".
  std::string Text() {
    std::string t;
    // Stops at the lone dot or at eof; dot-stuffed lines are kept exactly as sent.
    for (std::string l = Line(); l != "." && !eof_; l = Line()) t += l + "\n";
    return t;
  }
  // The lines of a multi-line answer up to the final ".", one entry each.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (std::string l = Line(); l != "." && !eof_; l = Line()) out.push_back(l);
    return out;
  }
  bool Send(const std::string& data) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. The
    // result is true only when the whole buffer went out in one call.
    return send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string greeting_;
  std::string pending_;
};

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brisel-daemon-XXXXXX";
    // mkdtemp replaces the X's in tmpl itself, so each test gets a fresh, empty start directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Kills any daemon the test left running before its directory is removed.
    Stop(SIGKILL);
    Shell("rm -rf '" + dir_ + "'");
  }
  void WriteIni(const std::string& text) {
    std::ofstream f(dir_ + "/brisel.ini", std::ios::binary);
    f << text;
  }
  // The child runs the daemon from the start directory with stdout appended to stdout.txt, so the
  // output of every start within a test accumulates there. Exit 127 means chdir or execv failed.
  // Start does not set pid_; the caller stores it so that Stop and TearDown can see it.
  pid_t Start(const std::vector<std::string>& args = {}) {
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      FILE* out = freopen("stdout.txt", "ab", stdout);
      (void)out;
      std::vector<char*> argv{const_cast<char*>(BRISEL_BIN)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(BRISEL_BIN, argv.data());
      _exit(127);
    }
    return pid;
  }
  // Waits until the control channel answers.
  bool WaitReady(pid_t pid) {
    // Up to 200 tries 25 ms apart, about 5 seconds; a daemon that has already exited ends the wait
    // early with false.
    for (int i = 0; i < 200; ++i) {
      if (Ctl("status").code == 0) return true;
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  // One command over the control socket without starting brisel-ctl.
  std::string CtlDirect(const std::string& cmd) {
    // Connects to brisel.sock in the start directory without starting a child process, so a
    // hundred calls stay cheap.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s/brisel.sock", dir_.c_str());
    std::string in;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      std::string line = cmd + "\n";
      (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL);
      // Closing the write side marks the end of the command; the reply is read until the daemon
      // closes the connection.
      shutdown(fd, SHUT_WR);
      char buf[4096];
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return in;
  }
  // Runs the control program against this test's directory and returns its exit code and merged
  // output.
  Result Ctl(const std::string& cmd) { return Shell(std::string(BRISEL_CTL_BIN) + " --dir '" + dir_ + "' " + cmd); }
  // Exit code of pid, -1 when it did not end within the time.
  int Wait(pid_t pid, int ms = 10000) {
    // Polls every 10 ms for up to ms milliseconds. A normal exit gives its code and a signal gives
    // 128 plus its number, so SIGKILL reads 137. Reaping the fixture's own daemon also clears
    // pid_.
    for (int i = 0; i < ms / 10; ++i) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        if (pid == pid_) pid_ = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  void Stop(int sig) {
    // Does nothing when no daemon is recorded; otherwise it signals the daemon and waits up to 10
    // seconds.
    if (pid_ > 0) {
      kill(pid_, sig);
      Wait(pid_);
      pid_ = 0;
    }
  }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  pid_t pid_ = 0;
};

// Minimal settings shared by most tests; its four lines matter where warnings quote line numbers.
const char* kIni = "[server]\r\nMyNNTP=0\r\nMyHTTP=0\r\nfRepair=1\r\n";

TEST_F(Daemon, RegularLifeInAnEmptyStartDirectory) {
  WriteIni(kIni);
  pid_ = Start();
  // The first start creates the directory tree, the lock, the running log and the control socket.
  ASSERT_TRUE(WaitReady(pid_));
  for (const char* d : {"data", "log", "bag", "msg", "server", "temp", "hosts", "Jobs", "Files", "Temp", "Base"})
    EXPECT_TRUE(Exists(P(d))) << d;
  EXPECT_TRUE(Exists(P("log.tmp")));
  EXPECT_TRUE(Exists(P("lock.dat")));
  struct stat st;
  ASSERT_EQ(stat(P("brisel.sock").c_str(), &st), 0);
  // Only the owner may read or write the control socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result s = Ctl("status");
  EXPECT_NE(s.out.find("state: running"), std::string::npos) << s.out;
  // As many connections as the open-files limit allows, not a fixed 90.
  size_t at = s.out.find("connections: 0 of ");
  ASSERT_NE(at, std::string::npos) << s.out;
  // 18 is the length of "connections: 0 of ", so atoi reads the limit that follows it.
  EXPECT_GT(std::atoi(s.out.c_str() + at + 18), 90) << s.out;
  Result bad = Ctl("no-such-command");
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("unknown command"), std::string::npos);
  Result rel = Ctl("reload");
  EXPECT_EQ(rel.code, 0);
  EXPECT_NE(rel.out.find("Server parameters reloaded."), std::string::npos) << rel.out;
  EXPECT_NE(Ctl("trace ioDsp on").out.find("ioDsp=1"), std::string::npos);

  // SIGTERM is a regular stop: exit 0, a shutdown marker, and the lock, running log and socket
  // removed.
  kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(pid_), 0);
  std::string marker = ReadFile(P("data/shutdown.ini"));
  // rfind at position 0 checks that the marker starts with this text.
  EXPECT_EQ(marker.rfind("[shutdown]\r\ntime=", 0), 0u) << marker;
  EXPECT_FALSE(Exists(P("lock.dat")));
  EXPECT_FALSE(Exists(P("log.tmp")));
  EXPECT_FALSE(Exists(P("brisel.sock")));
  // The running log was filed as the first numbered log and holds both the start and the shutdown
  // line.
  std::string log = ReadFile(P("log/log00001.txt"));
  EXPECT_NE(log.find("startup complete"), std::string::npos);
  EXPECT_NE(log.find("----------> Server shutdown"), std::string::npos);

  // The next start finds the marker, removes it and says nothing of a bad shutdown.
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  EXPECT_FALSE(Exists(P("data/shutdown.ini")));
  Result q = Ctl("quickexit");
  // quickexit ends the run with status 9, unlike exit and SIGTERM, which end with 0.
  EXPECT_EQ(Wait(pid_), 9) << q.out;
}

// A typo in the settings file is named at start and in the reply to
// reload, with its section and line.
TEST_F(Daemon, UnknownSettingsKeysAreNamedAtStartAndOnReload) {
  WriteIni(std::string(kIni) + "send_byte=0\r\n");
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  EXPECT_NE(ReadFile(P("!warning.log")).find("brisel.ini: unknown key send_byte in [server] (line 5)"),
            std::string::npos)
      << ReadFile(P("!warning.log"));
  WriteIni(std::string(kIni) + "[sever]\r\nexpire_days=3\r\n[server]\r\nexpire_dayz=3\r\n");
  Result rel = Ctl("reload");
  EXPECT_EQ(rel.code, 0);
  EXPECT_NE(rel.out.find("Server parameters reloaded."), std::string::npos) << rel.out;
  EXPECT_NE(rel.out.find("brisel.ini: unknown section [sever] (line 5)"), std::string::npos) << rel.out;
  EXPECT_NE(rel.out.find("brisel.ini: unknown key expire_dayz in [server] (line 8)"), std::string::npos) << rel.out;
  // A reload checks only the file as it is now, and the first file's bad key is no longer in it.
  EXPECT_EQ(rel.out.find("send_byte"), std::string::npos) << rel.out;
}

// Replies say what happened: a short run answers with its outcome, a
// confirmation asks for "yes", and a pattern adds the groups of the
// servers' lists that match.
TEST_F(Daemon, ControlRepliesSayWhatHappened) {
  WriteIni(kIni);
  // grp-sum.dat is written before the start: five groups, two under alt.bin and one odd name that
  // matches alt.odd*.
  Shell("mkdir -p '" + P("data") + "'");
  std::ofstream(P("data/grp-sum.dat"), std::ios::binary)
      << "alt.bin.a y\r\nalt.bin.b y\r\nalt.odd!x y\r\nalt.text y\r\ncomp.x m\r\n";
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  struct Case {
    const char* cmd;
    int code;
    const char* reply;
  } const cases[] = {
      {"group-add 'alt.bin.*'", 0, "added 2 groups matching alt.bin.*: alt.bin.a, alt.bin.b"},
      {"group-add 'alt.bin.*'", 1, "error: every group matching alt.bin.* is carried already"},
      {"group-add 'sci.*'", 1, "error: no group of the servers' group lists matches sci.*"},
      {"group-add 'alt.odd*'", 1, "error: none of the 1 groups matching alt.odd* could be added (see the log)"},
      {"expire wait", 0, "expiry of all groups done: 0 articles expired"},
      {"verify wait", 0, "quick verification of all groups done: 0 minor findings corrected, 0 needing repair"},
      {"repair alt.bin.a wait", 0, "repair of alt.bin.a done"},
      {"download-multi all-headers", 1, "refused: all-headers fetches every header of every group again"},
      {"download-multi all-headers", 1, "add yes to confirm"},
      {"host-add 127.0.0.1 9", 0, "added"},
      {"download-from 127.0.0.1 9 all-headers", 1, "not done: Fetch every header of every group again (a lot of "
                                                   "data)? (add yes to confirm)"},
      {"download-multi all-headers yes", 0, "download jobs queued"},
  };
  // The cases run in order against one daemon, so later ones see earlier effects: the second
  // group-add finds both alt.bin groups carried, and download-from works on the host just added.
  for (const Case& c : cases) {
    Result r = Ctl(c.cmd);
    EXPECT_EQ(r.code, c.code) << c.cmd << ": " << r.out;
    EXPECT_NE(r.out.find(c.reply), std::string::npos) << c.cmd << ": " << r.out;
    // No reply may fall back to a generic started text or ask an interactive question.
    EXPECT_EQ(r.out.find("started; see status"), std::string::npos) << c.cmd << ": " << r.out;
    EXPECT_EQ(r.out.find("Are you sure"), std::string::npos) << c.cmd << ": " << r.out;
  }
}

TEST_F(Daemon, GroupAndHostCommands) {
  WriteIni(kIni);
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  // An empty base starts with the announce group.
  EXPECT_NE(Ctl("groups").out.find("1 brisel.announce code 1"), std::string::npos) << Ctl("groups").out;
  struct Case {
    const char* cmd;
    int code;
    const char* reply;
  };
  // The cases depend on their order: hosts 1 and 2 are the multi1.ini and multi2.ini entries
  // created here, and the following deletions, switches and reloads act on them in sequence.
  const Case cases[] = {
      {"group-add ../x", 1, "error: not a group name"},
      {"group-add a/../../b", 1, "error: not a group name"},
      {"group-add alt.test", 0, "added alt.test"},
      {"group-add alt.test", 1, "error: the group exists already"},
      {"group-delete alt.test", 1, "refused: add yes"},
      {"group-delete alt.test yes", 0, "deleted alt.test"},
      {"group-delete alt.none yes", 1, "error: no such group"},
      {"groups-find-lost", 0, "0 lost group(s) found"},
      {"host-add news.example.com 119 user=me pass=s3cret", 0, "added host 1 (multi1.ini)"},
      // The same server and port again would be a second entry nobody can
      // tell from the first: the reply names the one there is.
      {"host-add news.example.com tls=implicit", 1,
       "error: news.example.com:119 is host 1 already (multi1.ini): change that file and run hosts-reload, or "
       "host-delete 1 yes and add it again (a #TAG after the name adds a second entry)"},
      {"host-add NEWS.example.com 119", 1, "is host 1 already"},
      {"host-add news.example.com#two 119", 0, "added host 2 (multi2.ini)"},
      {"host-delete 2 yes", 0, "host 2 deleted"},
      {"host-off 1", 0, "host 1 switched off"},
      {"host-on 1", 0, "host 1 switched on"},
      {"hosts-reload", 0, "1 news.example.com:119 usenet"},
      {"host-delete 1", 1, "refused: add yes"},
      {"host-delete 1 yes", 0, "host 1 deleted"},
      {"host-on 1", 1, "error: no such host"},
  };
  for (const Case& c : cases) {
    Result r = Ctl(c.cmd);
    EXPECT_EQ(r.code, c.code) << c.cmd << ": " << r.out;
    EXPECT_NE(r.out.find(c.reply), std::string::npos) << c.cmd << ": " << r.out;
  }
  // Neither traversal name created a file or directory in the start directory.
  EXPECT_FALSE(Exists(P("x")));
  EXPECT_FALSE(Exists(P("b")));
  // A deleted group's data is moved under deleted.grp, not erased.
  EXPECT_TRUE(Exists(P("deleted.grp/alt.test/!data.txt")));
  // Deleting host 1 removed its settings file.
  EXPECT_FALSE(Exists(P("Jobs/multi1.ini")));
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
  std::string log = ReadFile(P("log/log00001.txt"));
  EXPECT_NE(log.find("Control: host-add news.example.com"), std::string::npos);
  // The command line is logged with the password left out.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

// Values that name files or reach the server settings are checked where
// they enter: ports are 1 to 65535 in whole digits, servers are host names
// or addresses, groups are group names. A refusal says why and leaves no
// file behind; what passes is listed with its settings.
TEST_F(Daemon, BadControlArgumentsAreRefused) {
  WriteIni(kIni);
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add alt.test").code, 0);
  // 5000 characters, far beyond any valid host name.
  const std::string longname(5000, 'a');
  struct Case {
    std::string cmd;
    std::string reply;
  };
  const Case cases[] = {
      {"host-add 127.0.0.1 99999", "error: not a port (1 to 65535): 99999"},
      {"host-add 127.0.0.1 119abc", "error: not a port (1 to 65535): 119abc"},
      {"host-add 127.0.0.1 0", "error: not a port"},
      {"host-add 127.0.0.1 +119", "error: not a port"},
      {"host-add ../../evilhost", "error: not a host name or address: ../../evilhost"},
      {"host-add /tmp/evilabs", "error: not a host name or address"},
      {"host-add 'a;b'", "error: not a host name or address: a;b"},
      {"host-add 'evil%n%s%s'", "error: not a host name or address"},
      {"host-add " + longname, "error: not a host name or address"},
      {"host-add 999.0.0.1", "error: not a host name or address"},
      {"host-add 127.0.0.1 1190 tls=maybe", "error: tls is none, implicit or starttls"},
      {"host-add 127.0.0.1 1190 tls=implicit tls_fingerprint=zz", "tls_fingerprint is not a SHA-256 fingerprint"},
      {"host-add 127.0.0.1 1190 tls_fingerprint=" + std::string(64, 'a'), "tls_fingerprint needs tls="},
      {"host-add 127.0.0.1 1190 connections=0", "error: connections is 1 to 50"},
      {"host-add 127.0.0.1 1190 connections=51", "error: connections is 1 to 50"},
      {"host-add 127.0.0.1 1190 connections=2x", "error: connections is 1 to 50"},
      {"host-add 127.0.0.1 1190 user=me", "user and pass go together"},
      {"host-add 127.0.0.1 1190 1191", "error: host-add SERVER"},
      {"test-connection 127.0.0.1 119abc", "error: not a port (1 to 65535): 119abc"},
      {"test-connection ../../evilhost", "error: not a host name or address"},
      {"download-from ../../evilhost", "error: not a host name or address"},
      {"download-from 127.0.0.1 99999", "error: download-from SERVER"},
      {"download-now 'a;b'", "error: not a host name or address"},
      {"download-now 127.0.0.1 119abc", "error: download-now SERVER"},
      {"download-all-again /tmp/evilabs", "error: not a host name or address"},
      {"download-getfile 'evil%n%s%s'", "error: not a host name or address"},
      {"download-getfile 127.0.0.1 65536", "error: download-getfile SERVER"},
      {"mark ../../x '<id@x>'", "error: not a group name: ../../x"},
      {"mark ../../x '<id@x>' prio", "error: not a group name"},
      {"mark alt.test noid", "error: mark GROUP <MSGID> [prio]"},
      {"mark alt.test '<id@x>' prio extra", "error: mark GROUP <MSGID> [prio]"},
      {"group-add ../../x", "error: not a group name"},
      {"group-delete ../../x yes", "error: not a group name: ../../x"},
      {"expire ../../x", "error: not a group name"},
      {"verify quick ../../x", "error: not a group name"},
      {"repair ../../x", "error: not a group name"},
  };
  // Every case must fail with code 1 and contain its expected fragment; failure messages show only
  // the start of long commands and replies.
  for (const Case& c : cases) {
    Result r = Ctl(c.cmd);
    EXPECT_EQ(r.code, 1) << c.cmd.substr(0, 80) << ": " << r.out.substr(0, 200);
    EXPECT_NE(r.out.find(c.reply), std::string::npos) << c.cmd.substr(0, 80) << ": " << r.out.substr(0, 200);
  }
  // After all the refusals, no host exists and neither a job file nor a download file was written.
  EXPECT_EQ(Ctl("hosts").out.find("0 host(s)"), 0u) << Ctl("hosts").out;
  EXPECT_FALSE(Exists(P("Jobs/multi1.ini")));
  EXPECT_FALSE(Exists(P("data/DownFile.txt")));

  // What passes is stored and shown with its settings.
  Result r = Ctl("host-add 127.0.0.1 1190 tls=starttls connections=4");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("added host 1 (multi1.ini): 127.0.0.1:1190, tls starttls, connections 4"), std::string::npos)
      << r.out;
  // The #2 tag makes a second entry for the same server name; the port defaults to 119, as the
  // hosts listing shows.
  r = Ctl("host-add news.example.com#2 tls=implicit tls_fingerprint=" + std::string(64, 'A') + " user=me pass=pw");
  EXPECT_EQ(r.code, 0) << r.out;
  std::string hosts = Ctl("hosts").out;
  EXPECT_NE(hosts.find("1 127.0.0.1:1190 usenet on, tls starttls, connections 4"), std::string::npos) << hosts;
  EXPECT_NE(hosts.find("2 news.example.com#2:119 usenet on, tls implicit (fingerprint), connections 1"),
            std::string::npos)
      << hosts;
  // Host numbers with trailing characters or inner spaces are not read as host 1.
  for (const char* c : {"host-off 1abc", "host-off '1 1'", "host-delete 1x yes"})
    EXPECT_NE(Ctl(c).out.find("error: no such host"), std::string::npos) << c;
  ASSERT_EQ(Ctl("host-off 1").code, 0);
  EXPECT_NE(Ctl("hosts").out.find("1 127.0.0.1:1190 usenet off (switched off), tls starttls"), std::string::npos)
      << Ctl("hosts").out;
  ASSERT_EQ(Ctl("mark alt.test '<id@x>'").code, 0);
  // A server switched off by a failure says why, and host-on takes it back.
  const std::string port = std::to_string(FreePort());
  ASSERT_EQ(Ctl("host-add 127.0.0.1 " + port).code, 0);
  ASSERT_EQ(Ctl("mark alt.test '<fail@x>' prio").code, 0);
  std::string line;
  // Polls the hosts listing up to 400 times, 25 ms apart (about 10 seconds), until host 3's line
  // says off.
  for (int i = 0; i < 400 && line.find(" off (") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::string all = Ctl("hosts").out;
    size_t at = all.find("3 127.0.0.1:" + port);
    // Cuts host 3's line out of the listing, or leaves it empty while host 3 is not listed.
    line = at == std::string::npos ? "" : all.substr(at, all.find('\n', at) - at);
  }
  EXPECT_NE(line.find("off (connection failed: "), std::string::npos) << line;
  EXPECT_NE(line.find("host-on switches it on)"), std::string::npos) << line;
  ASSERT_EQ(Ctl("host-on 3").code, 0);
  EXPECT_NE(Ctl("hosts").out.find("3 127.0.0.1:" + port + " usenet on,"), std::string::npos) << Ctl("hosts").out;
  // After a regular exit, the stored host settings and the download list can be read from disk.
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
  // The settings survive a restart.
  std::string file = ReadFile(P("Jobs/multi1.ini"));
  EXPECT_NE(file.find("connections=4"), std::string::npos) << file;
  EXPECT_NE(file.find("tls=starttls"), std::string::npos) << file;
  // DownFile.txt holds exactly the first, non-prio mark: its group header, a line count and its
  // message ID.
  EXPECT_EQ(ReadFile(P("data/DownFile.txt")), "[alt.test]\r\n{0 lines}\r\n<id@x>\r\n");
  // No file anywhere under the start directory took its name from a refused argument.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find("evil"), std::string::npos) << e.path();
  }
  EXPECT_FALSE(Exists("/tmp/evilabs"));
}

TEST_F(Daemon, CancelListsAreAppliedOnCommand) {
  WriteIni(kIni);
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  // An ids file with two records of known types, written while the daemon runs.
  std::ofstream(P("msg/20200101.ids"), std::ios::binary) << "C<c@x.example>\nP<p@x.example>\n";
  Result r = Ctl("cancels-apply");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("ok: cancel lists applied"), std::string::npos) << r.out;
  // An applied list is renamed from .ids to .idr.
  EXPECT_TRUE(Exists(P("msg/20200101.idr")));
  EXPECT_FALSE(Exists(P("msg/20200101.ids")));
  // A record type the daemon does not know fails the command and leaves the file where it is.
  std::ofstream(P("msg/20200102.ids"), std::ios::binary) << "Q<q@x.example>\n";
  r = Ctl("cancels-apply");
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("unknown record type"), std::string::npos) << r.out;
  EXPECT_TRUE(Exists(P("msg/20200102.ids")));
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
}

TEST_F(Daemon, KilledRunIsDetectedAtTheNextStart) {
  WriteIni(kIni);
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  // A regular run comes first, so the irregular-shutdown warning below can only come from the
  // killed run.
  Ctl("exit");
  ASSERT_EQ(Wait(pid_), 0);
  // The warning log is removed so that only warnings from later starts are found.
  unlink(P("!warning.log").c_str());
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  Stop(SIGKILL);
  // The lock is a flock: the dead process holds nothing, whatever files remain.
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  std::string warn = ReadFile(P("!warning.log"));
  EXPECT_NE(warn.find(":Last shutdown was not regular.\r\n"), std::string::npos) << warn;
  // The main log of the killed run was extended and filed.
  std::string filed = ReadFile(P("log/log00002.txt"));
  EXPECT_NE(filed.find("######################### Logfile extended"), std::string::npos);
}

TEST_F(Daemon, VolumesOutliveAKillAndTheTrafficCommandShowsThem) {
  WriteIni(kIni);
  Shell("mkdir -p '" + P("Jobs") + "' '" + P("data") + "'");
  // Host 1 comes from a settings file with a 5 MB limit; its saved download of 5242880 bytes is
  // exactly 5 MB, so it starts out exceeded.
  std::ofstream(P("Jobs/multi1.ini"), std::ios::binary) << "[default]\r\nserver=news.example.com\r\nilimit=5\r\n";
  // A volume.dat line holds number, in, out, ips and name, and the host is found by its name
  // news.example.com.
  const std::string line = "1,5242880.000000,7.000000,UseNet-1,news.example.com\r\n";
  std::ofstream(P("data/volume.dat"), std::ios::binary) << line;
  // Two runs: the first is killed, and the second starts from the same volume.dat and must show
  // the same figures.
  for (int run = 0; run < 2; ++run) {
    pid_ = Start();
    ASSERT_TRUE(WaitReady(pid_));
    Result all = Ctl("traffic");
    EXPECT_EQ(all.code, 0) << all.out;
    EXPECT_EQ(all.out.rfind("Summary\n", 0), 0u) << all.out;
    EXPECT_NE(all.out.find("  #1 - news.example.com: in 5.0 MB, out 7 B, limit 5 MB EXCEEDED"), std::string::npos)
        << all.out;
    // Used share: 5242880 / 1048576 * 100 / 5 = 100.0 percent.
    EXPECT_NE(Ctl("traffic 1").out.find("limit: 5 MB in, used 100.0%, EXCEEDED"), std::string::npos);
    // An unused host number is an error with exit code 1.
    EXPECT_EQ(Ctl("traffic 9").code, 1);
    if (run == 0) Stop(SIGKILL);
  }
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
  // The exit rewrites volume.dat in exactly the format that was read.
  EXPECT_EQ(ReadFile(P("data/volume.dat")), line) << "written back at the exit";
  // The limit test at start-up reports the host in the event log.
  EXPECT_NE(ReadFile(P("!event.log")).find("Host # 1 (news.example.com) exceeded download volume."),
            std::string::npos);
}

TEST_F(Daemon, SecondInstanceLeavesTheFirstAlone) {
  WriteIni(kIni);
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  std::string log_before = ReadFile(P("log.tmp"));
  // A second daemon in the same directory must fail on its own with a code that is neither 0 nor
  // the wait's -1, and leave the first daemon's lock, running log and control socket working.
  pid_t second = Start();
  int code = Wait(second);
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  EXPECT_TRUE(Exists(P("lock.dat")));
  EXPECT_TRUE(Exists(P("log.tmp")));
  EXPECT_FALSE(Exists(P("log/log00001.txt"))) << "the running log was filed away";
  EXPECT_EQ(Ctl("status").code, 0);
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
}

TEST_F(Daemon, MissingSettingsFileFailsTheStartAndLeavesTheDirectoryAlone) {
  pid_t pid = Start();
  // Without brisel.ini the start fails with exit code 3 before it creates anything in the
  // directory.
  EXPECT_EQ(Wait(pid), 3);
  std::string out = ReadFile(P("stdout.txt"));
  // The reason goes to stdout, which Start sends to stdout.txt.
  EXPECT_NE(out.find("Cannot start without the BRISEL.INI - file !"), std::string::npos) << out;
  for (const char* f : {"lock.dat", "data", "log", "log.tmp"}) EXPECT_FALSE(Exists(P(f))) << f;
}

// Irregular-shutdown detection across the life of one start directory: the
// first start ever, a killed run, a regular exit, and a directory written
// before the run marker existed.
TEST_F(Daemon, OnlyARunThatDidNotEndInOrderIsReportedIrregular) {
  WriteIni(kIni);
  const std::string kIrregular = "Last shutdown was not regular.";
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  // data/running.ini exists while the daemon runs, and the very first start reports nothing
  // irregular.
  EXPECT_TRUE(Exists(P("data/running.ini")));
  EXPECT_EQ(ReadFile(P("!warning.log")).find(kIrregular), std::string::npos) << "first start";
  Stop(SIGKILL);

  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  // A kill leaves running.ini behind, and the next start reports it.
  EXPECT_NE(ReadFile(P("!warning.log")).find(kIrregular), std::string::npos) << "after kill -9";
  unlink(P("!warning.log").c_str());
  Ctl("exit");
  ASSERT_EQ(Wait(pid_), 0);
  // A regular exit swaps running.ini for shutdown.ini.
  EXPECT_TRUE(Exists(P("data/shutdown.ini")));
  EXPECT_FALSE(Exists(P("data/running.ini")));

  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  EXPECT_EQ(ReadFile(P("!warning.log")).find(kIrregular), std::string::npos) << "after a regular exit";
  Ctl("exit");
  ASSERT_EQ(Wait(pid_), 0);

  // A base without either marker predates the run marker: a crash, as before.
  unlink(P("data/shutdown.ini").c_str());
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  EXPECT_NE(ReadFile(P("!warning.log")).find(kIrregular), std::string::npos) << "base without markers";
}

// A port held by someone else: the daemon that needs its NNTP listener
// fails; one told to tolerate it runs and says so in its status.
TEST_F(Daemon, NntpListenerThatCannotOpen) {
  // Binding port 0 on the loopback lets the system choose a free port; getsockname reads which
  // one, and this socket holds it for the test.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string port = std::to_string(ntohs(sa.sin_port));
  std::string ini = "[server]\r\nserver_act=1\r\nMyNNTP=" + port + "\r\nMyHTTP=0\r\nbind_nntp=127.0.0.1\r\n";

  WriteIni(ini);
  pid_t pid = Start();
  // Exit code 4, a logged reason, no startup complete line, and the shutdown marker still written.
  EXPECT_EQ(Wait(pid), 4);
  EXPECT_NE(ReadFile(P("!event.log")).find("The NNTP listener (127.0.0.1 port " + port + ") could not be opened"),
            std::string::npos);
  std::string out = ReadFile(P("stdout.txt"));
  EXPECT_EQ(out.find("startup complete"), std::string::npos) << out;
  EXPECT_TRUE(Exists(P("data/shutdown.ini"))) << "the start ended in order";

  // With nntp_required=0 the daemon keeps running and marks the listener FAILED in its status.
  WriteIni(ini + "nntp_required=0\r\n");
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  Result s = Ctl("status");
  EXPECT_NE(s.out.find("listeners: nntp 127.0.0.1:" + port + " FAILED"), std::string::npos) << s.out;
  // Once the port is released, server-start opens the listener without a restart.
  close(holder);
  EXPECT_NE(Ctl("server-start").out.find("Server Demons started"), std::string::npos);
  s = Ctl("status");
  EXPECT_NE(s.out.find("listeners: nntp 127.0.0.1:" + port + " open"), std::string::npos) << s.out;
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
}

TEST_F(Daemon, LogCounterFailureEndsTheRunInOrder) {
  // A counter that cannot be written: the first rotation cannot file the log.
  WriteIni(std::string(kIni) + "max_logsize=3000\r\n");
  ASSERT_EQ(mkdir(P("data").c_str(), 0755), 0);
  // A directory stands where the counter file belongs, so the path exists but cannot be written as
  // a file.
  ASSERT_EQ(mkdir(P("data/!logctr.txt").c_str(), 0755), 0);
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  int code = -1;
  // Each 200-character trace command grows the log toward max_logsize=3000; after each one the
  // test waits 50 ms for the daemon to end, for up to 100 rounds.
  for (int i = 0; i < 100 && code == -1; ++i) {
    Ctl("trace " + std::string(200, 'x'));
    code = Wait(pid_, 50);
  }
  // The failed rotation ends the run with code 9, after the regular shutdown steps have run.
  EXPECT_EQ(code, 9);
  EXPECT_TRUE(Exists(P("data/shutdown.ini"))) << "the shutdown ran its steps";
  EXPECT_FALSE(Exists(P("lock.dat")));
  EXPECT_NE(ReadFile(P("!event.log")).find("Cannot create the logfile-number"), std::string::npos);
}

// Python's standard NNTP client drives a whole reader session.
TEST_F(Daemon, NewsreaderSession) {
  // Skipped when python3 or its nntplib module is not available.
  if (Shell("python3 -c 'import nntplib' 2>/dev/null").code != 0) GTEST_SKIP() << "python3 with nntplib missing";
  int port = FreePort();
  WriteIni("[server]\r\nserver_act=1\r\nMyNNTP=" + std::to_string(port) +
           "\r\nMyHTTP=0\r\nbind_nntp=127.0.0.1\r\nMyName=testnews\r\n");
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add local.test").code, 0);
  // The adjacent string literals join the source directory into the script path; success is judged
  // by both the exit code and session ok in the output.
  Result r = Shell("python3 " BRISEL_SOURCE_DIR "/tests/app/nntplib_session.py " + std::to_string(port));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("session ok"), std::string::npos) << r.out;
}

// Python's NNTP client over NNTPS and STARTTLS, and a caller from outside
// the LAN whose login must wait for TLS; the status names the cipher of each
// encrypted connection.
TEST_F(Daemon, NewsreaderSessionsOverTls) {
  if (Shell("python3 -c 'import nntplib, ssl' 2>/dev/null").code != 0)
    GTEST_SKIP() << "python3 with nntplib and ssl missing";
  TestCert cert = MakeTestCert(dir_, "127.0.0.1");
  ASSERT_FALSE(cert.key_file.empty());
  int port = FreePort(), tls_port = FreePort();
  WriteIni("[server]\r\nserver_act=1\r\nMyNNTP=" + std::to_string(port) + "\r\nMyNNTPS=" +
           std::to_string(tls_port) + "\r\nMyHTTP=0\r\nbind_nntp=127.0.0.1\r\nMyName=testnews\r\n" +
           "tls_cert=server.crt\r\ntls_key=" + cert.key_file +
           // With the LAN elsewhere, 127.0.0.5 calls from outside it.
           "\r\ntls_login_required=1\r\naccess_selective=1\r\nsubnet_ip=10.9.8.0\r\n");
  Shell("mkdir -p '" + P("data") + "'");
  std::ofstream(P("data/access.dat")) << "127.0.0.1, *\r\nu, alice, Secret-1, rxg\r\n+ everybody else logs in\r\n";
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add local.test").code, 0);
  std::string status = Ctl("status").out;
  // The status names the open NNTPS listener and the rule that logins from outside the LAN need
  // TLS.
  EXPECT_NE(status.find("nntps 127.0.0.1:" + std::to_string(tls_port) + " open"), std::string::npos) << status;
  EXPECT_NE(status.find("tls: certificate loaded, login from outside the LAN only over TLS"), std::string::npos)
      << status;
  Result r = Shell("python3 " BRISEL_SOURCE_DIR "/tests/app/nntplib_tls_session.py " + std::to_string(port) + " " +
                   std::to_string(tls_port) + " " + cert.cert_file);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("tls sessions ok"), std::string::npos) << r.out;

  // An open NNTPS session shows up in the status with its protocol.
  std::string reply;
  // The thread opens a TLS session, prints the first 100 bytes of the greeting and holds the
  // connection for 2 seconds while the main thread polls the status. r is written by the thread
  // and read only after join.
  std::thread reader([&] {
    r = Shell("python3 -c \"import ssl, socket; c = ssl.create_default_context(cafile='" + cert.cert_file +
              "'); s = c.wrap_socket(socket.create_connection(('127.0.0.1', " + std::to_string(tls_port) +
              ")), server_hostname='127.0.0.1'); print(s.recv(100).decode()); import time; time.sleep(2)\"");
  });
  std::string seen;
  // Up to 60 polls, 25 ms apart (about 1.5 seconds), which fits within the 2 seconds the session
  // stays open.
  for (int i = 0; i < 60 && seen.find("TLSv1.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    seen = Ctl("status").out;
  }
  reader.join();
  EXPECT_NE(seen.find("reader 127.0.0.1 TLSv1."), std::string::npos) << seen;
  // The greeting received over TLS starts with 200.
  EXPECT_EQ(r.out.substr(0, 4), "200 ") << r.out;
}

TEST_F(Daemon, CommandLineConventions) {
  // Both programs print their name and the build's version to stdout and exit with 0.
  Result v = Shell(std::string(BRISEL_BIN) + " --version");
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "brisel " BRISEL_VERSION "\n");
  Result cv = Shell(std::string(BRISEL_CTL_BIN) + " --version");
  EXPECT_EQ(cv.code, 0);
  EXPECT_EQ(cv.out, "brisel-ctl " BRISEL_VERSION "\n");
  Result h = Shell(std::string(BRISEL_BIN) + " --help");
  EXPECT_EQ(h.code, 0);
  EXPECT_NE(h.out.find("--dir"), std::string::npos);
  WriteIni(kIni);
  // Run from / with --dir, an unknown option ends with code 2; the control program with no daemon
  // to reach also ends with 2.
  Result d = Shell("cd / && " + std::string(BRISEL_BIN) + " --dir '" + dir_ + "' --bogus");
  EXPECT_EQ(d.code, 2);
  Result noserver = Ctl("status");
  EXPECT_EQ(noserver.code, 2);
}

// The main log of a busy day stays small: serving articles and overviews
// writes nothing per article unless a trace switch asks for it.
TEST_F(Daemon, ServingArticlesLeavesTheMainLogSmall) {
  int port = FreePort();
  WriteIni("[server]\r\nserver_act=1\r\nMyNNTP=" + std::to_string(port) +
           "\r\nMyHTTP=0\r\nbind_nntp=127.0.0.1\r\nMyName=testnews\r\n");
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add local.test").code, 0);
  NntpClient c(port);
  ASSERT_EQ(c.greeting().rfind("200 ", 0), 0u) << c.greeting();
  // The one version: the greeting's implementation line names it.
  ASSERT_EQ(c.Cmd("CAPABILITIES").rfind("101", 0), 0u);
  // The CAPABILITIES list carries the build's version on its IMPLEMENTATION line.
  EXPECT_NE(c.Text().find("IMPLEMENTATION Brisel " BRISEL_VERSION), std::string::npos);
  const int kArticles = 20;
  for (int i = 0; i < kArticles; ++i) {
    // POST answers 340; the article then goes out in one Cmd, whose added CR LF completes the
    // terminating dot line.
    ASSERT_EQ(c.Cmd("POST").rfind("340", 0), 0u);
    ASSERT_EQ(c.Cmd("From: t@example.invalid\r\nNewsgroups: local.test\r\nSubject: article " + std::to_string(i) +
                    "\r\n\r\nbody line\r\n."),
              "240 article posted ok");
  }
  std::string group = c.Cmd("GROUP local.test");
  long first = 0, last = 0;
  // The GROUP reply reads 211, count, first, last and name; %*s skips the count.
  ASSERT_EQ(sscanf(group.c_str(), "211 %*s %ld %ld", &first, &last), 2) << group;
  // 20 posts give last - first + 1 = 20.
  ASSERT_EQ(last - first + 1, kArticles);

  // Only what happens between the two filings is in the second filed log.
  ASSERT_EQ(Ctl("log-file").code, 0);
  // The 300 ARTICLE commands cycle through the 20 numbers, so each article is served 15 times.
  const int kServed = 300;
  for (int i = 0; i < kServed; ++i) {
    std::string r = c.Cmd("ARTICLE " + std::to_string(first + i % kArticles));
    ASSERT_EQ(r.rfind("220", 0), 0u) << r;
    c.Text();
  }
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(c.Cmd("XOVER " + std::to_string(first) + "-" + std::to_string(last)).rfind("224", 0), 0u);
    c.Text();
  }
  EXPECT_EQ(c.Cmd("QUIT").rfind("205", 0), 0u);
  // A monitor polling the state.
  for (int i = 0; i < 100; ++i) ASSERT_NE(CtlDirect("status").find("state: running"), std::string::npos);
  Result filed = Ctl("log-file");
  ASSERT_EQ(filed.code, 0);
  // The reply's first line is the path of the log just filed, which covers only what happened
  // since the previous log-file.
  std::string path = filed.out.substr(0, filed.out.find('\n'));
  std::string log = ReadFile(path);
  ASSERT_TRUE(Exists(path)) << path;
  // 300 articles, 30 overview ranges and 100 status polls must together leave under 1500 bytes.
  EXPECT_LT(log.size(), 1500u) << log.substr(0, 3000);
}

// Posts in a burst over two connections, the daemon is killed mid-burst:
// every article answered 240 is there after the restart, by Message-ID and
// by number, and the killed posts left nothing behind.
TEST_F(Daemon, KillDuringPostBurstLosesNoAcknowledgedPost) {
  int port = FreePort();
  WriteIni("[server]\r\nserver_act=1\r\nMyNNTP=" + std::to_string(port) +
           "\r\nMyHTTP=0\r\nbind_nntp=127.0.0.1\r\nMyName=burst\r\nfRepair=1\r\n");
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add local.burst").code, 0);
  // acked is shared by both posters and the main thread, so every access takes mu.
  std::mutex mu;
  std::vector<std::string> acked;
  std::atomic<bool> stop{false};
  std::vector<std::thread> posters;
  for (int c = 0; c < 2; ++c) {
    posters.emplace_back([&, c] {
      NntpClient cl(port);
      if (cl.greeting().substr(0, 3) != "200") return;
      // A poster stops when stop is set, or at the first send failure or unexpected reply, which
      // the kill causes.
      for (int i = 0; !stop; ++i) {
        std::string id = "<p" + std::to_string(c) + "-" + std::to_string(i) + "@burst.example>";
        if (!cl.Send("POST\r\n") || cl.Line().substr(0, 3) != "340") return;
        if (!cl.Send("From: b@burst.example\r\nNewsgroups: local.burst\r\nSubject: burst " + id + "\r\nMessage-ID: " + id +
                    "\r\n\r\nbody of " + id + "\r\n.\r\n"))
          return;
        if (cl.Line().substr(0, 3) != "240") return;
        std::lock_guard<std::mutex> g(mu);
        // Only an article answered 240 is recorded.
        acked.push_back(id);
      }
    });
  }
  // Waits until 400 posts are acknowledged or about 10 seconds have passed.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> g(mu);
      if (acked.size() >= 400) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The kill comes before stop is set, so it lands while both posters are mid-burst; their
  // connections then fail and the threads return.
  Stop(SIGKILL);
  stop = true;
  for (auto& t : posters) t.join();
  // The burst must have got at least 100 posts acknowledged before the kill.
  ASSERT_GE(acked.size(), 100u);
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  NntpClient cl(port);
  ASSERT_EQ(cl.greeting().substr(0, 3), "200");
  ASSERT_TRUE(cl.Send("GROUP local.burst\r\n"));
  std::istringstream group(cl.Line());
  long code = 0, count = 0, lo = 0, hi = 0;
  // GROUP replies with 211, count, low and high.
  group >> code >> count >> lo >> hi;
  ASSERT_EQ(code, 211);
  ASSERT_TRUE(cl.Send("OVER " + std::to_string(lo) + "-" + std::to_string(hi) + "\r\n"));
  ASSERT_EQ(cl.Line().substr(0, 3), "224");
  std::map<std::string, long> number;
  for (const std::string& l : cl.Lines()) {
    size_t t1 = 0;
    // Skipping four tabs lands on the fifth overview field, the Message-ID, while stol reads the
    // article number at the start of the line.
    for (int f = 0; f < 4; ++f) t1 = l.find('\t', t1) + 1;
    number[l.substr(t1, l.find('\t', t1) - t1)] = std::stol(l);
  }
  EXPECT_EQ(static_cast<long>(number.size()), count) << "GROUP counts what OVER lists";
  // Requests go in batches: one at a time, each reply would wait for the
  // reader's delayed acknowledgement.
  for (size_t b = 0; b < acked.size(); b += 50) {
    std::string batch;
    // Each batch sends 50 IDs as 100 ARTICLE commands, one by ID and one by number, then reads the
    // 100 replies in the same order.
    size_t e = std::min(acked.size(), b + 50);
    for (size_t i = b; i < e; ++i) {
      ASSERT_TRUE(number.count(acked[i])) << acked[i];
      batch += "ARTICLE " + acked[i] + "\r\nARTICLE " + std::to_string(number[acked[i]]) + "\r\n";
    }
    ASSERT_TRUE(cl.Send(batch));
    for (size_t i = b; i < e; ++i) {
      for (int k = 0; k < 2; ++k) {
        std::string status = cl.Line();
        // Asking by ID and asking by number must both return the article with its own body.
        ASSERT_EQ(status.substr(0, 3), "220") << acked[i] << ": " << status;
        std::vector<std::string> text = cl.Lines();
        EXPECT_NE(std::find(text.begin(), text.end(), "body of " + acked[i]), text.end()) << acked[i];
      }
    }
  }
  // Every article the group lists is whole, and no posting file is left.
  std::vector<long> numbers;
  for (const auto& [id, n] : number) numbers.push_back(n);
  for (size_t b = 0; b < numbers.size(); b += 100) {
    std::string batch;
    size_t e = std::min(numbers.size(), b + 100);
    // STAT commands go out 100 to a batch, and every number the overview listed must answer 223.
    for (size_t i = b; i < e; ++i) batch += "STAT " + std::to_string(numbers[i]) + "\r\n";
    ASSERT_TRUE(cl.Send(batch));
    for (size_t i = b; i < e; ++i) EXPECT_EQ(cl.Line().substr(0, 3), "223") << numbers[i];
  }
  // Posting wrote no line per article into the log of the killed run
  // (filed at the restart).
  Result logged = Shell("cat '" + dir_ + "'/log/*.txt 2>/dev/null | grep -c -e 'sends an article' -e 'burst.example' || true");
  EXPECT_EQ(logged.out, "0\n");
  // No file whose name starts with post is left in temp.
  Result left = Shell("ls '" + dir_ + "/temp' 2>/dev/null | grep -c '^post' || true");
  EXPECT_EQ(left.out, "0\n");
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
}

// A run over "GetFile.txt" on a connection of its own, started from the
// control channel: the list keeps what the server lacks.
TEST_F(Daemon, DownloadGetFileFetchesTheListedArticles) {
  brisel_test::NewsDesk desk;
  desk.AddArticle("alt.test", "<g1@x>", brisel_test::NewsDesk::MakeArticle("alt.test", "<g1@x>", "one", "body\n"));
  brisel_test::FakeNntp fake;
  ASSERT_TRUE(fake.Start());
  fake.Serve(desk.Sessions());
  WriteIni(kIni);
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add alt.test").code, 0);
  // Builds one GetFile.txt line for id; all other fields are the same for both entries.
  auto entry = [](const std::string& id) {
    return "+000000000\t0\tsubject\tposter@x.example\tSat, 12 Dec 2026 10:00:00 +0000\t" + id +
           "\t\t100\t1\tupstream\talt.test\t\x1e" + "1765533600\t\r\n";
  };
  Shell("mkdir -p '" + dir_ + "/temp'");
  {
    std::ofstream f(P("temp/GetFile.txt"), std::ios::binary);
    f << entry("<g1@x>") << entry("<none@x>");
  }
  // Without a server, or with port 99999, the command fails with code 1.
  EXPECT_EQ(Ctl("download-getfile").code, 1);
  EXPECT_EQ(Ctl("download-getfile 127.0.0.1 99999").code, 1);
  Result r = Ctl("download-getfile 127.0.0.1 " + std::to_string(fake.Port()));
  ASSERT_EQ(r.code, 0) << r.out;
  // Waits up to 500 times 20 ms (about 10 seconds) for the file to shrink to the one article the
  // server lacked.
  for (int i = 0; i < 500 && ReadFile(P("temp/GetFile.txt")) != entry("<none@x>"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ReadFile(P("temp/GetFile.txt")), entry("<none@x>"));
  // The fake server's first session was asked for both articles.
  std::vector<std::string> lines = fake.Lines(0);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ARTICLE <g1@x>"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ARTICLE <none@x>"), lines.end());
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
}

// A server switched off after a failed connection says so in `hosts`, with
// why and how to switch it on; host-on clears it.
TEST_F(Daemon, HostsSayWhyAServerWasSwitchedOff) {
  WriteIni(kIni);
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add alt.test").code, 0);
  // FreePort gives a port with no listener, so connecting to host 1 is refused.
  const uint16_t closed_port = FreePort();
  ASSERT_EQ(Ctl("host-add 127.0.0.1 " + std::to_string(closed_port)).code, 0);
  Ctl("connect 1");
  Result h;
  // Polls up to 500 times, 20 ms apart, until the listing shows a host switched off.
  for (int i = 0; i < 500; ++i) {
    h = Ctl("hosts");
    if (h.out.find("off (") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
    EXPECT_NE(h.out.find("off (connection failed: connection refused"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("host-on switches it on"), std::string::npos) << h.out;
  ASSERT_EQ(Ctl("host-on 1").code, 0);
  EXPECT_NE(Ctl("hosts").out.find(" usenet on, "), std::string::npos);
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
}

// Runs on a connection of their own log in with the server's credentials
// (INN answering 480 to readers that did not), and the reply says how the
// run began: exit status 1 with the cause when it could not.
TEST_F(Daemon, OwnConnectionRunsLogInAndSayWhyTheyCannot) {
  brisel_test::InnServer inn;
  brisel_test::InnOptions o;
  o.address = "127.0.0.6";
  o.user = "reader";
  o.password = "s3cret";
  o.groups = {"local.authrun"};
  if (!inn.Start(o)) GTEST_SKIP() << "INN not available: " << inn.Error();
  ASSERT_TRUE(inn.Post("local.authrun", "<authrun1@x.example>", "one", "body one\n"));
  WriteIni(kIni);
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add local.authrun").code, 0);
  const std::string where = inn.Address() + " " + std::to_string(inn.Port());
  // The run before has replied, but may still be closing.
  auto run = [&](const std::string& cmd) {
    Result r;
    for (int i = 0; i < 500; ++i) {
      r = Ctl(cmd);
      if (r.out.find("already active") == std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return r;
  };
  const uint16_t closed_port = FreePort();
  struct Case {
    const char* what;
    std::string host_add;  // "" none
    std::string cmd;
    int code;
    const char* reply;
  } cases[] = {
      {"no login set", "", "download-now " + where + " only-headers", 1, "the server asks for a login"},
      {"a wrong password", "host-add " + where + " user=reader pass=wrong", "download-now " + where, 1,
       "login as reader refused"},
      {"the server's login", "host-add " + where + " user=reader pass=s3cret", "download-now " + where + " only-headers",
       0, "logged in as reader"},
      {"all again", "", "download-all-again " + where, 0, "logged in as reader"},
      {"nothing listening", "", "download-now 127.0.0.1 " + std::to_string(closed_port), 1, "connection refused"},
      {"no such name", "", "download-now no-such-host.invalid", 1, "name not found"},
  };
  // The cases run in order. A case with host_add first removes host 1, if there is one, and adds
  // the server with the given login, so later cases without host_add use the last login added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.host_add.empty()) {
      // The result is ignored because the first time there is no host 1 to delete.
      Ctl("host-delete 1 yes");
      ASSERT_EQ(Ctl(c.host_add).code, 0);
    }
    Result r = run(c.cmd);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.reply), std::string::npos) << r.out;
    // Every reply states how the run began rather than a generic started text.
    EXPECT_EQ(r.out.find("started; see status"), std::string::npos) << r.out;
  }
  // The header came with the login; its body by GetFile, logged in too.
  Shell("mkdir -p '" + dir_ + "/temp'");
  {
    std::ofstream f(P("temp/GetFile.txt"), std::ios::binary);
    f << "+000000000\t0\tone\tposter@x.example\tSat, 12 Dec 2026 10:00:00 +0000\t<authrun1@x.example>\t\t100\t1\t"
         "upstream\tlocal.authrun\t\x1e" "1765533600\t\r\n";
  }
  Result g = run("download-getfile " + where);
  EXPECT_EQ(g.code, 0) << g.out;
  // The file disappears once every entry in it has been fetched.
  for (int i = 0; i < 500 && Exists(P("temp/GetFile.txt")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Exists(P("temp/GetFile.txt"))) << ReadFile(P("temp/GetFile.txt"));
  std::string log = ReadFile(P("stdout.txt"));
  // The password appears nowhere in the daemon's stdout.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
}

// Posts fed upstream at a pace, the daemon killed in the middle of the run:
// after the restart the rest goes out by itself, and nothing that had been
// delivered is sent again.
TEST_F(Daemon, KillDuringAFeedRunDeliversEveryPostOnce) {
  // A shared INN instance; the test is skipped when none is available.
  brisel_test::InnServer* inn = brisel_test::InnServer::Shared();
  if (!inn) GTEST_SKIP() << "INN not available: " << brisel_test::InnServer::SharedError();
  ASSERT_TRUE(inn->AddGroup("alt.feedkill"));
  int port = FreePort();
  // The [feed] section sends posts to INN automatically at the given speed.
  WriteIni("[server]\r\nserver_act=1\r\nMyNNTP=" + std::to_string(port) +
           "\r\nMyHTTP=0\r\nbind_nntp=127.0.0.1\r\nMyName=feedkill\r\nfRepair=1\r\n[feed]\r\nserver=" +
           inn->Address() + "\r\nport=" + std::to_string(inn->Port()) +
           "\r\nactive=1\r\nautomatic=1\r\nspeed=20000\r\n");
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add alt.feedkill").code, 0);
  const int kPosts = 20;
  // The process ID inside each Message-ID keeps separate runs against the shared INN apart.
  const std::string tag = std::to_string(getpid());
  std::vector<std::string> ids;
  {
    NntpClient cl(port);
    ASSERT_EQ(cl.greeting().substr(0, 3), "200");
    const std::string body(4000, 'k');
    for (int i = 0; i < kPosts; ++i) {
      std::string id = "<fk" + std::to_string(i) + "." + tag + "@feedkill.example>";
      ASSERT_TRUE(cl.Send("POST\r\n"));
      ASSERT_EQ(cl.Line().substr(0, 3), "340");
      ASSERT_TRUE(cl.Send("From: f@feedkill.example\r\nNewsgroups: alt.feedkill\r\nSubject: feed " + id +
                          "\r\nMessage-ID: " + id + "\r\n\r\n" + body + "\r\n.\r\n"));
      ASSERT_EQ(cl.Line().substr(0, 3), "240");
      ids.push_back(id);
    }
  }
  // Counts every occurrence of what in stdout.txt, which holds the output of every start in this
  // test.
  auto log_count = [&](const std::string& what) {
    std::ifstream f(P("stdout.txt"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // About five posts a second go out: the kill lands in the middle.
  for (int i = 0; i < 1000 && log_count("Article sent OK") < 6; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The kill comes once at least 6 sends have been logged, or after about 10 seconds.
  Stop(SIGKILL);
  // What the killed run finished is marked in the list (its log may have
  // lost its last lines with the process).
  size_t done = 0, listed = 0;
  {
    // A line starting with '+' is one listed post, and it counts as done when its third character,
    // minus '0', has the 8 bit set.
    std::ifstream f(P("data/feed-def.txt"), std::ios::binary);
    std::string line;
    while (std::getline(f, line))
      if (line.size() > 3 && line[0] == '+') ++listed, done += (line[2] - '0') & 8 ? 1 : 0;
  }
  // All 20 posts are listed, at least 5 are done and fewer than all, so the kill fell inside the
  // run.
  ASSERT_EQ(listed, static_cast<size_t>(kPosts));
  ASSERT_GE(done, 5u);
  ASSERT_LT(done, static_cast<size_t>(kPosts)) << "the run was still going";
  // Counts taken from the killed run, so the restart's own counts are the differences.
  const size_t sent_before = log_count("Article sent OK"), there_before = log_count("already there");
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  // Waits up to 30 seconds for the restarted run to work through the list and remove it.
  for (int i = 0; i < 3000 && access(P("data/feed-def.txt").c_str(), F_OK) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(access(P("data/feed-def.txt").c_str(), F_OK), 0) << "the list is worked through";
  // INN holds every one of the 20 posts.
  for (const std::string& id : ids) EXPECT_TRUE(inn->ArticleBytes(id).has_value()) << id;
  // The restart offers exactly what was not marked done; only the post in
  // flight at the kill may have reached INN already.
  const size_t sent_after = log_count("Article sent OK") - sent_before;
  const size_t there_after = log_count("already there") - there_before;
  // Example: with 7 posts done before the kill, the restart must report 13 posts as either sent or
  // already there.
  EXPECT_EQ(sent_after + there_after, static_cast<size_t>(kPosts) - done);
  EXPECT_LE(there_after, 1u);
  // The post in flight that INN had already is no failure.
  Result fs = Ctl("feed-status");
  // The post that INN already had is not counted as a failure.
  EXPECT_NE(fs.out.find("failed 0 "), std::string::npos) << fs.out;
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
}

}  // namespace

// Expiry through the control channel: one group by the count limit, the
// indexes, and the refusals; readers keep reading around it.
TEST_F(Daemon, ExpiryCommands) {
  int port = FreePort();
  // With expire_max=2, expiry keeps only the two highest-numbered articles of a group.
  WriteIni("[server]\r\nserver_act=1\r\nMyNNTP=" + std::to_string(port) +
           "\r\nMyHTTP=0\r\nbind_nntp=127.0.0.1\r\nMyName=expiry\r\nexpire_max=2\r\n");
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add local.test").code, 0);
  NntpClient c(port);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(c.Cmd("POST").rfind("340", 0), 0u);
    ASSERT_EQ(c.Cmd("From: t@example.invalid\r\nNewsgroups: local.test\r\nSubject: old " + std::to_string(i) +
                    "\r\nMessage-ID: <x" + std::to_string(i) + "@expiry>\r\n\r\nbody\r\n."),
              "240 article posted ok");
  }
  // Refusals first: an unknown group fails, and stop with nothing running says so.
  EXPECT_EQ(Ctl("expire no.such.group").code, 1);
  EXPECT_NE(Ctl("expire stop").out.find("no expiry is running"), std::string::npos);
  Result r = Ctl("expire local.test");
  ASSERT_EQ(r.code, 0) << r.out;
  // Waits up to 5 seconds for the expiry to remove <x0@expiry>.
  for (int i = 0; i < 200 && c.Cmd("STAT <x0@expiry>").rfind("430", 0) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The two highest numbers stay.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(c.Cmd("STAT <x" + std::to_string(i) + "@expiry>").substr(0, 3), i < 3 ? "430" : "223") << i;
  EXPECT_EQ(c.Cmd("ARTICLE <x4@expiry>").rfind("220", 0), 0u);
  c.Text();
  // Expiry leaves a record for the group under expired.ntx.
  EXPECT_TRUE(Exists(P("expired.ntx/local.test")));
  ASSERT_EQ(Ctl("expire index").code, 0);
  // The index rebuild leaves msg-tree.old behind; the test waits up to 5 seconds for it.
  for (int i = 0; i < 200 && !Exists(P("data/msg-tree.old")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(Exists(P("data/msg-tree.old"))) << "the index was not rebuilt";
  EXPECT_EQ(c.Cmd("ARTICLE <x4@expiry>").rfind("220", 0), 0u) << "the rebuilt index finds what stays";
  c.Text();
  EXPECT_EQ(c.Cmd("STAT <x0@expiry>").rfind("430", 0), 0u);
  // cancel-index is retried while it returns non-zero, up to 200 times 25 ms apart, and then the
  // test waits for cantree.old.
  for (int i = 0; i < 200 && Ctl("expire cancel-index").code != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  for (int i = 0; i < 200 && !Exists(P("data/cantree.old")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(Exists(P("data/cantree.old")));
}

// Verification through the control channel: a missing article file is
// found and its record expired, readers keep being served, the refusals.
TEST_F(Daemon, VerifyCommands) {
  int port = FreePort();
  WriteIni("[server]\r\nserver_act=1\r\nMyNNTP=" + std::to_string(port) +
           "\r\nMyHTTP=0\r\nbind_nntp=127.0.0.1\r\nMyName=verify\r\nfRepair=1\r\n");
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add local.test").code, 0);
  NntpClient c(port);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(c.Cmd("POST").rfind("340", 0), 0u);
    ASSERT_EQ(c.Cmd("From: t@example.invalid\r\nNewsgroups: local.test\r\nSubject: v " + std::to_string(i) +
                    "\r\nMessage-ID: <v" + std::to_string(i) + "@verify>\r\n\r\nbody\r\n."),
              "240 article posted ok");
  }
  // Unknown groups and extra arguments fail with code 1, and stop with no run going says so.
  EXPECT_EQ(Ctl("verify no.such.group").code, 1);
  EXPECT_EQ(Ctl("verify quick local.test extra").code, 1);
  EXPECT_NE(Ctl("verify stop").out.find("no verification is running"), std::string::npos);
  // The file of the middle article goes.
  bool removed = false;
  // Removes the .ntx file in the group directory whose text contains <v1@verify>.
  for (const auto& e : std::filesystem::directory_iterator(P("server/local.test"))) {
    std::ifstream f(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (e.path().extension() == ".ntx" && text.find("<v1@verify>") != std::string::npos)
      removed = std::filesystem::remove(e.path());
  }
  ASSERT_TRUE(removed);
  // Searches stdout.txt, where Start sends the daemon's output, for a message.
  auto log_has = [&](const std::string& what) {
    std::ifstream f(P("stdout.txt"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.find(what) != std::string::npos;
  };
  Result r = Ctl("verify everything local.test");
  ASSERT_EQ(r.code, 0) << r.out;
  // Waits up to 10 seconds for the done message.
  for (int i = 0; i < 400 && !log_has("Verify done (everything verification of local.test)"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(log_has("Verify(local.test). Cannot find article  <v1@verify> . MsgId set to expired."));
  EXPECT_TRUE(log_has("VerifyData(): Fixed minor inconsitencies: 1"));
  EXPECT_EQ(c.Cmd("ARTICLE <v2@verify>").rfind("220", 0), 0u);
  c.Text();
  std::string status = Ctl("status").out;
  // After verification the database is not marked corrupt and no verification is shown as still
  // running.
  EXPECT_NE(status.find("database_corrupt 0"), std::string::npos) << status;
  EXPECT_EQ(status.find("verification:"), std::string::npos) << status;
  // The menu command of the intensive test still answers.
  EXPECT_EQ(Ctl("verify-intensive").code, 0);
  // A line no repair would write, then an irregular end: the silent check
  // at the next start marks the group, and the group is repaired unasked.
  Stop(SIGKILL);
  // After the kill, a line that no repair would write is put at the front of the group's
  // !xoverloc.txt.
  std::string xov = P("server/local.test/!xoverloc.txt");
  std::string text = ReadFile(xov);
  ASSERT_FALSE(text.empty());
  std::ofstream(xov, std::ios::binary | std::ios::trunc) << "bad line\r\n" << text;
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  status = Ctl("status").out;
  // At this start the group was checked and repaired unasked: no corruption remains, nothing waits
  // for repair, the bad line is gone and <v2@verify> is kept and served.
  EXPECT_NE(status.find("database ok (database_corrupt 0)"), std::string::npos) << status;
  EXPECT_EQ(status.find("groups needing repair"), std::string::npos) << status;
  text = ReadFile(xov);
  EXPECT_EQ(text.find("bad line"), std::string::npos) << text;
  EXPECT_NE(text.find("<v2@verify>"), std::string::npos) << text;
  NntpClient c2(port);
  EXPECT_EQ(c2.Cmd("ARTICLE <v2@verify>").rfind("220", 0), 0u);
  c2.Text();
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
}

// Repair through the control channel: the lists and the header index of a
// group rebuilt while readers keep reading, the refusals, and verify-repair
// repairing what its check marked.
TEST_F(Daemon, RepairCommands) {
  int port = FreePort();
  WriteIni("[server]\r\nserver_act=1\r\nMyNNTP=" + std::to_string(port) +
           "\r\nMyHTTP=0\r\nbind_nntp=127.0.0.1\r\nMyName=repair\r\n");
  pid_ = Start();
  ASSERT_TRUE(WaitReady(pid_));
  ASSERT_EQ(Ctl("group-add local.test").code, 0);
  NntpClient c(port);
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(c.Cmd("POST").rfind("340", 0), 0u);
    ASSERT_EQ(c.Cmd("From: t@example.invalid\r\nNewsgroups: local.test\r\nSubject: r " + std::to_string(i) +
                    "\r\nMessage-ID: <r" + std::to_string(i) + "@repair>\r\n\r\nbody " + std::to_string(i) + "\r\n."),
              "240 article posted ok");
  }
  auto log_has = [&](const std::string& what) {
    std::ifstream f(P("stdout.txt"), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.find(what) != std::string::npos;
  };
  // Refusals: an unknown group, an extra argument, and stop with no repair running.
  EXPECT_EQ(Ctl("repair no.such.group").code, 1);
  EXPECT_EQ(Ctl("repair local.test extra").code, 1);
  EXPECT_NE(Ctl("repair stop").out.find("no repair is running"), std::string::npos);
  const std::string index = P("server/local.test/!index.txt"), idx = P("server/local.test/x-idx.dat");
  // Removing both files leaves the group without its list index and its header index.
  std::filesystem::remove(index);
  std::filesystem::remove(idx);
  Result r = Ctl("repair local.test");
  ASSERT_EQ(r.code, 0) << r.out;
  // Waits up to 10 seconds for the repair's done message in stdout.txt.
  for (int i = 0; i < 400 && !log_has("Repair done (repair of local.test)"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(Exists(index) && Exists(idx));
  // By number again.
  std::string group_reply = c.Cmd("GROUP local.test");
  ASSERT_EQ(group_reply.rfind("211 4 ", 0), 0u) << group_reply;
  // 6 is the length of "211 4 ", so strtol reads the first article number.
  const long first = strtol(group_reply.c_str() + 6, nullptr, 10);
  for (long i = 0; i < 4; ++i) {
    std::string nr = std::to_string(first + i);
    // Each number from first to first + 3 serves its own article, with bodies 0 to 3 in order.
    ASSERT_EQ(c.Cmd("ARTICLE " + nr).rfind("220 " + nr, 0), 0u) << nr;
    EXPECT_NE(c.Text().find("body " + std::to_string(i)), std::string::npos) << nr;
  }
  std::string status = Ctl("status").out;
  EXPECT_NE(status.find("database ok (database_corrupt 0)"), std::string::npos) << status;
  EXPECT_EQ(status.find("repair:"), std::string::npos) << status;
  // The check finds the index missing and the repair that follows makes it.
  std::filesystem::remove(index);
  // verify-repair has already recreated the index by the time it replies.
  EXPECT_EQ(Ctl("verify-repair").code, 0);
  EXPECT_TRUE(Exists(index));
  status = Ctl("status").out;
  EXPECT_EQ(status.find("groups needing repair"), std::string::npos) << status;
  EXPECT_EQ(c.Cmd("ARTICLE " + std::to_string(first + 3)).rfind("220 ", 0), 0u);
  c.Text();
  // repair marked succeeds even when no group is marked.
  EXPECT_EQ(Ctl("repair marked").code, 0);
  Ctl("exit");
  EXPECT_EQ(Wait(pid_), 0);
}
