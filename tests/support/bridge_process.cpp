/*
 * Runs the bridge program as a child process and reads its state back from what it writes to
 * standard error. Starting it yields a ChildProcess that the caller owns; the other bridge helpers
 * take it by reference and search its captured lines for fixed marker texts. The remaining
 * functions work on Korvane clients, up to a probe loop that shows when messages get through from
 * one to the other.
 */
#include "support/bridge_process.h"

#include <signal.h>

#include <cstdlib>
#include <sstream>

namespace korvane::test {

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> bridge_variables{
    "KORVANE_BRIDGE_SERVER",           "KORVANE_BRIDGE_NATS",             "KORVANE_BRIDGE_TOPICS",
    "KORVANE_BRIDGE_DIRECTION",        "KORVANE_BRIDGE_SUBJECT_PREFIX",   "KORVANE_BRIDGE_STATUS_INTERVAL",
    "KORVANE_BRIDGE_TIMEOUT",          "KORVANE_BRIDGE_RECONNECT_BUFFER", "KORVANE_BRIDGE_NATS_USER",
    "KORVANE_BRIDGE_NATS_PASSWORD",    "KORVANE_BRIDGE_NATS_PASSWORD_FILE", "KORVANE_BRIDGE_NATS_TOKEN",
    "KORVANE_BRIDGE_NATS_TOKEN_FILE",  "KORVANE_BRIDGE_NATS_CA",          "KORVANE_BRIDGE_NATS_TLS_HOSTNAME",
    "KORVANE_BRIDGE_ANNOUNCE_WAIT",    "KORVANE_BRIDGE_CONFIRM_INTERVAL", "KORVANE_BRIDGE_NATS_PING_INTERVAL",
    "KORVANE_BRIDGE_NATS_MAX_PINGS_OUT", "KORVANE_BRIDGE_IMPORT_BUDGET"};

}  // namespace

std::string bridge_binary() {
  if (const char* path = std::getenv("KORVANE_BRIDGE_BINARY")) return path;
  return KORVANE_BRIDGE_PATH;
}

std::unique_ptr<ChildProcess> start_bridge(std::uint16_t korvane_port, const std::string& nats_urls,
                                           std::vector<std::string> args, ChildProcess::Environment env) {
  // try_emplace leaves an entry the caller made alone, so only variables the test did not mention
  // get nullopt, which removes them from the child's environment.
  for (const auto& name : bridge_variables) env.try_emplace(name, std::nullopt);
  std::vector<std::string> all{"--server", "127.0.0.1:" + std::to_string(korvane_port), "--nats", nats_urls,
                               "--status-interval", "0", "--timeout", "10"};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<ChildProcess>(bridge_binary(), all, env);
}

bool wait_ready(ChildProcess& bridge, std::chrono::milliseconds timeout) {
  return bridge.wait_for_err("korvane-bridge: ready:", timeout);
}

std::string connected_nats_url(ChildProcess& bridge) {
  static const std::string marker = "connected to NATS at ";
  for (const auto& line : bridge.err_lines()) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::size_t start = at + marker.size();
    // With no space after the URL, find gives npos and the count stays huge; substr cuts it at the
    // end of the line.
    return line.substr(start, line.find(' ', start) - start);
  }
  return {};
}

std::map<std::string, std::uint64_t> final_counters(ChildProcess& bridge) {
  static const std::string marker = "korvane-bridge: final status: ";
  std::map<std::string, std::uint64_t> counters;
  for (const auto& line : bridge.err_lines()) {
    if (!line.starts_with(marker)) continue;
    std::istringstream fields(line.substr(marker.size()));
    std::string field;
    while (fields >> field) {
      const std::size_t equals = field.find('=');
      // A field "sent=12" gives counters["sent"] = 12. Fields without '=' are skipped, a repeated
      // name keeps its last value, and stoull throws if no number follows the '='.
      if (equals != std::string::npos) counters[field.substr(0, equals)] = std::stoull(field.substr(equals + 1));
    }
  }
  return counters;
}

ExitStatus stop_bridge(ChildProcess& bridge, int signo) {
  bridge.signal(signo);
  // A bridge that outlasts the deadline is killed, and the status then holds SIGKILL as its signal
  // and no code.
  return bridge.wait_exit(bridge_deadline);
}

Connection connect_to(std::uint16_t port) { return Connection::connect("127.0.0.1", port, bridge_deadline); }

std::span<const std::uint8_t> bytes_view(std::string_view text) {
  // The span borrows the text's storage, so that must outlive it.
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool wait_until_through(Connection& publisher, Connection& subscriber, std::string_view topic, std::string_view probe,
                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const TopicKey key = subscriber.topic_key(topic, bridge_deadline);
  // Checked only between slices, so the wait can overrun its timeout by a slice or more. The key
  // lookup above already counts against it.
  while (Clock::now() < deadline) {
    publisher.publish(topic, probe, bridge_deadline);
    publisher.process();
    // Each probe gets this long to come through before the next is sent.
    const auto slice_end = Clock::now() + std::chrono::milliseconds{200};
    while (Clock::now() < slice_end) {
      const auto delivery = subscriber.receive(std::chrono::milliseconds{20});
      publisher.process();
      // Deliveries that do not match in both key and payload are taken from the subscriber and
      // dropped.
      if (delivery && delivery->key == key && text_of(delivery->payload) == probe) return true;
    }
  }
  return false;
}

}  // namespace korvane::test
