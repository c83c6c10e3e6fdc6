/*
 * Prints the exact value, never rounded: 2000 gives "2 s", 1500 gives "1500 ms".
 */
#include "protocol/seconds_text.h"

namespace korvane {

std::string seconds_text(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace korvane
