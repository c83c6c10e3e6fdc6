// The close rule: a close waits until the server has acknowledged
// everything sent, for a time that grows with what is still
// unacknowledged, and a close that runs out of time is never silent.

#include "client/close_rule.h"
#include "client/impl.h"

#include <exception>

namespace korvane {

namespace {

std::string bytes_text(std::size_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

}  // namespace

void Connection::Impl::throw_lost_in_close() const {
  throw Error(ErrorKind::lost, "connection to " + address + " lost before the server had everything sent to it: " +
                                   bytes_text(account.dropped.load()) + " not acknowledged");
}

void Connection::Impl::disconnect(Timeout timeout) {
  if (lost) {
    loss_told = true;
    if (!reconnection.held.empty()) {
      const std::size_t held = reconnection.held_bytes;
      reconnection.held.clear();
      reconnection.held_bytes = 0;
      throw Error(ErrorKind::lost, "connection to " + address + " lost and not reconnected: " + bytes_text(held) +
                                       " of publications held meanwhile were never sent");
    }
    throw_lost();
  }
  if (peer == nullptr) return;
  // The goodbye is sent only once every message has been acknowledged:
  // ENet reports a peer that timed out with the same event as one that said
  // goodbye. The proof is the account's, not ENet's queues: a ping of the
  // liveness check may still be out to a server that has gone, and owes us
  // nothing.
  const auto deadline = deadline_after(timeout);
  bool delivered = false;
  const auto say_goodbye_once_delivered = [&] {
    if (!delivered && account.messages.load() == 0) {
      delivered = true;
      enet_peer_disconnect(peer, 0);
      // Leaves now: a close that waits no longer resets the peer below,
      // which sends nothing for a peer already saying goodbye, and the
      // server would keep the slot until it timed us out.
      enet_host_flush(host);
    }
  };
  // Looked at once before any wait, so a zero timeout still succeeds when
  // everything was acknowledged already.
  say_goodbye_once_delivered();
  ENetEvent event;
  while (Clock::now() < deadline) {
    say_goodbye_once_delivered();
    const int result = enet_host_service(host, &event, wait_ms(deadline));
    if (result < 0) break;
    if (result == 0) continue;
    if (event.type == ENET_EVENT_TYPE_RECEIVE) {
      queue(event.packet);
    } else if (event.type == ENET_EVENT_TYPE_DISCONNECT) {
      open.store(false);
      peer = nullptr;
      if (delivered) return;
      lost = true;
      loss_told = true;
      throw_lost_in_close();
    }
    if (!delivered && silent_too_long()) {
      loss_told = true;
      throw_lost_in_close();
    }
  }
  // Counted before the reset releases what is left.
  const std::size_t left = account.unacknowledged.load();
  open.store(false);
  enet_peer_disconnect_now(peer, 0);
  peer = nullptr;
  // Everything sent was acknowledged; only the goodbye's answer is missing.
  if (delivered) return;
  loss_told = true;
  throw Error(ErrorKind::timed_out, "cannot disconnect cleanly from " + address + " within " + seconds_text(timeout) +
                                        ": " + bytes_text(left) + " sent were not acknowledged");
}

void Connection::Impl::close_quietly() noexcept {
  try {
    if (peer != nullptr) {
      disconnect(close_wait(account.weight(), default_timeout, linger));
    } else if (lost && !loss_told && (account.dropped.load() > 0 || !reconnection.held.empty())) {
      disconnect(Timeout{0});
    }
  } catch (const Error& e) {
    report_close(e.what());
  } catch (...) {
    // No memory for a message: nobody is left to tell.
  }
}

Connection::Impl::~Impl() {
  try {
    stop_servicing();
  } catch (const Error& e) {
    // Destroyed by its own service thread (from a handler): nothing can
    // end well from here.
    report_close(e.what());
    std::terminate();
  }
  close_quietly();
  if (peer != nullptr) enet_peer_reset(peer);
  enet_host_destroy(host);
}

}  // namespace korvane
