#pragma once
// How long whole-process tests wait: for a child process, for the server's
// answer, for a log line. Every wait is bounded by this; none is a measure
// of speed.

#include <chrono>

namespace korvane::test {

using namespace std::chrono_literals;

// Generous: other builds and servers share the machine's two cores.
inline constexpr std::chrono::milliseconds deadline = 10s;

// No wait at all: only what has already arrived.
inline constexpr std::chrono::milliseconds none = 0ms;

}  // namespace korvane::test
