// brisel: the news server daemon.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "server/mainloop.h"

static void Usage(FILE* f) {
  fprintf(f,
          "usage: brisel [--dir DIR] [SETTINGS-FILE]\n"
          "  Runs the news server in its start directory (the current directory,\n"
          "  or DIR). SETTINGS-FILE names another settings file in that directory\n"
          "  (default brisel.ini); a name beginning with '*' starts a picture sort.\n"
          "  --dir DIR    start directory\n"
          "  --help       this text\n"
          "  --version    version\n"
          "Drive the running server with brisel-ctl.\n"
          "Exit status: 0 regular end, 1 another brisel runs in that directory,\n"
          "  2 bad command line or start directory, 3 no settings file,\n"
          "  4 the NNTP listener could not be opened (setting nntp_required),\n"
          "  8 no network sockets, 9 quick exit or the main log failed.\n");
}

// Unlike brisel-ctl, options are taken anywhere on the line; the other words are joined with
// single blanks into the one string WinMain gets, so "brisel a --dir /srv b" enters /srv and
// passes "a b".
int main(int argc, char** argv) {
  std::string dir;
  std::string cmdline;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    }
    if (a == "--version") {
      printf("brisel %s\n", BRISEL_VERSION);
      return 0;
    }
    if (a == "--dir") {
      if (i + 1 >= argc) {
        Usage(stderr);
        return kExitUsage;
      }
      dir = argv[++i];
      continue;
    }
    // "--dir=" with nothing after it leaves dir empty, so no chdir happens and the current
    // directory stays the start directory.
    if (a.rfind("--dir=", 0) == 0) {
      dir = a.substr(6);
      continue;
    }
    // Only words starting with "--" are rejected; "-" or "-x" pass into the command line like file
    // names.
    if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      fprintf(stderr, "brisel: unknown option %s\n", a.c_str());
      Usage(stderr);
      return kExitUsage;
    }
    if (!cmdline.empty()) cmdline += ' ';
    cmdline += a;
  }
  // The directory change comes before WinMain, so every relative path the server opens, the
  // settings file included, resolves inside DIR.
  if (!dir.empty() && chdir(dir.c_str()) != 0) {
    fprintf(stderr, "brisel: cannot enter the start directory %s: %s\n", dir.c_str(), strerror(errno));
    return kExitUsage;
  }
  return WinMain(cmdline);
}
