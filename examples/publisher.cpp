// Publishes one message on a topic: publisher TOPIC MESSAGE
// The server is 127.0.0.1 on port KORVANE_PORT, or 6767. Exits 1 on a
// failure, 2 on one that whoever runs it must fix (see exit_status.h).

#include <korvane/client.h>

#include <iostream>

#include "exit_status.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: publisher TOPIC MESSAGE\n";
    return 2;
  }
  try {
    // Without a port: korvane::port_from_environment(), KORVANE_PORT or 6767.
    auto bus = korvane::Connection::connect("127.0.0.1");
    bus.publish(argv[1], argv[2]);
    // Returns once the server has acknowledged the publication.
    bus.disconnect();
  } catch (const korvane::Error& e) {
    std::cerr << "publisher: " << e.what() << '\n';
    return exit_status(e.kind());
  }
}
