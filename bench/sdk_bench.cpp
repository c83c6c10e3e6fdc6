// korvane-sdk-bench: the load of `korvane bench`, driven through the public
// client API (<korvane/client.h>, linked as the shared library) instead of
// raw ENet hosts, so that the two side by side show what the SDK costs.
// Publishers and subscribers are Connections served by one epoll loop over
// their native handles, on the calling thread; the payload stamp, the
// delivery check, the latency histogram and the report are bench/'s.

#include <korvane/client.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/delivery_ledger.h"
#include "bench/latency_histogram.h"
#include "bench/load.h"
#include "bench/load_report.h"
#include "bench/stamp.h"
#include "bench/udp_counters.h"

namespace korvane::bench {
namespace {

// As in `korvane bench`: publications per publisher per pass of the loop,
// and how often a client with nothing to read is serviced all the same.
constexpr std::uint64_t burst_limit = 256;
constexpr std::uint64_t idle_service_ns = 1'000'000;
// Allocations are counted from each publisher's publication this far on:
// the buffers the first ones grow are not the steady state.
constexpr std::uint64_t warm_up_publications = 1000;

korvane::Timeout to_timeout(double seconds) { return korvane::Timeout{std::llround(seconds * 1000)}; }

struct Client {
  korvane::Connection connection;
  bool publisher;
  std::size_t index;  // among the publishers, or among the subscribers
  std::uint64_t serviced_ns = 0;
};

class SdkLoad {
 public:
  explicit SdkLoad(const LoadOptions& options)
      : options_(options),
        sent_(static_cast<std::size_t>(options.publishers)),
        ledger_(static_cast<std::size_t>(options.subscribers), static_cast<std::size_t>(options.publishers)) {}
  ~SdkLoad() {
    if (epoll_fd_ >= 0) close(epoll_fd_);
  }
  SdkLoad(const SdkLoad&) = delete;
  SdkLoad& operator=(const SdkLoad&) = delete;

  LoadResult run();

 private:
  void open();
  bool publish_some(std::uint64_t now);
  void service_ready(std::uint64_t now);
  void drain(Client& client);
  void on_delivery(const Client& client, const korvane::Delivery& delivery);
  void close_all();

  LoadOptions options_;
  std::vector<Client> clients_;
  int epoll_fd_ = -1;
  korvane::TopicKey key_ = 0;

  std::vector<std::vector<std::uint8_t>> payloads_;  // one per publisher, restamped per send
  std::vector<std::uint64_t> sent_;
  std::uint64_t first_send_ns_ = 0;
  std::uint64_t last_delivery_ns_ = 0;
  std::uint64_t unexpected_ = 0;
  DeliveryLedger ledger_;
  LatencyHistogram latency_;

  std::uint64_t counted_publishes_ = 0;
  std::uint64_t publish_allocations_ = 0;
  std::uint64_t delivery_allocations_ = 0;
};

void SdkLoad::open() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw korvane::Error("cannot create an epoll instance");
  const korvane::Timeout timeout = to_timeout(options_.timeout);
  // Subscribers first, as `korvane bench` does, so that the server's
  // connect order (who is served first) is the same.
  const int clients = options_.subscribers + options_.publishers;
  for (int i = 0; i < clients; ++i) {
    const bool publisher = i >= options_.subscribers;
    const auto index = static_cast<std::size_t>(publisher ? i - options_.subscribers : i);
    clients_.push_back(
        Client{korvane::Connection::connect(options_.host, options_.port, timeout), publisher, index});
    const int socket = clients_.back().connection.native_handle();
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &client_receive_buffer, sizeof client_receive_buffer);
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.u64 = clients_.size() - 1;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket, &interest) != 0) {
      throw korvane::Error("cannot watch a connection's socket");
    }
  }
  for (Client& client : clients_) {
    key_ = client.connection.topic_key(options_.topic, timeout);
    if (client.publisher) continue;
    client.connection.subscribe(key_);
    // The answer proves the subscription live before anything is published.
    client.connection.sync(timeout);
  }
}

