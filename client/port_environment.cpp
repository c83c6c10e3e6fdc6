// The port rule every client shares: KORVANE_PORT's leading number, read
// as the server reads it, so one export points the server and its clients
// at the same port.

#include <korvane/client.h>

#include <cstdlib>
#include <exception>
#include <string>

namespace korvane {

std::uint16_t port_from_environment() {
  const char* text = std::getenv("KORVANE_PORT");
  if (text == nullptr) return default_port;
  const std::string named = "KORVANE_PORT=\"" + std::string(text) + "\"";
  int value = 0;
  try {
    // The leading decimal number after blanks ("7000abc" is 7000).
    value = std::stoi(text);
  } catch (const std::exception&) {
    throw Error(ErrorKind::invalid_argument, named + " is not a port number");
  }
  // 0 lets the server choose its port; a client cannot connect to it.
  if (value < 1 || value > 65535) {
    throw Error(ErrorKind::invalid_argument, named + " is not a port a client can use (1 to 65535)");
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace korvane
