// brisel-ctl: sends one command to a running brisel and prints the reply.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/control.h"

static void Usage(FILE* f) {
  fprintf(f,
          "usage: brisel-ctl [--dir DIR] COMMAND [ARGS...]\n"
          "  Sends COMMAND to the brisel running in DIR (default: the current\n"
          "  directory) and prints its reply. 'brisel-ctl help' lists the commands.\n"
          "  --version prints the version.\n"
          "  Exit status: 0 done, 1 the server refused or reported an error,\n"
          "  2 no server could be reached.\n");
}

// Options count only before the first command word; after it, even "--dir" or "--help" are sent as
// arguments, so "brisel-ctl --dir /srv stats --dir x" sends "stats --dir x" to /srv/brisel.sock.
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
    // A trailing "--dir" with no value after it falls through and becomes the command word itself.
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
  // A newline inside an argument would put a second command line on the control socket, so it is
  // refused before connecting.
  if (cmd.find('\n') != std::string::npos) {
    fprintf(stderr, "brisel-ctl: one command a line\n");
    return 2;
  }
  std::string path = dir + "/brisel.sock";
  std::string in;
  switch (ControlCall(path, cmd, &in)) {
    case 0:
      break;
    case kControlPathTooLong:
      fprintf(stderr, "brisel-ctl: path too long: %s\n", path.c_str());
      return 2;
    case kControlNoServer:
      fprintf(stderr, "brisel-ctl: no server at %s: %s\n", path.c_str(), strerror(errno));
      return 2;
    default:
      fprintf(stderr, "brisel-ctl: cannot send: %s\n", strerror(errno));
      return 2;
  }
  std::string out;
  // Whatever text did arrive is still printed, so a cut-off reply shows before exit status 2.
  bool complete = ControlUnframe(in, &out);
  fputs(out.c_str(), stdout);
  if (!complete) {
    fprintf(stderr, "brisel-ctl: the server closed the connection without a full reply\n");
    return 2;
  }
  // Only a reply beginning with "error:" or "refused:" gives exit 1; any other text, the empty
  // reply included, counts as done.
  if (out.rfind("error:", 0) == 0 || out.rfind("refused:", 0) == 0) return 1;
  return 0;
}
