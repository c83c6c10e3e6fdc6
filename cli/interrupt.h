#pragma once
// Ctrl-C for the long-running commands: the first asks the command to wind
// down in order (deliver what it holds, part from the server properly); a
// second ends the process at once with status 130, as a shell expects.

namespace korvane::cli {

// Installs the SIGINT handler.
void catch_interrupts();
// Installs it for SIGTERM as well, for commands whose orderly end matters
// when a service manager or a script stops them (record commits what it
// holds).
void catch_terminations();
// True once SIGINT has arrived.
bool interrupted();

}  // namespace korvane::cli
