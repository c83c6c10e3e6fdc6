#pragma once
// A hash for maps keyed by name, so that a name is looked up by its bytes
// in place (a std::string_view into a received message, say) and copied
// only when it is stored.

#include <cstddef>
#include <functional>
#include <string_view>

namespace korvane {

// For std::unordered_map<std::string, V, NameHash, std::equal_to<>>.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};

}  // namespace korvane
