/*
 * Keeps one stream of counters and seen flags for each pair of subscriber and publisher, in one
 * flat vector. record() updates a stream as messages arrive, reached_by_all() reads the progress,
 * and counts() sums up against what was published.
 */
#include "cli/load/delivery_ledger.h"

#include <algorithm>

namespace korvane::load {

DeliveryLedger::DeliveryLedger(std::size_t subscribers, std::size_t publishers)
    : subscribers_(subscribers), publishers_(publishers), streams_(subscribers * publishers) {}

bool DeliveryLedger::record(std::size_t sub, std::size_t pub, std::uint64_t sequence) {
  Stream& stream = at(sub, pub);
  if (sequence >= stream.seen.size()) {
    // Doubling keeps repeated growth cheap, and a jump still fits: with 4 flags, sequence 4 grows
    // them to 8 and sequence 20 to 21.
    stream.seen.resize(std::max<std::uint64_t>(sequence + 1, 2 * stream.seen.size()));
  }
  if (stream.seen[sequence]) {
    ++stream.duplicated;
    return false;
  }
  stream.seen[sequence] = true;
  ++stream.received;
  ++delivered_;
  // For arrivals 0, 2, 1 the mark is 3 after the second, so 1 counts as reordered and the mark
  // stays at 3.
  if (sequence < stream.reached) {
    ++stream.reordered;
  } else {
    stream.reached = sequence + 1;
  }
  return true;
}

std::uint64_t DeliveryLedger::reached_by_all(std::size_t pub) const {
  std::uint64_t lowest = UINT64_MAX;
  for (std::size_t sub = 0; sub < subscribers_; ++sub) lowest = std::min(lowest, at(sub, pub).reached);
  return subscribers_ == 0 ? 0 : lowest;
}

DeliveryCounts DeliveryLedger::counts(const std::vector<std::uint64_t>& published) const {
  DeliveryCounts counts;
  for (std::size_t sub = 0; sub < subscribers_; ++sub) {
    for (std::size_t pub = 0; pub < publishers_; ++pub) {
      const Stream& stream = at(sub, pub);
      // `published` needs an entry for each publisher.
      counts.expected += published[pub];
      counts.delivered += stream.received;
      counts.duplicated += stream.duplicated;
      counts.reordered += stream.reordered;
      // The test keeps the unsigned subtraction from wrapping.
      if (published[pub] > stream.received) counts.lost += published[pub] - stream.received;
    }
  }
  return counts;
}

}  // namespace korvane::load
