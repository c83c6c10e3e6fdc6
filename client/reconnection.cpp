// Reconnection, run by the service thread under the connection's mutex:
// wait (capped exponential backoff with jitter), connect again, resolve
// every name again, renew every subscription, send what was held, say so.

#include <algorithm>

#include "client/impl.h"
#include "protocol/encode.h"

namespace korvane {

namespace {

std::string bytes_text(std::size_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string Connection::Impl::dropped_since_told() {
  const std::size_t dropped = account.dropped.load();
  const std::size_t fresh = dropped - reconnection.dropped_told;
  reconnection.dropped_told = dropped;
  if (fresh == 0) return "";
  return ", with " + bytes_text(fresh) + " sent and never acknowledged";
}

void Connection::Impl::begin_reconnecting() {
  reconnection.state = LinkState::waiting;
  reconnection.delay = reconnection.first_delay;
  reconnection.attempts = 0;
  awaited_since.reset();
  schedule_attempt();
  state_changes.emplace_back(ConnectionState::lost, "connection to " + address + " lost" + dropped_since_told() +
                                                        "; reconnecting (publications elsewhere meanwhile are missed)");
}

void Connection::Impl::schedule_attempt() {
  // Between half the delay and all of it, so that the clients of a server
  // that restarts do not all come back in the same instant.
  const auto whole = reconnection.delay.count();
  std::uniform_int_distribution<Timeout::rep> pick(whole / 2, whole);
  reconnection.next_attempt = Clock::now() + Timeout{pick(reconnection.random)};
  reconnection.delay = std::min(reconnection.delay * 2, reconnection.longest_delay);
  reconnection.state = LinkState::waiting;
}

void Connection::Impl::reconnect_step() {
  if (reconnection.state == LinkState::waiting) {
    if (Clock::now() < reconnection.next_attempt) return;
    ++reconnection.attempts;
    peer = enet_host_connect(host, &reconnection.server, 2, 0);
    if (peer == nullptr) {
      schedule_attempt();
      return;
    }
    enet_host_flush(host);
    reconnection.state = LinkState::connecting;
    reconnection.attempt_deadline = deadline_after(reconnection.connect_timeout);
    return;
  }
  ENetEvent event;
  int result = enet_host_service(host, &event, 0);
  while (result > 0) {
    if (event.type == ENET_EVENT_TYPE_CONNECT && reconnection.state == LinkState::connecting) {
      on_reconnected_peer();
    } else if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      Packet packet(event.packet);
      bool answered = false;
      if (reconnection.state == LinkState::resolving && packet->dataLength >= header_size) {
        const Message message = view_message(packet->data, packet->dataLength);
        const std::string_view name(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
        const auto it = std::find(reconnection.unresolved.begin(), reconnection.unresolved.end(), name);
        if (message.header.type == MessageType::topic_response && it != reconnection.unresolved.end()) {
          reconnection.resolved.emplace(std::string(name), topic_key_of(message.header));
          reconnection.unresolved.erase(it);
          answered = true;
        }
      }
      if (!answered) queue(packet.release());
      if (reconnection.state == LinkState::resolving && reconnection.unresolved.empty()) finish_reconnection();
    } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
      peer = nullptr;
      schedule_attempt();
      return;
    }
    if (!reconnecting()) return;
    result = enet_host_check_events(host, &event);
  }
  if (reconnecting() && (result < 0 || Clock::now() >= reconnection.attempt_deadline)) {
    if (peer != nullptr) enet_peer_reset(peer);
    peer = nullptr;
    schedule_attempt();
  }
}

void Connection::Impl::on_reconnected_peer() {
  // As on a first connect: the handshake's acknowledgement leaves now.
  enet_host_flush(host);
  apply_liveness();
  reconnection.state = LinkState::resolving;
  reconnection.resolved.clear();
  reconnection.unresolved.clear();
  // Every name the connection knows, and those of what is held: a
  // restarted server gives names new keys.
  for (const auto& [name, key] : keys) reconnection.unresolved.push_back(name);
  for (const HeldPublication& held : reconnection.held) {
    if (held.name && std::find(reconnection.unresolved.begin(), reconnection.unresolved.end(), *held.name) ==
                         reconnection.unresolved.end()) {
      reconnection.unresolved.push_back(*held.name);
    }
  }
  for (const std::string& name : reconnection.unresolved) send_now(MessageType::topic_request, 0, bytes_of(name));
  reconnection.attempt_deadline = deadline_after(reconnection.connect_timeout);
  if (reconnection.unresolved.empty()) finish_reconnection();
}

void Connection::Impl::finish_reconnection() {
  const std::unordered_map<TopicKey, std::string> old_names = std::move(names);
  keys.clear();
  names.clear();
  for (auto& [name, key] : reconnection.resolved) {
    keys.emplace(name, key);
    names.emplace(key, name);
  }
  reconnection.resolved.clear();
  // Deliveries from before the loss still waiting in the inbox take their
  // name's new key, as later ones come with it: otherwise the name would
  // be looked up under a key the new server may have given another name.
  for (Packet& packet : inbox) {
    if (packet->dataLength < header_size) continue;
    auto& header = *reinterpret_cast<Header*>(packet->data);
    if (header.type != MessageType::fanout) continue;
    const auto old = old_names.find(topic_key_of(header));
    if (old == old_names.end()) continue;
    if (const auto renewed = keys.find(old->second); renewed != keys.end()) {
      header.topic_key = encode_key(renewed->second);
    }
  }
  // What the loss dropped was told with it (and counted by
  // unacknowledged() meanwhile); from here on the figures are the new
  // connection's.
  account.dropped.store(0);
  reconnection.dropped_told = 0;
  const auto key_now = [&](const std::optional<std::string>& name, TopicKey key) {
    if (!name) return key;
    const auto it = keys.find(*name);
    return it != keys.end() ? it->second : key;
  };
  std::map<TopicKey, Subscription> renewed;
  for (auto& [key, subscription] : subscriptions) {
    const TopicKey now = key_now(subscription.name, key);
    send_now(MessageType::subscribe, now);
    renewed.emplace(now, std::move(subscription));
  }
  subscriptions = std::move(renewed);
  for (const HeldPublication& held : reconnection.held) {
    send_now(MessageType::publish, key_now(held.name, held.key), held.payload);
  }
  const std::size_t sent = reconnection.held.size();
  reconnection.held.clear();
  reconnection.held_bytes = 0;
  reconnection.state = LinkState::connected;
  ++reconnection.completed;
  reconnection.delay = reconnection.first_delay;
  open.store(true);
  state_changes.emplace_back(
      ConnectionState::reconnected,
      "reconnected to " + address + " after " + std::to_string(reconnection.attempts) +
          (reconnection.attempts == 1 ? " attempt" : " attempts") + "; " + std::to_string(keys.size()) +
          (keys.size() == 1 ? " name" : " names") + " resolved again, " + std::to_string(subscriptions.size()) +
          (subscriptions.size() == 1 ? " subscription" : " subscriptions") + " renewed, " + std::to_string(sent) +
          (sent == 1 ? " held publication" : " held publications") + " sent");
}

void Connection::Impl::hold(TopicKey key, std::span<const std::uint8_t> payload) {
  const std::size_t bytes = header_size + payload.size();
  if (reconnection.held_bytes + bytes > reconnection.buffer_bytes) {
    throw Error(ErrorKind::lost, "cannot publish " + bytes_text(payload.size()) + " to " + address +
                                     ": the connection is lost and reconnecting, and its buffer holds " +
                                     bytes_text(reconnection.held_bytes) + " of at most " +
                                     bytes_text(reconnection.buffer_bytes));
  }
  reconnection.held.push_back(HeldPublication{name_of(key), key, Bytes(payload.begin(), payload.end())});
  reconnection.held_bytes += bytes;
}

}  // namespace korvane
