#include "bridge/forwarding.h"

#include "bridge/event_log.h"
#include "protocol/wire.h"

namespace korvane::bridge {

namespace {

// The largest payload a Korvane server takes: its largest message less
// the header.
constexpr std::size_t max_korvane_payload = max_message_size - header_size;

}  // namespace

Forwarder::Forwarder(const Settings& settings, const std::vector<std::string>& subjects, KorvaneSide& korvane,
                     NatsSide& nats, Counters& counters, DropAccount& drops)
    : settings_(settings), subjects_(subjects), korvane_(korvane), nats_(nats), counters_(counters), drops_(drops) {}

std::optional<std::string> Forwarder::import_message(std::size_t topic, std::span<const std::uint8_t> payload,
                                                     Clock::time_point now) {
  if (!korvane_.taking()) {
    drops_.dropped(DropReason::korvane_unavailable,
                   "from " + subjects_[topic] +
                       (korvane_.connected() ? ": the new connection to Korvane at " + korvane_.address() +
                                                   " awaits answers to its announcement"
                                             : ": no connection to Korvane at " + korvane_.address()),
                   now);
    return std::nullopt;
  }
  if (payload.size() > max_korvane_payload) {
    drops_.dropped(DropReason::too_large,
                   std::to_string(payload.size()) + " bytes from " + subjects_[topic] + ", over Korvane's maximum of " +
                       std::to_string(max_korvane_payload),
                   now);
    return std::nullopt;
  }
  try {
    korvane_.publish(topic, payload);
    ++counters_.imported;
  } catch (const KorvaneError& e) {
    drops_.dropped(DropReason::korvane_unavailable, "from " + subjects_[topic] + ": " + e.what(), now);
    return std::string(e.what());
  }
  return std::nullopt;
}

void Forwarder::export_message(std::size_t topic, std::span<const std::uint8_t> payload, Clock::time_point now) {
  // Built only for a drop: a message that goes through costs no text.
  const auto on = [&] { return "on " + printable(settings_.topics[topic]); };
  if (max_nats_payload_ > 0 && payload.size() > static_cast<std::uint64_t>(max_nats_payload_)) {
    drops_.dropped(DropReason::too_large,
                   std::to_string(payload.size()) + " bytes " + on() + ", over the NATS server's maximum of " +
                       std::to_string(max_nats_payload_),
                   now);
    return;
  }
  const natsStatus status = nats_.publish(topic, payload);
  switch (status) {
    case NATS_OK:
      ++counters_.exported;
      if (!nats_up_) ++held_while_disconnected_;
      return;
    case NATS_MAX_PAYLOAD:
      drops_.dropped(DropReason::too_large,
                     std::to_string(payload.size()) + " bytes " + on() + ": " + nats_.failure_text(status), now);
      return;
    case NATS_INSUFFICIENT_BUFFER:
      drops_.dropped(DropReason::nats_unavailable,
                     on() + ": NATS is unreachable and its reconnect buffer of " +
                         std::to_string(settings_.reconnect_buffer_bytes) + " bytes is full",
                     now);
      return;
    case NATS_CONNECTION_CLOSED:
      drops_.dropped(DropReason::nats_unavailable, on() + ": " + nats_.failure_text(status), now);
      return;
    default:
      drops_.dropped(DropReason::nats_error, on() + ": " + nats_.failure_text(status), now);
      return;
  }
}

void Forwarder::nats_connected(std::int64_t max_payload) {
  nats_up_ = true;
  max_nats_payload_ = max_payload;
  held_while_disconnected_ = 0;
}

void Forwarder::nats_disconnected() { nats_up_ = false; }

bool Forwarder::give_up_held_for_nats(Clock::time_point now) {
  if (nats_up_ || held_while_disconnected_ == 0) return false;
  counters_.exported -= held_while_disconnected_;
  drops_.dropped(DropReason::nats_unavailable, "held for NATS, unreachable when the bridge stopped", now,
                 held_while_disconnected_);
  held_while_disconnected_ = 0;
  return true;
}

}  // namespace korvane::bridge
