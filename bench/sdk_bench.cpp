// korvane-sdk-bench: the load of `korvane bench`, driven through the public
// client API (<korvane/client.h>, linked as the shared library) instead of
// raw ENet hosts, so that the two side by side show what the SDK costs.
// Publishers and subscribers are Connections, serviced through their
// native handles by LoadDriver's epoll loop on the calling thread; the
// publishing, the payload stamp, the delivery check and the report are
// the tool's load engine's (cli/load/), the same as `korvane bench`'s.
// With --background, every Connection has its own service thread; a
// subscriber's handler hands each delivery to the loop through an eventfd,
// so the figures include that hop between threads.

#include <korvane/client.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/alloc_count.h"
#include "cli/load/load.h"
#include "cli/load/load_driver.h"
#include "cli/load/load_report.h"
#include "cli/load/stamp.h"

namespace korvane::bench {
namespace {

using load::LoadDriver;
using load::LoadOptions;
using load::LoadResult;
using load::Stamp;

// Allocations are counted from each publisher's publication this far on:
// the buffers the first ones grow are not the steady state.
constexpr std::uint64_t warm_up_publications = 1000;

korvane::Timeout to_timeout(double seconds) { return korvane::Timeout{std::llround(seconds * 1000)}; }

// With --background: what a subscriber's handler has handed over, and the
// eventfd that wakes the loop for it.
struct Handover {
  std::mutex mutex;
  std::vector<korvane::Delivery> deliveries;
  int wake_fd = -1;
  ~Handover() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

struct Client {
  korvane::Connection connection;
  bool publisher;
  std::size_t index;  // among the publishers, or among the subscribers
  std::unique_ptr<Handover> handover;  // with --background, for a subscriber
};

// Every client a Connection, in clients_ by its LoadDriver number.
class SdkLoad final : public LoadDriver {
 public:
  SdkLoad(const LoadOptions& options, bool background) : LoadDriver(options), background_(background) {}

  LoadResult run();

 private:
  void open();
  void send_publication(std::size_t publisher, const Stamp& stamp) override;
  void service_client(std::size_t client) override;
  void on_delivery(const Client& client, const korvane::Delivery& delivery);
  void close_all();

  bool background_;
  std::vector<Client> clients_;
  std::vector<korvane::Delivery> taken_;  // the loop's side of a handover
  korvane::TopicKey key_ = 0;
  std::vector<std::vector<std::uint8_t>> payloads_;  // one per publisher, restamped per send

