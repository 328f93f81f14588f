#include "platform/loop.h"
#include "platform/loop_held.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// epoll data tags: the high 32 bits say what the low 32 bits name.
constexpr uint64_t kTagWake = 1;
constexpr uint64_t kTagSocket = 2;
constexpr uint64_t kTagFd = 3;

struct Timer {
  int64_t period;
  int64_t due;
  bool repeat;
  bool queued;  // its tick waits in the queue
  std::function<void()> fn;
};

// One queued event: a socket event (handler set), a timer's tick (timer set),
// a deferred call (call set) or the stop.
struct Event {
  uint32_t sock = 0;  // socket the event belongs to, 0 for none
  unsigned event = 0;
  int error = 0;
  SocketHandler handler = nullptr;
  void* data = nullptr;
  uint64_t timer = 0;
  std::function<void()> call;
  bool stop = false;
};

struct LoopState {
  int epfd = -1;
  int wakefd = -1;
  std::mutex mu;  // guards queue only
  std::deque<Event> queue;
  std::atomic<bool> wake_pending{false};
  std::map<uint64_t, Timer> timers;
  uint64_t next_timer = 1;
  std::unordered_map<int, FdCallback> watches;
  std::vector<uint32_t> busy;  // sockets whose handler is running
  FaultHook fault;
  unsigned since_poll = 0;
  int64_t looked_us = 0;  // end of the last look at the sockets; 0 none yet
  int64_t looked_cpu_us = 0;
  LoopHeldStats held;
};

LoopState& L() {
  static LoopState s;
  return s;
}

uint64_t Tag(uint64_t kind, uint32_t v) { return (kind << 32) | v; }

void Wake() {
  LoopState& s = L();
  if (s.wakefd < 0) return;
  if (!s.wake_pending.exchange(true)) {
    uint64_t one = 1;
    ssize_t r = write(s.wakefd, &one, sizeof one);
    (void)r;
  }
}

bool IsBusy(uint32_t sock) {
  const auto& b = L().busy;
  return sock != 0 && std::find(b.begin(), b.end(), sock) != b.end();
}

void Push(Event&& e) {
  LoopState& s = L();
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.queue.push_back(std::move(e));
  }
  Wake();
}

int64_t NextTimerDue() {
  LoopState& s = L();
  int64_t next = -1;
  for (const auto& [id, t] : s.timers)
    if (!t.queued && (next < 0 || t.due < next)) next = t.due;
  return next;
}

void FireTimers(int64_t now) {
  LoopState& s = L();
  for (auto& [id, t] : s.timers) {
    if (t.queued || t.due > now) continue;
    t.queued = true;
    // Late ticks coalesce: one event, and the schedule moves past now.
    if (t.repeat)
      while (t.due <= now) t.due += t.period;
    Event e;
    e.timer = id;
    Push(std::move(e));
  }
}

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t ThreadCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool PopDispatchable(Event& out) {
  LoopState& s = L();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.queue.empty() && !IsBusy(s.queue.front().sock)) {
    out = std::move(s.queue.front());
    s.queue.pop_front();
    return true;
  }
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (IsBusy(it->sock)) continue;
    out = std::move(*it);
    s.queue.erase(it);
    return true;
  }
  return false;
}

std::string Describe(const Event& e) {
  if (e.handler) return "socket " + std::to_string(e.sock) + ", event " + std::to_string(e.event) +
                        ", error " + std::to_string(e.error);
  if (e.timer) return "timer " + std::to_string(e.timer);
  return "deferred call";
}

