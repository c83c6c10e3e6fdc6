/*
 * Decides what becomes of each message crossing between NATS and Korvane and books it in the
 * shared counters. Both directions work in two steps: a message is handed to the other side first
 * and credited later, once that side's acknowledged or confirmed position has moved past it.
 * Imports keep one byte mark each in a queue; exports need only a running count, since NATS
 * confirmations arrive as a total. A lost connection settles what is still open, after crediting
 * what did get through, so that nothing already credited is also booked as lost.
 */
#include "bridge/forwarding.h"

#include "bridge/event_log.h"
#include "protocol/wire.h"

namespace korvane::bridge {

namespace {

// The largest payload a Korvane server takes: its largest message less
// the header.
constexpr std::size_t max_korvane_payload = max_message_size - header_size;

}  // namespace

// Publications the NATS side counted before this object existed are taken as already accounted
// for, and each topic's sequence starts at 1.
Forwarder::Forwarder(const Settings& settings, const std::vector<std::string>& subjects, KorvaneSide& korvane,
                     NatsSide& nats, Counters& counters, DropAccount& drops, const std::string& own_instance)
    : settings_(settings),
      subjects_(subjects),
      korvane_(korvane),
      nats_(nats),
      counters_(counters),
      drops_(drops),
      accounted_(nats.published()),
      next_sequence_(subjects.size(), 1),
      provenance_(own_instance, subjects.size()) {}

std::optional<std::string> Forwarder::import_message(std::size_t topic, std::span<const std::uint8_t> payload,
                                                     Clock::time_point now, const Provenance& provenance,
                                                     bool other_headers) {
  std::uint64_t gap = 0;
  // Provenance is checked before the connection and the size, so own and stale messages do not
  // show up as drops, while a gap is counted even if the message that revealed it is dropped
  // further down.
  switch (provenance_.check(topic, provenance, gap)) {
    case ProvenanceFilter::Verdict::own:
      ++counters_.own;
      return std::nullopt;
    case ProvenanceFilter::Verdict::stale:
      ++counters_.stale;
      return std::nullopt;
    case ProvenanceFilter::Verdict::forward:
      break;
  }
  if (gap > 0) {
    counters_.gap += gap;
    if (gap_log_.admit(now)) {
      log_event(std::to_string(gap) + (gap == 1 ? " message" : " messages") + " from bridge instance " +
                printable(provenance.origin) + " on " + subjects_[topic] + " never arrived (gap)");
    }
  }
  // Asked on imports without a gap too; otherwise the gaps held back from the log would stay
  // unsaid until another one came.
  if (const std::uint64_t held = gap_log_.due(now)) {
    log_event(std::to_string(held) + " more gaps in the sequence numbers of imports (gap=" +
              std::to_string(counters_.gap) + " in all)");
  }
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
    // A false return costs only this message; a KorvaneError means the connection failed, and its
    // text goes back to the caller.
    if (!korvane_.publish(topic, payload)) {
      drops_.dropped(DropReason::backlog_full,
                     "from " + subjects_[topic] + ": the Korvane server at " + korvane_.address() +
                         " has not acknowledged " + std::to_string(korvane_.unacknowledged()) +
                         " bytes sent before, and the import budget is " +
                         std::to_string(settings_.import_budget_bytes),
                     now);
      return std::nullopt;
    }
    // Read after the publication, so that the mark covers this message's own bytes.
    awaiting_ack_.push_back(korvane_.sent_bytes());
    counters_.awaiting_ack = awaiting_ack_.size();
    if (other_headers) ++counters_.headers_dropped;
  } catch (const KorvaneError& e) {
    // The failed message has no mark in awaiting_ack_, so it is booked here and korvane_lost()
    // will not count it again.
    drops_.dropped(DropReason::korvane_unavailable, "from " + subjects_[topic] + ": " + e.what(), now);
    return std::string(e.what());
  }
  return std::nullopt;
}

