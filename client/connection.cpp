// The client library behind <korvane/client.h>: one ENet host with one peer
// per connection, and the bus's requests on top of it.

#include <korvane/client.h>

#include <enet/enet.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>

#include "enet_support/peer.h"
#include "protocol/encode.h"
#include "protocol/wire.h"

namespace korvane {

static_assert(max_payload_size == max_message_size - header_size);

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

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A received message, kept as ENet handed it over: the bytes are copied
// once, into the Delivery or the Bytes handed out.
struct PacketDeleter {
  void operator()(ENetPacket* packet) const noexcept { enet_packet_destroy(packet); }
};
using Packet = std::unique_ptr<ENetPacket, PacketDeleter>;

Message view_of(const Packet& packet) { return view_message(packet->data, packet->dataLength); }

bool is_fanout(const Packet& packet) {
  return packet->dataLength >= header_size && view_of(packet).header.type == MessageType::fanout;
}

// Names are looked up by string_view, so publishing by name copies nothing.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

}  // namespace

const char* version() noexcept { return KORVANE_VERSION_STRING; }

Error::~Error() = default;

struct Connection::Impl {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  std::string address;
  // Lost is not the same as closed: what arrived before the loss is still
  // handed out, and only then is the loss reported.
  bool lost = false;
  std::deque<Packet> inbox;
  std::size_t fanouts = 0;  // how many of the inbox's messages are fanouts
  Bytes send_buffer;
  std::unordered_map<std::string, TopicKey, NameHash, std::equal_to<>> keys;
  std::unordered_map<TopicKey, std::string> names;
  std::optional<std::string> first_name;

  Impl(ENetHost* h, ENetPeer* p, std::string a) : host(h), peer(p), address(std::move(a)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Disconnects gracefully when still connected, then frees the host: a
  // connection given up is never left for the server to time out.
  ~Impl() {
    if (peer != nullptr) {
      try {
        disconnect(Timeout{1000});
      } catch (...) {
        // The peer is reset below either way; there is nobody to tell.
      }
    }
    if (peer != nullptr) enet_peer_reset(peer);
    enet_host_destroy(host);
  }

  [[noreturn]] void throw_lost() const { throw Error("connection to " + address + " lost"); }

  void require_connected() const {
    if (lost) throw_lost();
    if (peer == nullptr) throw Error("not connected to " + address);
  }

  void queue(ENetPacket* received) {
    Packet packet(received);
    inbox.push_back(std::move(packet));
    if (is_fanout(inbox.back())) ++fanouts;
  }

  // Services the host once, waiting until `deadline` at most, and queues
  // what arrives. A lost connection is noted, not thrown: the caller hands
  // out what came before it first.
  void service(Clock::time_point deadline) {
    if (peer == nullptr) return;
    ENetEvent event;
    int result = enet_host_service(host, &event, wait_ms(deadline));
    while (result > 0) {
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        queue(event.packet);
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        peer = nullptr;
        lost = true;
        return;
      }
      result = enet_host_check_events(host, &event);
    }
    if (result < 0) throw Error("network failure on the connection to " + address);
  }

  void send(std::span<const std::uint8_t> message, std::uint8_t channel = 0) {
    require_connected();
    if (!enet::send_reliable(peer, message, channel)) {
      throw Error("cannot send a message of " + std::to_string(message.size()) + " bytes to " + address);
    }
    enet_host_flush(host);
  }

  void send(MessageType type, TopicKey key, std::span<const std::uint8_t> payload = {}) {
    send(encode_message(send_buffer, client_header(type, key), payload));
  }

  // Asks the server for the key of `name`, waiting at most `timeout`.
  TopicKey request_key(std::string_view name, Timeout timeout) {
    const auto bytes = bytes_of(name);
    // Only what arrives after this request can answer it: a late reply to an
    // earlier request that timed out must not pass for this one.
    std::size_t seen = inbox.size();
    send(MessageType::topic_request, 0, bytes);

    // Whatever else arrives meanwhile stays queued for receive().
    const auto deadline = deadline_after(timeout);
    for (;;) {
      for (auto it = inbox.begin() + static_cast<std::ptrdiff_t>(seen); it != inbox.end(); ++it, ++seen) {
        if ((*it)->dataLength < header_size) continue;
        const Message message = view_of(*it);
        if (message.header.type == MessageType::topic_response &&
            std::equal(message.payload.begin(), message.payload.end(), bytes.begin(), bytes.end())) {
          const TopicKey key = topic_key_of(message.header);
          inbox.erase(it);
          return key;
        }
      }
      if (lost) throw_lost();
      if (Clock::now() >= deadline) break;
      service(deadline);
    }
    throw Error("no reply from " + address + " to a topic request within " + seconds_text(timeout));
  }

  TopicKey key_of(std::string_view name, Timeout timeout) {
    if (const auto it = keys.find(name); it != keys.end()) return it->second;
    const TopicKey key = request_key(name, timeout);
    keys.emplace(std::string(name), key);
    names.emplace(key, std::string(name));
    if (!first_name) first_name.emplace(name);
    return key;
  }

  std::optional<Delivery> take_delivery() {
    if (fanouts == 0) return std::nullopt;
    const auto it = std::find_if(inbox.begin(), inbox.end(), is_fanout);
    const Message message = view_of(*it);
    Delivery delivery{topic_key_of(message.header), std::nullopt, Bytes(message.payload.begin(), message.payload.end())};
    if (const auto name = names.find(delivery.key); name != names.end()) delivery.topic = name->second;
    inbox.erase(it);
    --fanouts;
    return delivery;
  }

