// A small pool of worker threads for work that would hold the loop: file
// creation, renames and copies, decoding. A job runs on a worker thread; its
// finish runs on the loop thread as a deferred call (loop.h), in the order
// the jobs ended.
//
// Contract:
//  - A job touches only what it was given (it owns its captures); it never
//    reads or writes the loop thread's tables. Its result goes back through
//    what its finish captures.
//  - The finish runs on the loop thread, never inside the worker, and never
//    before the job has returned; a job that throws is reported to the loop's
//    fault hook through its finish (see WorkerPost).
//  - WorkersStop waits for the running jobs, drops the ones not yet started
//    (their finishes do not run) and joins the threads. Call it before
//    LoopReset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Starts `threads` workers (at least 1); false when none could be started.
// Starting again while running changes nothing.
bool WorkersStart(unsigned threads = 2);
void WorkersStop();
bool WorkersRunning();

// Queues `job` for a worker; `done` then runs on the loop thread (it may be
// empty). A job that throws is ended there and `done` still runs, after the
// fault was reported as the loop reports a handler's. Returns a job id > 0,
// or 0 when the pool is not running (nothing is queued then).
uint64_t WorkerPost(std::function<void()> job, std::function<void()> done);

// Jobs queued or running (their finishes not yet run count too).
size_t WorkersPending();
