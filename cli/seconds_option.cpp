#include "cli/seconds_option.h"

#include <exception>
#include <string>

namespace korvane::cli {

CLI::Validator seconds_up_to_a_day(ZeroSeconds zero) {
  // CLI11's own number checks name the largest double in their message.
  return CLI::Validator(
      [zero](const std::string& value) -> std::string {
        try {
          const double seconds = std::stod(value);
          if (zero == ZeroSeconds::allowed && !(seconds >= 0)) return "must be at least 0 seconds";
          if (zero == ZeroSeconds::refused && !(seconds > 0)) return "must be more than 0 seconds";
          if (!(seconds <= max_option_seconds)) {
            return "must be at most " + std::to_string(static_cast<int>(max_option_seconds)) + " seconds";
          }
        } catch (const std::exception&) {
          // Not a number: the conversion that follows says so.
        }
        return {};
      },
      "SECONDS");
}

}  // namespace korvane::cli
