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
#include <unordered_map>
#include <vector>

HWND hwMain = 0;

namespace {

// epoll data tags: the high 32 bits say what the low 32 bits name.
constexpr uint64_t kTagWake = 1;
constexpr uint64_t kTagSocket = 2;
constexpr uint64_t kTagFd = 3;

struct WindowTimer {
  HWND hwnd;
  UINT id;
  int64_t period;
  int64_t due;
  bool queued;  // a WM_TIMER of this timer waits in the queue
};

struct CallbackTimer {
  int64_t period;
  int64_t due;
  bool repeat;
  bool queued;
  std::function<void()> fn;
};

struct LoopState {
  int epfd = -1;
  int wakefd = -1;
  std::mutex mu;  // guards queue only
  std::deque<MSG> queue;
  std::atomic<bool> wake_pending{false};
  std::vector<WNDPROC> windows{nullptr};  // index = HWND; 0 is the platform
  std::vector<WindowTimer> timers;
  std::map<uint64_t, CallbackTimer> callbacks;
  uint64_t next_callback = 1;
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

void PushMessage(const MSG& m) {
  LoopState& s = L();
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.queue.push_back(m);
  }
  Wake();
}

int64_t NextTimerDue() {
  LoopState& s = L();
  int64_t next = -1;
  for (const auto& t : s.timers)
    if (!t.queued && (next < 0 || t.due < next)) next = t.due;
  for (const auto& [id, c] : s.callbacks)
    if (!c.queued && (next < 0 || c.due < next)) next = c.due;
  return next;
}

void FireTimers(int64_t now) {
  LoopState& s = L();
  for (auto& t : s.timers) {
    if (t.queued || t.due > now) continue;
    t.queued = true;
    // Late ticks coalesce: one message, and the schedule moves past now.
    while (t.due <= now) t.due += t.period;
    MSG m;
    m.hwnd = t.hwnd;
    m.message = WM_TIMER;
    m.wParam = t.id;
    PushMessage(m);
  }
  for (auto& [id, c] : s.callbacks) {
    if (c.queued || c.due > now) continue;
    c.queued = true;
    if (c.repeat)
      while (c.due <= now) c.due += c.period;
    MSG m;
    m.hwnd = 0;
    m.message = WM_PLATFORM_CALLBACK;
    m.wParam = id;
    PushMessage(m);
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

bool PopDispatchable(MSG& out) {
  LoopState& s = L();
  std::lock_guard<std::mutex> g(s.mu);
  for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
    if (IsBusy(it->sock)) continue;
    out = *it;
    s.queue.erase(it);
    return true;
  }
  return false;
}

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
  s.windows.assign(1, nullptr);
  s.timers.clear();
  s.callbacks.clear();
  s.watches.clear();
  s.busy.clear();
  s.wake_pending = false;
}

HWND RegisterWindow(WNDPROC proc) {
  LoopInit();
  L().windows.push_back(proc);
  return static_cast<HWND>(L().windows.size() - 1);
}

void UnregisterWindow(HWND hwnd) {
  auto& w = L().windows;
  if (hwnd > 0 && static_cast<size_t>(hwnd) < w.size()) w[hwnd] = nullptr;
  auto& t = L().timers;
  t.erase(std::remove_if(t.begin(), t.end(), [&](const WindowTimer& x) { return x.hwnd == hwnd; }),
          t.end());
}

WNDPROC WindowProc(HWND hwnd) {
  auto& w = L().windows;
  if (hwnd <= 0 || static_cast<size_t>(hwnd) >= w.size()) return nullptr;
  return w[hwnd];
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (L().epfd < 0) return false;
  MSG m;
  m.hwnd = hwnd;
  m.message = message;
  m.wParam = wParam;
  m.lParam = lParam;
  PushMessage(m);
  return true;
}

void PostQuitMessage(int code) { PostMessage(0, WM_QUIT, static_cast<WPARAM>(code), 0); }

void PostSocketMessage(HWND hwnd, UINT message, uint32_t sock, LPARAM lParam) {
  MSG m;
  m.hwnd = hwnd;
  m.message = message;
  m.wParam = sock;
  m.lParam = lParam;
  m.sock = sock;
  PushMessage(m);
}

void DropSocketMessages(uint32_t sock) {
  LoopState& s = L();
  std::lock_guard<std::mutex> g(s.mu);
  s.queue.erase(std::remove_if(s.queue.begin(), s.queue.end(),
                               [&](const MSG& m) { return m.sock == sock; }),
                s.queue.end());
}

void DropSocketMessagesIf(uint32_t sock, const std::function<bool(const MSG&)>& pred) {
  LoopState& s = L();
  std::lock_guard<std::mutex> g(s.mu);
  s.queue.erase(std::remove_if(s.queue.begin(), s.queue.end(),
                               [&](const MSG& m) { return m.sock == sock && pred(m); }),
                s.queue.end());
}

size_t QueuedMessageCount() {
  std::lock_guard<std::mutex> g(L().mu);
  return L().queue.size();
}

void SetFaultHook(FaultHook hook) { L().fault = std::move(hook); }

bool SetTimer(HWND hwnd, UINT id, unsigned ms) {
  LoopInit();
  if (ms == 0) ms = 1;
  int64_t now = LoopNowMs();
  for (auto& t : L().timers)
    if (t.hwnd == hwnd && t.id == id) {
      t.period = ms;
      t.due = now + ms;
      return true;
    }
  L().timers.push_back(WindowTimer{hwnd, id, static_cast<int64_t>(ms), now + ms, false});
  return true;
}

bool KillTimer(HWND hwnd, UINT id) {
  auto& t = L().timers;
  auto it = std::find_if(t.begin(), t.end(),
                         [&](const WindowTimer& x) { return x.hwnd == hwnd && x.id == id; });
  if (it == t.end()) return false;
  t.erase(it);
  // A WM_TIMER already queued is harmless; the owner ignores ticks it no
  // longer expects, as with window timers.
  return true;
}

uint64_t SetCallbackTimer(unsigned ms, std::function<void()> fn, bool repeat) {
  LoopInit();
  LoopState& s = L();
  uint64_t id = s.next_callback++;
  s.callbacks[id] = CallbackTimer{static_cast<int64_t>(ms ? ms : 1), LoopNowMs() + ms, repeat, false,
                                  std::move(fn)};
  return id;
}

void CancelCallbackTimer(uint64_t id) { L().callbacks.erase(id); }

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

bool GetMessage(MSG& msg) {
  LoopState& s = L();
  for (;;) {
    // Sockets get a look now and then even while the queue is never empty,
    // so a flood of posted messages cannot starve the network.
    if (++s.since_poll >= 32) LoopPoll(0);
    if (PopDispatchable(msg)) return msg.message != WM_QUIT;
    LoopPoll(-1);
  }
}

bool PeekMessage(MSG& msg) {
  // Sockets and timers get a look whenever the queue runs dry, and every few
  // messages otherwise, so a long job pumping messages still sees new input.
  if (++L().since_poll >= 32) LoopPoll(0);
  if (PopDispatchable(msg)) return true;
  LoopPoll(0);
  return PopDispatchable(msg);
}

LRESULT DispatchMessage(const MSG& msg) {
  LoopState& s = L();
  if (msg.message == WM_TIMER) {
    for (auto& t : s.timers)
      if (t.hwnd == msg.hwnd && t.id == msg.wParam) t.queued = false;
  }
  WNDPROC proc = nullptr;
  std::function<void()> callback;
  if (msg.hwnd == 0 && msg.message == WM_PLATFORM_CALLBACK) {
    auto it = s.callbacks.find(msg.wParam);
    if (it == s.callbacks.end()) return 0;
    it->second.queued = false;
    callback = it->second.fn;
    if (!it->second.repeat) s.callbacks.erase(it);
  } else {
    proc = WindowProc(msg.hwnd);
    if (!proc) return 0;
  }
  if (msg.sock) s.busy.push_back(msg.sock);
  LRESULT r = 0;
  uint32_t code = 0;
  std::string what;
  try {
    if (callback)
      callback();
    else
      r = proc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
  } catch (const std::exception& e) {
    code = 0xE0000001;
    what = e.what();
  } catch (...) {
    code = 0xE0000002;
    what = "unknown exception";
  }
  if (msg.sock) {
    auto it = std::find(s.busy.rbegin(), s.busy.rend(), msg.sock);
    if (it != s.busy.rend()) s.busy.erase(std::next(it).base());
  }
  if (code && s.fault) s.fault(msg, what, code);
  return r;
}

namespace {
PumpFilter g_pump_filter = nullptr;
int g_pump_depth = 0;
}  // namespace

void SetPumpFilter(PumpFilter filter) { g_pump_filter = filter; }

int PumpDepth() { return g_pump_depth; }

std::function<bool()> long_job_turn_hook;

long MessageTest() {
  MSG m;
  if (!PeekMessage(m)) return 1;
  if (g_pump_filter && g_pump_filter(m)) return 0;
  ++g_pump_depth;
  DispatchMessage(m);  // never throws: faults end at the catch-all
  --g_pump_depth;
  return 0;
}

int LoopTest(int) {
  while (MessageTest() == 0) {
  }
  return 0;
}

namespace platform_internal {
int LoopEpollFd() {
  LoopInit();
  return L().epfd;
}
}  // namespace platform_internal
