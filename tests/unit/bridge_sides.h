#pragma once
// Sides of the bridge that the tests drive by hand, in place of the real
// Korvane and NATS connections, and a log that keeps its lines.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/sides.h"

namespace korvane::bridge::test {

// The lines a DropAccount writes, for the test to read.
inline std::vector<std::string>& written_lines() {
  static std::vector<std::string> lines;
  return lines;
}
inline void keep_line(std::string_view line) { written_lines().emplace_back(line); }

class FakeKorvane final : public KorvaneSide {
 public:
  bool is_connected = true;
  // When set, publish() fails with it, as a lost connection does.
  std::optional<std::string> publish_failure;
  // What next() hands out, in order.
  std::deque<KorvaneReceived> inbox;
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> published;
  bool stopped_taking = false;
  bool disconnected = false;

  bool is_taking = true;
  std::vector<std::string> hellos;

  // Runs after each connect(), as the server's answers would come.
  std::function<void()> on_connect;

  void connect(const std::string& hello) override {
    is_connected = true;
    is_taking = false;
    hellos.push_back(hello);
    if (on_connect) on_connect();
  }
  void begin_connect(const std::string& hello) override { connect(hello); }
  std::optional<bool> connect_result(std::string&) override { return is_connected; }
  bool connected() const override { return is_connected; }
  void start_taking() override { is_taking = true; }
  bool taking() const override { return is_connected && is_taking; }
  std::vector<KorvaneReceived> drop() override {
    std::vector<KorvaneReceived> left(inbox.begin(), inbox.end());
    inbox.clear();
    is_connected = false;
    return left;
  }
  int fd() const override { return -1; }
  bool service() override { return is_connected; }
  // Publications for export come only once subscribed, as from a server.
  std::optional<KorvaneReceived> next() override {
    if (inbox.empty() || (!inbox.front().announcement && !is_taking)) return std::nullopt;
    KorvaneReceived received = std::move(inbox.front());
    inbox.pop_front();
    return received;
  }
  bool pending() const override { return !inbox.empty() && (inbox.front().announcement || is_taking); }
  // When false, publish() finds no room under the budget.
  bool room = true;
  std::uint64_t sent = 0;
  // What the server has not acknowledged, of `sent`; everything is at once
  // unless the test says otherwise.
  std::size_t unacknowledged_bytes = 0;
  bool publish(std::size_t topic, std::span<const std::uint8_t> payload) override {
    if (publish_failure) throw KorvaneError(*publish_failure);
    if (!room) return false;
    published.emplace_back(topic, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    sent += payload.size() + 16;
    return true;
  }
  std::uint64_t sent_bytes() const override { return sent; }
  std::size_t unacknowledged() const override { return unacknowledged_bytes; }
  void flush() override {}
  std::vector<std::string> announced;
  void announce(const std::string& payload) override { announced.push_back(payload); }
  void stop_taking() override { stopped_taking = true; }
  void disconnect() override {
    disconnected = true;
    is_connected = false;
  }
  std::string address() const override { return "127.0.0.1:6767"; }
  std::string keys_text() const override { return "news: key 1"; }
};

class FakeNats final : public NatsSide {
 public:
  FakeNats() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~FakeNats() override { ::close(wake_); }
  FakeNats(const FakeNats&) = delete;
  FakeNats& operator=(const FakeNats&) = delete;

  // What publish() answers.
  natsStatus publish_status = NATS_OK;
  natsStatus flush_status = NATS_OK;
  std::int64_t max_payload_bytes = 1024 * 1024;
  // What stop_subscriptions() says the library still held, by topic.
  std::map<std::size_t, std::uint64_t> held_at_stop;
  // The batches take() hands out, one a call.
  std::deque<std::vector<NatsEvent>> batches;
  // Runs at the first take(): the moment another thread's news arrives.
  void (*on_first_take)() = nullptr;
  // What publish() took, in order, with its sequence number.
  std::vector<std::pair<std::size_t, std::vector<std::uint8_t>>> sent;
  bool closed = false;

  void connect() override {}
  bool subscribed = false;
  void subscribe(const std::vector<std::size_t>&) override { subscribed = true; }
  std::map<std::size_t, std::uint64_t> stop_subscriptions(std::int64_t) override { return held_at_stop; }
  int wake_fd() const override { return wake_; }
  bool arm_wake() override { return batches.empty(); }
  void take(std::vector<NatsEvent>& into) override {
    into.clear();
    if (on_first_take != nullptr) std::exchange(on_first_take, nullptr)();
    if (batches.empty()) return;
    into = std::move(batches.front());
    batches.pop_front();
  }
  std::uint64_t backlog_drops() const override { return 0; }
  void reserve_for_korvane(std::size_t) override {}
  std::int64_t library_drops(std::size_t) const override { return 0; }
  std::vector<std::uint64_t> sequences;
  std::uint64_t published_count = 0;
  std::uint64_t confirmed_count = 0;
  natsStatus publish(std::size_t topic, std::span<const std::uint8_t> payload, std::uint64_t sequence) override {
    if (publish_status == NATS_OK) {
      sent.emplace_back(topic, std::vector<std::uint8_t>(payload.begin(), payload.end()));
      sequences.push_back(sequence);
      ++published_count;
    }
    return publish_status;
  }
  std::uint64_t published() const override { return published_count; }
  std::uint64_t confirmed() const override { return confirmed_count; }
  // A successful flush confirms everything published before it.
  natsStatus flush(std::int64_t) override {
    if (flush_status == NATS_OK) confirmed_count = published_count;
    return flush_status;
  }
  void close() override { closed = true; }
  std::int64_t max_payload() const override { return max_payload_bytes; }
  std::string connected_url() const override { return "nats://127.0.0.1:4222"; }
  std::string connected_server_id() const override { return "TEST"; }
  std::string failure_text(natsStatus status) const override { return "status " + std::to_string(status); }

 private:
  int wake_;
};

}  // namespace korvane::bridge::test
