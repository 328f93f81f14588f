/*
 * A process-wide pool of threads fed by one mutex-guarded FIFO queue. WorkerPost queues a job and
 * wakes one thread; a thread runs the job outside the lock, catches any exception as text, and
 * hands the finish and that text to the loop thread through LoopDefer. The pending count rises
 * when a job is posted and falls when its deferred finish runs, or when WorkersStop drops the job
 * unstarted. WorkersStart needs the loop to initialize before any thread starts.
 */
#include "platform/workers.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/loop.h"

namespace {

struct Job {
  uint64_t id;
  std::function<void()> work;
  std::function<void()> done;
};

struct Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::vector<std::thread> threads;
  bool stopping = false;
  uint64_t next_id = 1;
  size_t pending = 0;  // queued, running, or finished with the finish not yet run
};

Pool& P() {
  static Pool p;
  return p;
}

void Finished(std::function<void()> done, std::string fault) {
  // A job's fault is rethrown on the loop thread, where the catch-all of the
  // deferred call reports it like any handler's; the finish runs first.
  LoopDefer([done = std::move(done), fault = std::move(fault)] {
    {
      std::lock_guard<std::mutex> g(P().mu);
      // Guarded so the count can never wrap below zero.
      if (P().pending) --P().pending;
    }
    if (done) done();
    // Thrown only after done has run, so a failing job still gets its finish.
    if (!fault.empty()) throw std::runtime_error("worker job: " + fault);
  });
}

void Work() {
  Pool& p = P();
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> g(p.mu);
      p.cv.wait(g, [&] { return p.stopping || !p.queue.empty(); });
      // Stopping wins over a non-empty queue, so threads leave without taking another job.
      if (p.stopping) return;
      job = std::move(p.queue.front());
      p.queue.pop_front();
    }
    std::string fault;
    try {
      job.work();
    } catch (const std::exception& e) {
      fault = e.what();
      if (fault.empty()) fault = "exception";
    } catch (...) {
      fault = "unknown exception";
    }
    Finished(std::move(job.done), std::move(fault));
  }
}

}  // namespace

bool WorkersStart(unsigned threads) {
  Pool& p = P();
  if (!p.threads.empty()) return true;
  if (!LoopInit()) return false;
  p.stopping = false;
  // 0 asks for one thread; if a thread fails to start, the pool keeps those already started.
  for (unsigned i = 0; i < (threads ? threads : 1); ++i) {
    try {
      p.threads.emplace_back(Work);
    } catch (...) {
      break;
    }
  }
  return !p.threads.empty();
}

void WorkersStop() {
  Pool& p = P();
  {
    std::lock_guard<std::mutex> g(p.mu);
    p.stopping = true;
    // Only the dropped queued jobs come off; running jobs stay counted until their finishes run.
    p.pending -= std::min(p.pending, p.queue.size());
    p.queue.clear();
  }
  p.cv.notify_all();
  for (auto& t : p.threads) t.join();
  p.threads.clear();
  std::lock_guard<std::mutex> g(p.mu);
  p.stopping = false;
}

bool WorkersRunning() { return !P().threads.empty(); }

uint64_t WorkerPost(std::function<void()> job, std::function<void()> done) {
  Pool& p = P();
  // Returns 0 with nothing queued when no thread is running or the job is empty.
  if (p.threads.empty() || !job) return 0;
  uint64_t id;
  {
    std::lock_guard<std::mutex> g(p.mu);
    id = p.next_id++;
    p.queue.push_back(Job{id, std::move(job), std::move(done)});
    ++p.pending;
  }
  p.cv.notify_one();
  return id;
}

size_t WorkersPending() {
  std::lock_guard<std::mutex> g(P().mu);
  return P().pending;
}
