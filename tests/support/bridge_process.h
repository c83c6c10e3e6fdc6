#pragma once
// korvane-bridge as a child process for whole-process tests, and what
// those tests share about it: its start, its log lines and its counters,
// and Korvane clients that wait until something has come through it.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <korvane/client.h>
#include "support/child_process.h"

namespace korvane::test {

// Generous: two busy-polling Korvane servers, three NATS nodes and the
// bridges share the machine's two cores with the test.
inline constexpr std::chrono::milliseconds bridge_deadline = 30s;

// Path of the built korvane-bridge (set by the build).
std::string bridge_binary();

// Starts a bridge for the Korvane server on 127.0.0.1:`korvane_port` and
// the NATS servers `nats_urls`, with `args` added. The status line comes
// at exit only unless `args` ask otherwise; none of the bridge's variables
// reaches it unless `env` sets them.
std::unique_ptr<ChildProcess> start_bridge(std::uint16_t korvane_port, const std::string& nats_urls,
                                           std::vector<std::string> args = {}, ChildProcess::Environment env = {});

// Waits for the bridge's "ready" line.
bool wait_ready(ChildProcess& bridge, std::chrono::milliseconds timeout = bridge_deadline);

// The NATS URL from the bridge's first "connected to NATS at" line.
std::string connected_nats_url(ChildProcess& bridge);

// The counters of the bridge's "final status:" line, by name; empty when
// there is none.
std::map<std::string, std::uint64_t> final_counters(ChildProcess& bridge);

// Stops the bridge with `signo` and returns its exit status.
ExitStatus stop_bridge(ChildProcess& bridge, int signo);

// A Korvane client connected to 127.0.0.1:`port`.
Connection connect_to(std::uint16_t port);

std::span<const std::uint8_t> bytes_view(std::string_view text);
std::string text_of(const Bytes& bytes);

// Publishes `probe` on `topic` from `publisher` again and again until
// `subscriber` (subscribed to it) receives one: the path through the
// bridges is then open. False at the deadline. Probes still on their way
// arrive before anything published after this returns.
bool wait_until_through(Connection& publisher, Connection& subscriber, std::string_view topic,
                        std::string_view probe = "probe", std::chrono::milliseconds timeout = bridge_deadline);

}  // namespace korvane::test
