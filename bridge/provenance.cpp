/*
 * Validates the two header values, then judges messages by them. The filter keeps the highest
 * sequence forwarded for each origin and topic. It takes no lock, so calls must not overlap.
 */
#include "bridge/provenance.h"

#include <algorithm>
#include <limits>

namespace korvane::bridge {

std::optional<std::uint64_t> parse_sequence(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, which could wrap: after 1844674407370955161 a digit 5 gives
    // exactly the maximum, while a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Zero is kept free because the filter stores it for a topic not heard yet.
  if (value == 0) return std::nullopt;
  return value;
}

bool is_origin(std::string_view text) {
  return text.size() == 16 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

ProvenanceFilter::ProvenanceFilter(std::string own, std::size_t topics) : own_(std::move(own)), topics_(topics) {}

ProvenanceFilter::Verdict ProvenanceFilter::check(std::size_t topic, const Provenance& provenance, std::uint64_t& gap) {
  gap = 0;
  if (provenance.origin.empty() || topic >= topics_) return Verdict::forward;
  if (provenance.origin == own_) return Verdict::own;
  ++checks_;
  auto it = origins_.find(provenance.origin);
  if (it == origins_.end()) {
    if (origins_.size() >= max_origins) {
      origins_.erase(std::min_element(origins_.begin(), origins_.end(),
                                      [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; }));
    }
    it = origins_.emplace(provenance.origin, Origin{std::vector<std::uint64_t>(topics_, 0), 0}).first;
  }
  Origin& origin = it->second;
  // Stale messages refresh this too, so they also delay the origin's eviction.
  origin.heard = checks_;
  std::uint64_t& last = origin.last[topic];
  if (provenance.sequence <= last) return Verdict::stale;
  // The stale test above keeps this from wrapping: last 5 and sequence 9 give 3, for 6, 7 and 8.
  if (last != 0) gap = provenance.sequence - last - 1;
  last = provenance.sequence;
  return Verdict::forward;
}

}  // namespace korvane::bridge
