// How long the loop was held: the time from one look at the sockets (the end
// of an epoll wait in LoopPoll) to the next, whatever ran in between (a
// handler, a long job between its pumps). Kept by the loop itself, so a test
// or the daemon reads what happened instead of racing a clock against the
// work. Main thread only.
#pragma once

#include <cstdint>

struct LoopHeldStats {
  int64_t longest_us = 0;      // the worst since the last reset, wall clock
  int64_t longest_cpu_us = 0;  // the same in CPU time of the loop's thread,
                               // without the waits of a busy machine for a processor
  uint64_t turns = 0;          // looks at the sockets counted
};
LoopHeldStats LoopHeld();
// Starts a new measurement: the time up to now does not count.
void LoopHeldReset();