  std::optional<Delivery> receive(Timeout timeout) {
    const auto deadline = deadline_after(timeout);
    // The network is looked at at least once, so a zero timeout still polls.
    bool looked = false;
    for (;;) {
      if (auto delivery = take_delivery()) return delivery;
      if (lost) throw_lost();
      if (looked && Clock::now() >= deadline) return std::nullopt;
      require_connected();
      service(deadline);
      looked = true;
    }
  }

  void disconnect(Timeout timeout) {
    if (lost) throw_lost();
    if (peer == nullptr) return;
    // The goodbye is sent only once the queues are seen empty: ENet reports
    // a peer that timed out with the same event as one that said goodbye.
    const auto deadline = deadline_after(timeout);
    bool delivered = false;
    const auto say_goodbye_once_delivered = [&] {
      if (!delivered && enet::nothing_in_flight(*peer)) {
        delivered = true;
        enet_peer_disconnect(peer, 0);
      }
    };
    // Looked at once before any wait, so a zero timeout still succeeds when
    // everything was acknowledged already.
    say_goodbye_once_delivered();
    ENetEvent event;
    while (Clock::now() < deadline) {
      say_goodbye_once_delivered();
      const int result = enet_host_service(host, &event, wait_ms(deadline));
      if (result < 0) break;
      if (result == 0) continue;
      if (event.type == ENET_EVENT_TYPE_RECEIVE) {
        queue(event.packet);
      } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
        peer = nullptr;
        if (delivered) return;
        lost = true;
        throw Error("connection to " + address + " lost before the server had everything sent to it");
      }
    }
    enet_peer_disconnect_now(peer, 0);
    peer = nullptr;
    // Everything sent was acknowledged; only the goodbye's answer is missing.
    if (delivered) return;
    throw Error("cannot disconnect cleanly from " + address + " within " + seconds_text(timeout) +
                ": messages sent may not have arrived");
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

Connection::Impl& Connection::impl() const {
  if (!impl_) throw Error("not connected: the connection was moved from");
  return *impl_;
}

Connection Connection::connect(const std::string& host, std::uint16_t port, Timeout timeout) {
  try {
    enet::initialize_once();
  } catch (const std::runtime_error& e) {
    throw Error(e.what());
  }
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
      return Connection(std::make_unique<Impl>(client_host, peer, address_text));
    }
    if (event.type == ENET_EVENT_TYPE_DISCONNECT) break;
    if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
  }
  // Tells the server, if it heard us at all, not to keep a slot for us.
  enet_peer_disconnect_now(peer, 0);
  enet_host_destroy(client_host);
  throw Error("cannot connect to " + address_text + " within " + seconds_text(timeout));
}

TopicKey Connection::topic_key(std::string_view name, Timeout timeout) { return impl().key_of(name, timeout); }

void Connection::subscribe(TopicKey key) { impl().send(MessageType::subscribe, key); }

void Connection::subscribe(std::string_view topic, Timeout timeout) { subscribe(topic_key(topic, timeout)); }

void Connection::unsubscribe(TopicKey key) { impl().send(MessageType::unsubscribe, key); }

void Connection::unsubscribe(std::string_view topic, Timeout timeout) { unsubscribe(topic_key(topic, timeout)); }

void Connection::publish(TopicKey key, std::span<const std::uint8_t> payload) {
  Impl& self = impl();
  if (payload.size() > max_payload_size) {
    throw Error("cannot publish " + std::to_string(payload.size()) + " bytes to " + self.address +
                ": a message holds at most " + std::to_string(max_payload_size) + " bytes of payload");
  }
  self.send(MessageType::publish, key, payload);
}

void Connection::publish(TopicKey key, std::string_view payload) { publish(key, bytes_of(payload)); }

void Connection::publish(std::string_view topic, std::span<const std::uint8_t> payload, Timeout timeout) {
  publish(topic_key(topic, timeout), payload);
}

void Connection::publish(std::string_view topic, std::string_view payload, Timeout timeout) {
  publish(topic_key(topic, timeout), bytes_of(payload));
}

void Connection::sync(Timeout timeout) {
  Impl& self = impl();
  sync(self.first_name ? std::string_view(*self.first_name) : sync_probe, timeout);
}

void Connection::sync(std::string_view probe, Timeout timeout) { impl().request_key(probe, timeout); }

std::optional<Delivery> Connection::receive(Timeout timeout) { return impl().receive(timeout); }

int Connection::native_handle() const {
  return static_cast<int>(impl().host->socket);
}

std::size_t Connection::process() {
  Impl& self = impl();
  if (!self.lost) {
    self.require_connected();
    self.service(Clock::now());
  }
  if (self.fanouts == 0 && self.lost) self.throw_lost();
  return self.fanouts;
}

std::optional<Delivery> Connection::poll() { return receive(Timeout{0}); }

std::size_t Connection::pending() const { return impl_ ? impl_->fanouts : 0; }

void Connection::send_raw(std::span<const std::uint8_t> message, std::uint8_t channel) {
  impl().send(message, channel);
}

std::optional<Bytes> Connection::receive_raw(Timeout timeout) {
  Impl& self = impl();
  const auto deadline = deadline_after(timeout);
  bool looked = false;
  while (self.inbox.empty()) {
    if (self.lost) self.throw_lost();
    if (looked && Clock::now() >= deadline) return std::nullopt;
    self.require_connected();
    self.service(deadline);
    looked = true;
  }
  const Packet& packet = self.inbox.front();
  Bytes message(packet->data, packet->data + packet->dataLength);
  if (is_fanout(packet)) --self.fanouts;
  self.inbox.pop_front();
  return message;
}

void Connection::disconnect(Timeout timeout) { impl().disconnect(timeout); }

bool Connection::connected() const { return impl_ && impl_->peer != nullptr; }

const std::string& Connection::address() const {
  static const std::string none;
  return impl_ ? impl_->address : none;
}

}  // namespace korvane
