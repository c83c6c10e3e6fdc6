#pragma once
// Ctrl-C for the long-running commands: the first asks the command to wind
// down in order (deliver what it holds, part from the server properly); a
// second ends the process at once with status 130, as a shell expects.

namespace korvane::cli {

// Installs the SIGINT handler.
void catch_interrupts();
// True once SIGINT has arrived.
bool interrupted();

}  // namespace korvane::cli
