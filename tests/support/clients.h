#pragma once
// Clients of a test's server, which listens on 127.0.0.1.

#include <cstdint>

#include <korvane/client.h>

namespace korvane::test {

// Connects to 127.0.0.1:port within `deadline`; throws korvane::Error.
Connection connect_to(std::uint16_t port);

// Closes a connection whose server has gone: nobody is left to answer a
// goodbye, so it is given up at once rather than waited for. Never throws.
void abandon(Connection& connection);

}  // namespace korvane::test
