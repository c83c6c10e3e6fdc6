#pragma once
// The bridge's two sides as its centre (bridge.h) and its forwarding rules
// (forwarding.h) see them: what each side can do and what it hands over.
// KorvaneLink and NatsLink are the real ones, on the network; unit tests
// put sides of their own in their place.

#include <nats/nats.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/provenance.h"

namespace korvane::bridge {

// A failure on the Korvane side: no connection could be made, or the one
// there is lost. Its text is the client library's one line.
class KorvaneError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A NATS failure, with the library's own text.
class NatsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the Korvane side hands over: a publication on a bridged topic (by
// its index in the settings' topic list) or on the announcement topic.
struct KorvaneReceived {
  // A payload on the announcement topic rather than a bridged topic.
  bool announcement = false;
  std::size_t topic = 0;
  std::vector<std::uint8_t> payload;
};

// The Korvane side: one connection to the local Korvane server, used from
// the main thread only.
class KorvaneSide {
 public:
  virtual ~KorvaneSide() = default;

  // Connects; resolves the key of every topic and of the announcement
  // topic; subscribes to the announcement topic only; proves the
  // subscription in effect with a round trip; and publishes `hello` there.
  // Nothing is taken for export until start_taking(). Waits at most the
  // settings' timeout for the connection and for each reply. Throws
  // KorvaneError, and is then not connected.
  virtual void connect(const std::string& hello) = 0;
  // The same on a thread of its own, so that the caller goes on meanwhile
  // (the NATS side keeps being served while a restarted server is sought).
  // Forgets any connection there was.
  virtual void begin_connect(const std::string& hello) = 0;
  // After begin_connect(): nullopt while the attempt goes on; then true
  // once connected, or false with the failure's text in `failure`.
  virtual std::optional<bool> connect_result(std::string& failure) = 0;
  virtual bool connected() const = 0;
  // Once the guard has decided: subscribes to the exported topics and
  // proves the subscriptions in effect with a round trip (at most the
  // timeout). Throws KorvaneError.
  virtual void start_taking() = 0;
  // Connected, and start_taking() done on this connection: imports may be
  // published into it.
  virtual bool taking() const = 0;
  // Forgets a lost (or given up) connection. Returns what it received and
  // next() has not handed out, in order.
  virtual std::vector<KorvaneReceived> drop() = 0;

  // The socket to wait on; -1 when not connected.
  virtual int fd() const = 0;
  // Services the connection without waiting. False once the connection is
  // lost and every publication received before has been taken with next().
  virtual bool service() = 0;
  // The next publication received, without waiting.
  virtual std::optional<KorvaneReceived> next() = 0;
  // Whether publications received wait for next().
  virtual bool pending() const = 0;

  // Publishes into the server on the key of `topic`, without waiting:
  // false, and nothing sent, when the bytes the server has not yet
  // acknowledged leave no room for it under the import budget. Throws
  // KorvaneError (a payload over the protocol's limit included).
  virtual bool publish(std::size_t topic, std::span<const std::uint8_t> payload) = 0;
  // Bytes sent on this connection since it was made (or since
  // start_taking()), and of those the ones the server has not yet
  // acknowledged: a message is acknowledged once the difference has passed
  // the sent_bytes() that followed its publish(). After a loss, what never
  // was acknowledged stays counted. 0 and 0 when not connected.
  virtual std::uint64_t sent_bytes() const = 0;
  virtual std::size_t unacknowledged() const = 0;
  // Waits (at most the timeout) until the server has acknowledged
  // everything sent. Throws KorvaneError.
  virtual void flush() = 0;
  // Publishes `payload` on the announcement topic. Throws KorvaneError.
  virtual void announce(const std::string& payload) = 0;

  // Stops taking: unsubscribes everything, then waits (at most the
  // timeout) for a round trip, after which every publication sent to this
  // bridge before is in hand for next(). Throws KorvaneError.
  virtual void stop_taking() = 0;
  // Waits (at most the timeout) until the server has everything published
  // into it, then disconnects. Throws KorvaneError.
  virtual void disconnect() = 0;

  // "127.0.0.1:6767".
  virtual std::string address() const = 0;
  // "news: key 1, weather: key 2", as resolved on this connection.
  virtual std::string keys_text() const = 0;
};

struct NatsMessageDeleter {
  void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};
using NatsMessage = std::unique_ptr<natsMsg, NatsMessageDeleter>;

// What the NATS side hands over from the library's threads.
struct NatsEvent {
  enum class Kind { message, disconnected, reconnected, closed, error, confirmed };
  Kind kind = Kind::message;
  std::size_t topic = 0;  // message; error when it concerns a subscription
  // message: its payload, valid as long as `message`, which holds it.
  std::span<const std::uint8_t> payload;
  NatsMessage message;
  // message: what its headers say of its origin, and whether it carried
  // other headers too.
  Provenance provenance;
  bool other_headers = false;
  // disconnected: how many publications the library had taken by then.
  // confirmed: how many of them a round trip on the connection of the
  // time has proved the server has. A confirmation travels with the
  // events, after the disconnection that came before it: one made on the
  // connection after a failover says nothing of what the lost one took.
  std::uint64_t published_before = 0;
  natsStatus status = NATS_OK;  // error
  std::string url;              // reconnected: where to
};

// The NATS side: one connection to the cluster, with one subscription per
// imported topic. Everything here is called from the main thread; what the
// library's threads bring comes through take().
class NatsSide {
 public:
  virtual ~NatsSide() = default;

  // Connects to the first server of the list that answers, waiting at most
  // the settings' timeout for each. Throws NatsError.
  virtual void connect() = 0;
  // Subscribes to the subjects of `topics` and waits (at most the timeout)
  // until the server has them. Throws NatsError.
  virtual void subscribe(const std::vector<std::size_t>& topics) = 0;
  // Ends every subscription without losing what NATS sent before: waits
  // until the library has handed over every message it received for them,
  // at most `timeout_ms` in all; returns, by topic, how many messages the
  // library still held then (and discards).
  virtual std::map<std::size_t, std::uint64_t> stop_subscriptions(std::int64_t timeout_ms) = 0;

  // Readable once an event has come after arm_wake().
  virtual int wake_fd() const = 0;
  // Before the main thread waits: false when events wait already.
  virtual bool arm_wake() = 0;
  // Every event handed over since the last call, in order.
  virtual void take(std::vector<NatsEvent>& into) = 0;
  // Messages the library delivered that the hand-over had no room for.
  virtual std::uint64_t backlog_drops() const = 0;
  // The import budget's bytes taken further on (not yet acknowledged by
  // the Korvane server): the hand-over holds at most the rest.
  virtual void reserve_for_korvane(std::size_t bytes) = 0;
  // Messages the library itself dropped for `topic` (its subscription's
  // queue was full), since the subscription began.
  virtual std::int64_t library_drops(std::size_t topic) const = 0;

  // Publishes on the subject of `topic`, with headers naming this bridge
  // as the origin and `sequence` as the message's number on the topic.
  // While the connection is down the library keeps publications in its
  // reconnect buffer; returns its status (NATS_INSUFFICIENT_BUFFER once
  // that is full).
  virtual natsStatus publish(std::size_t topic, std::span<const std::uint8_t> payload, std::uint64_t sequence) = 0;
  // How many publications the library has taken (publish() returned
  // NATS_OK), since the start.
  virtual std::uint64_t published() const = 0;
  // The largest published() that a round trip made by flush() has
  // confirmed. The side also confirms in the background, every little
  // while, without holding up the caller: those confirmations come
  // through take(), as events in order with the disconnections.
  virtual std::uint64_t confirmed() const = 0;
  // A round trip to the server, proving it has everything published so
  // far. Waits at most `timeout_ms`.
  virtual natsStatus flush(std::int64_t timeout_ms) = 0;
  // Closes the connection: what the library still holds is not sent.
  virtual void close() = 0;

  // The largest payload the connected server takes.
  virtual std::int64_t max_payload() const = 0;
  // "nats://127.0.0.1:4222", or "" while not connected.
  virtual std::string connected_url() const = 0;
  virtual std::string connected_server_id() const = 0;
  // The library's text for `status`, which a call on this thread has just
  // returned, with the detail it gave ("Authentication Violation
  // (Authorization Violation)").
  virtual std::string failure_text(natsStatus status) const = 0;
};

}  // namespace korvane::bridge
