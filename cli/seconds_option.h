#pragma once
// The check of every option that gives a wait in seconds, for the korvane
// tool and korvane-bridge alike.

#include <CLI/CLI.hpp>

namespace korvane::cli {

// The longest wait an option may give: a day, long enough for any wait a
// person means, and far from the limits of the clock arithmetic behind
// every deadline.
inline constexpr double max_option_seconds = 86400;

enum class ZeroSeconds { refused, allowed };

// Accepts a number of seconds from 0 (with ZeroSeconds::allowed) or from
// just above it, up to max_option_seconds. What is not a number it lets
// through, for the conversion that follows to report.
CLI::Validator seconds_up_to_a_day(ZeroSeconds zero);

}  // namespace korvane::cli
