// The server's publish path measured in-process: a real Server on a system-
// chosen loopback port with seven subscribers connected over ENet.
//
// BM_on_message_publish calls on_message directly, as the publisher's own
// record (the publisher connects first, so it is client 1). BM_poll_publish
// drives real packets: a publisher client sends,
// and only the server's poll() calls are timed, the receipt of the publish
// and of the subscribers' acknowledgements included.
//
// The logging backend is not started: at the server's usual Info level the
// publish path logs nothing, and the few connect lines would only clutter
// the benchmark's output.

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "enet_support/peer.h"
#include "enet_support/startup.h"
#include "protocol/encode.h"
#include "protocol/wire.h"
#include "server/server.h"

namespace {

using namespace korvane;
using Clock = std::chrono::steady_clock;

constexpr std::size_t subscriber_count = 7;
constexpr TopicKey bench_key = 1;
constexpr auto setup_limit = std::chrono::seconds(10);
// Publications between two drains of the subscribers, so that no queue on
// either side grows without bound while on_message is timed.
constexpr std::uint64_t drain_every = 16;

struct Endpoint {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  bool connected = false;
  std::uint64_t received = 0;  // fanouts
  std::uint64_t responses = 0;  // topic_responses
};

// One Server and its clients, set up once for the whole program.
class Bench {
 public:
  Bench() {
    enet::initialize_once();
    server_.emplace(0);
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = server_->bound_port();
    // The publisher first, so that it is client 1 and its record known.
    connect(publisher(), address);
    wait_until([this] { return publisher().connected && server_->client_ids().size() == 1; });
    publisher_id_ = server_->client_ids().front();
    for (std::size_t i = 0; i < subscriber_count; ++i) connect(endpoints_[i], address);
    wait_until([this] {
      for (const auto& e : endpoints_) {
        if (!e.connected) return false;
      }
      return true;
    });
    // Subscribe, then a round trip: the server handles a client's messages
    // in order, so once the answer is back the subscription is live.
    for (std::size_t i = 0; i < subscriber_count; ++i) {
      send(endpoints_[i], client_header(MessageType::subscribe, bench_key), 0);
      send(endpoints_[i], client_header(MessageType::topic_request, 0), 0);
    }
    wait_until([this] {
      for (std::size_t i = 0; i < subscriber_count; ++i) {
        if (endpoints_[i].responses == 0) return false;
      }
      return true;
    });
  }

  ~Bench() {
    server_.reset();
    for (auto& endpoint : endpoints_) {
      if (endpoint.host != nullptr) enet_host_destroy(endpoint.host);
    }
    enet_deinitialize();
  }

  Server& server() { return *server_; }
  Endpoint& publisher() { return endpoints_[subscriber_count]; }
  // The server's record of the publisher.
  Client& publisher_record() {
    Client* record = server_->find_client(publisher_id_);
    if (record == nullptr) throw std::runtime_error("the publisher is not connected");
    return *record;
  }

  static void connect(Endpoint& endpoint, const ENetAddress& address) {
    endpoint.host = enet_host_create(nullptr, 1, 2, 0, 0);
    if (endpoint.host == nullptr) throw std::runtime_error("cannot create a client host");
    endpoint.peer = enet_host_connect(endpoint.host, &address, 2, 0);
  }

  void send(Endpoint& from, const Header& header, std::size_t payload) {
    std::vector<std::uint8_t> body(payload, 0x5A);
    enet::send_reliable(from.peer, encode_message(buffer_, header, body));
    enet_host_flush(from.host);
  }

  // Services every client host once.
  void service_clients() {
    for (auto& endpoint : endpoints_) {
      if (endpoint.host == nullptr) continue;  // not connected yet
      ENetEvent event;
      while (enet_host_service(endpoint.host, &event, 0) > 0) {
        if (event.type == ENET_EVENT_TYPE_CONNECT) endpoint.connected = true;
        if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
        if (event.packet->dataLength >= header_size) {
          const auto type = view_message(event.packet->data, event.packet->dataLength).header.type;
          if (type == MessageType::fanout) ++endpoint.received;
          if (type == MessageType::topic_response) ++endpoint.responses;
        }
        enet_packet_destroy(event.packet);
      }
    }
  }

  std::uint64_t least_received() const {
    std::uint64_t least = UINT64_MAX;
    for (std::size_t i = 0; i < subscriber_count; ++i) least = std::min(least, endpoints_[i].received);
    return least;
  }

  // Services server and clients until every subscriber has `total` fanouts;
  // false when that takes longer than the set-up limit.
  bool drain(std::uint64_t total) {
    return wait_until([&] { return least_received() >= total; });
  }

 private:
  template <typename Done>
  bool wait_until(Done done) {
    const auto deadline = Clock::now() + setup_limit;
    while (Clock::now() < deadline) {
      server_->poll();
      service_clients();
      if (done()) return true;
    }
    return false;
  }

  std::optional<Server> server_;
  std::array<Endpoint, subscriber_count + 1> endpoints_{};
  ClientId publisher_id_ = 0;
  std::vector<std::uint8_t> buffer_;
};

Bench& bench() {
  static Bench instance;
  return instance;
}

std::vector<std::uint8_t> publish_message(std::size_t payload) {
  std::vector<std::uint8_t> bytes(header_size + payload, 0x5A);
  const Header header = client_header(MessageType::publish, bench_key);
  std::memcpy(bytes.data(), &header, header_size);
  return bytes;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_on_message_publish(benchmark::State& state) {
  Bench& b = bench();
  const auto message = publish_message(static_cast<std::size_t>(state.range(0)));
  Client& sender = b.publisher_record();
  std::uint64_t target = b.least_received();
  std::uint64_t pending = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    b.server().on_message(sender, message.data(), message.size());
    state.SetIterationTime(seconds_since(start));
    target += 1;
    if (++pending == drain_every) {
      pending = 0;
      if (!b.drain(target)) {
        state.SkipWithError("the subscribers stopped receiving");
        break;
      }
    }
  }
  b.drain(target);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(state.iterations() * subscriber_count),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_on_message_publish)->Arg(16)->Arg(256)->Arg(4096)->UseManualTime();

void BM_poll_publish(benchmark::State& state) {
  Bench& b = bench();
  const auto size = static_cast<std::size_t>(state.range(0));
  std::uint64_t target = b.least_received();
  for (auto _ : state) {
    b.send(b.publisher(), client_header(MessageType::publish, bench_key), size);
    target += 1;
    double timed = 0;
    const auto deadline = Clock::now() + setup_limit;
    while (b.least_received() < target && Clock::now() < deadline) {
      const auto start = Clock::now();
      b.server().poll();
      timed += seconds_since(start);
      b.service_clients();
    }
    if (b.least_received() < target) {
      state.SkipWithError("the subscribers stopped receiving");
      break;
    }
    state.SetIterationTime(timed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(state.iterations() * subscriber_count),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_poll_publish)->Arg(16)->Arg(256)->Arg(4096)->UseManualTime();

}  // namespace