  std::uint64_t counted_publishes_ = 0;
  std::uint64_t publish_allocations_ = 0;
  std::uint64_t delivery_allocations_ = 0;
};

void SdkLoad::open() {
  const LoadOptions& options = this->options();
  const korvane::Timeout timeout = to_timeout(options.timeout);
  // Subscribers first, as `korvane bench` does, so that the server's
  // connect order (who is served first) is the same.
  const int clients = options.subscribers + options.publishers;
  for (int i = 0; i < clients; ++i) {
    const bool publisher = i >= options.subscribers;
    const auto index = static_cast<std::size_t>(publisher ? i - options.subscribers : i);
    korvane::ConnectOptions connect;
    connect.host = options.host;
    connect.port = options.port;
    connect.timeout = timeout;
    connect.background = background_;
    clients_.push_back(Client{korvane::Connection::connect(connect), publisher, index, nullptr});
    if (background_) {
      // The service thread reads the socket; a subscriber's loop waits on
      // its handover instead, and a publisher needs no servicing here.
      if (publisher) continue;
      clients_.back().handover = std::make_unique<Handover>();
      clients_.back().handover->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (!watch(clients_.back().handover->wake_fd, clients_.size() - 1)) {
        throw korvane::Error(korvane::ErrorKind::invalid_argument, "cannot watch a subscriber's eventfd");
      }
      continue;
    }
    if (!watch(clients_.back().connection.native_handle(), clients_.size() - 1)) {
      throw korvane::Error(korvane::ErrorKind::invalid_argument, "cannot watch a connection's socket");
    }
  }
  for (Client& client : clients_) {
    key_ = client.connection.topic_key(options.topic, timeout);
    if (client.publisher) continue;
    if (Handover* handover = client.handover.get()) {
      client.connection.subscribe(key_, [handover](korvane::Delivery delivery) {
        bool first = false;
        {
          const std::lock_guard lock(handover->mutex);
          first = handover->deliveries.empty();
          handover->deliveries.push_back(std::move(delivery));
        }
        // One wake-up for a batch: the loop takes all that came with it.
        if (first) {
          const std::uint64_t one = 1;
          [[maybe_unused]] const ssize_t written = ::write(handover->wake_fd, &one, sizeof one);
        }
      });
    } else {
      client.connection.subscribe(key_);
    }
    // The answer proves the subscription live before anything is published.
    client.connection.sync(timeout);
  }
}

void SdkLoad::send_publication(std::size_t publisher, const Stamp& stamp) {
  std::vector<std::uint8_t>& payload = payloads_[publisher];
  write_stamp(payload.data(), stamp);
  korvane::Connection& connection = clients_[client_of_publisher(publisher)].connection;
  const std::uint64_t before = allocations();
  connection.publish(key_, std::span<const std::uint8_t>(payload));
  if (stamp.sequence >= warm_up_publications) {
    publish_allocations_ += allocations() - before;
    ++counted_publishes_;
  }
}

void SdkLoad::service_client(std::size_t number) {
  Client& client = clients_[number];
  if (Handover* handover = client.handover.get()) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(handover->wake_fd, &count, sizeof count);
    {
      const std::lock_guard lock(handover->mutex);
      taken_.swap(handover->deliveries);
    }
    for (const korvane::Delivery& delivery : taken_) on_delivery(client, delivery);
    taken_.clear();
    return;
  }
  const std::uint64_t before = allocations();
  // process() reads what has arrived; poll() then hands it out without
  // reading again.
  for (std::size_t waiting = client.connection.process(); waiting > 0; --waiting) {
    on_delivery(client, *client.connection.poll());
  }
  if (publishing_started()) delivery_allocations_ += allocations() - before;
}

void SdkLoad::on_delivery(const Client& client, const korvane::Delivery& delivery) {
  const bool expected = !client.publisher && delivery.key == key_ && delivery.topic == options().topic &&
                        delivery.payload.size() == options().size;
  if (!expected) {
    count_unexpected();
    return;
  }
  deliver(client.index, delivery.payload.data());
}

void SdkLoad::close_all() {
  // Each waits until the server has everything the client sent; a failure
  // here says nothing about the run, which has been measured already.
  const korvane::Timeout timeout = to_timeout(std::min(options().timeout, 1.0));
  for (Client& client : clients_) {
    try {
      client.connection.disconnect(timeout);
    } catch (const korvane::Error&) {
    }
  }
}

LoadResult SdkLoad::run() {
  open();
  for (int pub = 0; pub < options().publishers; ++pub) payloads_.emplace_back(options().size, 0xA5);

  LoadResult result = drive();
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
  using korvane::load::LoadOptions;
  LoadOptions load;
  load.timeout = 5;  // a loaded server answers later than an idle one
  if (const char* port = std::getenv("KORVANE_PORT")) load.port = static_cast<std::uint16_t>(std::atoi(port));
  bool json = false;
  bool background = false;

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
      ->check(CLI::Range(1, korvane::load::most_clients - 1))
      ->capture_default_str();
  app.add_option("--subs", load.subscribers, "Subscribing connections")
      ->check(CLI::Range(1, korvane::load::most_clients - 1))
      ->capture_default_str();
  app.add_option("--size", load.size, "Payload bytes per publication")
      ->check(CLI::Range(korvane::load::stamp_size, korvane::max_payload_size))
      ->capture_default_str();
  auto* count = app.add_option("--count", load.count, "Publications per publisher (default 10000)")
                    ->check(CLI::Range(std::uint64_t{1}, korvane::load::max_sequence));
  app.add_option("--duration", load.duration, "Seconds to publish for, instead of --count")
      ->check(CLI::PositiveNumber)
      ->excludes(count);
  app.add_option("--rate", load.rate, "Publications per second per publisher; 0: as fast as the window allows")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--window", load.window,
                 "Most publications per publisher sent but not yet received by every subscriber "
                      "(fewer for large sizes: the report says how many)")
      ->check(CLI::Range(std::uint64_t{1}, korvane::load::max_sequence))
      ->capture_default_str();
  app.add_option("--topic", load.topic, "Topic name to publish on")->capture_default_str();
  app.add_flag("--json", json, "Print the report as one JSON object");
  app.add_flag("--background", background,
               "Give every connection a service thread of its own (ConnectOptions::background); "
               "subscribers' deliveries come through a handler");
  app.footer(
      "The options and the report are those of `korvane bench`, with allocations\n"
      "per publish and per delivery added.\n\n"
      "Example:\n"
      "  korvane-sdk-bench --pubs 1 --subs 7 --size 256 --duration 5");
  try {
    app.parse(argc, argv);
    if (load.publishers + load.subscribers > korvane::load::most_clients) {
      throw CLI::ValidationError("--pubs plus --subs must be at most " +
                                 std::to_string(korvane::load::most_clients));
    }
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "korvane-sdk-bench: %s\nRun 'korvane-sdk-bench --help' for usage.\n", e.what());
    return 2;
  }
  if (!load.count && !load.duration) load.count = 10000;
  load.window = korvane::load::window_within_server_hold(load);

  korvane::load::LoadResult result;
  try {
    korvane::bench::SdkLoad sdk_load(load, background);
    result = sdk_load.run();
  } catch (const std::runtime_error& e) {  // korvane::Error from the library, LoadError from the driver
    std::fprintf(stderr, "korvane-sdk-bench: %s\n", e.what());
    return 1;
  }
  const std::string report = json ? korvane::load::format_json(load, result)
                                  : korvane::load::format_table(load, result, "korvane-sdk-bench");
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
  if (!result.clean()) {
    std::fprintf(stderr, "korvane-sdk-bench: %s\n", korvane::load::fault_summary(load, result).c_str());
    return 1;
  }
  return 0;
}
