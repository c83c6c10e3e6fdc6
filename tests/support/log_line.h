#pragma once
// Reading korvane-server's log: one line split into its fields, and
// searches over the lines or messages written so far.
//
// A line is "HH:MM:SS.nnnnnnnnn [thread] location LOG_level server message":
// the location ("file.cpp:line") padded to 28 characters, the level to 9 and
// the logger to 12.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::test {

struct LogLine {
  std::string thread;    // the id of the thread that logged it
  std::string location;  // "file.cpp:line", without its padding
  std::string level;     // "DEBUG", "INFO" or "WARNING"
  std::string message;
};

// The fields of `line`; nothing unless the whole prefix is there, every
// field in its form and width, and a message follows.
std::optional<LogLine> parse_log_line(std::string_view line);

// The message part of a log line, or the whole line when it does not have
// the server's prefix.
std::string message_of(std::string_view line);

// How many of `lines` contain `text`, and whether any does.
std::size_t lines_containing(const std::vector<std::string>& lines, std::string_view text);
bool any_line_contains(const std::vector<std::string>& lines, std::string_view text);

// Index of the first message equal to `text`, or messages.size(); how many
// are equal to it.
std::size_t find_message(const std::vector<std::string>& messages, std::string_view text);
std::size_t count_messages(const std::vector<std::string>& messages, std::string_view text);

}  // namespace korvane::test
