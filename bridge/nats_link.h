#pragma once
// The bridge's NATS side: one connection to the cluster, set up from the
// settings, with one subscription per imported topic.
//
// The NATS library runs threads of its own: it delivers messages and
// connection events (disconnected, reconnected, closed, errors) on them.
// They are handed to the main thread through a Handover, whose descriptor
// the main loop waits on; everything else here is called from the main
// thread. Only one NatsLink may exist at a time: its end closes the
// library, and waits for the library's threads to be gone.
//
// A thread of its own confirms the exports: every confirm interval, when
// something was published since the last confirmation, it makes a round
// trip to the server (a flush), so that the main thread never waits for a
// node that has stopped answering. It hands each confirmation over as an
// event, behind any disconnection reported before it.

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/handover.h"
#include "bridge/settings.h"
#include "bridge/sides.h"

namespace korvane::bridge {

// The library's text for `status`, with the detail of the last error on
// this thread when that adds something ("Authentication Violation
// (Authorization Violation)"): for a status that a call on this thread
// just returned.
std::string nats_failure_text(natsStatus status);

struct OptionsDeleter {
  void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};

// The real NATS side. What each call promises is in sides.h.
class NatsLink final : public NatsSide {
 public:
  // `subjects` holds the subject of every topic, by topic index;
  // `instance` is the bridge's instance id, which every export carries.
  // Throws NatsError when the library cannot start or the settings do not
  // suit it (an unreadable CA file).
  NatsLink(const Settings& settings, std::vector<std::string> subjects, std::string instance);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  void connect() override;
  void subscribe(const std::vector<std::size_t>& topics) override;
  // A drain unsubscribes, then proves with a round trip that the server
  // has sent its last message for the subscription, then lets the library
  // deliver everything it holds. While the connection is down there is no
  // server to tell and no wait.
  std::map<std::size_t, std::uint64_t> stop_subscriptions(std::int64_t timeout_ms) override;

  int wake_fd() const override { return handover_.fd(); }
  bool arm_wake() override { return handover_.arm(); }
  void take(std::vector<NatsEvent>& into) override { handover_.take(into); }
  std::uint64_t backlog_drops() const override { return backlog_drops_.load(std::memory_order_relaxed); }
  void reserve_for_korvane(std::size_t bytes) override { handover_.reserve(bytes); }
  std::int64_t library_drops(std::size_t topic) const override;

  natsStatus publish(std::size_t topic, std::span<const std::uint8_t> payload, std::uint64_t sequence) override;
  std::uint64_t published() const override { return published_.load(std::memory_order_acquire); }
  std::uint64_t confirmed() const override { return confirmed_.load(std::memory_order_acquire); }
  natsStatus flush(std::int64_t timeout_ms) override;
  void close() override;

  std::int64_t max_payload() const override;
  std::string connected_url() const override;
  std::string connected_server_id() const override;
  std::string failure_text(natsStatus status) const override { return nats_failure_text(status); }

 private:
  static void on_message(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
  static void on_disconnected(natsConnection*, void* closure);
  static void on_reconnected(natsConnection* connection, void* closure);
  static void on_closed(natsConnection*, void* closure);
  static void on_error(natsConnection*, natsSubscription* subscription, natsStatus status, void* closure);

  void confirm_loop();
  void stop_confirming();

  struct Route {
    NatsLink* link;
    std::size_t topic;
  };

  std::vector<std::string> subjects_;
  std::map<std::string, std::size_t> topic_of_subject_;
  Handover<NatsEvent> handover_;
  std::atomic<std::uint64_t> backlog_drops_{0};
  // Set at the end: what the library delivers after that is given back to
  // it at once, while its threads still run. A message freed after the
  // library has closed is never freed (the library's collector is gone).
  std::mutex closing_mutex_;
  bool closing_ = false;
  std::unique_ptr<natsOptions, OptionsDeleter> options_;
  natsConnection* connection_ = nullptr;
  std::int64_t timeout_ms_;
  // One per topic, all made by the constructor and never changed after:
  // each subscription hands the library the address of its topic's route,
  // which its threads read for as long as they run.
  std::vector<Route> routes_;
  std::vector<std::pair<std::size_t, natsSubscription*>> subscriptions_;

  const std::string instance_;
  std::atomic<std::uint64_t> published_{0};
  // Advanced by flush() only; the background confirmations are events.
  std::atomic<std::uint64_t> confirmed_{0};
  // Disconnections the library has reported so far.
  std::atomic<std::uint64_t> disconnects_{0};
  const std::chrono::milliseconds confirm_interval_;
  std::mutex confirm_mutex_;
  std::condition_variable confirm_wake_;
  bool confirm_stop_ = false;
  std::thread confirmer_;
};

}  // namespace korvane::bridge
