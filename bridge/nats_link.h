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

#include <nats/nats.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/handover.h"
#include "bridge/settings.h"
#include "bridge/subject_mapping.h"

namespace korvane::bridge {

// A NATS failure, with the library's own text.
class NatsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The library's text for `status`, with the detail of the last error on
// this thread when that adds something ("Authentication Violation
// (Authorization Violation)"): for a status that a call on this thread
// just returned.
std::string nats_failure_text(natsStatus status);

struct MessageDeleter {
  void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};
struct OptionsDeleter {
  void operator()(natsOptions* options) const { natsOptions_Destroy(options); }
};
using NatsMessage = std::unique_ptr<natsMsg, MessageDeleter>;

// What the NATS library's threads hand over.
struct NatsEvent {
  enum class Kind { message, disconnected, reconnected, closed, error };
  Kind kind = Kind::message;
  std::size_t topic = 0;  // message; error when it concerns a subscription
  NatsMessage message;    // message
  natsStatus status = NATS_OK;  // error
  std::string url;              // reconnected: where to
};

class NatsLink {
 public:
  // `subjects` holds the subject of every topic, by topic index. Throws
  // NatsError when the library cannot start or the settings do not suit it
  // (an unreadable CA file).
  NatsLink(const Settings& settings, std::vector<std::string> subjects);
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  // Connects to the first server of the list that answers, waiting at most
  // the settings' timeout for each. Throws NatsError.
  void connect();
  // Subscribes to the subjects of `topics` and waits (at most the timeout)
  // until the server has them. Throws NatsError.
  void subscribe(const std::vector<std::size_t>& topics);
  // Ends every subscription, so that nothing more is taken from NATS,
  // without losing what NATS sent before: tells the server, and waits
  // until the library has delivered to the hand-over every message it
  // received for them. While the connection is down there is no server to
  // tell and no wait. Waits at most `timeout_ms` in all; returns, by topic,
  // how many messages the library still held then (and discards).
  std::map<std::size_t, std::uint64_t> stop_subscriptions(std::int64_t timeout_ms);

  // The hand-over's descriptor: readable once an event has come after
  // arm_wake().
  int wake_fd() const { return handover_.fd(); }
  // Main thread, before it waits: false when events wait already.
  bool arm_wake() { return handover_.arm(); }
  // Main thread: every event handed over since the last call, in order.
  void take(std::vector<NatsEvent>& into) { handover_.take(into); }
  // Messages the library delivered that the hand-over had no room for.
  std::uint64_t backlog_drops() const { return backlog_drops_.load(std::memory_order_relaxed); }
  // Messages the library itself dropped for `topic` (its subscription's
  // queue was full), since the subscription began.
  std::int64_t library_drops(std::size_t topic) const;

  // Publishes on the subject of `topic`. While the connection is down the
  // library keeps publications in its reconnect buffer; returns its status
  // (NATS_INSUFFICIENT_BUFFER once that is full).
  natsStatus publish(std::size_t topic, std::span<const std::uint8_t> payload);
  // A round trip to the server, proving it has everything published so
  // far. Waits at most `timeout_ms`.
  natsStatus flush(std::int64_t timeout_ms);

  // Closes the connection: what the library still holds is not sent.
  void close();

  // The largest payload the connected server takes.
  std::int64_t max_payload() const;
  // "nats://127.0.0.1:4222", or "" while not connected.
  std::string connected_url() const;
  std::string connected_server_id() const;

 private:
  static void on_message(natsConnection*, natsSubscription*, natsMsg* message, void* closure);
  static void on_disconnected(natsConnection*, void* closure);
  static void on_reconnected(natsConnection* connection, void* closure);
  static void on_closed(natsConnection*, void* closure);
  static void on_error(natsConnection*, natsSubscription* subscription, natsStatus status, void* closure);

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
};

}  // namespace korvane::bridge
