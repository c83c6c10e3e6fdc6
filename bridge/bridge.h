#pragma once
// The bridge itself: one main thread that waits on the Korvane socket, the
// NATS hand-over and the stop signals at once, and forwards between them.

#include "bridge/settings.h"

namespace korvane::bridge {

// Runs the bridge until SIGINT or SIGTERM arrives on `signal_fd` (a
// signalfd for both, blocked in every thread) or it cannot go on: another
// bridge on the same Korvane server, the NATS connection closed for good,
// or a failure at start (NATS or Korvane unreachable, NATS refusing the
// credentials). Everything it does is logged on standard error. Returns
// the exit status: 0 after a stop on a signal with everything handed on,
// 1 otherwise.
int run_bridge(const Settings& settings, int signal_fd);

}  // namespace korvane::bridge
