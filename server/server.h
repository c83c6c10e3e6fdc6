#pragma once

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/wire.h"
#include "server/client.h"
#include "server/logger_fwd.h"

namespace korvane {

// The network half of the server: the listening host and the client tables.
// As the leading base it is complete before the routing state is set up and
// is torn down after it: host first, then the client tables.
class ServerNetwork {
 protected:
  explicit ServerNetwork(int port);
  ~ServerNetwork();
  ServerNetwork(const ServerNetwork&) = delete;
  ServerNetwork& operator=(const ServerNetwork&) = delete;

  ENetAddress address{};
  ENetHost* host = nullptr;
  std::unordered_map<ClientId, Client> clients;
  std::vector<Client*> client_list;
  ClientId next_client_id = 1;
};

class Server : private ServerNetwork {
 public:
  explicit Server(int port);
  ~Server();

  // Handles every network event that is ready, then returns; never blocks.
  void poll();

  void on_connect(Client& client);
  void on_disconnect(Client& client);
  void on_message(Client& client, const std::uint8_t* data, std::size_t length);

  // The port the host is bound to (the one the system chose for port 0).
  std::uint16_t bound_port() const { return host->address.port; }
  // The connected clients' ids, in connect order.
  std::vector<ClientId> client_ids() const;
  // The record of a connected client, or null. Lets a harness that drives
  // on_message directly (the fuzzer) act as that client, with its real peer
  // behind the record so replies and fan-out really go out.
  Client* find_client(ClientId id);

 private:
  void register_client(ENetPeer& peer);
  void remove_client(Client& client);

  void send(Client& recipient, std::span<const std::uint8_t> message);
  void handle_topic_request(Client& client, const Message& message);
  void subscribe(Client& client, TopicKey key);
  void unsubscribe(Client& client, TopicKey key);
  void publish(Client& publisher, const Message& message);

  quill::Logger* logger;
  std::unordered_map<std::string, TopicKey> topics;
  TopicKey next_topic_key = 1;
  std::vector<std::uint8_t> send_buffer;
};

}  // namespace korvane
