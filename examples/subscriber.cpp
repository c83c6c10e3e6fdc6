// Prints each message published on a topic, one a line:
// subscriber TOPIC [COUNT] stops after COUNT messages (default: never).
// The server is 127.0.0.1 on port KORVANE_PORT, or 6767.

#include <korvane/client.h>

#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: subscriber TOPIC [COUNT]\n";
    return 2;
  }
  const long count = argc == 3 ? std::atol(argv[2]) : 0;
  const char* port = std::getenv("KORVANE_PORT");
  try {
    auto bus = korvane::Connection::connect("127.0.0.1", port ? std::atoi(port) : korvane::default_port);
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
    return 1;
  }
}