bool SdkLoad::publish_some(std::uint64_t now) {
  const std::uint64_t since_start = now - first_send_ns_;
  if (options_.duration && since_start >= to_ns(*options_.duration)) return false;

  bool more = false;
  for (Client& client : clients_) {
    if (!client.publisher) continue;
    const std::size_t pub = client.index;
    std::uint64_t& sent = sent_[pub];
    const std::uint64_t in_flight = sent - ledger_.reached_by_all(pub);
    std::uint64_t room = in_flight < options_.window ? options_.window - in_flight : 0;
    if (options_.count) {
      room = std::min(room, *options_.count - sent);
      if (sent < *options_.count) more = true;
    } else {
      more = true;
    }
    if (options_.rate > 0) {
      const auto due = static_cast<std::uint64_t>(static_cast<double>(since_start) * 1e-9 * options_.rate) + 1;
      room = std::min(room, due > sent ? due - sent : 0);
    }
    room = std::min({room, burst_limit, max_sequence - sent});

    std::vector<std::uint8_t>& payload = payloads_[pub];
    for (std::uint64_t i = 0; i < room; ++i, ++sent) {
      write_stamp(payload.data(), Stamp{static_cast<std::uint16_t>(pub), sent, now_ns()});
      const std::uint64_t before = allocations();
      client.connection.publish(key_, std::span<const std::uint8_t>(payload));
      if (sent >= warm_up_publications) {
        publish_allocations_ += allocations() - before;
        ++counted_publishes_;
      }
    }
  }
  return more;
}

void SdkLoad::drain(Client& client) {
  const std::uint64_t before = allocations();
  // process() reads what has arrived; poll() then hands it out without
  // reading again.
  for (std::size_t waiting = client.connection.process(); waiting > 0; --waiting) {
    on_delivery(client, *client.connection.poll());
  }
  if (first_send_ns_ != 0) delivery_allocations_ += allocations() - before;
}

void SdkLoad::service_ready(std::uint64_t now) {
  epoll_event ready[most_clients];
  const int count = epoll_wait(epoll_fd_, ready, most_clients, 0);
  for (int i = 0; i < count; ++i) {
    Client& client = clients_[ready[i].data.u64];
    drain(client);
    client.serviced_ns = now;
  }
  for (Client& client : clients_) {
    if (now - client.serviced_ns < idle_service_ns) continue;
    drain(client);
    client.serviced_ns = now;
  }
}

void SdkLoad::on_delivery(const Client& client, const korvane::Delivery& delivery) {
  const bool expected = !client.publisher && delivery.key == key_ && delivery.topic == options_.topic &&
                        delivery.payload.size() == options_.size;
  if (!expected) {
    ++unexpected_;
    return;
  }
  const Stamp stamp = read_stamp(delivery.payload.data());
  if (stamp.publisher >= sent_.size() || stamp.sequence >= sent_[stamp.publisher]) {
    ++unexpected_;
    return;
  }
  if (!ledger_.record(client.index, stamp.publisher, stamp.sequence)) return;
  const std::uint64_t now = now_ns();
  latency_.record(now > stamp.send_ns ? now - stamp.send_ns : 0);
  last_delivery_ns_ = now;
}

void SdkLoad::close_all() {
  // Each waits until the server has everything the client sent; a failure
  // here says nothing about the run, which has been measured already.
  const korvane::Timeout timeout = to_timeout(std::min(options_.timeout, 1.0));
  for (Client& client : clients_) {
    try {
      client.connection.disconnect(timeout);
    } catch (const korvane::Error&) {
    }
  }
}

LoadResult SdkLoad::run() {
  open();
  for (std::size_t pub = 0; pub < sent_.size(); ++pub) payloads_.emplace_back(options_.size, 0xA5);

  LoadResult result;
  const auto errors_before = udp_receive_buffer_errors();
  first_send_ns_ = now_ns();
  std::uint64_t last_change_ns = first_send_ns_;
  std::uint64_t delivered = 0;
  std::uint64_t published = 0;
  bool publishing = true;
  const std::uint64_t stall_ns = to_ns(options_.timeout);
  const auto subscribers = static_cast<std::uint64_t>(options_.subscribers);

  for (;;) {
    const std::uint64_t now = now_ns();
    if (publishing) publishing = publish_some(now);
    service_ready(now);

    std::uint64_t sent_now = 0;
    for (const std::uint64_t sent : sent_) sent_now += sent;
    const std::uint64_t expected = sent_now * subscribers;
    if (!publishing && ledger_.delivered() >= expected) break;
    if (ledger_.delivered() != delivered || sent_now != published) {
      delivered = ledger_.delivered();
      published = sent_now;
      last_change_ns = now;
    } else if (ledger_.delivered() < expected && now - last_change_ns > stall_ns) {
      result.stalled = true;
      break;
    }
  }
  const std::uint64_t end_ns = now_ns();
  const auto errors_after = udp_receive_buffer_errors();

  for (const std::uint64_t sent : sent_) result.published += sent;
  result.deliveries = ledger_.counts(sent_);
  result.unexpected = unexpected_;
  const std::uint64_t last = last_delivery_ns_ != 0 ? last_delivery_ns_ : end_ns;
  result.elapsed = static_cast<double>(last - first_send_ns_) * 1e-9;
  result.latency = latency_;
  if (errors_before && errors_after) {
    result.receive_buffer_errors = static_cast<std::int64_t>(*errors_after - *errors_before);
  }
  if (counted_publishes_ > 0) {
    result.allocations_per_publish =
        static_cast<double>(publish_allocations_) / static_cast<double>(counted_publishes_);
  }
  if (result.deliveries.delivered > 0) {
    result.allocations_per_delivery =
        static_cast<double>(delivery_allocations_) / static_cast<double>(result.deliveries.delivered);
  }
  close_all();
  return result;
}

}  // namespace
}  // namespace korvane::bench

