// Publishes one message on a topic: publisher TOPIC MESSAGE
// The server is 127.0.0.1 on port KORVANE_PORT, or 6767.

#include <korvane/client.h>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: publisher TOPIC MESSAGE\n";
    return 2;
  }
  const char* port = std::getenv("KORVANE_PORT");
  try {
    auto bus = korvane::Connection::connect("127.0.0.1", port ? std::atoi(port) : korvane::default_port);
    bus.publish(argv[1], argv[2]);
    // Returns once the server has acknowledged the publication.
    bus.disconnect();
  } catch (const korvane::Error& e) {
    std::cerr << "publisher: " << e.what() << '\n';
    return 1;
  }
}
