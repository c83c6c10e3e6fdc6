// The server's life: the host, the service loop, and clients coming and
// going (sending, and sending away the slow ones: sending.cpp).

#include "server/server.h"

#include <stdexcept>
#include <string>

#include "quill/LogMacros.h"
#include "quill/Logger.h"
#include "server/logging.h"

namespace korvane {

namespace {

constexpr std::size_t channel_limit = 2;
constexpr int max_port = 65535;

// Received packets are ours to free, also when a handler throws.
struct PacketGuard {
  ENetPacket* packet;
  ~PacketGuard() { enet_packet_destroy(packet); }
};

ENetAddress listen_address(int port) {
  if (port < 0 || port > max_port) {
    throw std::out_of_range("Server port must be between 0 and " + std::to_string(max_port) + ": " +
                            std::to_string(port));
  }
  ENetAddress address{};
  address.host = ENET_HOST_ANY;
  address.port = static_cast<enet_uint16>(port);
  return address;
}

ENetHost* create_host(const ENetAddress& address) {
  ENetHost* host = enet_host_create(&address, max_clients, channel_limit, 0, 0);
  if (host == nullptr) throw std::runtime_error("Failed to create ENet server");
  return host;
}

}  // namespace

Server::Server(int port, const Limits& limits)
    : limits(limits),
      clients(limits.max_subscriptions_per_client),
      address(listen_address(port)),
      host(create_host(address)),
      logger(create_logger("server")),
      topics(limits.max_topic_registry_bytes) {
  LOG_INFO(logger, "Server started on port {}", port);
}

// Peers still connected are dropped without a word when the host goes;
// their records go with the client registry afterwards.
Server::~Server() { LOG_INFO(logger, "Server shutting down"); }

void Server::poll() {
  ENetEvent event;
  while (enet_host_service(host.get(), &event, 0) > 0) {
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        register_client(*event.peer);
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        remove_client(*static_cast<Client*>(event.peer->data));
        break;
      case ENET_EVENT_TYPE_RECEIVE: {
        const PacketGuard guard{event.packet};
        on_message(*static_cast<Client*>(event.peer->data), event.packet->data, event.packet->dataLength);
        break;
      }
      default:
        break;
    }
  }
}

std::vector<ClientId> Server::client_ids() const {
  std::vector<ClientId> ids;
  ids.reserve(clients.in_connect_order().size());
  for (const Client* client : clients.in_connect_order()) ids.push_back(client->id);
  return ids;
}

void Server::register_client(ENetPeer& peer) { on_connect(clients.add(peer)); }

void Server::remove_client(Client& client) {
  on_disconnect(client);
  clients.remove(client);
}

void Server::on_connect(Client& client) { LOG_INFO(logger, "Client {} connected", client.id); }

void Server::on_disconnect(Client& client) { LOG_INFO(logger, "Client {} disconnected", client.id); }

}  // namespace korvane
