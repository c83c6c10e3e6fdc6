// Servicing a connection and the bus's requests on it: what every public
// call of connection.cpp comes down to.

#include <enet/time.h>

#include <algorithm>

#include "client/impl.h"
#include "protocol/encode.h"

namespace korvane {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Message view_of(const Packet& packet) { return view_message(packet->data, packet->dataLength); }

bool is_fanout(const Packet& packet) {
  return packet->dataLength >= header_size && view_of(packet).header.type == MessageType::fanout;
}


std::string bytes_text(std::size_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

}  // namespace

Connection::Impl::Impl(ENetHost* h, ENetPeer* p, std::string a, const ConnectOptions& options)
    : host(h),
      peer(p),
      address(std::move(a)),
      max_unacknowledged(options.max_unacknowledged),
      linger(options.linger),
      liveness(options.liveness),
      background(options.background || options.reconnect),
      on_state(options.on_state) {
  account.peer = p;
  reconnection.enabled = options.reconnect;
  reconnection.server = p->address;
  reconnection.connect_timeout = options.timeout;
  reconnection.first_delay = std::max(options.reconnect_delay, Timeout{1});
  reconnection.longest_delay = std::max(options.reconnect_delay_max, reconnection.first_delay);
  reconnection.buffer_bytes = options.reconnect_buffer;
}

void Connection::Impl::throw_lost() const {
  std::string what = "connection to " + address + " lost";
  if (const std::size_t dropped = account.dropped.load(); dropped > 0) {
    what += " with " + bytes_text(dropped) + " sent and never acknowledged";
  }
  throw Error(ErrorKind::lost, what);
}

void Connection::Impl::require_connected() const {
  if (lost) throw_lost();
  if (reconnecting()) throw Error(ErrorKind::lost, "connection to " + address + " lost; reconnecting");
  if (peer == nullptr) throw Error(ErrorKind::closed, "not connected to " + address);
}

void Connection::Impl::queue(ENetPacket* received) {
  Packet packet(received);
  // Handlers exist only with background servicing.
  if (background && is_fanout(packet) && !subscriptions.empty()) {
    const Message message = view_of(packet);
    const TopicKey key = topic_key_of(message.header);
    if (const auto it = subscriptions.find(key); it != subscriptions.end() && it->second.handler) {
      handed_deliveries.emplace_back(
          it->second.handler, Delivery{key, name_of(key), Bytes(message.payload.begin(), message.payload.end())});
      return;
    }
  }
  packet->userData = reinterpret_cast<void*>(static_cast<std::uintptr_t>(++arrivals));
  inbox.push_back(std::move(packet));
  if (is_fanout(inbox.back())) fanouts.fetch_add(1, std::memory_order_relaxed);
}

void Connection::Impl::note_loss() {
  peer = nullptr;
  open.store(false);
  if (reconnection.enabled) {
    begin_reconnecting();
    return;
  }
  lost = true;
  if (background) state_changes.emplace_back(ConnectionState::lost, "connection to " + address + " lost");
}

std::optional<std::string> Connection::Impl::name_of(TopicKey key) const {
  if (const auto it = names.find(key); it != names.end()) return it->second;
  return std::nullopt;
}

void Connection::Impl::subscribe(TopicKey key, std::shared_ptr<const DeliveryHandler> handler) {
  if (handler && !background) {
    throw Error(ErrorKind::invalid_argument, "cannot subscribe with a handler on the connection to " + address +
                                                 ": handlers need background servicing (ConnectOptions::background)");
  }
  if (!reconnecting()) send(MessageType::subscribe, key);
  subscriptions[key] = Subscription{name_of(key), std::move(handler)};
}

void Connection::Impl::unsubscribe(TopicKey key) {
  if (!reconnecting()) send(MessageType::unsubscribe, key);
  subscriptions.erase(key);
}

bool Connection::Impl::silent_too_long() {
  const enet_uint32 now = enet_time_get();
  // After a pause longer than the bound (a caller-serviced connection left
  // alone), the server gets its whole time again: its answers may have
  // been dropped from a socket buffer that nobody read meanwhile.
  if (last_look && ENET_TIME_DIFFERENCE(now, *last_look) > silence_ms) awaited_since.reset();
  last_look = now;
  if (enet_list_empty(&peer->sentReliableCommands)) {
    awaited_since.reset();
    return false;
  }
  if (!awaited_since) awaited_since = now;
  // Counted from the later of the first send still unanswered and the last
  // acknowledgement: a server that acknowledges anything is alive. Looked
  // at after the socket was read, so acknowledgements that waited there
  // while the application did not call count; ENet's own check runs before
  // it reads, and would take such a pause for a loss.
  enet_uint32 since = *awaited_since;
  if (peer->lastReceiveTime != 0 && ENET_TIME_LESS(since, peer->lastReceiveTime)) since = peer->lastReceiveTime;
  if (ENET_TIME_DIFFERENCE(now, since) < silence_ms) return false;
  enet_peer_reset(peer);
  note_loss();
  return true;
}

void Connection::Impl::service(Clock::time_point deadline, Timeout slice) {
  // Also once the thread is told to stop: the close that stopped it is
  // about to take the host, and a call that took it over instead would
  // hold the connection for the rest of its own timeout. The close tells
  // the waiting calls when it is done.
  if (serviced_by_thread || stopping.load()) {
    if (std::this_thread::get_id() != service_thread_id) {
      // The caller holds the mutex (its call took it): wait for the service
      // thread's next pass, letting it and other callers in meanwhile.
      std::unique_lock lock(mutex, std::adopt_lock);
      changed.wait_until(lock, deadline);
      lock.release();
      return;
    }
    // A handler's call, on the service thread itself: nobody else will
    // service the host, so the call does, as a caller-serviced one would.
    if (reconnecting()) {
      reconnect_step();
      return;
    }
  }
  if (peer == nullptr) return;
  read_host(wait_ms(deadline, slice));
}

void Connection::Impl::read_host(enet_uint32 wait) {
  ENetEvent event;
  int result = enet_host_service(host, &event, wait);
  while (result > 0) {
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      queue(event.packet);
    } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
      note_loss();
      return;
    }
    result = enet_host_check_events(host, &event);
  }
  if (result < 0) {
    // The socket failed: nothing more can come or go.
    enet_peer_reset(peer);
    note_loss();
    return;
  }
  silent_too_long();
}

