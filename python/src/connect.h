#pragma once
// Connecting in a way Ctrl-C can interrupt: the library's handshake waits
// on a thread of its own while the caller, without the GIL, looks for
// signals every tenth of a second. A connection abandoned that way is
// closed by that thread once made (nothing was sent on it).

#include <korvane/client.h>

namespace korvane::python {

// Connection::connect(options). Must be called with the GIL held; gives it
// up while waiting. Throws korvane::Error as the library does, or
// py::error_already_set when a signal handler raised (KeyboardInterrupt).
Connection connect_interruptibly(const ConnectOptions& options);

}  // namespace korvane::python
