// The event queue, deferred calls and timers.
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop.h"

namespace {

// Filled by the Record calls and emptied in SetUp, so each test sees only its own calls.
std::vector<int> g_seen;

// A deferred call that records `v`; 9 throws.
std::function<void()> Record(int v) {
  // The value is pushed before the throw, so a call that faults still shows in g_seen.
  return [v] {
    g_seen.push_back(v);
    if (v == 9) throw std::runtime_error("handler fault");
  };
}

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset before Init gives each test an empty queue and no timers left by another test.
    LoopReset();
    LoopInit();
    g_seen.clear();
  }
  void TearDown() override {
    // The hook is cleared because the hooks these tests set capture locals of the test body by
    // reference.
    SetFaultHook(nullptr);
    LoopReset();
  }
  // How many times the value v was recorded.
  static int Count(int v) {
    int n = 0;
    for (int x : g_seen) n += x == v;
    return n;
  }
};

TEST_F(Loop, DeferredCallsKeepTheirOrder) {
  for (int i = 0; i < 100; ++i) LoopDefer(Record(i));
  LoopPumpAll();
  ASSERT_EQ(g_seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(g_seen[static_cast<size_t>(i)], i);
}

TEST_F(Loop, LateTicksCoalesceIntoOne) {
  // A 10 ms repeating timer, then about 12 periods pass with nobody polling; two polls still queue
  // a single tick, so Count(7) is 1.
  uint64_t t = SetCallbackTimer(10, Record(7), true);
  usleep(120 * 1000);  // the loop is busy elsewhere for a dozen periods
  LoopPoll(0);
  LoopPoll(0);
  LoopPumpAll();
  EXPECT_EQ(Count(7), 1);
  // The schedule moved past now: the next tick comes a period later, not at once.
  LoopPoll(0);
  LoopPumpAll();
  EXPECT_EQ(Count(7), 1);
  // Waits up to 500 ms for three more ticks of the 10 ms timer.
  int64_t end = LoopNowMs() + 500;
  while (Count(7) < 4 && LoopNowMs() < end) {
    LoopPoll(-1);
    LoopPumpAll();
  }
  EXPECT_GE(Count(7), 4);
  CancelCallbackTimer(t);
}

TEST_F(Loop, CallbackTimersFireOnceOrRepeat) {
  int once = 0, rep = 0;
  // Without the third argument a timer fires once; with true it repeats, here at least 5 times in
  // 300 ms at a 10 ms period.
  SetCallbackTimer(20, [&] { ++once; });
  uint64_t r = SetCallbackTimer(10, [&] { ++rep; }, true);
  int64_t end = LoopNowMs() + 300;
  while (LoopNowMs() < end) {
    LoopPoll(-1);
    LoopPumpAll();
  }
  EXPECT_EQ(once, 1);
  EXPECT_GE(rep, 5);
  CancelCallbackTimer(r);
  // After the cancel, 60 ms of polling adds no run.
  int before = rep;
  end = LoopNowMs() + 60;
  while (LoopNowMs() < end) {
    LoopPoll(10);
    LoopPumpAll();
  }
  EXPECT_EQ(rep, before);
}

TEST_F(Loop, ACancelledTickThatIsQueuedAlreadyDoesNotRun) {
  // A 1 ms timer is overdue after 5 ms, so LoopPoll(0) queues its tick without running it.
  uint64_t t = SetCallbackTimer(1, Record(3), true);
  usleep(5 * 1000);
  LoopPoll(0);
  ASSERT_EQ(LoopQueuedCount(), 1u) << "the tick waits in the queue";
  // Cancelling after the tick is queued still stops it, so the cancel is honoured when the tick is
  // taken from the queue, not only before it is queued.
  CancelCallbackTimer(t);
  LoopPumpAll();
  EXPECT_EQ(Count(3), 0);
}

TEST_F(Loop, ATimerMayCancelItselfFromItsCallback) {
  uint64_t t = 0;
  int runs = 0;
  // The comma expression counts the run, then cancels; t is set before the first run because
  // callbacks run only from a poll or pump.
  t = SetCallbackTimer(1, [&] { ++runs, CancelCallbackTimer(t); }, true);
  int64_t end = LoopNowMs() + 100;
  while (LoopNowMs() < end) {
    LoopPoll(5);
    LoopPumpAll();
  }
  EXPECT_EQ(runs, 1);
}

TEST_F(Loop, DeferFromAnotherThreadWakesTheWait) {
  std::atomic<bool> go{false};
  // The thread spins until go is set, then defers; LoopRunOnce must already be waiting or be about
  // to wait.
  std::thread t([&] {
    while (!go) std::this_thread::yield();
    LoopDefer(Record(42));
  });
  go = true;
  int64_t t0 = LoopNowMs();
  // Returning in well under 1 s shows the cross-thread defer ended the wait, not a timeout.
  ASSERT_TRUE(LoopRunOnce()) << "the wait ends with the call, not with a timer";
  t.join();
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0], 42);
  EXPECT_LT(LoopNowMs() - t0, 1000);
}

