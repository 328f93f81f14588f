// The message loop: one queue of window messages, window timers, and the epoll
// wait that feeds both. Everything here runs on the main thread except
// PostMessage, which any thread may call.
//
// Contract:
//  - Messages are dispatched in the order they were posted. A message posted
//    by the socket layer carries its socket; while a handler for that socket
//    runs, a nested PeekMessage leaves that socket's messages queued, so a
//    handler is never re-entered for the connection it is serving.
//  - A window timer posts WM_TIMER to its window; while one WM_TIMER of a
//    timer is still queued no second one is posted (late ticks coalesce).
//  - Dispatch runs the window procedure under a catch-all; a fault is handed
//    to the fault hook and the loop goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

using HWND = int;
using UINT = unsigned int;
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = long;
using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
// Internal: runs a callback timer (hwnd 0).
constexpr UINT WM_PLATFORM_CALLBACK = 0x7F01;

inline constexpr unsigned LOWORD(uint64_t v) { return static_cast<unsigned>(v & 0xFFFF); }
inline constexpr unsigned HIWORD(uint64_t v) { return static_cast<unsigned>((v >> 16) & 0xFFFF); }

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  uint32_t sock = 0;  // socket the message belongs to, 0 for none
};

// Milliseconds on the monotonic clock.
int64_t LoopNowMs();

// Windows are just procedures with a handle. Handle 0 is the platform itself.
HWND RegisterWindow(WNDPROC proc);
void UnregisterWindow(HWND hwnd);
WNDPROC WindowProc(HWND hwnd);
// The main window: socket events, resolver answers and menu commands of every
// subsystem go to it. Set by the program at start-up (tests set their own).
extern HWND hwMain;

// Safe from any thread. Returns false only when the loop is not initialised.
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int code);
// Posted by the socket layer: tagged with the socket for deferral and dropping.
void PostSocketMessage(HWND hwnd, UINT message, uint32_t sock, LPARAM lParam);
// Drops every queued message of a socket (its handle is gone).
void DropSocketMessages(uint32_t sock);
// Drops the queued messages of a socket that `pred` picks.
void DropSocketMessagesIf(uint32_t sock, const std::function<bool(const MSG&)>& pred);

// Blocks until a message can be dispatched; false for WM_QUIT.
bool GetMessage(MSG& msg);
// Takes at most one dispatchable message without waiting (after one
// non-blocking look at sockets and timers). False when none.
bool PeekMessage(MSG& msg);
// Runs the window procedure under the catch-all.
LRESULT DispatchMessage(const MSG& msg);
// Number of messages waiting (deferred ones included).
size_t QueuedMessageCount();

// Message pumping for long jobs on the main thread: between units of work they
// hand pending messages on, so that readers, timers and sockets are served.
// MessageTest takes at most one message: 1 when none was waiting, 0 when one
// was handled. LoopTest handles messages until none waits; returns 0.
long MessageTest();
int LoopTest(int mode);
// Decides, at every step of a long job on the loop thread (expiry, repair,
// verification, the filing of a long header list), whether the job lets
// the loop run now: true runs it. Null in the program, where the job's
// clock decides (about every 20 ms); tests set it to choose the step at
// which a handler acts, whatever the machine's speed (they may act in it
// as well, and return true so that the job looks again at what it holds).
extern std::function<bool()> long_job_turn_hook;
// Sees each message a pump takes before it is dispatched; true consumes it.
// The program swallows menu commands with it while it starts up.
using PumpFilter = bool (*)(const MSG& msg);
void SetPumpFilter(PumpFilter filter);
// Handlers running from inside MessageTest now (a fault report names them).
int PumpDepth();

// Called with the message and a description when a handler throws.
using FaultHook = std::function<void(const MSG&, const std::string& what, uint32_t code)>;
void SetFaultHook(FaultHook hook);

// Periodic window timers: WM_TIMER with wParam = id to hwnd every `ms`.
bool SetTimer(HWND hwnd, UINT id, unsigned ms);
bool KillTimer(HWND hwnd, UINT id);

// Callback timers for waits that must not block the loop. The callback runs
// as a dispatched message. Returns an id for CancelCallbackTimer.
uint64_t SetCallbackTimer(unsigned ms, std::function<void()> fn, bool repeat = false);
void CancelCallbackTimer(uint64_t id);

// File descriptor watches for the platform's own channels (control socket).
using FdCallback = std::function<void(uint32_t epoll_events)>;
bool LoopWatchFd(int fd, uint32_t epoll_events, FdCallback cb);
void LoopModifyFd(int fd, uint32_t epoll_events);
void LoopUnwatchFd(int fd);

// One wait for events (at most timeout_ms, -1 until the next timer) that
// turns sockets, watches and timers into queued messages.
void LoopPoll(int timeout_ms);

// Creates the epoll instance and wake-up channel; idempotent.
bool LoopInit();
// Tears everything down (tests start from a clean loop).
void LoopReset();

namespace platform_internal {
// Socket layer hooks, called by the loop.
void SocketsOnEvent(uint32_t handle, uint32_t events);
int64_t SocketsNextDeadline();  // -1 for none
void SocketsCheckStalls(int64_t now);
int LoopEpollFd();
}  // namespace platform_internal
