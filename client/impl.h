#pragma once
// The state behind a Connection: its ENet host and peer, what it has
// received and not handed out, the names it has resolved, and the account
// of what it has sent. The parts that use it: impl.cpp (servicing and the
// bus's requests), close.cpp (the close rule), connect.cpp, connection.cpp
// (the public calls and their misuse check), raw_access.cpp.

#include <korvane/client.h>

#include <enet/enet.h>

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "client/deadline.h"
#include "client/send_account.h"
#include "protocol/name_hash.h"
#include "protocol/wire.h"

namespace korvane {

// A received message, kept as ENet handed it over: the bytes are copied
// once, into the Delivery or the Bytes handed out.
struct PacketDeleter {
  void operator()(ENetPacket* packet) const noexcept { enet_packet_destroy(packet); }
};
using Packet = std::unique_ptr<ENetPacket, PacketDeleter>;

struct KORVANE_NO_EXPORT Connection::Impl {
  ENetHost* host = nullptr;
  // Null once closed or lost.
  ENetPeer* peer = nullptr;
  std::string address;
  std::size_t max_unacknowledged = default_max_unacknowledged;
  std::optional<Timeout> linger;
  // How long the server may leave what was sent unanswered (see connect.cpp).
  std::uint32_t silence_ms = 0;
  // Since when (ENet's clock) something has awaited an acknowledgement.
  std::optional<std::uint32_t> awaited_since;
  SendAccount account;
  // Lost is not the same as closed: what arrived before the loss is still
  // handed out, and only then is the loss reported.
  bool lost = false;
  // Whether connected() holds; atomic so that it can be asked from any thread.
  std::atomic<bool> open{true};
  // Set once an Error has named the bytes a loss or a close left
  // unacknowledged, so the destructor does not say it again.
  bool loss_told = false;
  // Held for the length of every call: a second thread finds it set.
  std::atomic_flag busy;
  std::deque<Packet> inbox;
  std::atomic<std::size_t> fanouts{0};  // how many of the inbox's messages are fanouts
  Bytes send_buffer;
  std::unordered_map<std::string, TopicKey, NameHash, std::equal_to<>> keys;
  std::unordered_map<TopicKey, std::string> names;
  std::optional<std::string> first_name;

  Impl(ENetHost* host, ENetPeer* peer, std::string address, const ConnectOptions& options);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Closes by the close rule when still connected, reporting a failure
  // through the close reporter, then frees the host: a connection given up
  // is never left for the server to time out.
  ~Impl();

  // --- impl.cpp: servicing and the bus's requests ---
  [[noreturn]] void throw_lost() const;
  void require_connected() const;
  // Services the host once, waiting until `deadline` at most (in slices of
  // `slice`), and queues what arrives. A lost connection is noted, not
  // thrown: the caller hands out what came before it first.
  void service(Clock::time_point deadline, Timeout slice = Timeout{10});
  void queue(ENetPacket* received);
  void note_loss();
  // After each service: true (and the peer reset) when the server has left
  // what was sent unanswered for longer than silence_ms.
  bool silent_too_long();
  void send(std::span<const std::uint8_t> message, std::uint8_t channel = 0);
  void send(MessageType type, TopicKey key, std::span<const std::uint8_t> payload = {});
  // Waits until `bytes` more fit under max_unacknowledged, servicing the
  // connection; throws timed_out at `deadline`.
  void make_room(std::size_t bytes, Clock::time_point deadline, Timeout timeout);
  void publish(TopicKey key, std::span<const std::uint8_t> payload, Clock::time_point deadline, Timeout timeout);
  TopicKey request_key(std::string_view name, Timeout timeout);
  TopicKey key_of(std::string_view name, Timeout timeout);
  void sync(Timeout timeout);
  void flush(Timeout timeout);
  std::optional<Delivery> take_delivery();
  std::optional<Delivery> receive(Timeout timeout);
  std::optional<Bytes> receive_raw(Timeout timeout);
  std::size_t process();
  std::size_t unacknowledged() const noexcept;

  // --- close.cpp: the close rule ---
  void disconnect(Timeout timeout);
  [[noreturn]] void throw_lost_in_close() const;
  // The destructor's close: never throws, reports instead.
  void close_quietly() noexcept;
};

}  // namespace korvane
