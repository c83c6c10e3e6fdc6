/*
 * Connects clients over loopback and gives them up with a 1 ms goodbye whose korvane::Error is
 * swallowed.
 */
#include "support/clients.h"

#include "support/waits.h"

namespace korvane::test {

Connection connect_to(std::uint16_t port) { return Connection::connect("127.0.0.1", port, deadline); }

void abandon(Connection& connection) {
  try {
    connection.disconnect(1ms);
  } catch (const korvane::Error&) {
  }
}

}  // namespace korvane::test
