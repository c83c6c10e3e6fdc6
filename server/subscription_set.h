#pragma once
// One client's subscriptions: the set of topic keys it receives, bounded.
// No logging, no network.

#include <cstddef>
#include <unordered_set>

#include "protocol/wire.h"

namespace korvane {

class SubscriptionSet {
 public:
  explicit SubscriptionSet(std::size_t max_keys) : key_limit(max_keys) {}

  enum class Added {
    added,     // the key is now in the set (or already was)
    refused,   // the set is full; the client should be told in the log
    refused_quietly,  // full, and the client was told already since it last unsubscribed
  };

  // Adds `key` unless the set is full. A key already held is never refused.
  Added add(TopicKey key);
  // Removes `key` if held.
  void remove(TopicKey key);
  bool contains(TopicKey key) const { return keys.contains(key); }
  std::size_t size() const { return keys.size(); }
  std::size_t max_keys() const { return key_limit; }

 private:
  std::unordered_set<TopicKey> keys;
  std::size_t key_limit;
  // A refusal is reported once, and again only after the client has made
  // room, so a client cannot flood the log with refusals.
  bool refusal_reported = false;
};

}  // namespace korvane
