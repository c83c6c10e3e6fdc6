#include "cli/interrupt.h"

#include <unistd.h>

#include <csignal>

namespace korvane::cli {

namespace {

volatile std::sig_atomic_t interrupts = 0;

extern "C" void on_interrupt(int) {
  interrupts = interrupts + 1;
  // The one way out when the orderly one is stuck (a server that does not
  // answer, a reader that does not read).
  if (interrupts >= 2) _exit(128 + SIGINT);
}

}  // namespace

void catch_interrupts() {
  // A command started with SIGINT ignored (in the background of a script)
  // keeps ignoring it, as a shell user expects.
  struct sigaction inherited {};
  sigaction(SIGINT, nullptr, &inherited);
  if (inherited.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a blocking read of standard input returns too, so the
  // flag is seen at once (poll returns on a signal either way).
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
}

void catch_terminations() {
  catch_interrupts();
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() { return interrupts != 0; }

}  // namespace korvane::cli
