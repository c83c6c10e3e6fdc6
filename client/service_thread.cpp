// Background servicing: one thread per connection that keeps it alive
// whether or not the application calls anything. It sleeps in poll() on
// the socket and an eventfd (no busy polling), services the host under the
// connection's mutex, then, with the mutex released, tells the waiting
// calls and runs the handlers.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "client/impl.h"
#include "enet_support/peer.h"

namespace korvane {

namespace {

// How long the thread sleeps when nothing is due sooner: well inside
// ENet's ping interval, and rare enough to cost nothing measurable.
constexpr int idle_wait_ms = 100;
// With something in flight: retransmissions are due within ENet's
// round-trip timeout, which on a LAN is a few milliseconds.
constexpr int busy_wait_ms = 10;

}  // namespace

void Connection::Impl::start_servicing() {
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    throw Error(ErrorKind::unreachable,
                "cannot start servicing the connection to " + address + ": " + std::strerror(errno));
  }
  serviced_by_thread = true;
  state_changes.emplace_back(ConnectionState::connected, "connected to " + address);
  // The id is known before the thread runs: it reads it first, under the
  // mutex, through its calls.
  const std::lock_guard lock(mutex);
  service_thread = std::thread([this] { run_service(); });
  service_thread_id = service_thread.get_id();
}

void Connection::Impl::stop_servicing() {
  // Asked first, without the lock: a handler that closes while another
  // thread is joining its thread must not wait for that join.
  if (service_thread_id == std::this_thread::get_id()) {
    throw Error(ErrorKind::misuse, "cannot close the connection to " + address + " from its own service thread");
  }
  // Two threads may close at once; only one joins.
  const std::lock_guard stopping_lock(stop_mutex);
  if (!service_thread.joinable()) return;
  stopping.store(true);
  const std::uint64_t one = 1;
  // The eventfd cannot be full: at most a few wake-ups are ever pending.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof one);
  service_thread.join();
  const std::lock_guard lock(mutex);
  serviced_by_thread = false;
  // Whatever comes now is final: a close does not reconnect.
  if (reconnecting()) {
    if (peer != nullptr) enet_peer_reset(peer);
    peer = nullptr;
    lost = true;
  }
  reconnection.enabled = false;
  ::close(wake_fd);
  wake_fd = -1;
  // Calls waiting for a pass look again; they wait on until the close
  // that stopped the thread is done (Impl::service).
  changed.notify_all();
}

int Connection::Impl::next_wait_ms() const {
  if (reconnection.enabled && reconnection.state == LinkState::waiting) {
    const auto left = std::chrono::duration_cast<Timeout>(reconnection.next_attempt - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, idle_wait_ms));
  }
  if (reconnecting()) return busy_wait_ms;
  if (peer == nullptr) return idle_wait_ms;
  return enet::nothing_in_flight(*peer) ? idle_wait_ms : busy_wait_ms;
}

void Connection::Impl::service_pass() {
  if (reconnecting()) {
    reconnect_step();
    return;
  }
  if (peer == nullptr) return;
  read_host(0);
}

void Connection::Impl::run_service() {
  std::vector<std::pair<std::shared_ptr<const DeliveryHandler>, Delivery>> deliveries;
  std::vector<std::pair<ConnectionState, std::string>> states;
  pollfd fds[2] = {{static_cast<int>(host->socket), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    int wait = 0;
    {
      const std::lock_guard lock(mutex);
      if (stopping.load()) return;
      service_pass();
      deliveries.swap(handed_deliveries);
      states.swap(state_changes);
      wait = next_wait_ms();
    }
    changed.notify_all();
    // Outside the mutex: a handler may call the connection.
    for (auto& [state, detail] : states) {
      if (on_state) on_state(state, detail);
    }
    for (auto& [handler, delivery] : deliveries) (*handler)(std::move(delivery));
    const bool handed_any = !deliveries.empty() || !states.empty();
    deliveries.clear();
    states.clear();
    // What arrived while the handlers ran is read at once.
    if (handed_any) continue;
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, wait) > 0 && (fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t read = ::read(wake_fd, &count, sizeof count);
    }
  }
}

}  // namespace korvane
