/*
 * Renders the counters as one line of name=value pairs, taking the drop reasons in the order of
 * their enum, so the names returned here are what a script reading the line matches on.
 */
#include "bridge/counters.h"

#include <numeric>

namespace korvane::bridge {

std::string_view name_of(DropReason reason) {
  switch (reason) {
    case DropReason::too_large:
      return "too_large";
    case DropReason::nats_unavailable:
      return "nats_unavailable";
    case DropReason::nats_error:
      return "nats_error";
    case DropReason::korvane_unavailable:
      return "korvane_unavailable";
    case DropReason::backlog_full:
      return "backlog_full";
    case DropReason::slow_consumer:
      return "slow_consumer";
    case DropReason::stopped:
      return "stopped";
  }
  return "unknown";
}

// The 64-bit start value sets the type of the running sum; a plain 0 would add up in an int and
// narrow the total.
std::uint64_t Counters::dropped_total() const { return std::accumulate(dropped.begin(), dropped.end(), std::uint64_t{0}); }

std::string status_text(const Counters& counters) {
  std::string text = "exported=" + std::to_string(counters.exported) +
                     " imported=" + std::to_string(counters.imported) +
                     " dropped=" + std::to_string(counters.dropped_total());
  // Index i is both the enumerator's value and its slot in dropped, so the enumerators have to run
  // from 0 without holes and drop_reason_count has to match them: i = 4 gives backlog_full.
  for (std::size_t i = 0; i < drop_reason_count; ++i) {
    text += ' ';
    text += name_of(static_cast<DropReason>(i));
    text += '=';
    text += std::to_string(counters.dropped[i]);
  }
  text += " nats_disconnects=" + std::to_string(counters.nats_disconnects);
  text += " korvane_disconnects=" + std::to_string(counters.korvane_disconnects);
  text += " unconfirmed=" + std::to_string(counters.unconfirmed);
  text += " own=" + std::to_string(counters.own);
  text += " stale=" + std::to_string(counters.stale);
  text += " gap=" + std::to_string(counters.gap);
  text += " headers_dropped=" + std::to_string(counters.headers_dropped);
  text += " awaiting_ack=" + std::to_string(counters.awaiting_ack);
  return text;
}

}  // namespace korvane::bridge
