// Prints each message published on a topic, one a line:
// subscriber TOPIC [COUNT] stops after COUNT messages (default: never).
// The server is 127.0.0.1 on port KORVANE_PORT, or 6767. Exits 1 on a
// failure, 2 on one that whoever runs it must fix (see exit_status.h).

#include <korvane/client.h>

#include <cstdlib>
#include <iostream>

#include "exit_status.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: subscriber TOPIC [COUNT]\n";
    return 2;
  }
  const long count = argc == 3 ? std::atol(argv[2]) : 0;
  try {
    // Without a port: korvane::port_from_environment(), KORVANE_PORT or 6767.
    auto bus = korvane::Connection::connect("127.0.0.1");
    bus.subscribe(argv[1]);
    // The server answers nothing to a subscription; sync() proves it is in effect.
    bus.sync();
    std::cerr << "subscribed to " << argv[1] << std::endl;

    for (long received = 0; count == 0 || received < count;) {
      if (auto delivery = bus.receive(std::chrono::seconds(1))) {
        std::cout.write(reinterpret_cast<const char*>(delivery->payload.data()),
                        static_cast<std::streamsize>(delivery->payload.size()));
        std::cout << std::endl;
        ++received;
      }
    }
    bus.disconnect();
  } catch (const korvane::Error& e) {
    std::cerr << "subscriber: " << e.what() << '\n';
    return exit_status(e.kind());
  }
}
