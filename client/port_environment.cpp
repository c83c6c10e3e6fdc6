#include "client/port_setting.h"

#include <korvane/client.h>

#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace korvane {

std::uint16_t client_port_from_setting(const std::string& text) {
  const std::string named = "KORVANE_PORT=\"" + text + "\"";
  int value = 0;
  try {
    value = std::stoi(text);
  } catch (const std::exception&) {
    throw std::invalid_argument(named + " is not a port number");
  }
  // 0 lets the server choose its port; a client cannot connect to it.
  if (value < 1 || value > 65535) throw std::invalid_argument(named + " is not a port a client can use (1 to 65535)");
  return static_cast<std::uint16_t>(value);
}

std::uint16_t port_from_environment() {
  const char* text = std::getenv("KORVANE_PORT");
  if (text == nullptr) return default_port;
  try {
    return client_port_from_setting(text);
  } catch (const std::invalid_argument& e) {
    throw Error(ErrorKind::invalid_argument, e.what());
  }
}

}  // namespace korvane
