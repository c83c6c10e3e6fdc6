#pragma once
// Reading a child's output pipes without blocking.

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace korvane::test {

inline void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Appends everything the pipe holds right now.
inline void drain(int fd, std::string& into) {
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<std::size_t>(n));
}

}  // namespace korvane::test