// Runs the event's handler under the catch-all.
void Handle(Event& e) {
  LoopState& s = L();
  std::function<void()> tick;
  if (e.timer) {
    auto it = s.timers.find(e.timer);
    if (it == s.timers.end()) return;  // cancelled since
    it->second.queued = false;
    if (it->second.repeat)
      tick = it->second.fn;  // the callback may cancel its own timer
    else {
      tick = std::move(it->second.fn);
      s.timers.erase(it);
    }
  }
  if (e.sock) s.busy.push_back(e.sock);
  uint32_t code = 0;
  std::string what;
  try {
    if (e.handler)
      e.handler(e.sock, e.event, e.error, e.data);
    else if (tick)
      tick();
    else if (e.call)
      e.call();
  } catch (const std::exception& x) {
    code = 0xE0000001;
    what = x.what();
  } catch (...) {
    code = 0xE0000002;
    what = "unknown exception";
  }
  if (e.sock) {
    auto it = std::find(s.busy.rbegin(), s.busy.rend(), e.sock);
    if (it != s.busy.rend()) s.busy.erase(std::next(it).base());
  }
  if (code && s.fault) s.fault(Describe(e), what, code);
}

// Takes one event that may run now, after a look at sockets and timers when
// the queue ran dry (and every few events otherwise, so that a flood of
// deferred calls cannot starve the network).
bool TakeWithoutWaiting(Event& e) {
  if (++L().since_poll >= 32) LoopPoll(0);
  if (PopDispatchable(e)) return true;
  LoopPoll(0);
  return PopDispatchable(e);
}

int g_pump_depth = 0;

}  // namespace

int64_t LoopNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool LoopInit() {
  LoopState& s = L();
  if (s.epfd >= 0) return true;
  s.epfd = epoll_create1(EPOLL_CLOEXEC);
  if (s.epfd < 0) return false;
  s.wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s.wakefd < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Tag(kTagWake, 0);
  epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.wakefd, &ev);
  return true;
}

LoopHeldStats LoopHeld() { return L().held; }

void LoopHeldReset() {
  L().held = LoopHeldStats{};
  L().looked_us = NowUs();
  L().looked_cpu_us = ThreadCpuUs();
}

void LoopReset() {
  LoopState& s = L();
  s.held = LoopHeldStats{};
  s.looked_us = 0;
  if (s.wakefd >= 0) close(s.wakefd);
  if (s.epfd >= 0) close(s.epfd);
  s.wakefd = s.epfd = -1;
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.queue.clear();
  }
  s.timers.clear();
  s.watches.clear();
  s.busy.clear();
  s.wake_pending = false;
}

bool LoopDefer(std::function<void()> fn) {
  LoopState& s = L();
  if (s.epfd < 0) return false;
  {
    // Built in place: a deferred call is the loop's most frequent event.
    std::lock_guard<std::mutex> g(s.mu);
    s.queue.emplace_back().call = std::move(fn);
  }
  Wake();
  return true;
}

void LoopStop() {
  Event e;
  e.stop = true;
  Push(std::move(e));
}

namespace platform_internal {

void QueueSocketEvent(uint32_t sock, unsigned event, int error, SocketHandler handler, void* data) {
  Event e;
  e.sock = sock;
  e.event = event;
  e.error = error;
  e.handler = handler;
  e.data = data;
  Push(std::move(e));
}

void DropSocketEvents(uint32_t sock, unsigned mask) {
  LoopState& s = L();
  std::lock_guard<std::mutex> g(s.mu);
  s.queue.erase(std::remove_if(s.queue.begin(), s.queue.end(),
                               [&](const Event& e) { return e.sock == sock && (!mask || (e.event & mask)); }),
                s.queue.end());
}

}  // namespace platform_internal

size_t LoopQueuedCount() {
  std::lock_guard<std::mutex> g(L().mu);
  return L().queue.size();
}

void SetFaultHook(FaultHook hook) { L().fault = std::move(hook); }

uint64_t SetCallbackTimer(unsigned ms, std::function<void()> fn, bool repeat) {
  LoopInit();
  LoopState& s = L();
  uint64_t id = s.next_timer++;
  s.timers[id] = Timer{static_cast<int64_t>(ms ? ms : 1), LoopNowMs() + ms, repeat, false, std::move(fn)};
  return id;
}

void CancelCallbackTimer(uint64_t id) { L().timers.erase(id); }

