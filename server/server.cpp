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

}  // namespace

ServerNetwork::ServerNetwork(int port) {
  if (port < 0 || port > max_port) {
    throw std::out_of_range("Server port must be between 0 and " + std::to_string(max_port) + ": " +
                            std::to_string(port));
  }
  address.host = ENET_HOST_ANY;
  address.port = static_cast<enet_uint16>(port);
  host = enet_host_create(&address, max_clients, channel_limit, 0, 0);
  if (host == nullptr) throw std::runtime_error("Failed to create ENet server");
}

ServerNetwork::~ServerNetwork() {
  // Peers still connected are dropped without a word; their records go
  // with the tables afterwards.
  enet_host_destroy(host);
}

Server::Server(int port) : ServerNetwork(port), logger(create_logger("server")) {
  LOG_INFO(logger, "Server started on port {}", port);
}

Server::~Server() { LOG_INFO(logger, "Server shutting down"); }

void Server::poll() {
  ENetEvent event;
  while (enet_host_service(host, &event, 0) > 0) {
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
  ids.reserve(client_list.size());
  for (const Client* client : client_list) ids.push_back(client->id);
  return ids;
}

}  // namespace korvane
