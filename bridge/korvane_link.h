#pragma once
// The bridge's Korvane side: one connection to the local Korvane server,
// on the client library's public API, used from the main thread only.
//
// Keys are the server's and change when it restarts, so every connection
// resolves every topic's name again; names are what servers share.

#include <korvane/client.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/loop_guard.h"
#include "bridge/settings.h"

namespace korvane::bridge {

class KorvaneLink {
 public:
  struct Received {
    // A payload on the announcement topic rather than a bridged topic.
    bool announcement = false;
    std::size_t topic = 0;
    Bytes payload;
  };

  KorvaneLink(const Settings& settings, LoopGuard& guard);

  // Connects; resolves the key of every topic and of the announcement
  // topic; subscribes to the exported topics and the announcement topic;
  // proves the subscriptions in effect with a round trip; and announces
  // this bridge. Waits at most the settings' timeout for the connection
  // and for each reply. Throws korvane::Error, and is then not connected.
  void connect();
  bool connected() const { return connection_.has_value(); }
  // Forgets a lost (or given up) connection. Returns what it received and
  // next() has not handed out, in order: the client library keeps what
  // arrived before a loss for its user.
  std::vector<Received> drop();

  // The socket to wait on; -1 when not connected.
  int fd() const;
  // Services the connection without waiting. False once the connection is
  // lost and every publication received before has been taken with next().
  bool service();
  // The next publication received, without waiting.
  std::optional<Received> next();
  // Whether publications received wait for next().
  bool pending() const { return connection_ && connection_->pending() > 0; }

  // Publishes into the server on the key of `topic`. Throws korvane::Error
  // (a payload over the protocol's limit included).
  void publish(std::size_t topic, std::span<const std::uint8_t> payload);
  // Publishes `payload` on the announcement topic. Throws korvane::Error.
  void announce(const std::string& payload);

  // Stops taking: unsubscribes everything, then waits (at most the
  // timeout) for a round trip, after which every publication sent to this
  // bridge before is in hand for next(). Throws korvane::Error.
  void stop_taking();
  // Waits (at most the timeout) until the server has everything published
  // into it, then disconnects. Throws korvane::Error.
  void disconnect();

  // "127.0.0.1:6767".
  std::string address() const;
  // "news: key 1, weather: key 2", as resolved on this connection.
  std::string keys_text() const;

 private:
  const Settings& settings_;
  LoopGuard& guard_;
  Timeout timeout_;
  std::optional<Connection> connection_;
  TopicKey announcement_key_ = 0;
  std::vector<TopicKey> keys_;
  std::unordered_map<TopicKey, std::size_t> topic_of_key_;
};

}  // namespace korvane::bridge
