#pragma once
// The topic registry: topic names to keys, 1, 2, 3… in order of first
// request. Names are byte strings of any content, compared whole; entries
// live as long as the registry. No logging, no network.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "protocol/name_hash.h"
#include "protocol/wire.h"

namespace korvane {

class TopicRegistry {
 public:
  // `max_name_bytes` bounds the bytes of all names kept together.
  explicit TopicRegistry(std::size_t max_name_bytes);

  // The key of `name`: its own when known; otherwise the next key, with the
  // name registered. Nothing when the name is new and would take the names
  // kept past the bound: then nothing changes and no key is used.
  std::optional<TopicKey> key_of(std::string_view name);

  // Bytes of all names kept.
  std::size_t name_bytes() const { return total_name_bytes; }
  std::size_t max_name_bytes() const { return name_byte_limit; }

 private:
  // Looked up by the name's bytes in place: a known name is not copied.
  std::unordered_map<std::string, TopicKey, NameHash, std::equal_to<>> topics;
  TopicKey next_topic_key = 1;
  std::size_t total_name_bytes = 0;
  std::size_t name_byte_limit;
};

}  // namespace korvane
