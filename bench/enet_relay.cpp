// enet_relay: the least a fan-out over ENet can do, to measure the server
// against. It speaks the same protocol (topic keys 1, 2, ... in order of
// first request; subscribe, unsubscribe; each publish forwarded as a fanout
// to every other subscriber in connect order) and makes the same ENet calls
// per delivery: one reliable packet on channel 0 and a flush. It keeps no
// log and busy-polls like the server.
//
//   enet_relay [PORT]     (default: KORVANE_PORT, else 6767); stops on SIGINT

#include <enet/enet.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "enet_support/peer.h"
#include "enet_support/startup.h"
#include "protocol/encode.h"
#include "protocol/wire.h"

namespace {

volatile std::sig_atomic_t running = 1;

extern "C" void stop(int) { running = 0; }

struct Peer {
  ENetPeer* peer;
  std::vector<korvane::TopicKey> keys;  // a handful at most: a scan beats hashing

  bool subscribed(korvane::TopicKey key) const { return std::find(keys.begin(), keys.end(), key) != keys.end(); }
};

class Relay {
 public:
  explicit Relay(ENetHost* host) : host_(host) {}

  void poll() {
    ENetEvent event;
    while (enet_host_service(host_, &event, 0) > 0) {
      switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
          peers_.push_back(std::make_unique<Peer>(Peer{event.peer, {}}));
          event.peer->data = peers_.back().get();
          break;
        case ENET_EVENT_TYPE_DISCONNECT: {
          auto* gone = static_cast<Peer*>(event.peer->data);
          std::erase_if(peers_, [gone](const std::unique_ptr<Peer>& p) { return p.get() == gone; });
          break;
        }
        case ENET_EVENT_TYPE_RECEIVE:
          on_message(*static_cast<Peer*>(event.peer->data), event.packet->data, event.packet->dataLength);
          enet_packet_destroy(event.packet);
          break;
        default:
          break;
      }
    }
  }

 private:
  void on_message(Peer& sender, const std::uint8_t* data, std::size_t length) {
    using namespace korvane;
    if (length < header_size) return;
    const Message message = view_message(data, length);
    const TopicKey key = topic_key_of(message.header);
    switch (message.header.type) {
      case MessageType::topic_request: {
        const auto [it, inserted] = topics_.try_emplace(
            std::string(reinterpret_cast<const char*>(message.payload.data()), message.payload.size()), next_key_);
        if (inserted) ++next_key_;
        send(sender, encode_message(buffer_, server_header(MessageType::topic_response, it->second), message.payload));
        break;
      }
      case MessageType::subscribe:
        if (!sender.subscribed(key)) sender.keys.push_back(key);
        break;
      case MessageType::unsubscribe:
        std::erase(sender.keys, key);
        break;
      case MessageType::publish: {
        const auto fanout =
            encode_message(buffer_, server_header(MessageType::fanout, message.header.topic_key), message.payload);
        for (const auto& peer : peers_) {
          if (peer.get() != &sender && peer->subscribed(key)) send(*peer, fanout);
        }
        break;
      }
      default:
        break;
    }
  }

  void send(Peer& to, std::span<const std::uint8_t> bytes) {
    korvane::enet::send_reliable(to.peer, bytes);
    enet_host_flush(host_);
  }

  ENetHost* host_;
  std::vector<std::unique_ptr<Peer>> peers_;  // connect order
  std::unordered_map<std::string, korvane::TopicKey> topics_;
  korvane::TopicKey next_key_ = 1;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("KORVANE_PORT");
  const std::string text = argc > 1 ? argv[1] : env != nullptr ? env : "6767";
  char* end = nullptr;
  const long port = std::strtol(text.c_str(), &end, 10);
  if (argc > 2 || text.empty() || *end != '\0' || port < 0 || port > 65535) {
    std::fprintf(stderr, "enet_relay: usage: enet_relay [PORT], PORT from 0 to 65535 (got '%s')\n", text.c_str());
    return 2;
  }
  try {
    korvane::enet::initialize_once();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "enet_relay: %s\n", e.what());
    return 1;
  }
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = static_cast<enet_uint16>(port);
  ENetHost* host = enet_host_create(&address, korvane::max_clients, 2, 0, 0);
  if (host == nullptr) {
    std::fprintf(stderr, "enet_relay: cannot listen on UDP port %ld\n", port);
    return 1;
  }
  std::signal(SIGINT, stop);
  {
    Relay relay(host);
    while (running != 0) relay.poll();
  }
  enet_host_destroy(host);
  return 0;
}
