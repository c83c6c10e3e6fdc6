// Fuzzes the server's message handling through its real code path: a real
// Server on a loopback port with four real ENet clients connected to it.
// Each input is a script of records; a record hands one message to
// Server::on_message as if a given client had sent it (or really sends it
// over the network, so that poll delivers it), drains what the clients
// received, or makes a client disconnect and connect again.
//
// Besides the sanitizers' checks, a small model of the server (topic keys,
// subscriptions, connect order, and the limits on names and subscriptions,
// set low so that inputs reach them) predicts every byte that each client must
// receive; a missing, extra, reordered or altered reply or fan-out aborts.
//
// Record layout: one op byte, then for message records a length (one byte;
// 255 means two more bytes follow, little-endian) and that many message
// bytes (fewer if the input ends first).
//   op bits 0-1: client index; bits 2-3: 0 on_message, 1 over the network,
//   2 drain and check, 3 reconnect; bit 4: debug logging (renders the text
//   form of every message); bit 5: network records use channel 1. Past
//   the eighth reconnect of an input, a reconnect record drains instead:
//   each costs a few round trips, and long runs of them add nothing.

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "enet_support/peer.h"
#include "enet_support/startup.h"
#include "quill/Frontend.h"
#include "quill/sinks/NullSink.h"
#include "server/logging.h"
#include "server/server.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t client_count = 4;
constexpr auto drain_limit = std::chrono::seconds(10);
constexpr std::size_t max_reconnects = 8;

// Limits small enough for inputs of a few kilobytes to reach them. The
// unacknowledged-bytes limit stays out of reach: when a client crosses it
// depends on the timing of acknowledgements, which no model predicts.
korvane::Limits fuzz_limits() {
  korvane::Limits limits;
  limits.max_topic_name_bytes = 64;
  limits.max_topic_registry_bytes = 256;
  limits.max_subscriptions_per_client = 8;
  return limits;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "server_fuzzer: %s\n", what.c_str());
  std::abort();
}

void require(bool ok, const std::string& what) {
  if (!ok) fail(what);
}

std::uint64_t big_endian_key(const std::uint8_t* bytes) {
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = (key << 8) | bytes[i];
  return key;
}

// One loopback client: its own ENet host with one peer, and what the model
// says the server must have sent it.
struct Peer {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  korvane::ClientId id = 0;
  std::set<std::uint64_t> subscriptions;
  std::vector<Bytes> expected;
  std::size_t received = 0;
};

class Harness {
 public:
  Harness() : server_(0, limits_) {
    for (Peer& p : peers_) {
      p.host = enet_host_create(nullptr, 1, 2, 0, 0);
      require(p.host != nullptr, "cannot create a client host");
    }
    for (std::size_t i = 0; i < client_count; ++i) connect(i);
  }

  ~Harness() {
    // Unannounced: the server is gone right after, as at shutdown.
    for (Peer& p : peers_) enet_host_destroy(p.host);
  }

  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void handle(std::size_t index, const std::uint8_t* data, std::size_t length) {
    // A copy of its exact size, so that any read past the message's end is
    // caught, not just one past the whole input.
    const std::unique_ptr<std::uint8_t[]> message(new std::uint8_t[length]);
    if (length > 0) std::memcpy(message.get(), data, length);
    korvane::Client* record = server_.find_client(peers_[index].id);
    require(record != nullptr, "no record for a connected client");
    server_.on_message(*record, message.get(), length);
    expect(index, data, length);
  }

  void send(std::size_t index, const std::uint8_t* data, std::size_t length, std::uint8_t channel) {
    Peer& p = peers_[index];
    require(korvane::enet::send_reliable(p.peer, {data, length}, channel), "client cannot send");
    enet_host_flush(p.host);
    // Nothing else reaches the server meanwhile, so what it will do can be
    // expected now: the fan-out may arrive before the acknowledgement.
    expect(index, data, length);
    // The server acknowledges a packet in the same poll that hands it to
    // on_message, so once all is acknowledged it has been handled.
    pump_until([&] { return korvane::enet::nothing_in_flight(*p.peer); },
               "a message sent over the network is not acknowledged");
  }

  // Waits until every client has everything it should have received.
  void drain() {
    pump_until([&] {
      for (const Peer& p : peers_) {
        if (p.received < p.expected.size()) return false;
      }
      return true;
    }, "a reply or fan-out did not arrive");
  }

  // Waits for everything expected, and then until the server has nothing
  // left in flight, so that a message it sent beyond the expected ones has
  // arrived too and been caught.
  void settle() {
    drain();
    pump_until([&] {
      for (const Peer& p : peers_) {
        if (!korvane::enet::nothing_in_flight(*server_.find_client(p.id)->peer)) return false;
      }
      return true;
    }, "the server's messages are not acknowledged");
  }

  void reconnect(std::size_t index) {
    drain();
    Peer& p = peers_[index];
    const korvane::ClientId old_id = p.id;
    enet_peer_disconnect(p.peer, 0);
    bool gone = false;
    pump_until([&] { return gone && !contains(server_.client_ids(), old_id); },
               "a disconnect did not reach the server", [&](const ENetEvent& event) {
                 require(event.type == ENET_EVENT_TYPE_DISCONNECT && event.peer == p.peer, "unexpected event");
                 gone = true;
               });
    require(server_.find_client(old_id) == nullptr, "the record outlives its disconnect");
    order_.erase(std::find(order_.begin(), order_.end(), index));
    connect(index);
  }

 private:
  static bool contains(const std::vector<korvane::ClientId>& ids, korvane::ClientId id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }

