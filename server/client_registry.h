#pragma once
// The connected clients: one record per peer, ids 1, 2, 3… in order of
// connection and never reused, and the list in connect order that fan-out
// walks. No logging.

#include <enet/enet.h>

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "server/client.h"

namespace korvane {

class ClientRegistry {
 public:
  // `max_subscriptions` bounds each new record's subscription set.
  explicit ClientRegistry(std::size_t max_subscriptions);
  ClientRegistry(const ClientRegistry&) = delete;
  ClientRegistry& operator=(const ClientRegistry&) = delete;

  // Registers `peer` under the next id, appends it to the connect order
  // and points the peer's `data` at the record. Throws std::runtime_error
  // when the id is taken already (which an id that only grows rules out).
  Client& add(ENetPeer& peer);
  // Removes the record, keeping the order of the others. `client` is gone
  // afterwards.
  void remove(Client& client);
  // The record of a connected client, or null.
  Client* find(ClientId id);

  // The connected clients, oldest connection first.
  const std::vector<Client*>& in_connect_order() const { return client_list; }

 private:
  // Each record in a node of its own, so it keeps its address while
  // others come and go: the list and the peers point at it.
  std::unordered_map<ClientId, Client> clients;
  std::vector<Client*> client_list;
  ClientId next_client_id = 1;
  std::size_t max_subscriptions;
};

}  // namespace korvane
