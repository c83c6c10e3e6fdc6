/*
 * Runs a load on the calling thread: each pass of drive() publishes what the limits allow, then
 * services clients whose sockets are readable or that have waited too long. Publishing raises the
 * per-publisher counts in sent_; arrivals come back through deliver(), which checks their stamps
 * against those counts and enters them in the ledger. The ledger closes the circle, since its
 * progress reopens the window for publish_some() and tells drive() when everything expected has
 * arrived.
 */
#include "cli/load/load_driver.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "cli/load/udp_counters.h"
#include "protocol/wire.h"

namespace korvane::load {

namespace {

// Sends per publisher per pass of the loop, so that a wide window cannot
// keep the loop from reading what has arrived meanwhile.
constexpr std::uint64_t burst_limit = 256;
// A client with nothing to read is still serviced this often, for ENet's
// timers (retransmissions, pings).
constexpr std::uint64_t idle_service_ns = 1'000'000;
constexpr std::uint64_t progress_after_ns = 1'000'000'000;
constexpr std::uint64_t progress_every_ns = 250'000'000;

// Each client socket's receive buffer (the kernel caps it at
// net.core.rmem_max): room for bursts while the one thread that drives
// every client is busy with the others, so that datagrams the kernel drops
// are the server's, not the load's.
constexpr int client_receive_buffer = 4 * 1024 * 1024;

}  // namespace

LoadDriver::LoadDriver(const LoadOptions& options)
    : options_(options),
      serviced_ns_(static_cast<std::size_t>(options.subscribers + options.publishers)),
      sent_(static_cast<std::size_t>(options.publishers)),
      ledger_(static_cast<std::size_t>(options.subscribers), static_cast<std::size_t>(options.publishers)) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw LoadError("cannot create an epoll instance");
}

LoadDriver::~LoadDriver() { ::close(epoll_fd_); }

// The client number travels in the event's data, which is how service_ready() gets from a readable
// socket back to its client. A refused buffer size is ignored: the socket then keeps the size it
// had and is still watched.
bool LoadDriver::watch(int socket, std::size_t client) {
  setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &client_receive_buffer, sizeof client_receive_buffer);
  epoll_event interest{};
  interest.events = EPOLLIN;
  interest.data.u64 = client;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket, &interest) == 0;
}

void LoadDriver::deliver(std::size_t subscriber, const std::uint8_t* payload) {
  const Stamp stamp = read_stamp(payload);
  // The publisher is checked first because it indexes sent_. Sequences count from 0, so with 5
  // sent the valid ones are 0 to 4.
  if (stamp.publisher >= sent_.size() || stamp.sequence >= sent_[stamp.publisher]) {
    ++unexpected_;
    return;
  }
  // An arrival the ledger does not accept adds no latency sample and does not move the end of the
  // measured time.
  if (!ledger_.record(subscriber, stamp.publisher, stamp.sequence)) return;
  const std::uint64_t now = now_ns();
  // The subtraction is unsigned, so a send time that is not in the past gives 0 rather than a huge
  // latency.
  latency_.record(now > stamp.send_ns ? now - stamp.send_ns : 0);
  last_delivery_ns_ = now;
}

bool LoadDriver::publish_some(std::uint64_t now) {
  const std::uint64_t since_start = now - first_send_ns_;
  if (options_.duration && since_start >= to_ns(*options_.duration)) return false;

  bool more = false;
  for (std::size_t pub = 0; pub < sent_.size(); ++pub) {
    std::uint64_t& sent = sent_[pub];
    // The slowest subscriber sets the pace: with a window of 100, 250 sent and 180 received by
    // all, 70 are in flight and 30 more may go.
    const std::uint64_t in_flight = sent - ledger_.reached_by_all(pub);
    std::uint64_t room = in_flight < options_.window ? options_.window - in_flight : 0;
    if (options_.count) {
      room = std::min(room, *options_.count - sent);
      // Decided before this pass sends anything, so the pass that sends the last publication still
      // returns true and the next one returns false.
      if (sent < *options_.count) more = true;
    } else {
      more = true;
    }
    if (options_.rate > 0) {
      // Publication k is due k / rate seconds after the start.
      const auto due = static_cast<std::uint64_t>(static_cast<double>(since_start) * 1e-9 * options_.rate) + 1;
      // The added 1 makes the first publication due at once: at 10 per second, 0.25 s after the
      // start, 3 are due. A publisher held back by the window catches up later, as due depends on
      // the start and not on the previous send.
      room = std::min(room, due > sent ? due - sent : 0);
    }
    room = std::min({room, burst_limit, max_sequence - sent});
    if (room == 0) continue;

    for (std::uint64_t i = 0; i < room; ++i) {
      // Each publication is stamped with a fresh clock reading, not the pass's `now`, so time
      // spent on earlier sends of the burst is not counted as its latency. The count rises only
      // after the send returns; until then deliver() would take this sequence as unexpected.
      send_publication(pub, Stamp{static_cast<std::uint16_t>(pub), sent, now_ns()});
      ++sent;
    }
    end_burst(pub);
  }
  return more;
}

