// Signals as calls on the loop thread.
#include <signal.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop.h"
#include "platform/signals.h"

namespace {

// Signal numbers in the order their handlers ran on the loop thread.
std::vector<int> g_got;

void OnHangUp() { g_got.push_back(SIGHUP); }
void OnUser2() { g_got.push_back(SIGUSR2); }

// Returns once `want` handlers have run or `ms` pass; it fails nothing itself, so the caller
// checks the count.
void PumpFor(int64_t ms, size_t want) {
  int64_t end = LoopNowMs() + ms;
  while (g_got.size() < want && LoopNowMs() < end) {
    LoopPoll(10);
    LoopPumpAll();
  }
}

TEST(Signals, RunTheirHandlersAndStayBlockedAfterClose) {
  sigset_t saved;
  // The mask is restored at the end because SignalsClose leaves SIGHUP blocked for the rest of the
  // process.
  pthread_sigmask(SIG_SETMASK, nullptr, &saved);
  LoopReset();
  LoopInit();
  g_got.clear();
  const SignalRoute routes[] = {{SIGHUP, OnHangUp}, {SIGUSR2, OnUser2}};
  ASSERT_TRUE(SignalsWatch(routes));
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN) << "a vanished peer is a send error, not the end";

  raise(SIGUSR2);
  raise(SIGHUP);
  PumpFor(2000, 2);
  ASSERT_EQ(g_got.size(), 2u);
  // Only presence is checked: the two signals may reach their handlers in either order.
  auto has = [](int signo) { return std::find(g_got.begin(), g_got.end(), signo) != g_got.end(); };
  EXPECT_TRUE(has(SIGUSR2));
  EXPECT_TRUE(has(SIGHUP));

  // After close a signal neither reaches its handler nor ends the process.
  SignalsClose();
  raise(SIGHUP);
  // Asking for 3 makes the pump run its full 100 ms, giving a stray handler time to show.
  PumpFor(100, 3);
  EXPECT_EQ(g_got.size(), 2u);
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  // With a zero timeout, sigtimedwait only checks for a pending SIGHUP. Taking it there means
  // restoring the mask cannot deliver it.
  timespec zero{};
  EXPECT_EQ(sigtimedwait(&hup, nullptr, &zero), SIGHUP) << "the signal waits, blocked";
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  LoopReset();
}

}  // namespace
