#pragma once
// Counts the heap allocations of this thread: linking this replaces
// operator new for the whole program, the shared libraries it loads
// included, so a benchmark can show that a path which should not allocate
// indeed does not. (ENet allocates with malloc, which is not counted.)

#include <cstdint>

namespace korvane::bench {

std::uint64_t allocations();

}  // namespace korvane::bench
