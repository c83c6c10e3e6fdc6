// The library's error type and its kinds, and its version.

#include <korvane/client.h>

namespace korvane {

// Gives the library's enumerators fixed text and defines its exception; the strings returned are
// literals, so callers never free them and no call allocates.
const char* version() noexcept { return KORVANE_VERSION_STRING; }

const char* to_string(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::timed_out:
      return "timed out";
    case ErrorKind::unreachable:
      return "unreachable";
    case ErrorKind::lost:
      return "lost";
    case ErrorKind::closed:
      return "closed";
    case ErrorKind::too_large:
      return "too large";
    case ErrorKind::invalid_argument:
      return "invalid argument";
    case ErrorKind::misuse:
      return "misuse";
  }
  // Reached by a value that matches no case, such as a cast integer; without a default label,
  // compilers can warn about an enumerator left out.
  return "invalid";
}

const char* to_string(ConnectionState state) noexcept {
  switch (state) {
    case ConnectionState::connected:
      return "connected";
    case ConnectionState::lost:
      return "lost";
    case ConnectionState::reconnected:
      return "reconnected";
  }
  return "invalid";
}

// The base keeps its own copy of the text; the kind is stored apart, so a handler can branch
// without parsing the message.
Error::Error(ErrorKind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}

// Defined out of line, which lets the vtable and type information be emitted here once instead of
// in each including file.
Error::~Error() = default;

}  // namespace korvane
