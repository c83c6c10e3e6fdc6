// Making a connection: the handshake, and the liveness settings of the
// client's own peer.

#include <algorithm>
#include <stdexcept>

#include "client/impl.h"
#include "enet_support/startup.h"
#include "protocol/wire.h"

namespace korvane {

// The server keeps ENet's defaults, which notice a silent peer only after
// 5 to 30 s. This side pings every quarter of the bound when idle, and
// gives up once the other three quarters pass with something sent and no
// acknowledgement (Impl::silent_too_long), so a server that vanishes is
// noticed within the bound whether or not anything was being sent. ENet's
// own check is left no stricter: its retransmissions back off by doubling,
// so it looks only now and then, and it runs before the socket is read.
void Connection::Impl::apply_liveness() {
  const auto bound = static_cast<enet_uint32>(std::clamp<Timeout::rep>(liveness.count(), 100, 86'400'000));
  const enet_uint32 ping = bound / 4;
  silence_ms = bound - ping;
  enet_peer_ping_interval(peer, ping);
  enet_peer_timeout(peer, 0, bound, std::max<enet_uint32>(bound, ENET_PEER_TIMEOUT_MAXIMUM));
}

Connection Connection::connect(const ConnectOptions& options) {
  if (options.on_state && !options.background && !options.reconnect) {
    throw Error(ErrorKind::invalid_argument,
                "a state handler needs background servicing (ConnectOptions::background or reconnect)");
  }
  try {
    enet::initialize_once();
  } catch (const std::runtime_error& e) {
    throw Error(ErrorKind::unreachable, e.what());
  }
  const std::uint16_t port = options.port != 0 ? options.port : port_from_environment();
  const std::string address_text = options.host + ":" + std::to_string(port);
  ENetAddress address{};
  if (enet_address_set_host(&address, options.host.c_str()) != 0) {
    throw Error(ErrorKind::unreachable, "cannot resolve host " + options.host);
  }
  address.port = port;

  ENetHost* client_host = enet_host_create(nullptr, 1, 2, 0, 0);
  if (client_host == nullptr) throw Error(ErrorKind::unreachable, "cannot create a client host for " + address_text);
  ENetPeer* peer = enet_host_connect(client_host, &address, 2, 0);
  if (peer == nullptr) {
    enet_host_destroy(client_host);
    throw Error(ErrorKind::unreachable, "cannot connect to " + address_text);
  }

  const auto deadline = deadline_after(options.timeout);
  ENetEvent event;
  while (Clock::now() < deadline) {
    const int result = enet_host_service(client_host, &event, wait_ms(deadline));
    if (result < 0) break;
    if (result == 0) continue;
    if (event.type == ENET_EVENT_TYPE_CONNECT) {
      // The event comes with the server's handshake, whose acknowledgement
      // is only queued; the server counts the client as connected (and
      // gives it its id) once that leaves, so it must leave now and not at
      // this client's next send, or ids would not follow connect order.
      enet_host_flush(client_host);
      auto impl = std::make_unique<Impl>(client_host, peer, address_text, options);
      impl->apply_liveness();
      if (impl->background) impl->start_servicing();
      return Connection(std::move(impl));
    }
    if (event.type == ENET_EVENT_TYPE_DISCONNECT) break;
    if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
  }
  // Tells the server, if it heard us at all, not to keep a slot for us.
  enet_peer_disconnect_now(peer, 0);
  enet_host_destroy(client_host);
  // A full server does not answer at all, just as no server does.
  throw Error(ErrorKind::unreachable, "cannot connect to " + address_text + " within " +
                                          seconds_text(options.timeout) +
                                          ": no answer (no server there, or it is already serving its " +
                                          std::to_string(max_clients) + " clients)");
}

Connection Connection::connect(const std::string& host, std::optional<std::uint16_t> port, Timeout timeout) {
  ConnectOptions options;
  options.host = host;
  options.port = port.value_or(0);
  options.timeout = timeout;
  // An explicit port 0 is no port a client can use: the server would pick one.
  if (port && *port == 0) throw Error(ErrorKind::invalid_argument, "cannot connect to " + host + ":0: no such port");
  return connect(options);
}

}  // namespace korvane
