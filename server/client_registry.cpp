/*
 * Keeps the connected clients in a map by id and in a connect-ordered list of pointers into that
 * map. Adding and removing change both together, and adding also points the peer's data at the
 * record.
 */
#include "server/client_registry.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace korvane {

ClientRegistry::ClientRegistry(std::size_t max_subscriptions) : max_subscriptions(max_subscriptions) {}

Client& ClientRegistry::add(ENetPeer& peer) {
  const ClientId id = next_client_id++;
  const auto [it, inserted] = clients.try_emplace(id, Client{id, &peer, SubscriptionSet(max_subscriptions)});
  // Thrown before the list or the peer is touched, so a taken id leaves both unchanged.
  if (!inserted) throw std::runtime_error("Failed to create client with ID: " + std::to_string(id));
  Client& client = it->second;
  client_list.push_back(&client);
  peer.data = &client;
  return client;
}

void ClientRegistry::remove(Client& client) {
  // Found before the record goes: nothing of it is touched once erased.
  const auto listed = std::find(client_list.begin(), client_list.end(), &client);
  clients.erase(client.id);
  client_list.erase(listed);
}

Client* ClientRegistry::find(ClientId id) {
  const auto it = clients.find(id);
  return it == clients.end() ? nullptr : &it->second;
}

}  // namespace korvane
