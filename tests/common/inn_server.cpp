/*
 * Runs a private inn2 instance for tests and feeds and reads articles through it. Start checks
 * root, the binaries and user news, then makes a /tmp directory and starts a shell watchdog whose
 * stdin is a pipe. It then writes the configuration, chowns the tree to news, and runs makedbz and
 * innd as news with only INNCONF (and TZ) in the environment. It polls until innd greets the feed
 * address with 200. Stop only closes the pipe and waits, because the watchdog does the whole
 * teardown, so Running() follows watchdog_. Post and PostMany feed articles over LineClient from
 * kInnFeedAddress, ArticleBytes reads one as a reader, and Shared keeps one lazily started
 * instance.
 */
#include <algorithm>
#include "tests/common/inn_server.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

#include "tests/common/free_port.h"
#include "tests/common/line_client.h"

// Passed to posix_spawn so children get the test binary's environment; Run still scrubs it with
// env -i.
extern char** environ;

namespace brisel_test {
namespace {

namespace fs = std::filesystem;

// The watchdog script spells out this same directory for ctlinnd, so both must change together.
constexpr const char* kBin = "/usr/lib/news/bin";
constexpr const char* kRunuser = "/usr/sbin/runuser";

// Runs after the binary's end of the pipe closes (Stop(), or the binary died):
// asks innd to flush and stop, then ends whatever still runs with this
// instance's INNCONF (nnrpd children outlive innd while their reader stays),
// and removes the directory. Matching on the environment leaves every other
// instance and a system INN alone.
constexpr const char* kWatchdog = R"SH(
dir="$1"; conf="$dir/etc/inn.conf"
cat >/dev/null
if [ -s "$dir/run/innd.pid" ]; then
  runuser -u news -- env -i INNCONF="$conf" /usr/lib/news/bin/ctlinnd -t 5 shutdown brisel-test >/dev/null 2>&1
  pid=$(cat "$dir/run/innd.pid" 2>/dev/null)
  n=0
  # A zombie counts as gone: whoever inherited innd may be slow to reap it.
  while [ -n "$pid" ] && grep -q '^State:[[:space:]]*[^ZX]' "/proc/$pid/status" 2>/dev/null &&
        [ $n -lt 50 ]; do sleep 0.05; n=$((n+1)); done
fi
ours() { grep -lxzF "INNCONF=$conf" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3; }
pids=$(ours)
if [ -n "$pids" ]; then
  kill -TERM $pids 2>/dev/null
  n=0
  while [ -n "$(ours)" ] && [ $n -lt 20 ]; do sleep 0.1; n=$((n+1)); done
  pids=$(ours); [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
fi
case "$dir" in /tmp/brisel-inn-*) rm -rf "$dir" ;; esac
)SH";

// posix_spawn does no PATH search, so argv[0] must be an absolute path. Stdin comes from stdin_fd
// or /dev/null, and stdout is appended to out_path or /dev/null. Returns -1 when the spawn fails.
pid_t Spawn(const std::vector<std::string>& argv, int stdin_fd, const std::string& out_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  const char* out = out_path.empty() ? "/dev/null" : out_path.c_str();
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
  // File actions run in order, so stderr duplicates the file just opened as stdout; swapping these
  // lines would send stderr elsewhere.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn reports failure by its return value and leaves pid unspecified, hence the explicit
  // -1.
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Retries waitpid after EINTR and gives -1 on any other error. Otherwise it returns the exit code,
// or 128 plus the signal number, as a shell does (SIGKILL gives 137).
int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}

// A file that cannot be opened yields an empty string, which keeps the error messages built from
// logs short rather than failing.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// crypt(3) through the C library's libcrypt, loaded at run time so the test
// binary needs no link flag; libcrypt.so.1 is part of every Debian system.
std::string CryptSha512(const std::string& password) {
  // An empty result tells WriteConfig that passwords cannot be hashed.
  void* lib = dlopen("libcrypt.so.1", RTLD_NOW);
  if (!lib) return {};
  using CryptFn = char* (*)(const char*, const char*);
  auto fn = reinterpret_cast<CryptFn>(dlsym(lib, "crypt"));
  std::string out;
  if (fn) {
    static const char kSalt[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";
    std::random_device rd;
    std::string salt = "$6$";
    // "$6$" selects SHA-512 crypt, and 16 characters drawn from the 64-character alphabet fill its
    // salt.
    for (int i = 0; i < 16; ++i) salt.push_back(kSalt[rd() % 64]);
    // Only a result starting with '$' counts as a hash. It is copied into out before dlclose,
    // because the buffer belongs to the library.
    if (const char* h = fn(password.c_str(), salt.c_str()); h && h[0] == '$') out = h;
  }
  dlclose(lib);
  return out;
}

std::string RfcDateNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// True for a non-empty name of lowercase letters, digits and . - _ +. For example, "alt.test-1"
// passes while "Alt" and "" fail. These names go into the active file and onto ctlinnd's command
// line.
bool OnlyLower(const std::string& s) {
  for (char c : s)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
          c == '.' || c == '-' || c == '_' || c == '+'))
      return false;
  return !s.empty();
}

}  // namespace

