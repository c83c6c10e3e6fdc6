#pragma once
// A client of the bus: one ENet connection to a server, with the protocol's
// requests on top. Every wait has a deadline; failures throw client::Error.

#include <enet/enet.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.h"

namespace korvane::client {

using Timeout = std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A publication as a subscriber receives it.
struct Delivery {
  TopicKey key;
  Bytes payload;
};

// Calls enet_initialize once for the process and enet_deinitialize at exit.
void initialize_enet();

class Connection {
 public:
  // Connects to host:port, waiting at most `timeout` for the server. A host
  // name is resolved first, by the system's resolver and with its own
  // limits; an IPv4 address needs no lookup.
  static Connection connect(const std::string& host, std::uint16_t port, Timeout timeout);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Disconnects gracefully if still connected (bounded by a short deadline).
  ~Connection();

  // The key of a topic name: a topic_request answered by its topic_response.
  TopicKey topic_key(std::string_view name, Timeout timeout);

  // These send at once as much as ENet keeps in flight (about 64 KiB not yet
  // acknowledged); the rest of a longer backlog leaves only while this
  // connection is serviced: by receive, receive_raw, topic_key, sync or
  // disconnect. A publisher that only sends should sync now and then.
  void subscribe(TopicKey key);
  void unsubscribe(TopicKey key);
  void publish(TopicKey key, std::span<const std::uint8_t> payload);
  void publish(TopicKey key, std::string_view payload);

  // The server acknowledges no subscription, but it handles one client's
  // messages in order: once this round trip is answered, every subscribe,
  // unsubscribe and publish sent before it has taken effect. `probe` is a
  // topic name to ask for (asking again for a known name costs nothing).
  void sync(std::string_view probe, Timeout timeout);

  // The next publication received, or nothing when `timeout` passes first.
  std::optional<Delivery> receive(Timeout timeout);

  // Raw access, for tools and tests: sends bytes as one reliable message on
  // `channel`, and receives the next message of any type, whole.
  void send_raw(std::span<const std::uint8_t> message, std::uint8_t channel = 0);
  std::optional<Bytes> receive_raw(Timeout timeout);

  // Waits until everything sent so far has been acknowledged by the server,
  // then disconnects. Throws when that does not happen within `timeout`.
  void disconnect(Timeout timeout);

  bool connected() const { return peer_ != nullptr; }
  // "host:port", for messages.
  const std::string& address() const { return address_; }

 private:
  Connection(ENetHost* host, ENetPeer* peer, std::string address);
  // Services the host once, waiting until `deadline` at most; queues what arrives.
  void service(std::chrono::steady_clock::time_point deadline);
  void require_connected() const;
  // Disconnects gracefully when still connected, then frees the host: a
  // connection given up is never left for the server to time out.
  void release() noexcept;
  void close() noexcept;

  ENetHost* host_ = nullptr;
  ENetPeer* peer_ = nullptr;
  std::string address_;
  std::deque<Bytes> inbox_;
  Bytes send_buffer_;
};

}  // namespace korvane::client
