/*
 * Known names are looked up before the size check, so they keep getting their key even when the
 * registry is full.
 */
#include "server/topic_registry.h"

namespace korvane {

TopicRegistry::TopicRegistry(std::size_t max_name_bytes) : name_byte_limit(max_name_bytes) {}

std::optional<TopicKey> TopicRegistry::key_of(std::string_view name) {
  if (const auto it = topics.find(name); it != topics.end()) return it->second;
  // The total never passes the limit, so this subtraction cannot wrap.
  if (name.size() > name_byte_limit - total_name_bytes) return std::nullopt;
  topics.emplace(std::string(name), next_topic_key);
  total_name_bytes += name.size();
  return next_topic_key++;
}

}  // namespace korvane