bool LoopWatchFd(int fd, uint32_t epoll_events, FdCallback cb) {
  LoopInit();
  epoll_event ev{};
  ev.events = epoll_events;
  ev.data.u64 = Tag(kTagFd, static_cast<uint32_t>(fd));
  if (epoll_ctl(L().epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  L().watches[fd] = std::move(cb);
  return true;
}

void LoopModifyFd(int fd, uint32_t epoll_events) {
  epoll_event ev{};
  ev.events = epoll_events;
  ev.data.u64 = Tag(kTagFd, static_cast<uint32_t>(fd));
  epoll_ctl(L().epfd, EPOLL_CTL_MOD, fd, &ev);
}

void LoopUnwatchFd(int fd) {
  if (L().watches.erase(fd)) epoll_ctl(L().epfd, EPOLL_CTL_DEL, fd, nullptr);
}

void LoopPoll(int timeout_ms) {
  LoopState& s = L();
  if (s.epfd < 0) LoopInit();
  int64_t now = LoopNowMs();
  FireTimers(now);
  if (timeout_ms != 0) {
    int64_t deadline = NextTimerDue();
    int64_t sd = platform_internal::SocketsNextDeadline();
    if (sd >= 0 && (deadline < 0 || sd < deadline)) deadline = sd;
    if (deadline >= 0) {
      int64_t wait = std::max<int64_t>(0, deadline - now);
      if (timeout_ms < 0 || wait < timeout_ms) timeout_ms = static_cast<int>(wait);
    }
  }
  epoll_event evs[64];
  if (s.looked_us) {
    s.held.longest_us = std::max(s.held.longest_us, NowUs() - s.looked_us);
    s.held.longest_cpu_us = std::max(s.held.longest_cpu_us, ThreadCpuUs() - s.looked_cpu_us);
  }
  int n = epoll_wait(s.epfd, evs, 64, timeout_ms);
  s.looked_us = NowUs();
  s.looked_cpu_us = ThreadCpuUs();
  ++s.held.turns;
  for (int i = 0; i < n; ++i) {
    uint64_t kind = evs[i].data.u64 >> 32;
    uint32_t v = static_cast<uint32_t>(evs[i].data.u64 & 0xFFFFFFFFu);
    if (kind == kTagWake) {
      uint64_t cnt;
      ssize_t r = read(s.wakefd, &cnt, sizeof cnt);
      (void)r;
      s.wake_pending = false;
    } else if (kind == kTagSocket) {
      platform_internal::SocketsOnEvent(v, evs[i].events);
    } else if (kind == kTagFd) {
      auto it = s.watches.find(static_cast<int>(v));
      if (it != s.watches.end()) {
        FdCallback cb = it->second;  // the callback may unwatch itself
        cb(evs[i].events);
      }
    }
  }
  now = LoopNowMs();
  platform_internal::SocketsCheckStalls(now);
  FireTimers(now);
  s.since_poll = 0;
}

bool LoopRunOnce() {
  LoopState& s = L();
  Event e;
  for (;;) {
    // Sockets get a look now and then even while the queue is never empty,
    // so a flood of deferred calls cannot starve the network.
    if (++s.since_poll >= 32) LoopPoll(0);
    if (PopDispatchable(e)) break;
    LoopPoll(-1);
  }
  if (e.stop) return false;
  Handle(e);
  return true;
}

int PumpDepth() { return g_pump_depth; }

std::function<bool()> long_job_turn_hook;

bool LoopPumpOne() {
  Event e;
  if (!TakeWithoutWaiting(e)) return false;
  if (e.stop) {
    // The stop belongs to the outer loop, which ends once the pump is done.
    LoopStop();
    return false;
  }
  ++g_pump_depth;
  Handle(e);  // never throws: faults end at the catch-all
  --g_pump_depth;
  return true;
}

void LoopPumpAll() {
  while (LoopPumpOne()) {
  }
}

namespace platform_internal {
int LoopEpollFd() {
  LoopInit();
  return L().epfd;
}
}  // namespace platform_internal
