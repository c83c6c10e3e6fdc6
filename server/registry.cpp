// Connected clients: registration on connect, removal on disconnect.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "quill/LogMacros.h"
#include "quill/Logger.h"
#include "server/server.h"

namespace korvane {

// The record goes into the map first, then the list and the peer get pointers to it, and
// on_connect runs last, once the client is registered.
void Server::register_client(ENetPeer& peer) {
  const ClientId id = next_client_id++;
  const auto [it, inserted] = clients.try_emplace(id, Client{id, &peer, host, {}});
  if (!inserted) throw std::runtime_error("Failed to create client with ID: " + std::to_string(id));
  Client& client = it->second;
  client_list.push_back(&client);
  peer.data = &client;
  on_connect(client);
}

void Server::remove_client(Client& client) {
  // Runs while the record still exists, since it logs the client's id.
  on_disconnect(client);
  // Found before the record goes: nothing of it is touched once erased.
  const auto listed = std::find(client_list.begin(), client_list.end(), &client);
  // Copied out because client refers to the record that the erase destroys.
  const ClientId id = client.id;
  clients.erase(id);
  client_list.erase(listed);
}

Client* Server::find_client(ClientId id) {
  const auto it = clients.find(id);
  // An id never given out, or one whose client has been removed, yields null.
  return it == clients.end() ? nullptr : &it->second;
}

void Server::on_connect(Client& client) { LOG_INFO(logger, "Client {} connected", client.id); }

void Server::on_disconnect(Client& client) { LOG_INFO(logger, "Client {} disconnected", client.id); }

}  // namespace korvane