int main(int argc, char** argv) {
  using korvane::bench::LoadOptions;
  LoadOptions load;
  load.timeout = 5;  // a loaded server answers later than an idle one
  if (const char* port = std::getenv("KORVANE_PORT")) load.port = static_cast<std::uint16_t>(std::atoi(port));
  bool json = false;

  CLI::App app{"Load a running server through the client library and measure throughput, latency and "
               "allocations.",
               "korvane-sdk-bench"};
  app.add_option("--host", load.host, "Server host name or IPv4 address")->capture_default_str();
  app.add_option("--port", load.port, "Server UDP port (default: KORVANE_PORT, else 6767)")->capture_default_str();
  app.add_option("--timeout", load.timeout,
                 "Seconds to wait for the connection, for each reply, and for a stalled delivery")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  app.add_option("--pubs", load.publishers, "Publishing connections")
      ->check(CLI::Range(1, korvane::bench::most_clients - 1))
      ->capture_default_str();
  app.add_option("--subs", load.subscribers, "Subscribing connections")
      ->check(CLI::Range(1, korvane::bench::most_clients - 1))
      ->capture_default_str();
  app.add_option("--size", load.size, "Payload bytes per publication")
      ->check(CLI::Range(korvane::bench::stamp_size, korvane::max_payload_size))
      ->capture_default_str();
  auto* count = app.add_option("--count", load.count, "Publications per publisher (default 10000)")
                    ->check(CLI::Range(std::uint64_t{1}, korvane::bench::max_sequence));
  app.add_option("--duration", load.duration, "Seconds to publish for, instead of --count")
      ->check(CLI::PositiveNumber)
      ->excludes(count);
  app.add_option("--rate", load.rate, "Publications per second per publisher; 0: as fast as the window allows")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--window", load.window,
                 "Most publications per publisher sent but not yet received by every subscriber "
                      "(fewer for large sizes: the report says how many)")
      ->check(CLI::Range(std::uint64_t{1}, korvane::bench::max_sequence))
      ->capture_default_str();
  app.add_option("--topic", load.topic, "Topic name to publish on")->capture_default_str();
  app.add_flag("--json", json, "Print the report as one JSON object");
  app.footer(
      "The options and the report are those of `korvane bench`, with allocations\n"
      "per publish and per delivery added.\n\n"
      "Example:\n"
      "  korvane-sdk-bench --pubs 1 --subs 7 --size 256 --duration 5");
  try {
    app.parse(argc, argv);
    if (load.publishers + load.subscribers > korvane::bench::most_clients) {
      throw CLI::ValidationError("--pubs plus --subs must be at most " +
                                 std::to_string(korvane::bench::most_clients));
    }
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "korvane-sdk-bench: %s\nRun 'korvane-sdk-bench --help' for usage.\n", e.what());
    return 2;
  }
  if (!load.count && !load.duration) load.count = 10000;
  load.window = korvane::bench::window_within_server_hold(load);

  korvane::bench::LoadResult result;
  try {
    korvane::bench::SdkLoad sdk_load(load);
    result = sdk_load.run();
  } catch (const korvane::Error& e) {
    std::fprintf(stderr, "korvane-sdk-bench: %s\n", e.what());
    return 1;
  }
  const std::string report = json ? korvane::bench::format_json(load, result)
                                  : korvane::bench::format_table(load, result, "korvane-sdk-bench");
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  if (!result.clean()) {
    std::fprintf(stderr, "korvane-sdk-bench: %s\n", korvane::bench::fault_summary(load, result).c_str());
    return 1;
  }
  return 0;
}