InnServer::~InnServer() { Stop(); }

// Keeps the reason, then tears down whatever Start already built, so every failure path can simply
// return Fail(...).
bool InnServer::Fail(std::string reason) {
  error_ = std::move(reason);
  Stop();
  return false;
}

// Runs argv as news through runuser and env -i, so the program sees only INNCONF and the optional
// TZ. Output is appended to log/fixture.out, which Start quotes in its errors. Returns the exit
// code from Wait, or -1 when the spawn fails.
int InnServer::Run(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {kRunuser, "-u", "news", "--", "/usr/bin/env", "-i",
                                   "INNCONF=" + dir_ + "/etc/inn.conf"};
  if (!options_.tz.empty()) full.push_back("TZ=" + options_.tz);
  full.insert(full.end(), argv.begin(), argv.end());
  pid_t pid = Spawn(full, -1, dir_ + "/log/fixture.out");
  return pid < 0 ? -1 : Wait(pid);
}

bool InnServer::Start(const InnOptions& options) {
  // A second Start on the same object first ends the previous instance.
  Stop();
  error_.clear();
  options_ = options;
  if (geteuid() != 0) return Fail("not root (innd must run as user news)");
  if (access((std::string(kBin) + "/innd").c_str(), X_OK) != 0 ||
      access((std::string(kBin) + "/nnrpd").c_str(), X_OK) != 0)
    return Fail("inn2 is not installed (no /usr/lib/news/bin/innd)");
  if (access(kRunuser, X_OK) != 0) return Fail("no /usr/sbin/runuser");
  struct passwd* news = getpwnam("news");
  if (!news) return Fail("no user news");
  for (const auto& g : options_.groups)
    if (!OnlyLower(g)) return Fail("bad group name: " + g);
  // FreePort closes its socket before innd binds, so the port is free only at the moment it was
  // checked.
  if (options_.port == 0) options_.port = FreePort();
  if (options_.implicit_tls && options_.tlscertfile.empty()) return Fail("implicit TLS needs a certificate");
  if (options_.implicit_tls && options_.tls_port == 0) options_.tls_port = FreePort();

  // The watchdog deletes only paths matching /tmp/brisel-inn-*, which this template guarantees.
  char tmpl[] = "/tmp/brisel-inn-XXXXXX";
  if (!mkdtemp(tmpl)) return Fail("mkdtemp failed");
  dir_ = tmpl;
  chmod(dir_.c_str(), 0755);

  // The watchdog comes first so that every later failure cleans up too.
  int fds[2];
  // O_CLOEXEC keeps the write end out of makedbz, innd and nnrpd. If they inherited it, the
  // watchdog's cat would not see end of file while they live.
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe failed");
  // "brisel-inn-watchdog" becomes $0 of the script and dir_ becomes $1.
  watchdog_ = Spawn({"/bin/sh", "-c", kWatchdog, "brisel-inn-watchdog", dir_}, fds[0], {});
  close(fds[0]);
  watchdog_pipe_ = fds[1];
  // With no watchdog running, nothing else would delete the directory, so it is removed here.
  if (watchdog_ < 0) {
    close(watchdog_pipe_);
    watchdog_pipe_ = -1;
    fs::remove_all(dir_);
    dir_.clear();
    return Fail("cannot start /bin/sh");
  }

  // WriteConfig calls Fail itself, so its reason is already in error_.
  if (!WriteConfig()) return false;
  std::error_code ec;
  // lchown changes symlinks copied from /etc/news themselves rather than their targets. The
  // iterator does not yield the top directory, so it is chowned separately below.
  for (auto& e : fs::recursive_directory_iterator(dir_, ec))
    if (lchown(e.path().c_str(), news->pw_uid, news->pw_gid) != 0) return Fail("chown failed");
  if (chown(dir_.c_str(), news->pw_uid, news->pw_gid) != 0) return Fail("chown failed");

  // Builds the empty history database that innd needs before it starts.
  if (int rc = Run({std::string(kBin) + "/makedbz", "-i", "-o"}); rc != 0)
    return Fail("makedbz failed (" + std::to_string(rc) + "): " + ReadFile(dir_ + "/log/fixture.out"));
  if (int rc = Run({std::string(kBin) + "/innd"}); rc != 0)
    return Fail("innd failed (" + std::to_string(rc) + "): " + ReadFile(dir_ + "/log/fixture.out"));
  // A zero exit from innd does not mean it is listening yet, so readiness is polled.
  if (!WaitReady()) {
    std::string why = "innd did not come up on " + options_.address + ":" +
                      std::to_string(options_.port) + " within 10 s: " +
                      ReadFile(dir_ + "/log/fixture.out") + ReadFile(dir_ + "/log/news.err");
    return Fail(why);
  }
  if (options_.implicit_tls) {
    // The daemon detaches; the watchdog ends it with the rest (same INNCONF).
    if (int rc = Run({std::string(kBin) + "/nnrpd", "-D", "-S", "-b", options_.address, "-p",
                      std::to_string(options_.tls_port)});
        rc != 0)
      return Fail("nnrpd -D -S failed (" + std::to_string(rc) + "): " + ReadFile(dir_ + "/log/fixture.out"));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool up = false;
    while (!up && std::chrono::steady_clock::now() < until) {
      LineClient c;
      // Uses a reader source address, so the listening nnrpd answers rather than innd.
      up = c.Connect(options_.address, options_.tls_port, "127.0.0.1", 2000);
      if (!up) usleep(20 * 1000);  // a test peer starting up, not the code under test
    }
    if (!up) return Fail("nnrpd -S did not listen on port " + std::to_string(options_.tls_port));
  }
  return true;
}

