// The message queue and timers.
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop.h"

namespace {

std::vector<MSG> g_seen;

LRESULT Collect(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
  MSG m;
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = w;
  m.lParam = l;
  g_seen.push_back(m);
  if (msg == WM_USER + 9) throw std::runtime_error("handler fault");
  return 0;
}

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopReset();
    LoopInit();
    g_seen.clear();
    hwnd_ = RegisterWindow(Collect);
  }
  void TearDown() override { LoopReset(); }
  int Timers(UINT id) const {
    int n = 0;
    for (const auto& m : g_seen) n += m.message == WM_TIMER && m.wParam == id;
    return n;
  }
  void Drain() {
    MSG m;
    while (PeekMessage(m)) DispatchMessage(m);
  }
  HWND hwnd_ = 0;
};

TEST_F(Loop, MessagesKeepTheirOrder) {
  for (int i = 0; i < 100; ++i) PostMessage(hwnd_, WM_USER + 1, static_cast<WPARAM>(i), 0);
  Drain();
  ASSERT_EQ(g_seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(g_seen[static_cast<size_t>(i)].wParam, static_cast<WPARAM>(i));
}

TEST_F(Loop, LateTicksCoalesceIntoOne) {
  SetTimer(hwnd_, 7, 10);
  usleep(120 * 1000);  // the loop is busy elsewhere for a dozen periods
  LoopPoll(0);
  LoopPoll(0);
  Drain();
  EXPECT_EQ(Timers(7), 1);
  // The schedule moved past now: the next tick comes a period later, not at once.
  LoopPoll(0);
  Drain();
  EXPECT_EQ(Timers(7), 1);
  MSG m;
  int64_t end = LoopNowMs() + 500;
  while (Timers(7) < 4 && LoopNowMs() < end) {
    LoopPoll(-1);
    while (PeekMessage(m)) DispatchMessage(m);
  }
  EXPECT_GE(Timers(7), 4);
  KillTimer(hwnd_, 7);
}

TEST_F(Loop, CallbackTimersFireOnceOrRepeat) {
  int once = 0, rep = 0;
  SetCallbackTimer(20, [&] { ++once; });
  uint64_t r = SetCallbackTimer(10, [&] { ++rep; }, true);
  int64_t end = LoopNowMs() + 300;
  MSG m;
  while (LoopNowMs() < end) {
    LoopPoll(-1);
    while (PeekMessage(m)) DispatchMessage(m);
  }
  EXPECT_EQ(once, 1);
  EXPECT_GE(rep, 5);
  CancelCallbackTimer(r);
  int before = rep;
  end = LoopNowMs() + 60;
  while (LoopNowMs() < end) {
    LoopPoll(10);
    while (PeekMessage(m)) DispatchMessage(m);
  }
  EXPECT_EQ(rep, before);
}

TEST_F(Loop, PostFromAnotherThreadWakesTheWait) {
  std::thread t([&] {
    usleep(50 * 1000);
    PostMessage(hwnd_, WM_USER + 2, 42, 0);
  });
  int64_t t0 = LoopNowMs();
  MSG m;
  ASSERT_TRUE(GetMessage(m));
  t.join();
  EXPECT_EQ(m.wParam, 42u);
  EXPECT_LT(LoopNowMs() - t0, 1000);
}

TEST_F(Loop, QuitEndsGetMessage) {
  PostQuitMessage(0);
  MSG m;
  EXPECT_FALSE(GetMessage(m));
}

TEST_F(Loop, FaultInHandlerIsReportedAndTheLoopGoesOn) {
  std::vector<std::string> faults;
  SetFaultHook([&](const MSG& m, const std::string& what, uint32_t code) {
    faults.push_back(what);
    EXPECT_EQ(m.message, WM_USER + 9u);
    EXPECT_NE(code, 0u);
  });
  PostMessage(hwnd_, WM_USER + 9, 0, 0);
  PostMessage(hwnd_, WM_USER + 1, 5, 0);
  Drain();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0], "handler fault");
  EXPECT_EQ(g_seen.back().wParam, 5u);
  SetFaultHook(nullptr);
}

// Long jobs pump with MessageTest and LoopTest: they hand on what waits, in
// order, let the filter consume what it claims, and tell a fault report that
// the handler ran from inside a pump.
int g_depth_in_handler = -1;
LRESULT DepthProbe(HWND, UINT, WPARAM, LPARAM) {
  g_depth_in_handler = PumpDepth();
  return 0;
}

TEST_F(Loop, PumpsHandOnWhatWaitsAndTheFilterConsumesWhatItClaims) {
  EXPECT_EQ(MessageTest(), 1) << "nothing waits";
  SetPumpFilter([](const MSG& m) { return m.message == WM_COMMAND; });
  PostMessage(hwnd_, WM_USER + 1, 1, 0);
  PostMessage(hwnd_, WM_COMMAND, 2, 0);
  PostMessage(hwnd_, WM_USER + 1, 3, 0);
  EXPECT_EQ(MessageTest(), 0);
  EXPECT_EQ(g_seen.size(), 1u) << "MessageTest takes one message only";
  EXPECT_EQ(LoopTest(0), 0);
  EXPECT_EQ(MessageTest(), 1) << "LoopTest leaves nothing behind";
  ASSERT_EQ(g_seen.size(), 2u) << "the filtered command is not dispatched";
  EXPECT_EQ(g_seen[0].wParam, 1u);
  EXPECT_EQ(g_seen[1].wParam, 3u);
  SetPumpFilter(nullptr);
  PostMessage(hwnd_, WM_COMMAND, 4, 0);
  LoopTest(0);
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(g_seen[2].message, WM_COMMAND);

  HWND probe = RegisterWindow(DepthProbe);
  PostMessage(probe, WM_USER, 0, 0);
  MessageTest();
  EXPECT_EQ(g_depth_in_handler, 1);
  MSG direct{probe, WM_USER, 0, 0, 0};
  DispatchMessage(direct);
  EXPECT_EQ(g_depth_in_handler, 0) << "the main loop's own dispatch is not a pump";
  int depth_at_fault = -1;
  SetFaultHook([&](const MSG&, const std::string&, uint32_t) { depth_at_fault = PumpDepth(); });
  PostMessage(hwnd_, WM_USER + 9, 0, 0);
  MessageTest();
  SetFaultHook(nullptr);
  EXPECT_EQ(depth_at_fault, 1);
  EXPECT_EQ(PumpDepth(), 0) << "a fault does not leave the pump counted";
}

}  // namespace
