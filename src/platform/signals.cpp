/*
 * Turns signals into deferred calls on the loop. The listed signals are blocked and read from one
 * signalfd that the loop watches. Each signal read queues the handler of every route with that
 * signal number.
 */
#include "platform/signals.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <vector>

namespace {

int g_fd = -1;
std::vector<SignalRoute> g_routes;

void OnSignal(uint32_t) {
  signalfd_siginfo si;
  // The descriptor is non-blocking, so this drains every signal already queued and stops once a
  // read comes back short or fails.
  while (read(g_fd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    for (const SignalRoute& r : g_routes)
      if (static_cast<int>(si.ssi_signo) == r.signo) LoopDefer(r.handler);
  }
}

}  // namespace

bool SignalsWatch(std::span<const SignalRoute> routes) {
  // A second call replaces the earlier watch and its routes.
  SignalsClose();
  signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  for (const SignalRoute& r : routes) sigaddset(&set, r.signo);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (g_fd < 0) return false;
  g_routes.assign(routes.begin(), routes.end());
  if (LoopWatchFd(g_fd, EPOLLIN, OnSignal)) return true;
  close(g_fd);
  g_fd = -1;
  return false;
}

void SignalsClose() {
  if (g_fd < 0) return;
  LoopUnwatchFd(g_fd);
  close(g_fd);
  g_fd = -1;
  g_routes.clear();
}
