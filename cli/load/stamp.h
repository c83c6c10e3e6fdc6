#pragma once
// The first bytes of every payload the load generator publishes: who sent
// it, its place in that publisher's sequence and when it was handed to ENet
// (before enet_peer_send; the datagram leaves at the flush). Subscribers
// read it back to check delivery and to measure one-way latency; sender and
// receivers share one process, so one steady clock serves both ends.

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace korvane::load {

// Smallest payload the load generator can send.
inline constexpr std::size_t stamp_size = 16;
// Sequence numbers are 48 bits wide, ample for any run.
inline constexpr std::uint64_t max_sequence = (std::uint64_t{1} << 48) - 1;

// The clock of send_ns: steady, in nanoseconds, the same for every thread.
inline std::uint64_t now_ns() {
  const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// `seconds` in now_ns's unit.
inline std::uint64_t to_ns(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * 1e9)); }

struct Stamp {
  std::uint16_t publisher;
  std::uint64_t sequence;
  std::uint64_t send_ns;
};

// Little-endian: bytes 0-1 publisher, 2-7 sequence, 8-15 send time.
inline void write_stamp(std::uint8_t* payload, const Stamp& stamp) {
  const std::uint64_t first = std::uint64_t{stamp.publisher} | (stamp.sequence << 16);
  for (std::size_t i = 0; i < 8; ++i) {
    payload[i] = static_cast<std::uint8_t>(first >> (8 * i));
    payload[8 + i] = static_cast<std::uint8_t>(stamp.send_ns >> (8 * i));
  }
}

inline Stamp read_stamp(const std::uint8_t* payload) {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    first |= std::uint64_t{payload[i]} << (8 * i);
    second |= std::uint64_t{payload[8 + i]} << (8 * i);
  }
  return Stamp{static_cast<std::uint16_t>(first & 0xFFFF), first >> 16, second};
}

}  // namespace korvane::load
