#pragma once
// The rule behind port_from_environment(), for a caller that has the
// variable's text in hand (the Python module reads its own environment
// argument). Not part of the installed interface.

#include <cstdint>
#include <string>

namespace korvane {

// The port that `text`, the value of KORVANE_PORT, gives a client: its
// leading decimal number after blanks, as the server reads it ("7000abc" is
// 7000). Throws std::invalid_argument, with a message naming the variable
// and its value, when it gives no port from 1 to 65535.
std::uint16_t client_port_from_setting(const std::string& text);

}  // namespace korvane