void Connection::Impl::send(std::span<const std::uint8_t> message, std::uint8_t channel) {
  require_connected();
  if (!send_counted(account, peer, message, channel)) {
    throw Error(ErrorKind::lost, "cannot send a message of " + bytes_text(message.size()) + " to " + address);
  }
  enet_host_flush(host);
}

void Connection::Impl::send(MessageType type, TopicKey key, std::span<const std::uint8_t> payload) {
  send(encode_message(send_buffer, client_header(type, key), payload));
}

void Connection::Impl::send_now(MessageType type, TopicKey key, std::span<const std::uint8_t> payload) {
  if (peer == nullptr) return;
  send_counted(account, peer, encode_message(send_buffer, client_header(type, key), payload), 0);
  enet_host_flush(host);
}

bool Connection::Impl::room_for(std::size_t bytes) const {
  const std::size_t held = account.weight();
  // Nothing held always leaves room: one message of any size fits.
  return held == 0 || held + bytes + message_bookkeeping <= max_unacknowledged;
}

void Connection::Impl::make_room(std::size_t bytes, Clock::time_point deadline, Timeout timeout) {
  for (;;) {
    if (room_for(bytes)) return;
    require_connected();
    if (Clock::now() >= deadline) {
      throw Error(ErrorKind::timed_out, "cannot publish " + bytes_text(bytes) + " to " + address + " within " +
                                            seconds_text(timeout) + ": " +
                                            bytes_text(account.unacknowledged.load()) +
                                            " sent before are still not acknowledged (at most " +
                                            bytes_text(max_unacknowledged) + " may be)");
    }
    // Short slices: room is looked for as soon as acknowledgements come.
    service(deadline, Timeout{1});
  }
}

void Connection::Impl::publish(TopicKey key, std::span<const std::uint8_t> payload, Clock::time_point deadline,
                               Timeout timeout) {
  if (payload.size() > max_payload_size) {
    throw Error(ErrorKind::too_large, "cannot publish " + bytes_text(payload.size()) + " to " + address +
                                          ": a message holds at most " + std::to_string(max_payload_size) +
                                          " bytes of payload");
  }
  if (reconnecting()) {
    hold(key, payload);
    return;
  }
  require_connected();
  const std::size_t bytes = header_size + payload.size();
  // A wait for room lets other threads in, and may outlast a loss and a
  // whole reconnection, after which the key may be another name's: the
  // name is kept (only when there is a wait) to take its key afresh.
  std::optional<std::string> name;
  const std::uint64_t reconnections = reconnection.completed;
  if (!room_for(bytes)) name = name_of(key);
  make_room(bytes, deadline, timeout);
  if (reconnection.completed != reconnections && name) {
    if (const auto it = keys.find(*name); it != keys.end()) key = it->second;
  }
  // Looked at again: a wait for room may have lasted into a loss.
  if (reconnecting()) {
    hold(key, payload);
    return;
  }
  send(MessageType::publish, key, payload);
}