bool InnServer::WriteConfig() {
  static const char* kSubdirs[] = {"etc", "db", "run", "log", "spool", "spool/articles", "overview",
                                   "incoming", "outgoing", "archive", "tmp", "http"};
  std::error_code ec;
  for (const char* s : kSubdirs) fs::create_directories(fs::path(dir_) / s, ec);
  if (ec) return Fail("mkdir: " + ec.message());
  fs::path etc = fs::path(dir_) / "etc";
  fs::copy("/etc/news", etc, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return Fail("copying /etc/news: " + ec.message());
  // An empty distrib.pats makes nnrpd leak a descriptor on every POST.
  fs::remove(etc / "distrib.pats", ec);

  // Stock inn.conf lines starting with these keys are dropped because values for them are appended
  // below. A key appended without being listed here would appear twice.
  static const char* kOurs[] = {"pathetc", "pathdb", "pathrun", "pathlog", "pathspool", "patharticles",
                                "pathoverview", "pathincoming", "pathoutgoing", "patharchive", "pathtmp",
                                "pathhttp", "port", "bindaddress", "bindaddress6", "domain", "ovmethod",
                                "hismethod", "pathhost", "nnrpdloadlimit", "maxartsize",
                                "localmaxartsize", "nnrpdpostport", "pgpverify", "tlscapath", "tlscertfile",
                                "tlskeyfile"};
  std::istringstream stock(ReadFile("/etc/news/inn.conf"));
  std::string conf, line;
  while (std::getline(stock, line)) {
    bool skip = false;
    for (const char* k : kOurs) {
      std::string key = std::string(k) + ":";
      // A prefix match at column 0 only, so indented or commented lines are kept.
      if (line.compare(0, key.size(), key) == 0) skip = true;
    }
    if (!skip) conf += line + "\n";
  }
  const std::string d = dir_;
  conf += "domain: example.com\npathhost: brisel-inn\n";
  // Each path key points into the instance, so patharticles, for example, becomes dir_ +
  // "/spool/articles".
  for (const auto& [k, sub] : {std::pair{"pathetc", "etc"}, {"pathdb", "db"}, {"pathrun", "run"},
                               {"pathlog", "log"}, {"pathspool", "spool"}, {"patharticles", "spool/articles"},
                               {"pathoverview", "overview"}, {"pathincoming", "incoming"},
                               {"pathoutgoing", "outgoing"}, {"patharchive", "archive"}, {"pathtmp", "tmp"},
                               {"pathhttp", "http"}})
    conf += std::string(k) + ": " + d + "/" + sub + "\n";
  conf += "port: " + std::to_string(options_.port) + "\n";
  // nnrpd hands posts to this same innd.
  conf += "nnrpdpostport: " + std::to_string(options_.port) + "\n";
  conf += "bindaddress: " + options_.address + "\n";
  // A busy test machine must not make nnrpd turn readers away.
  conf += "nnrpdloadlimit: 0\nmaxartsize: 10000000\nlocalmaxartsize: 10000000\npgpverify: false\n";
  conf += "ovmethod: tradindexed\nhismethod: hisv6\n";
  if (!options_.tlscertfile.empty()) {
    // Copies that user news may read (the directory is news's); the key stays private.
    fs::copy_file(options_.tlscertfile, etc / "cert.pem", fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::copy_file(options_.tlskeyfile, etc / "key.pem", fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail("copying the certificate: " + ec.message());
    // copy_file may keep the source's mode, so both modes are set explicitly. Start chowns the
    // files to news later so nnrpd can read the key.
    chmod((etc / "key.pem").c_str(), 0600);
    chmod((etc / "cert.pem").c_str(), 0644);
    conf += "tlscapath: " + d + "/etc\ntlscertfile: " + d + "/etc/cert.pem\ntlskeyfile: " + d + "/etc/key.pem\n";
  }
  bool ok = WriteFile(etc / "inn.conf", conf);

  // All articles go to tradspool class 0, and newsfeeds holds only the ME entry, so nothing is fed
  // onward.
  ok = ok && WriteFile(etc / "storage.conf", "method tradspool {\n    newsgroups: *\n    class: 0\n}\n");
  ok = ok && WriteFile(etc / "newsfeeds", "ME:*::\n");
  std::string extra_peers;
  // Extra peers are named extra0, extra1 and so on, in the order of options_.peers.
  for (size_t i = 0; i < options_.peers.size(); ++i)
    extra_peers += "peer extra" + std::to_string(i) + " {\n    hostname: \"" + options_.peers[i] + "\"\n}\n";
  // Streaming is enabled for PostMany's MODE STREAM and TAKETHIS.
  ok = ok && WriteFile(etc / "incoming.conf",
                       std::string("streaming: true\nmax-connections: 8\n") +
                           "peer feeder {\n    hostname: \"" + kInnFeedAddress + "\"\n}\n" + extra_peers);
  std::string readers;
  if (options_.user.empty()) {
    readers =
        "auth \"local\" {\n    hosts: \"127.0.0.0/8\"\n    default: \"<local>\"\n}\n"
        "access \"local\" {\n    users: \"<local>\"\n    newsgroups: \"*\"\n    access: RPNA\n}\n";
  } else {
    // ckpasswd -f checks readers against this user:hash file.
    std::string hash = CryptSha512(options_.password);
    if (hash.empty()) return Fail("crypt() from libcrypt.so.1 is not available");
    ok = ok && WriteFile(etc / "passwd.nntp.test", options_.user + ":" + hash + "\n");
    readers = "auth \"users\" {\n    hosts: \"127.0.0.0/8\"\n    auth: \"ckpasswd -f " + d +
              "/etc/passwd.nntp.test\"\n}\n"
              "access \"users\" {\n    users: \"" + options_.user +
              "\"\n    newsgroups: \"*\"\n    access: RPNA\n}\n";
  }
  ok = ok && WriteFile(etc / "readers.conf", readers);

  std::string active;
  // Each group starts with high mark 0 and low mark 1, which describes an empty group. y allows
  // posting, while control, control.cancel and junk get n.
  for (const auto& g : options_.groups) active += g + " 0000000000 0000000001 y\n";
  active +=
      "control 0000000000 0000000001 n\ncontrol.cancel 0000000000 0000000001 n\n"
      "junk 0000000000 0000000001 n\n";
  fs::path db = fs::path(dir_) / "db";
  ok = ok && WriteFile(db / "active", active);
  ok = ok && WriteFile(db / "history", "") && WriteFile(db / "newsgroups", "") &&
       WriteFile(db / "active.times", "");
  if (!ok) return Fail("cannot write the configuration");
  return true;
}

// Connects from the feed address, so innd itself greets with 200. It gives up after 10 s, with up
// to 2 s per attempt and a 20 ms pause between tries.
bool InnServer::WaitReady() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    LineClient c;
    if (c.Connect(options_.address, options_.port, kInnFeedAddress, 2000)) {
      int code = c.ReadCode();
      c.SendLine("QUIT");
      if (code == 200) return true;
    }
    usleep(20 * 1000);  // a test peer starting up, not the code under test
  }
  return false;
}

// Closing the pipe ends the watchdog's cat, which starts the shutdown. Wait blocks through ctlinnd
// -t 5, up to 2.5 s for innd and 2 s after SIGTERM. Calling it again is harmless, since both
// fields are already -1.
void InnServer::Stop() {
  if (watchdog_pipe_ >= 0) close(watchdog_pipe_);
  watchdog_pipe_ = -1;
  if (watchdog_ > 0) Wait(watchdog_);
  watchdog_ = -1;
  dir_.clear();
}

// error_ is changed only on failure, and a success leaves any earlier message in place.
bool InnServer::AddGroup(const std::string& name) {
  if (!Running()) return false;
  if (!OnlyLower(name)) {
    error_ = "bad group name: " + name;
    return false;
  }
  int rc = Run({std::string(kBin) + "/ctlinnd", "-t", "10", "newgroup", name, "y"});
  if (rc != 0) error_ = "ctlinnd newgroup " + name + " failed (" + std::to_string(rc) + ")";
  return rc == 0;
}

// StuffBody(..., false) only converts line ends to CRLF. An empty extra_headers adds nothing, and
// the lone "\r\n" separates headers from body. A body of "hi\n.x" becomes "hi\r\n.x\r\n" here,
// with no stuffing.
std::string InnServer::Compose(const InnArticle& a) {
  std::string text = "Path: brisel-feed!not-for-mail\r\n"
                     "From: Brisel Test <test@example.com>\r\n"
                     "Newsgroups: " + a.group + "\r\n"
                     "Subject: " + a.subject + "\r\n"
                     "Message-ID: " + a.msgid + "\r\n"
                     "Date: " + RfcDateNow() + "\r\n" +
                     StuffBody(a.extra_headers, false) + "\r\n";
  return text + StuffBody(a.body, false);
}

bool InnServer::Post(const std::string& group, const std::string& msgid, const std::string& subject,
                     const std::string& body) {
  if (!Running()) return false;
  LineClient c;
  if (!c.Connect(options_.address, options_.port, kInnFeedAddress)) {
    error_ = "cannot connect to innd";
    return false;
  }
  std::string reply;
  if (c.ReadCode(&reply) != 200) {
    error_ = "greeting: " + reply;
    return false;
  }
  if (int code = c.Command("IHAVE " + msgid, &reply); code != 335) {
    error_ = "IHAVE: " + reply;
    return false;
  }
  // Compose's text is stuffed only here, so ".x" goes out as "..x". The ".\r\n" line ends the
  // article. innd answers 335 to IHAVE and 235 once it has taken the article.
  std::string wire = StuffBody(Compose({group, msgid, subject, body})) + ".\r\n";
  if (!c.Send(wire) || c.ReadCode(&reply) != 235) {
    error_ = "IHAVE " + msgid + " refused: " + reply;
    return false;
  }
  c.SendLine("QUIT");
  return true;
}

bool InnServer::PostMany(size_t count, const std::function<InnArticle(size_t)>& make) {
  if (!Running()) return false;
  LineClient c;
  // A 60 s time-out, since a long stream can keep innd busy between replies.
  if (!c.Connect(options_.address, options_.port, kInnFeedAddress, 60000)) {
    error_ = "cannot connect to innd";
    return false;
  }
  std::string reply;
  if (c.ReadCode(&reply) != 200 || c.Command("MODE STREAM", &reply) != 203) {
    error_ = "no streaming: " + reply;
    return false;
  }
  // A window of articles in flight; the replies are small, so innd never
  // waits on us while we write.
  constexpr size_t kWindow = 16;
  size_t sent = 0, answered = 0;
  auto read_one = [&]() {
    // Replies are counted, not matched to message IDs, and each must be 239.
    if (c.ReadCode(&reply) != 239) {
      error_ = "TAKETHIS refused: " + reply;
      return false;
    }
    ++answered;
    return true;
  };
  for (; sent < count; ++sent) {
    InnArticle a = make(sent);
    std::string wire = "TAKETHIS " + a.msgid + "\r\n" + StuffBody(Compose(a)) + ".\r\n";
    if (!c.Send(wire)) {
      error_ = "write to innd failed";
      return false;
    }
    // Reads one reply whenever 16 are outstanding. With count 20, replies are read after articles
    // 15 to 19 (0-based), and the remaining 15 are read below.
    if (sent + 1 - answered >= kWindow && !read_one()) return false;
  }
  while (answered < count)
    if (!read_one()) return false;
  c.SendLine("QUIT");
  return true;
}

std::optional<std::string> InnServer::ArticleBytes(const std::string& msgid) {
  if (!Running()) return std::nullopt;
  LineClient c;
  // A peer's address gets innd itself, which serves no reader.
  bool peer = std::find(options_.peers.begin(), options_.peers.end(), "127.0.0.1") != options_.peers.end();
  if (!c.Connect(options_.address, options_.port, peer ? "127.0.0.5" : "127.0.0.1")) return std::nullopt;
  int greet = c.ReadCode();
  // 201 is a greeting that refuses posting, which is still enough for reading.
  if (greet != 200 && greet != 201) return std::nullopt;
  if (!options_.user.empty()) {
    if (c.Command("AUTHINFO USER " + options_.user) != 381) return std::nullopt;
    if (c.Command("AUTHINFO PASS " + options_.password) != 281) return std::nullopt;
  }
  if (c.Command("ARTICLE " + msgid) != 220) return std::nullopt;
  // nullopt when the connection ends before the "." line.
  auto block = c.ReadBlock();
  c.SendLine("QUIT");
  return block;
}

namespace {
// A function-local static, so it exists whenever Shared first writes to it.
std::string& SharedErrorText() {
  static std::string error;
  return error;
}
}  // namespace

const std::string& InnServer::SharedError() { return SharedErrorText(); }

// tried limits the instance to one start attempt per binary, and a failure stays remembered in
// SharedError(). The static unique_ptr is destroyed at exit, and the destructor calls Stop.
InnServer* InnServer::Shared() {
  static std::unique_ptr<InnServer> shared;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto s = std::make_unique<InnServer>();
    if (s->Start())
      shared = std::move(s);
    else
      SharedErrorText() = s->Error();
  }
  return shared.get();
}

}  // namespace brisel_test
