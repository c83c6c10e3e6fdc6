#pragma once
// What each subscriber has received from each publisher, by sequence
// number: enough to count losses, duplicates and reorderings exactly, and
// to tell a publisher how far every subscriber has got.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::load {

struct DeliveryCounts {
  std::uint64_t expected = 0;    // publications times subscribers
  std::uint64_t delivered = 0;   // distinct publications received, over all subscribers
  std::uint64_t lost = 0;        // expected but never received
  std::uint64_t duplicated = 0;  // received again after the first time
  std::uint64_t reordered = 0;   // received after a later one of the same publisher

  bool clean() const { return lost == 0 && duplicated == 0 && reordered == 0; }
};

class DeliveryLedger {
 public:
  DeliveryLedger(std::size_t subscribers, std::size_t publishers);

  // Subscriber `sub` has received publication `sequence` of publisher `pub`;
  // false when it had received it before.
  bool record(std::size_t sub, std::size_t pub, std::uint64_t sequence);

  // One past the highest sequence `sub` has received from `pub`.
  std::uint64_t reached(std::size_t sub, std::size_t pub) const { return at(sub, pub).reached; }
  // The lowest `reached` over all subscribers.
  std::uint64_t reached_by_all(std::size_t pub) const;
  std::uint64_t delivered() const { return delivered_; }

  // The counts once publisher p has published published[p] messages.
  DeliveryCounts counts(const std::vector<std::uint64_t>& published) const;

 private:
  struct Stream {
    std::vector<bool> seen;
    std::uint64_t reached = 0;
    std::uint64_t received = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
  };

  Stream& at(std::size_t sub, std::size_t pub) { return streams_[sub * publishers_ + pub]; }
  const Stream& at(std::size_t sub, std::size_t pub) const { return streams_[sub * publishers_ + pub]; }

  std::size_t subscribers_;
  std::size_t publishers_;
  std::vector<Stream> streams_;
  std::uint64_t delivered_ = 0;
};

}  // namespace korvane::load
