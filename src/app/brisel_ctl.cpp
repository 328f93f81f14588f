// brisel-ctl: sends one command to a running brisel and prints the reply.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

static void Usage(FILE* f) {
  fprintf(f,
          "usage: brisel-ctl [--dir DIR] COMMAND [ARGS...]\n"
          "  Sends COMMAND to the brisel running in DIR (default: the current\n"
          "  directory) and prints its reply. 'brisel-ctl help' lists the commands.\n"
          "  --version prints the version.\n"
          "  Exit status: 0 done, 1 the server refused or reported an error,\n"
          "  2 no server could be reached.\n");
}

int main(int argc, char** argv) {
  std::string dir = ".";
  std::string cmd;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (cmd.empty() && (a == "--help" || a == "-h")) {
      Usage(stdout);
      return 0;
    }
    if (cmd.empty() && a == "--version") {
      printf("brisel-ctl %s\n", BRISEL_VERSION);
      return 0;
    }
    if (cmd.empty() && a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
      continue;
    }
    if (!cmd.empty()) cmd += ' ';
    cmd += a;
  }
  if (cmd.empty()) {
    Usage(stderr);
    return 2;
  }
  if (cmd.find('\n') != std::string::npos) {
    fprintf(stderr, "brisel-ctl: one command a line\n");
    return 2;
  }
  std::string path = dir + "/brisel.sock";
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    fprintf(stderr, "brisel-ctl: path too long: %s\n", path.c_str());
    return 2;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    fprintf(stderr, "brisel-ctl: no server at %s: %s\n", path.c_str(), strerror(errno));
    return 2;
  }
  std::string line = cmd + "\n";
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    fprintf(stderr, "brisel-ctl: cannot send: %s\n", strerror(errno));
    return 2;
  }
  shutdown(fd, SHUT_WR);
  std::string in;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
  close(fd);
  // Lines up to the one holding only "."; a leading ".." stands for ".".
  std::string out;
  bool complete = false;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t nl = in.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string l = in.substr(pos, nl - pos);
    pos = nl + 1;
    if (l == ".") {
      complete = true;
      break;
    }
    if (l.rfind("..", 0) == 0) l.erase(0, 1);
    out += l + "\n";
  }
  fputs(out.c_str(), stdout);
  if (!complete) {
    fprintf(stderr, "brisel-ctl: the server closed the connection without a full reply\n");
    return 2;
  }
  if (out.rfind("error:", 0) == 0 || out.rfind("refused:", 0) == 0) return 1;
  return 0;
}