void Forwarder::note_acknowledged() {
  if (awaiting_ack_.empty()) return;
  const std::uint64_t sent = korvane_.sent_bytes();
  const std::uint64_t unacknowledged = korvane_.unacknowledged();
  // With 1000 bytes sent and 300 unacknowledged, marks 400 and 700 are credited and mark 1000
  // stays. The comparison keeps the unsigned subtraction from wrapping.
  const std::uint64_t acknowledged = sent > unacknowledged ? sent - unacknowledged : 0;
  while (!awaiting_ack_.empty() && awaiting_ack_.front() <= acknowledged) {
    awaiting_ack_.pop_front();
    ++counters_.imported;
  }
  counters_.awaiting_ack = awaiting_ack_.size();
}

bool Forwarder::korvane_lost(Clock::time_point now) {
  // Credits late acknowledgements first; without this, messages the server did take would be
  // booked as drops.
  note_acknowledged();
  if (awaiting_ack_.empty()) return false;
  drops_.dropped(DropReason::korvane_unavailable,
                 "published into Korvane at " + korvane_.address() +
                     ", but not acknowledged by the server when the connection ended",
                 now, awaiting_ack_.size());
  // The marks are positions in the lost connection's bytes and must not be compared with those of
  // the next one.
  awaiting_ack_.clear();
  counters_.awaiting_ack = 0;
  return true;
}

void Forwarder::export_message(std::size_t topic, std::span<const std::uint8_t> payload, Clock::time_point now) {
  // Built only for a drop: a message that goes through costs no text.
  const auto on = [&] { return "on " + printable(settings_.topics[topic]); };
  // A limit of 0, as before the first nats_connected(), skips this check and leaves the size to
  // the library's answer.
  if (max_nats_payload_ > 0 && payload.size() > static_cast<std::uint64_t>(max_nats_payload_)) {
    drops_.dropped(DropReason::too_large,
                   std::to_string(payload.size()) + " bytes " + on() + ", over the NATS server's maximum of " +
                       std::to_string(max_nats_payload_),
                   now);
    return;
  }
  // The number is used up only on NATS_OK: if publication 5 is refused, the topic's next message
  // carries 5 again.
  const natsStatus status = nats_.publish(topic, payload, next_sequence_[topic]);
  switch (status) {
    case NATS_OK:
      // Numbered only once NATS has it: a gap at the importer is a loss on
      // the way, not a drop counted here.
      ++next_sequence_[topic];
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
}

// Takes the count from the moment of the loss, not the current one, because later exports wait in
// the reconnect buffer and may still arrive. With 10 accounted for, 14 confirmed and 20 published
// before the loss, 4 become exported and 6 unconfirmed; number 21 onwards stays open.
void Forwarder::nats_disconnected(std::uint64_t published_before) {
  nats_up_ = false;
  note_confirmed();
  if (published_before > accounted_) {
    counters_.unconfirmed += published_before - accounted_;
    accounted_ = published_before;
  }
}

void Forwarder::note_confirmed() { confirmed(nats_.confirmed()); }

// The count is a running total, not an increment, so a repeated or older one changes nothing and
// accounted_ never moves back.
void Forwarder::confirmed(std::uint64_t count) {
  if (count > accounted_) {
    counters_.exported += count - accounted_;
    accounted_ = count;
  }
}

void Forwarder::unconfirmed_at_stop() {
  note_confirmed();
  const std::uint64_t published = nats_.published();
  if (published > accounted_) {
    counters_.unconfirmed += published - accounted_;
    accounted_ = published;
  }
}

// Does nothing while NATS is up, where unconfirmed_at_stop() settles the rest instead. Moving
// accounted_ forward keeps a second call from dropping the same messages again.
bool Forwarder::give_up_held_for_nats(Clock::time_point now) {
  note_confirmed();
  const std::uint64_t published = nats_.published();
  if (nats_up_ || published <= accounted_) return false;
  drops_.dropped(DropReason::nats_unavailable, "held for NATS, unreachable when the bridge stopped", now,
                 published - accounted_);
  accounted_ = published;
  return true;
}

}  // namespace korvane::bridge
