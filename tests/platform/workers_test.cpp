// The worker pool: jobs run off the loop thread, and their finishes come back
// as calls on it. The order of the jobs' ends is chosen by the test (a job
// waits for its gate), never by the machine's speed.
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/loop.h"
#include "platform/workers.h"

namespace {

// A gate a job waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Workers : public ::testing::Test {
 protected:
  void SetUp() override {
    LoopReset();
    LoopInit();
    ASSERT_TRUE(WorkersStart(2));
  }
  void TearDown() override {
    WorkersStop();
    SetFaultHook(nullptr);
    LoopReset();
  }
  // Runs the loop until `n` finishes came back (each wait ends with one).
  void RunUntil(const std::vector<std::string>& seen, size_t n) {
    while (seen.size() < n) ASSERT_TRUE(LoopRunOnce());
  }
};

TEST_F(Workers, JobsRunOffTheLoopAndFinishOnItInTheOrderTheyEnd) {
  const std::thread::id loop = std::this_thread::get_id();
  Gate first, second;
  std::vector<std::string> done;
  std::thread::id ran_a, ran_b, finished_a, finished_b;
  ASSERT_NE(WorkerPost([&] { first.Wait(), ran_a = std::this_thread::get_id(); },
                       [&] { finished_a = std::this_thread::get_id(), done.push_back("a"); }),
            0u);
  ASSERT_NE(WorkerPost([&] { second.Wait(), ran_b = std::this_thread::get_id(); },
                       [&] { finished_b = std::this_thread::get_id(), done.push_back("b"); }),
            0u);
  EXPECT_EQ(WorkersPending(), 2u);
  // The second job ends first: its finish comes first.
  second.Open();
  RunUntil(done, 1);
  EXPECT_EQ(done, std::vector<std::string>{"b"});
  first.Open();
  RunUntil(done, 2);
  EXPECT_EQ(done, (std::vector<std::string>{"b", "a"}));
  EXPECT_NE(ran_a, loop);
  EXPECT_NE(ran_b, loop);
  EXPECT_NE(ran_a, ran_b) << "two workers ran the two jobs at once";
  EXPECT_EQ(finished_a, loop);
  EXPECT_EQ(finished_b, loop);
  EXPECT_EQ(WorkersPending(), 0u);
}

TEST_F(Workers, AJobThatThrowsIsReportedAndStillFinishes) {
  std::vector<std::string> faults, done;
  SetFaultHook([&](const std::string&, const std::string& what, uint32_t) { faults.push_back(what); });
  WorkerPost([] { throw std::runtime_error("disk full"); }, [&] { done.push_back("x"); });
  RunUntil(done, 1);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_NE(faults[0].find("disk full"), std::string::npos) << faults[0];
  EXPECT_EQ(WorkersPending(), 0u);
}

TEST_F(Workers, StopWaitsForRunningJobsAndDropsQueuedOnes) {
  WorkersStop();
  ASSERT_TRUE(WorkersStart(1));
  Gate gate, started;
  bool ran_second = false;
  std::vector<std::string> done;
  WorkerPost([&] { started.Open(), gate.Wait(); }, [&] { done.push_back("first"); });
  WorkerPost([&] { ran_second = true; }, [&] { done.push_back("second"); });
  started.Wait();  // the first job runs; the second waits behind it
  // The gate opens once the stop has dropped the queued job (pending falls
  // from two to one), so the order does not depend on the threads' speed.
  std::thread opener([&] {
    while (WorkersPending() != 1) std::this_thread::yield();
    gate.Open();
  });
  WorkersStop();
  opener.join();
  EXPECT_FALSE(ran_second) << "a job not yet started is dropped";
  EXPECT_FALSE(WorkersRunning());
  EXPECT_EQ(WorkerPost([] {}, nullptr), 0u) << "a stopped pool takes nothing";
  LoopPumpAll();
  EXPECT_EQ(done, std::vector<std::string>{"first"}) << "the running job's finish still comes";
}

}  // namespace