  void connect(std::size_t index) {
    Peer& p = peers_[index];
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = server_.bound_port();
    p.peer = enet_host_connect(p.host, &address, 2, 0);
    require(p.peer != nullptr, "no free peer on a client host");
    bool connected = false;
    const std::size_t before = server_.client_ids().size();
    pump_until([&] { return connected && server_.client_ids().size() == before + 1; },
               "a client cannot connect", [&](const ENetEvent& event) {
                 require(event.type == ENET_EVENT_TYPE_CONNECT && event.peer == p.peer, "unexpected event");
                 connected = true;
               });
    p.id = server_.client_ids().back();
    require(p.id == next_id_++, "client ids are not handed out 1, 2, 3 and so on");
    p.subscriptions.clear();
    p.expected.clear();
    p.received = 0;
    order_.push_back(index);

    std::vector<korvane::ClientId> ids;
    for (const std::size_t i : order_) ids.push_back(peers_[i].id);
    require(server_.client_ids() == ids, "the client list is not in connect order");
  }

  // What the server must do with a message from peers_[index], applied to
  // the model.
  void expect(std::size_t index, const std::uint8_t* data, std::size_t length) {
    if (length < korvane::header_size) return;
    Peer& sender = peers_[index];
    const std::uint64_t key = big_endian_key(data + 8);
    switch (data[7]) {
      case 1: {  // topic_request: the name's key, and the name echoed; no reply past the limits
        const std::string name(reinterpret_cast<const char*>(data + 16), length - 16);
        if (name.size() > limits_.max_topic_name_bytes) break;
        if (!topics_.contains(name) && topic_bytes_ + name.size() > limits_.max_topic_registry_bytes) break;
        const auto [it, inserted] = topics_.try_emplace(name, topics_.size() + 1);
        if (inserted) topic_bytes_ += name.size();
        Bytes reply = {0, 0, 0, 0, 1, 0, 2, 2};
        for (int shift = 56; shift >= 0; shift -= 8) reply.push_back(static_cast<std::uint8_t>(it->second >> shift));
        reply.insert(reply.end(), data + 16, data + length);
        sender.expected.push_back(std::move(reply));
        break;
      }
      case 3: {  // publish: a fanout to every other subscriber
        Bytes fanout = {0, 0, 0, 0, 1, 0, 2, 6};
        fanout.insert(fanout.end(), data + 8, data + length);
        for (Peer& p : peers_) {
          if (&p != &sender && p.subscriptions.contains(key)) p.expected.push_back(fanout);
        }
        break;
      }
      case 4:  // a new key past the limit is refused
        if (sender.subscriptions.size() < limits_.max_subscriptions_per_client) sender.subscriptions.insert(key);
        break;
      case 5:
        sender.subscriptions.erase(key);
        break;
      default:  // dropped with a warning
        break;
    }
  }

  void receive(Peer& p, const ENetEvent& event) {
    const Bytes got(event.packet->data, event.packet->data + event.packet->dataLength);
    enet_packet_destroy(event.packet);
    require(event.channelID == 0, "a message arrived on a channel other than 0");
    require(p.received < p.expected.size(), "client " + std::to_string(p.id) + " received a message it should not");
    require(got == p.expected[p.received], "client " + std::to_string(p.id) + " received message " +
                                               std::to_string(p.received) + " wrong");
    ++p.received;
  }

  // The server never disconnects anyone by itself.
  static void no_disconnect(const ENetEvent& event) {
    require(event.type != ENET_EVENT_TYPE_DISCONNECT, "a client lost its connection");
  }

  // Services the server and every client, zero timeouts throughout, until
  // `done` holds; receptions are checked as they come, other events go to
  // `on_event`.
  template <typename Done, typename OnEvent = void (*)(const ENetEvent&)>
  void pump_until(Done done, const char* what, OnEvent on_event = no_disconnect) {
    const auto deadline = Clock::now() + drain_limit;
    while (!done()) {
      require(Clock::now() < deadline, what);
      server_.poll();
      for (Peer& p : peers_) {
        ENetEvent event;
        while (enet_host_service(p.host, &event, 0) > 0) {
          if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            receive(p, event);
          } else {
            on_event(event);
          }
        }
      }
    }
  }

  korvane::Limits limits_ = fuzz_limits();
  korvane::Server server_;
  Peer peers_[client_count];
  std::vector<std::size_t> order_;  // peer indices in connect order
  std::map<std::string, std::uint64_t> topics_;
  std::size_t topic_bytes_ = 0;  // of all names in topics_
  korvane::ClientId next_id_ = 1;
};

quill::Logger* logger = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  korvane::start_logging();
  // The server's logger, made before the server asks for it, so that every
  // line goes through the real logging path (level test, argument capture,
  // formatting on the backend thread) but is then thrown away.
  logger = quill::Frontend::create_or_get_logger("server", quill::Frontend::create_or_get_sink<quill::NullSink>("null"));
  korvane::enet::initialize_once();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness harness;
  std::size_t reconnects = 0;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t op = data[at++];
    const std::size_t index = op & 0x03;
    logger->set_log_level((op & 0x10) != 0 ? quill::LogLevel::Debug : quill::LogLevel::Warning);
    switch ((op >> 2) & 0x03) {
      case 0:
      case 1: {
        std::size_t length = at < size ? data[at++] : 0;
        if (length == 255 && at + 2 <= size) {
          length = data[at] | (data[at + 1] << 8);
          at += 2;
        }
        length = std::min(length, size - at);
        if ((op & 0x0C) == 0) {
          harness.handle(index, data + at, length);
        } else {
          harness.send(index, data + at, length, (op & 0x20) != 0 ? 1 : 0);
        }
        at += length;
        break;
      }
      case 2:
        harness.drain();
        break;
      case 3:
        if (++reconnects <= max_reconnects) {
          harness.reconnect(index);
        } else {
          harness.drain();
        }
        break;
    }
  }
  harness.settle();
  return 0;
}
