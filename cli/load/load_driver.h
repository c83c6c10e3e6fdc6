#pragma once
// What every load engine does alike, whatever its clients are made of: the
// publishing arithmetic (window, rate, count, bursts), the delivery check
// (stamp, ledger, latency), one epoll loop over the clients' sockets, the
// measuring loop with its stall rule and progress line, and the result. An
// engine derives from LoadDriver and adds only how its clients connect,
// send and are serviced: raw ENet hosts behind `korvane bench`, the client
// library in korvane-sdk-bench. Everything runs on the calling thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cli/load/delivery_ledger.h"
#include "cli/load/latency_histogram.h"
#include "cli/load/load.h"
#include "cli/load/stamp.h"

namespace korvane::load {

// Clients are numbered subscribers first, then publishers: client c below
// options.subscribers is subscriber c, and publisher p is client
// options.subscribers + p.
class LoadDriver {
 public:
  LoadDriver(const LoadDriver&) = delete;
  LoadDriver& operator=(const LoadDriver&) = delete;

 protected:
  // Throws LoadError when it cannot create its epoll instance.
  explicit LoadDriver(const LoadOptions& options);
  virtual ~LoadDriver();

  // Sends publisher `publisher`'s publication with this stamp. Throws what
  // the engine throws for a send that fails.
  virtual void send_publication(std::size_t publisher, const Stamp& stamp) = 0;
  // Called after each burst of one publisher's publications, for an engine
  // that sends them at once.
  virtual void end_burst(std::size_t /*publisher*/) {}
  // Reads what client `client` has received and hands each publication to
  // deliver(), anything else to count_unexpected(). Never blocks.
  virtual void service_client(std::size_t client) = 0;

  const LoadOptions& options() const { return options_; }
  std::size_t client_of_publisher(std::size_t publisher) const {
    return static_cast<std::size_t>(options_.subscribers) + publisher;
  }

  // Gives client `client`'s socket the receive buffer a load's clients need
  // and watches it for reading; false when it cannot be watched.
  bool watch(int socket, std::size_t client);

  // Subscriber `subscriber` has received a publication of the load's size
  // on its topic: counts it by its stamp, or as unexpected when the stamp
  // names a publication that was never sent.
  void deliver(std::size_t subscriber, const std::uint8_t* payload);
  // Counts something a client received that is no part of the load.
  void count_unexpected() { ++unexpected_; }
  // Whether drive() has started publishing.
  bool publishing_started() const { return first_send_ns_ != 0; }

  // Publishes and services every client until each subscriber has every
  // publication, or until nothing has moved for options.timeout; returns
  // the run's figures (allocation counts are the engine's to add). Every
  // client must be connected, and every subscriber subscribed. Throws what
  // the hooks throw.
  LoadResult drive();

 private:
  // Sends what the window, the rate and the count allow; false once every
  // publisher has sent its last publication.
  bool publish_some(std::uint64_t now);
  // Services the clients that have something to read, and any client that
  // has waited too long: one epoll call instead of a read on every socket.
  void service_ready(std::uint64_t now);
  void show_progress(std::uint64_t now, bool last);

  LoadOptions options_;
  int epoll_fd_ = -1;
  std::vector<std::uint64_t> serviced_ns_;  // per client

  std::vector<std::uint64_t> sent_;  // per publisher
  std::uint64_t first_send_ns_ = 0;
  std::uint64_t last_delivery_ns_ = 0;
  std::uint64_t unexpected_ = 0;
  DeliveryLedger ledger_;
  LatencyHistogram latency_;

  std::uint64_t last_progress_ns_ = 0;
  bool progress_shown_ = false;
};

}  // namespace korvane::load
