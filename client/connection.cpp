#include "client/connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "protocol/encode.h"

namespace korvane::client {

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_text(Timeout timeout) {
  const auto ms = timeout.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// The deadline `timeout` from now. Timeouts beyond a day are taken as a day,
// so the clock arithmetic cannot overflow whatever a caller passes.
Clock::time_point deadline_after(Timeout timeout) {
  constexpr Timeout longest = std::chrono::hours{24};
  return Clock::now() + std::clamp(timeout, Timeout::zero(), longest);
}

enet_uint32 wait_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Short slices keep the wait close to its deadline and the host serviced.
  return static_cast<enet_uint32>(std::clamp<long long>(left, 0, 10));
}

Header client_header(MessageType type, TopicKey key) { return make_header(Origin::client, type, key); }

}  // namespace

void initialize_enet() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (enet_initialize() != 0) throw Error("cannot initialize ENet");
    std::atexit(enet_deinitialize);
  });
}

Connection::Connection(ENetHost* host, ENetPeer* peer, std::string address)
    : host_(host), peer_(peer), address_(std::move(address)) {}

Connection::Connection(Connection&& other) noexcept
    : host_(std::exchange(other.host_, nullptr)),
      peer_(std::exchange(other.peer_, nullptr)),
      address_(std::move(other.address_)),
      inbox_(std::move(other.inbox_)),
      send_buffer_(std::move(other.send_buffer_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    host_ = std::exchange(other.host_, nullptr);
    peer_ = std::exchange(other.peer_, nullptr);
    address_ = std::move(other.address_);
    inbox_ = std::move(other.inbox_);
    send_buffer_ = std::move(other.send_buffer_);
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() noexcept {
  if (peer_ != nullptr) {
    try {
      disconnect(Timeout{1000});
    } catch (...) {
      // The peer is reset below either way; there is nobody to tell.
    }
  }
  close();
}

void Connection::close() noexcept {
  if (peer_ != nullptr) enet_peer_reset(peer_);
  peer_ = nullptr;
  if (host_ != nullptr) enet_host_destroy(host_);
  host_ = nullptr;
}

Connection Connection::connect(const std::string& host, std::uint16_t port, Timeout timeout) {
  initialize_enet();
  const std::string address_text = host + ":" + std::to_string(port);
  ENetAddress address{};
  if (enet_address_set_host(&address, host.c_str()) != 0) throw Error("cannot resolve host " + host);
  address.port = port;

  ENetHost* client_host = enet_host_create(nullptr, 1, 2, 0, 0);
  if (client_host == nullptr) throw Error("cannot create a client host for " + address_text);
  ENetPeer* peer = enet_host_connect(client_host, &address, 2, 0);
  if (peer == nullptr) {
    enet_host_destroy(client_host);
    throw Error("cannot connect to " + address_text);
  }

  const auto deadline = deadline_after(timeout);
  ENetEvent event;
  while (Clock::now() < deadline) {
    const int result = enet_host_service(client_host, &event, wait_ms(deadline));
    if (result < 0) break;
    if (result == 0) continue;
    if (event.type == ENET_EVENT_TYPE_CONNECT) {
      // The event comes with the server's handshake, whose acknowledgement
      // is only queued; the server counts the client as connected (and
      // gives it its id) once that leaves, so it must leave now and not at
      // this client's next send, or ids would not follow connect order.
      enet_host_flush(client_host);
      return Connection(client_host, peer, address_text);
    }
    if (event.type == ENET_EVENT_TYPE_DISCONNECT) break;
    if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
  }
  // Tells the server, if it heard us at all, not to keep a slot for us.
  enet_peer_disconnect_now(peer, 0);
  enet_host_destroy(client_host);
  throw Error("cannot connect to " + address_text + " within " + seconds_text(timeout));
}

void Connection::require_connected() const {
  if (peer_ == nullptr) throw Error("not connected to " + address_);
}

void Connection::send_raw(std::span<const std::uint8_t> message, std::uint8_t channel) {
  require_connected();
  ENetPacket* packet = enet_packet_create(message.data(), message.size(), ENET_PACKET_FLAG_RELIABLE);
  if (packet == nullptr) throw Error("out of memory for a message to " + address_);
  if (enet_peer_send(peer_, channel, packet) < 0) {
    enet_packet_destroy(packet);
    throw Error("cannot send a message of " + std::to_string(message.size()) + " bytes to " + address_);
  }
  enet_host_flush(host_);
}

void Connection::service(Clock::time_point deadline) {
  require_connected();
  ENetEvent event;
  int result = enet_host_service(host_, &event, wait_ms(deadline));
  while (result > 0) {
    switch (event.type) {
      case ENET_EVENT_TYPE_RECEIVE:
        inbox_.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
        enet_packet_destroy(event.packet);
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        peer_ = nullptr;
        throw Error("connection to " + address_ + " lost");
      default:
        break;
    }
    result = enet_host_check_events(host_, &event);
  }
  if (result < 0) throw Error("network failure on the connection to " + address_);
}

std::optional<Bytes> Connection::receive_raw(Timeout timeout) {
  const auto deadline = deadline_after(timeout);
  // The network is looked at at least once, so a zero timeout still polls.
  while (inbox_.empty()) {
    service(deadline);
    if (inbox_.empty() && Clock::now() >= deadline) return std::nullopt;
  }
  Bytes message = std::move(inbox_.front());
  inbox_.pop_front();
  return message;
}

TopicKey Connection::topic_key(std::string_view name, Timeout timeout) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  // Only what arrives after this request can answer it: a late reply to an
  // earlier request that timed out must not pass for this one.
  std::size_t seen = inbox_.size();
  send_raw(encode_message(send_buffer_, client_header(MessageType::topic_request, 0), {bytes, name.size()}));

  // Whatever else arrives meanwhile stays queued for receive().
  const auto deadline = deadline_after(timeout);
  for (;;) {
    for (auto it = inbox_.begin() + static_cast<std::ptrdiff_t>(seen); it != inbox_.end(); ++it, ++seen) {
      const Bytes& m = *it;
      if (m.size() < header_size) continue;
      const Message message = view_message(m.data(), m.size());
      if (message.header.type == MessageType::topic_response && message.payload.size() == name.size() &&
          std::equal(message.payload.begin(), message.payload.end(), bytes)) {
        const TopicKey key = topic_key_of(message.header);
        inbox_.erase(it);
        return key;
      }
    }
    if (Clock::now() >= deadline) break;
    service(deadline);
  }
  throw Error("no reply from " + address_ + " to a topic request within " + seconds_text(timeout));
}

void Connection::sync(std::string_view probe, Timeout timeout) { topic_key(probe, timeout); }

void Connection::subscribe(TopicKey key) {
  send_raw(encode_message(send_buffer_, client_header(MessageType::subscribe, key), {}));
}

void Connection::unsubscribe(TopicKey key) {
  send_raw(encode_message(send_buffer_, client_header(MessageType::unsubscribe, key), {}));
}

void Connection::publish(TopicKey key, std::span<const std::uint8_t> payload) {
  send_raw(encode_message(send_buffer_, client_header(MessageType::publish, key), payload));
}

void Connection::publish(TopicKey key, std::string_view payload) {
  publish(key, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
}

std::optional<Delivery> Connection::receive(Timeout timeout) {
  const auto deadline = deadline_after(timeout);
  bool looked = false;
  for (;;) {
    const auto it = std::find_if(inbox_.begin(), inbox_.end(), [](const Bytes& m) {
      return m.size() >= header_size && view_message(m.data(), m.size()).header.type == MessageType::fanout;
    });
    if (it != inbox_.end()) {
      const Message message = view_message(it->data(), it->size());
      Delivery delivery{topic_key_of(message.header), Bytes(message.payload.begin(), message.payload.end())};
      inbox_.erase(it);
      return delivery;
    }
    if (looked && Clock::now() >= deadline) return std::nullopt;
    service(deadline);
    looked = true;
  }
}

void Connection::disconnect(Timeout timeout) {
  if (peer_ == nullptr) return;
  // ENet reports a peer that timed out with the same event as one that said
  // goodbye, so only queues seen empty prove that everything arrived: the
  // goodbye is sent after that, never before.
  const auto all_acknowledged = [](ENetPeer& peer) {
    return enet_list_empty(&peer.outgoingCommands) && enet_list_empty(&peer.outgoingSendReliableCommands) &&
           enet_list_empty(&peer.sentReliableCommands);
  };
  const auto deadline = deadline_after(timeout);
  bool delivered = false;
  bool goodbye_sent = false;
  ENetEvent event;
  while (Clock::now() < deadline) {
    delivered = delivered || all_acknowledged(*peer_);
    if (delivered && !goodbye_sent) {
      enet_peer_disconnect(peer_, 0);
      goodbye_sent = true;
    }
    const int result = enet_host_service(host_, &event, wait_ms(deadline));
    if (result < 0) break;
    if (result == 0) continue;
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      inbox_.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
      enet_packet_destroy(event.packet);
    } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
      peer_ = nullptr;
      if (goodbye_sent) return;
      throw Error("connection to " + address_ + " lost before the server had everything sent to it");
    }
  }
  enet_peer_disconnect_now(peer_, 0);
  peer_ = nullptr;
  throw Error("cannot disconnect cleanly from " + address_ + " within " + seconds_text(timeout) +
              ": messages sent may not have arrived");
}

}  // namespace korvane::client
