// Signals as window messages.
#include <signal.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop.h"
#include "platform/signals.h"

namespace {

std::vector<MSG> g_got;

LRESULT Collect(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  g_got.push_back(MSG{hwnd, msg, w, l, 0});
  return 0;
}

void PumpFor(int64_t ms, size_t want) {
  int64_t end = LoopNowMs() + ms;
  while (g_got.size() < want && LoopNowMs() < end) {
    LoopPoll(10);
    LoopTest(0);
  }
}

TEST(Signals, ArriveAsTheirMessagesAndStayBlockedAfterClose) {
  sigset_t saved;
  pthread_sigmask(SIG_SETMASK, nullptr, &saved);
  LoopReset();
  LoopInit();
  g_got.clear();
  HWND w = RegisterWindow(Collect);
  const SignalRoute routes[] = {{SIGHUP, WM_COMMAND, 132, 0}, {SIGUSR2, WM_CLOSE, 0, 0}};
  ASSERT_TRUE(SignalsToMessages(w, routes));
  struct sigaction pipe_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN) << "a vanished peer is a send error, not the end";

  raise(SIGUSR2);
  raise(SIGHUP);
  PumpFor(2000, 2);
  ASSERT_EQ(g_got.size(), 2u);
  auto has = [](UINT msg, WPARAM wp) {
    return std::any_of(g_got.begin(), g_got.end(), [&](const MSG& m) { return m.message == msg && m.wParam == wp; });
  };
  EXPECT_TRUE(has(WM_CLOSE, 0));
  EXPECT_TRUE(has(WM_COMMAND, 132));
  for (const MSG& m : g_got) EXPECT_EQ(m.hwnd, w);

  // After close a signal neither reaches the window nor ends the process.
  SignalsClose();
  raise(SIGHUP);
  PumpFor(100, 3);
  EXPECT_EQ(g_got.size(), 2u);
  sigset_t hup;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  timespec zero{};
  EXPECT_EQ(sigtimedwait(&hup, nullptr, &zero), SIGHUP) << "the signal waits, blocked";
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  LoopReset();
}

}  // namespace
