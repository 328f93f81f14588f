// The event loop: one thread, one queue of events, one epoll wait that feeds
// it. An event is one of
//  - a socket event: a socket, what happened to it (FD_READ, FD_CLOSE, ...,
//    see wsock.h) and its error, handed to the handler the socket's owner
//    chose with ws_watch: a function and its data, one per kind of
//    connection (reader, upstream, feed, mail, control, resolver);
//  - a timer: a callback that runs once or every period (SetCallbackTimer);
//  - a deferred call: a function to run on a later turn (LoopDefer). This is
//    the only way in from another thread.
//
// What a handler may do: read and write its sockets (sending never waits),
// open and close sockets, arm timers, defer calls, hand work to the worker
// pool (workers.h) and, in a long job, pump the loop (LoopPumpOne).
// What it must never do: block. No sleep, no blocking read or write, no DNS
// lookup, nothing that holds the loop past about 20 ms; work that takes
// longer is split into steps between pumps, or goes to the worker pool,
// whose finished jobs come back here as deferred calls.
//
// Contract:
//  - Events are handled in the order they were queued. While a handler for a
//    socket runs, a nested pump leaves that socket's events queued, so a
//    handler is never re-entered for the connection it is serving.
//  - A timer is never queued twice: late ticks coalesce into one and the
//    schedule moves past the present.
//  - Every handler runs under a catch-all; a fault is handed to the fault hook
//    and the loop goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Milliseconds on the monotonic clock.
int64_t LoopNowMs();

// A socket's handler: called on the loop thread with the socket, the event
// (one of the FD_ bits of wsock.h) and its error (an errno value, 0 for
// none), and the data given with it.
using SocketHandler = void (*)(uint32_t sock, unsigned event, int error, void* data);

// Runs `fn` on the loop thread on a later turn, after what is queued now.
// Safe from any thread. Returns false only when the loop is not initialised.
bool LoopDefer(std::function<void()> fn);
// Ends LoopRunOnce: the next call returns false (after what was queued before).
void LoopStop();

// Blocks until one event was handled (true), or the loop was stopped (false).
bool LoopRunOnce();
// Events waiting (deferred calls, timers and socket events).
size_t LoopQueuedCount();

// The pump for long jobs on the loop thread: between units of work they let
// waiting events be handled, so that readers, timers and sockets are served.
// LoopPumpOne handles at most one event, after one look at sockets and timers
// that never waits: true when it handled one. LoopPumpAll handles events
// until none waits.
bool LoopPumpOne();
void LoopPumpAll();
// Decides, at every step of a long job on the loop thread (expiry, repair,
// verification, the filing of a long header list), whether the job lets
// the loop run now: true runs it. Null in the program, where the job's
// clock decides (about every 20 ms); tests set it to choose the step at
// which a handler acts, whatever the machine's speed (they may act in it
// as well, and return true so that the job looks again at what it holds).
extern std::function<bool()> long_job_turn_hook;
// Handlers running from inside a pump now (a fault report names them, and a
// control command that reaches a pump during start-up is refused).
int PumpDepth();

// Called with a description of the event and of the fault when a handler
// throws.
using FaultHook = std::function<void(const std::string& event, const std::string& what, uint32_t code)>;
void SetFaultHook(FaultHook hook);

// Timers for periodic work and for waits that must not block the loop. The
// callback runs as a queued event, first after `ms`, then every `ms` when
// `repeat`. Returns an id for CancelCallbackTimer; a cancelled timer's tick
// that is already queued does not run.
uint64_t SetCallbackTimer(unsigned ms, std::function<void()> fn, bool repeat = false);
void CancelCallbackTimer(uint64_t id);

// File descriptor watches for the platform's own channels (control socket,
// signals, the worker pool). The callback runs inside the epoll look, not as
// a queued event: it must only read its descriptor and queue what it found.
using FdCallback = std::function<void(uint32_t epoll_events)>;
bool LoopWatchFd(int fd, uint32_t epoll_events, FdCallback cb);
void LoopModifyFd(int fd, uint32_t epoll_events);
void LoopUnwatchFd(int fd);

// One wait for events (at most timeout_ms, -1 until the next timer) that
// turns sockets, watches and timers into queued events.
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
// Queues a socket event for its handler; tagged with the socket so that it is
// deferred while the socket's handler runs and dropped when it closes.
void QueueSocketEvent(uint32_t sock, unsigned event, int error, SocketHandler handler, void* data);
// Drops the queued events of a socket: all (mask 0) or those of the events
// in `mask`.
void DropSocketEvents(uint32_t sock, unsigned mask = 0);
}  // namespace platform_internal
