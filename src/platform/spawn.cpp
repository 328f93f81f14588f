/*
 * Starts a configured program: the settings text is split into words, the arguments are appended,
 * and the vector goes to posix_spawnp, which searches PATH for the first word.
 */
#include "platform/spawn.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

int StartProgram(const std::string& program, const std::vector<std::string>& args) {
  if (program.empty()) return -1;
  std::vector<std::string> words = SplitWords(program);
  if (words.empty()) return -1;
  for (const auto& a : args) words.push_back(a);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Children are never waited for; let the kernel reap them.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = SA_NOCLDWAIT;
  // This is set on every start. SIG_IGN with SA_NOCLDWAIT applies to all children of the process,
  // none of which then leaves a zombie.
  sigaction(SIGCHLD, &sa, nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    // A run of blanks counts as one separator, so "vi  -R" gives two words.
    if (c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}
