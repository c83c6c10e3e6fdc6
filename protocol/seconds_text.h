#pragma once
// How a wait reads in a message: "2 s", "300 ms".

#include <chrono>
#include <string>

namespace korvane {

// Whole seconds as "N s", anything else as "N ms".
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace korvane
