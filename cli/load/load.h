#pragma once
// The load generator: publishers and subscribers, each its own ENet host
// on loopback, all driven by one event loop on the calling thread, so the
// generator takes one core and leaves the other to the server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "cli/load/delivery_ledger.h"
#include "cli/load/latency_histogram.h"
#include "protocol/wire.h"

namespace korvane::load {

// The most clients, publishers and subscribers together, that one load can
// have: every one of them holds one of the server's peer slots.
inline constexpr int most_clients = static_cast<int>(max_clients);

struct LoadOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 6767;
  int publishers = 1;
  int subscribers = 1;
  std::size_t size = 256;               // payload bytes, at least stamp_size
  std::optional<std::uint64_t> count;   // per publisher; or else
  std::optional<double> duration;       // seconds of publishing
  double rate = 0;                      // per publisher per second; 0: as fast as the window allows
  std::uint64_t window = 100;           // publications per publisher sent but not yet received by all
  std::string topic = "bench";
  double timeout = 5;                   // seconds for connecting, each reply, and a stalled run
  bool progress = false;                // a progress line on stderr while the run lasts
};

struct LoadResult {
  std::uint64_t published = 0;
  DeliveryCounts deliveries;
  std::uint64_t unexpected = 0;  // messages that were not a well-formed fanout of this run
  bool stalled = false;          // the run ended because deliveries stopped coming
  double elapsed = 0;            // seconds from the first publication to the last delivery
  LatencyHistogram latency;      // one-way, publish to delivery, in nanoseconds
  std::optional<std::int64_t> receive_buffer_errors;
  // Heap allocations (operator new) per publish and per delivery, where a
  // load counts them (korvane-sdk-bench does, after its warm-up).
  std::optional<double> allocations_per_publish;
  std::optional<double> allocations_per_delivery;

  bool clean() const { return deliveries.clean() && unexpected == 0 && !stalled; }
};

// A failure that ends a run (connecting, a lost connection, a refused send).
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `options.window`, or less where all publishers' messages waiting for one
// subscriber could pass half of what the server holds for a client before
// it drops it as too slow: a run measures the server, it does not provoke
// its limit.
std::uint64_t window_within_server_hold(const LoadOptions& options);

// Runs the load; ENet must be initialised. Throws LoadError.
LoadResult run_load(const LoadOptions& options);

}  // namespace korvane::load
