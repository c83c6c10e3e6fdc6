// korvane-raw-send PORT TYPE SIZE: connects to 127.0.0.1:PORT, sends one
// message of TYPE (topic_request, publish, ...) on key 0 with a payload of
// SIZE bytes 'n', waits until the server has acknowledged it, and leaves.
// For tests in other languages that need a message the client library
// refuses to send (a topic name over the limit, say); the C++ tests use
// client/raw_access.h directly.

#include <korvane/client.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/raw_access.h"
#include "protocol/encode.h"
#include "protocol/text.h"
#include "protocol/wire.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: korvane-raw-send PORT TYPE SIZE\n", stderr);
    return 2;
  }
  korvane::MessageType type = korvane::MessageType::unknown;
  for (const auto candidate : {korvane::MessageType::topic_request, korvane::MessageType::topic_response,
                               korvane::MessageType::publish, korvane::MessageType::subscribe,
                               korvane::MessageType::unsubscribe, korvane::MessageType::fanout}) {
    if (korvane::to_string(candidate) == argv[2]) type = candidate;
  }
  try {
    auto connection = korvane::Connection::connect("127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[1])));
    const korvane::Bytes payload(std::strtoul(argv[3], nullptr, 10), 'n');
    korvane::Bytes buffer;
    korvane::send_raw(connection, korvane::encode_message(buffer, korvane::client_header(type, 0), payload));
    connection.flush();
    connection.disconnect();
  } catch (const korvane::Error& e) {
    std::fprintf(stderr, "korvane-raw-send: %s\n", e.what());
    return 1;
  }
}
