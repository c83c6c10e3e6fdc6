#pragma once
// Counts the heap allocations of this thread (operator new is replaced in
// the micro-benchmark program), so a benchmark can show that a path which
// should not allocate indeed does not.

#include <cstdint>

namespace korvane::bench {

std::uint64_t allocations();

}  // namespace korvane::bench
