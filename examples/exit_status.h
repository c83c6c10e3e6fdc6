#pragma once
// How the examples end on a korvane::Error: every kind is named, so the
// compiler points here when the library gains one.

#include <korvane/client.h>

// 2 for what whoever runs the program must change, 1 for the rest.
inline int exit_status(korvane::ErrorKind kind) {
  switch (kind) {
    case korvane::ErrorKind::invalid_argument:  // KORVANE_PORT gives no port
    case korvane::ErrorKind::too_large:         // a message or topic name over its limit
      return 2;
    case korvane::ErrorKind::unreachable:  // no server there, or one serving its 8 clients
    case korvane::ErrorKind::lost:         // the server went away, or stopped answering
    case korvane::ErrorKind::timed_out:    // no answer in time, or no room to publish
    case korvane::ErrorKind::closed:
    case korvane::ErrorKind::misuse:
      return 1;
  }
  return 1;
}
