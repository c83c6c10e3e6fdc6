#pragma once
// Starting ENet: once for the process, whoever needs it first.

#include <enet/enet.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace korvane::enet {

// Initialises ENet once for the process, and deinitialises it at exit.
// Throws std::runtime_error when ENet cannot start.
inline void initialize_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (enet_initialize() != 0) throw std::runtime_error("cannot initialize ENet");
    std::atexit(enet_deinitialize);
  });
}

}  // namespace korvane::enet