void LoadDriver::service_ready(std::uint64_t now) {
  epoll_event ready[max_clients];
  // A timeout of 0 polls without sleeping, so publishing is not held up. On an error the count is
  // negative and the loop below does nothing.
  const int count = epoll_wait(epoll_fd_, ready, static_cast<int>(max_clients), 0);
  for (int i = 0; i < count; ++i) {
    const std::size_t client = ready[i].data.u64;
    service_client(client);
    serviced_ns_[client] = now;
  }
  for (std::size_t client = 0; client < serviced_ns_.size(); ++client) {
    // Clients serviced above carry `now` already and are skipped here. The times start at 0, so
    // the first pass services the clients that had nothing to read as well.
    if (now - serviced_ns_[client] < idle_service_ns) continue;
    service_client(client);
    serviced_ns_[client] = now;
  }
}

void LoadDriver::show_progress(std::uint64_t now, bool last) {
  if (!options_.progress) return;
  if (last) {
    // Erases the progress line so that later output starts on an empty one; nothing is written if
    // none was shown.
    if (progress_shown_) std::fputs("\r\033[K", stderr);
    return;
  }
  if (now - first_send_ns_ < progress_after_ns || now - last_progress_ns_ < progress_every_ns) return;
  last_progress_ns_ = now;
  progress_shown_ = true;
  std::uint64_t published = 0;
  for (const std::uint64_t sent : sent_) published += sent;
  const double seconds = static_cast<double>(now - first_send_ns_) * 1e-9;
  std::fprintf(stderr, "\r\033[Kbench: %.1f s, %llu published, %llu delivered (%.0f/s)", seconds,
               static_cast<unsigned long long>(published), static_cast<unsigned long long>(ledger_.delivered()),
               static_cast<double>(ledger_.delivered()) / seconds);
  std::fflush(stderr);
}

LoadResult LoadDriver::drive() {
  LoadResult result;
  const auto errors_before = udp_receive_buffer_errors();
  // Set before the first pass, because publishing_started() and the rate, duration and progress
  // arithmetic all take it as the start.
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
    // Publishing must have ended too: with a slow rate, all that was sent so far is often
    // delivered while more is still to come.
    if (!publishing && ledger_.delivered() >= expected) break;
    if (ledger_.delivered() != delivered || sent_now != published) {
      delivered = ledger_.delivered();
      published = sent_now;
      last_change_ns = now;
    } else if (ledger_.delivered() < expected && now - last_change_ns > stall_ns) {
      result.stalled = true;
      break;
    }
    show_progress(now, false);
  }
  const std::uint64_t end_ns = now_ns();
  show_progress(end_ns, true);
  const auto errors_after = udp_receive_buffer_errors();

  for (const std::uint64_t sent : sent_) result.published += sent;
  result.deliveries = ledger_.counts(sent_);
  result.unexpected = unexpected_;
  // With no delivery at all, the time runs to the end of the loop instead.
  const std::uint64_t last = last_delivery_ns_ != 0 ? last_delivery_ns_ : end_ns;
  result.elapsed = static_cast<double>(last - first_send_ns_) * 1e-9;
  result.latency = latency_;
  if (errors_before && errors_after) {
    // The counter covers the whole network namespace, so the difference also includes drops on
    // sockets that are not part of this load.
    result.receive_buffer_errors = static_cast<std::int64_t>(*errors_after - *errors_before);
  }
  return result;
}

}  // namespace korvane::load
