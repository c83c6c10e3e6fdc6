#pragma once
// The close rule's other half: reporting a close that went wrong where
// nothing can throw. close_wait() and set_close_reporter() are public
// (<korvane/client.h>).

#include <string>

namespace korvane {

// Hands `message` to the close reporter; never throws.
void report_close(const std::string& message) noexcept;

}  // namespace korvane
