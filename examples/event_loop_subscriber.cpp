// The subscriber inside an epoll loop that also waits for Ctrl-C:
// event_loop_subscriber TOPIC prints each message, one a line, until Ctrl-C.
// The server is 127.0.0.1 on port KORVANE_PORT, or 6767. Exits 1 on a
// failure, 2 on one that whoever runs it must fix (see exit_status.h).

#include <korvane/client.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "exit_status.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: event_loop_subscriber TOPIC\n";
    return 2;
  }
  try {
    // Without a port: korvane::port_from_environment(), KORVANE_PORT or 6767.
    auto bus = korvane::Connection::connect("127.0.0.1");
    bus.subscribe(argv[1]);
    bus.sync();
    std::cerr << "subscribed to " << argv[1] << std::endl;

    // Ctrl-C becomes one more descriptor to wait on.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    const int interrupt_fd = signalfd(-1, &interrupt, SFD_CLOEXEC);

    const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : {bus.native_handle(), interrupt_fd}) {
      epoll_event interest{};
      interest.events = EPOLLIN;
      interest.data.fd = fd;
      epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &interest);
    }

    for (bool interrupted = false; !interrupted;) {
      epoll_event ready[2];
      // Woken by the network or by Ctrl-C, or after process_interval at the
      // latest: the connection needs servicing now and then all the same.
      const int n = epoll_wait(epoll_fd, ready, 2, static_cast<int>(korvane::process_interval.count()));
      for (int i = 0; i < n; ++i) interrupted = interrupted || ready[i].data.fd == interrupt_fd;
      // Everything that has arrived, not just one: the socket may be empty
      // by now while publications wait in the connection.
      while (auto delivery = bus.poll()) {
        std::cout.write(reinterpret_cast<const char*>(delivery->payload.data()),
                        static_cast<std::streamsize>(delivery->payload.size()));
        std::cout << std::endl;
      }
    }
    close(epoll_fd);
    close(interrupt_fd);
    bus.disconnect();
  } catch (const korvane::Error& e) {
    std::cerr << "event_loop_subscriber: " << e.what() << '\n';
    return exit_status(e.kind());
  }
}
