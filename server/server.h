#pragma once
// The server: one ENet host, the connected clients, the topic registry and
// the fan-out of publications. One thread drives it through poll(); it
// never blocks and takes no locks.

#include <enet/enet.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "protocol/wire.h"
#include "server/client_registry.h"
#include "server/limits.h"
#include "server/logger_fwd.h"
#include "server/topic_registry.h"

namespace korvane {

class Server {
 public:
  // Listens on `port` (0: a port the system chooses) on every local IPv4
  // interface. Throws std::out_of_range for a port outside 0..65535 and
  // std::runtime_error when the host cannot be created.
  explicit Server(int port, const Limits& limits = Limits{});
  // Drops every peer without a word; no disconnect is logged.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Handles every network event that is ready, then returns; never blocks.
  void poll();

  // Handles one message from a connected client. Accepts any bytes from
  // anyone: what it cannot use it logs and drops, and it never answers with
  // an error. Throws only what the system throws (memory).
  void on_message(Client& client, const std::uint8_t* data, std::size_t length);

  // The port the host is bound to (the one the system chose for port 0).
  std::uint16_t bound_port() const { return host->address.port; }
  // The connected clients' ids, in connect order.
  std::vector<ClientId> client_ids() const;
  // The record of a connected client, or null. Lets a harness that drives
  // on_message directly (the fuzzer) act as that client, with its real peer
  // behind the record so replies and fan-out really go out.
  Client* find_client(ClientId id) { return clients.find(id); }

 private:
  struct HostDeleter {
    void operator()(ENetHost* host) const { enet_host_destroy(host); }
  };

  // Clients coming and going (server.cpp).
  void register_client(ENetPeer& peer);
  void remove_client(Client& client);
  void on_connect(Client& client);
  void on_disconnect(Client& client);

  // Sending, and what it holds for each client (sending.cpp).
  void send(Client& recipient, std::span<const std::uint8_t> message);
  // Disconnects the clients that sends have found too far behind.
  void drop_overloaded_clients();

  // What each message type does, called by on_message (dispatch.cpp).
  void handle_topic_request(Client& client, const Message& message);  // topic_requests.cpp
  void subscribe(Client& client, TopicKey key);                        // subscription_requests.cpp
  void unsubscribe(Client& client, TopicKey key);                      // subscription_requests.cpp
  void publish(Client& publisher, const Message& message);             // fanout.cpp

  // Declared in the order of construction; destroyed in reverse: the
  // routing state first, then the host (whose teardown still hands every
  // packet back to its client's record), then the clients.
  Limits limits;
  ClientRegistry clients;
  ENetAddress address;
  std::unique_ptr<ENetHost, HostDeleter> host;
  quill::Logger* logger;
  TopicRegistry topics;
  std::vector<std::uint8_t> send_buffer;
  std::vector<Client*> overloaded;
};

}  // namespace korvane