TopicKey Connection::Impl::request_key(std::string_view name, Timeout timeout) {
  if (name.size() > max_topic_name_size) {
    throw Error(ErrorKind::too_large, "cannot ask " + address + " for a topic name of " + bytes_text(name.size()) +
                                          ": a name holds at most " + std::to_string(max_topic_name_size) +
                                          " bytes");
  }
  const auto bytes = bytes_of(name);
  // Only what arrives after this request can answer it: a late reply to an
  // earlier request that timed out must not pass for this one.
  const std::uint64_t sent_after = arrivals;
  send(MessageType::topic_request, 0, bytes);

  // Whatever else arrives meanwhile stays queued for receive().
  const auto deadline = deadline_after(timeout);
  for (;;) {
    for (auto it = inbox.begin(); it != inbox.end(); ++it) {
      if (arrival_of(*it) <= sent_after || (*it)->dataLength < header_size) continue;
      const Message message = view_of(*it);
      if (message.header.type == MessageType::topic_response &&
          std::equal(message.payload.begin(), message.payload.end(), bytes.begin(), bytes.end())) {
        const TopicKey key = topic_key_of(message.header);
        inbox.erase(it);
        return key;
      }
    }
    require_connected();
    if (Clock::now() >= deadline) break;
    service(deadline);
  }
  throw Error(ErrorKind::timed_out,
              "no reply from " + address + " to a topic request within " + seconds_text(timeout));
}

TopicKey Connection::Impl::key_of(std::string_view name, Timeout timeout) {
  if (const auto it = keys.find(name); it != keys.end()) {
    // A known name still serves while reconnecting: what is done with its
    // key is held until the key is renewed.
    if (!reconnecting()) require_connected();
    return it->second;
  }
  const TopicKey key = request_key(name, timeout);
  keys.emplace(std::string(name), key);
  names.emplace(key, std::string(name));
  if (!first_name) first_name.emplace(name);
  return key;
}

void Connection::Impl::sync(Timeout timeout) {
  request_key(first_name ? std::string_view(*first_name) : sync_probe, timeout);
}

void Connection::Impl::flush(Timeout timeout) {
  const auto deadline = deadline_after(timeout);
  for (;;) {
    require_connected();
    const std::size_t held = account.unacknowledged.load(std::memory_order_relaxed);
    if (held == 0) return;
    if (Clock::now() >= deadline) {
      throw Error(ErrorKind::timed_out, "cannot flush the connection to " + address + " within " +
                                            seconds_text(timeout) + ": " + bytes_text(held) +
                                            " still not acknowledged");
    }
    service(deadline, Timeout{1});
  }
}

std::optional<Delivery> Connection::Impl::take_delivery() {
  if (fanouts.load(std::memory_order_relaxed) == 0) return std::nullopt;
  const auto it = std::find_if(inbox.begin(), inbox.end(), is_fanout);
  const Message message = view_of(*it);
  Delivery delivery{topic_key_of(message.header), std::nullopt, Bytes(message.payload.begin(), message.payload.end())};
  delivery.topic = name_of(delivery.key);
  inbox.erase(it);
  fanouts.fetch_sub(1, std::memory_order_relaxed);
  return delivery;
}

std::optional<Delivery> Connection::Impl::receive(Timeout timeout) {
  const auto deadline = deadline_after(timeout);
  // The network is looked at at least once, so a zero timeout still polls.
  bool looked = false;
  for (;;) {
    if (auto delivery = take_delivery()) return delivery;
    if (lost) throw_lost();
    if (looked && Clock::now() >= deadline) return std::nullopt;
    // While reconnecting, deliveries are only late.
    if (!reconnecting()) require_connected();
    service(deadline);
    looked = true;
  }
}

std::optional<Bytes> Connection::Impl::receive_raw(Timeout timeout) {
  const auto deadline = deadline_after(timeout);
  bool looked = false;
  while (inbox.empty()) {
    if (lost) throw_lost();
    if (looked && Clock::now() >= deadline) return std::nullopt;
    require_connected();
    service(deadline);
    looked = true;
  }
  const Packet& packet = inbox.front();
  Bytes message(packet->data, packet->data + packet->dataLength);
  if (is_fanout(packet)) fanouts.fetch_sub(1, std::memory_order_relaxed);
  inbox.pop_front();
  return message;
}

std::size_t Connection::Impl::process() {
  if (!lost && !reconnecting()) {
    require_connected();
    service(Clock::now());
  }
  const std::size_t waiting = fanouts.load(std::memory_order_relaxed);
  if (waiting == 0 && lost) throw_lost();
  return waiting;
}

std::size_t Connection::Impl::unacknowledged() const noexcept {
  return account.unacknowledged.load(std::memory_order_relaxed) + account.dropped.load(std::memory_order_relaxed);
}

}  // namespace korvane