TEST_F(Loop, StopEndsRunOnceAfterWhatWasQueuedBefore) {
  LoopDefer(Record(1));
  LoopStop();
  LoopDefer(Record(2));
  // The first turn runs Record(1), queued before the stop, and returns true; the next turn reaches
  // the stop and returns false, so Record(2), queued behind it, never runs.
  EXPECT_TRUE(LoopRunOnce());
  EXPECT_FALSE(LoopRunOnce());
  ASSERT_EQ(g_seen, std::vector<int>{1});
}

TEST_F(Loop, AStopThatReachesAPumpIsKeptForTheLoop) {
  LoopStop();
  LoopDefer(Record(1));
  // The pump meets the stop first, returns false and leaves the stop for the main loop instead of
  // consuming it.
  EXPECT_FALSE(LoopPumpOne()) << "a long job's pump does not end the loop";
  // The main loop's first turn still runs Record(1), queued behind the stop, and returns true; the
  // second turn reaches the kept stop and returns false.
  EXPECT_TRUE(LoopRunOnce()) << "what waited behind the stop still runs";
  EXPECT_FALSE(LoopRunOnce());
  EXPECT_EQ(g_seen, std::vector<int>{1});
}

TEST_F(Loop, FaultInHandlerIsReportedAndTheLoopGoesOn) {
  std::vector<std::string> faults;
  std::string event;
  // The hook gets the event name, the exception message and a non-zero code.
  SetFaultHook([&](const std::string& ev, const std::string& what, uint32_t code) {
    faults.push_back(what);
    event = ev;
    EXPECT_NE(code, 0u);
  });
  // Record(9) throws, yet Record(5) queued after it still runs.
  LoopDefer(Record(9));
  LoopDefer(Record(5));
  LoopPumpAll();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0], "handler fault");
  EXPECT_EQ(event, "deferred call");
  EXPECT_EQ(g_seen.back(), 5);
}

// Long jobs pump with LoopPumpOne and LoopPumpAll: they hand on what waits,
// in order, and tell a fault report that the handler ran from inside a pump.
TEST_F(Loop, PumpsHandOnWhatWaitsOneAtATime) {
  EXPECT_FALSE(LoopPumpOne()) << "nothing waits";
  LoopDefer(Record(1));
  LoopDefer(Record(2));
  LoopDefer(Record(3));
  EXPECT_TRUE(LoopPumpOne());
  EXPECT_EQ(g_seen.size(), 1u) << "LoopPumpOne takes one event only";
  LoopPumpAll();
  EXPECT_FALSE(LoopPumpOne()) << "LoopPumpAll leaves nothing behind";
  EXPECT_EQ(g_seen, (std::vector<int>{1, 2, 3}));

  int depth = -1;
  // PumpDepth reads 1 inside LoopPumpOne and 0 inside a LoopRunOnce turn.
  LoopDefer([&] { depth = PumpDepth(); });
  LoopPumpOne();
  EXPECT_EQ(depth, 1);
  LoopDefer([&] { depth = PumpDepth(); });
  LoopRunOnce();
  EXPECT_EQ(depth, 0) << "the main loop's own turn is not a pump";
  int depth_at_fault = -1;
  SetFaultHook([&](const std::string&, const std::string&, uint32_t) { depth_at_fault = PumpDepth(); });
  // The fault hook runs while the pump is still counted, and the count is back to 0 once the pump
  // returns.
  LoopDefer(Record(9));
  LoopPumpOne();
  EXPECT_EQ(depth_at_fault, 1);
  EXPECT_EQ(PumpDepth(), 0) << "a fault does not leave the pump counted";
}

}  // namespace
