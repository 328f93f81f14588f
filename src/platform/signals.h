// Process signals as calls on the loop thread. The signals named are blocked and read
// from a signalfd watched by the loop, so a signal never interrupts a handler:
// it is queued like any other event. SIGPIPE is ignored (a peer that went away
// shows as a send error instead).
#pragma once

#include <cstddef>
#include <span>

#include "platform/loop.h"

struct SignalRoute {
  int signo;
  void (*handler)();
};

// Runs the handler of a route, as a deferred call, for each signal of it. false when the
// signalfd cannot be made (the signals stay blocked and are not delivered).
bool SignalsWatch(std::span<const SignalRoute> routes);
// Stops the watch; the signals stay blocked, so one arriving during the rest
// of shutdown is dropped rather than ending the process half-way.
void SignalsClose();
