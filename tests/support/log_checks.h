#pragma once
// Reading what a korvane-server child wrote: the message part of its log
// lines and the lines of its standard error.

#include <algorithm>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace korvane::test {

inline std::vector<std::string> messages(ServerProcess& server) {
  std::vector<std::string> result;
  for (const auto& line : server.lines()) result.push_back(message_of(line));
  return result;
}

inline std::vector<std::string> err_lines(ServerProcess& server) {
  std::vector<std::string> result;
  const std::string err = server.err();
  for (std::size_t start = 0, end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(err.substr(start, end - start));
  }
  return result;
}

inline bool any_line_contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace korvane::test
