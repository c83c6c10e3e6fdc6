/*
 * Adds and removes topic keys under a fixed limit, remembering whether a refusal was already
 * reported.
 */
#include "server/subscription_set.h"

namespace korvane {

SubscriptionSet::Added SubscriptionSet::add(TopicKey key) {
  if (keys.size() < key_limit || keys.contains(key)) {
    keys.insert(key);
    return Added::added;
  }
  if (refusal_reported) return Added::refused_quietly;
  refusal_reported = true;
  return Added::refused;
}

void SubscriptionSet::remove(TopicKey key) {
  // Removing a key that was not held makes no room, so the flag stays as it is.
  if (keys.erase(key) > 0) refusal_reported = false;
}

}  // namespace korvane
