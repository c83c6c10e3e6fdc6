// korvane-server: serves the bus on the UDP port from KORVANE_PORT until
// SIGINT, then shuts down in order and exits 0.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "enet_support/startup.h"
#include "server/logging.h"
#include "server/server.h"

namespace {

volatile std::sig_atomic_t running = 1;

extern "C" void handle_sigint(int) { running = 0; }

// A failure ends the process with its message on standard error and status
// 1. Nothing is unwound: a server that failed while serving is not shut
// down in order, and says so by not writing its shutdown line.
[[noreturn]] void report_and_exit() {
  if (const std::exception_ptr failure = std::current_exception()) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "korvane-server: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "korvane-server: unknown failure\n");
    }
  }
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

int main() {
  std::set_terminate(report_and_exit);

  const char* port_text = std::getenv("KORVANE_PORT");
  const int port = std::stoi(port_text != nullptr ? port_text : "6767");

  korvane::start_logging();
  korvane::enet::initialize_once();

  {
    korvane::Server server(port);
    std::signal(SIGINT, handle_sigint);
    while (running != 0) server.poll();
  }
  return 0;
}
