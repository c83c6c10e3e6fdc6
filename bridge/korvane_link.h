#pragma once
// The bridge's Korvane side: one connection to the local Korvane server,
// on the client library's public API, used from the main thread only. What
// each call promises is in sides.h; the client library's failures come out
// as KorvaneError.
//
// Keys are the server's and change when it restarts, so every connection
// resolves every topic's name again; names are what servers share.

#include <korvane/client.h>

#include <cstddef>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bridge/loop_guard.h"
#include "bridge/settings.h"
#include "bridge/sides.h"

namespace korvane::bridge {

// The real Korvane side, on the client library's public API.
class KorvaneLink final : public KorvaneSide {
 public:
  explicit KorvaneLink(const Settings& settings);

  ~KorvaneLink() override;
  KorvaneLink(const KorvaneLink&) = delete;
  KorvaneLink& operator=(const KorvaneLink&) = delete;

  void connect(const std::string& hello) override;
  void begin_connect(const std::string& hello) override;
  std::optional<bool> connect_result(std::string& failure) override;
  bool connected() const override { return connection_.has_value(); }
  void start_taking() override;
  bool taking() const override { return connection_.has_value() && taking_; }
  std::vector<KorvaneReceived> drop() override;
  int fd() const override;
  bool service() override;
  std::optional<KorvaneReceived> next() override;
  bool pending() const override { return connection_ && connection_->pending() > 0; }
  bool publish(std::size_t topic, std::span<const std::uint8_t> payload) override;
  std::uint64_t sent_bytes() const override { return connection_ ? sent_bytes_ : 0; }
  std::size_t unacknowledged() const override { return connection_ ? connection_->unacknowledged() : 0; }
  void flush() override;
  void announce(const std::string& payload) override;
  void stop_taking() override;
  void disconnect() override;
  std::string address() const override;
  std::string keys_text() const override;

 private:
  // A connection made, with the keys it resolved: what connect() builds,
  // on the caller's thread or the attempt's.
  struct Made {
    Connection connection;
    TopicKey announcement_key = 0;
    std::vector<TopicKey> keys;
  };
  Made make(const std::string& hello) const;
  void adopt(Made made);
  std::optional<KorvaneReceived> next_delivery();

  const Settings& settings_;
  Timeout timeout_;
  std::optional<Connection> connection_;
  TopicKey announcement_key_ = 0;
  bool taking_ = false;
  std::uint64_t sent_bytes_ = 0;
  // A connection being made on a thread of its own (begin_connect()).
  std::future<Made> attempt_;
  std::vector<TopicKey> keys_;
  std::unordered_map<TopicKey, std::size_t> topic_of_key_;
};

}  // namespace korvane::bridge
