/*
 * Takes a log line apart from left to right and searches lists of lines or messages.
 * parse_log_line() keeps the unread part in `rest`: each step checks one field, cuts it off and
 * leaves the next at the front, so the order of the steps is the order of the fields. The first
 * field out of form ends the parse with nullopt, which message_of() turns into the whole line.
 */
#include "support/log_line.h"

#include <algorithm>
#include <cctype>

namespace korvane::test {

namespace {

constexpr std::size_t location_width = 28;
// Each name is padded to 9 characters, so matching an entry checks the level's name and its width
// together.
constexpr std::string_view levels[] = {"DEBUG    ", "INFO     ", "WARNING  "};
constexpr std::string_view logger = "server       ";  // padded to 12, then the separator

// The cast matters because std::isdigit is undefined for a negative char.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// std::all_of holds for an empty range, so emptiness is ruled out separately.
bool all_digits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_digit); }

// "HH:MM:SS.nnnnnnnnn", a time of day with nanoseconds.
bool is_time(std::string_view text) {
  // The limit on the units counts only at the highest tens digit: with '2' and '3', "19" passes on
  // its tens alone, "23" passes and "24" fails.
  const auto two = [&](std::size_t at, char highest_tens, char highest_units_at_top) {
    if (!is_digit(text[at]) || !is_digit(text[at + 1]) || text[at] > highest_tens) return false;
    return text[at] < highest_tens || text[at + 1] <= highest_units_at_top;
  };
  // The size is tested first because two() indexes without a bounds check.
  return text.size() == 18 && two(0, '2', '3') && text[2] == ':' && two(3, '5', '9') && text[5] == ':' &&
         two(6, '5', '9') && text[8] == '.' && all_digits(text.substr(9));
}

// "file.cpp:line" padded with spaces to the field's width, or longer and
// unpadded.
std::optional<std::string> location_of(std::string_view field) {
  const std::size_t end = field.find(' ');
  const std::string_view location = field.substr(0, end);
  const std::size_t colon = location.rfind(':');
  // The last colon separates the line number; one at position 0 would leave no file name.
  if (colon == std::string_view::npos || colon == 0 || !all_digits(location.substr(colon + 1))) return std::nullopt;
  // "main.cpp:42" has 11 characters, so its field must be 28 long with 17 spaces; a location of 31
  // must fill a field of exactly 31.
  if (field.size() != std::max(location_width, location.size())) return std::nullopt;
  if (field.find_first_not_of(' ', location.size()) != std::string_view::npos) return std::nullopt;
  return std::string(location);
}

// Cuts `prefix` off the front of `text`; on a mismatch `text` stays as it was.
bool starts_with_taking(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

std::optional<LogLine> parse_log_line(std::string_view line) {
  LogLine fields;
  // The length test comes first, so the time is cut only from a line that has something after it.
  if (line.size() < 19 || !is_time(line.substr(0, 18))) return std::nullopt;
  std::string_view rest = line.substr(18);
  if (!starts_with_taking(rest, " [")) return std::nullopt;

  const std::size_t bracket = rest.find("] ");
  if (bracket == std::string_view::npos || !all_digits(rest.substr(0, bracket))) return std::nullopt;
  fields.thread = rest.substr(0, bracket);
  rest.remove_prefix(bracket + 2);

  // The location holds no " LOG_", so the first one ends it.
  const std::size_t level = rest.find(" LOG_");
  if (level == std::string_view::npos) return std::nullopt;
  const auto location = location_of(rest.substr(0, level));
  if (!location) return std::nullopt;
  fields.location = *location;
  // Skips the 5 characters of " LOG_", leaving the level's name at the front.
  rest.remove_prefix(level + 5);

  const auto padded = std::find_if(std::begin(levels), std::end(levels),
                                   [&](std::string_view name) { return rest.starts_with(name); });
  if (padded == std::end(levels)) return std::nullopt;
  // The name is stored without its padding, but the full padded width is removed from `rest`
  // below.
  fields.level = padded->substr(0, padded->find(' '));
  rest.remove_prefix(padded->size());

  // A space at the message's start would mean a field wider than the
  // server writes it.
  if (!starts_with_taking(rest, " ") || !starts_with_taking(rest, logger) || rest.empty() || rest.front() == ' ') {
    return std::nullopt;
  }
  fields.message = rest;
  return fields;
}

std::string message_of(std::string_view line) {
  const auto fields = parse_log_line(line);
  return fields ? fields->message : std::string(line);
}

std::size_t lines_containing(const std::vector<std::string>& lines, std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

bool any_line_contains(const std::vector<std::string>& lines, std::string_view text) {
  return lines_containing(lines, text) > 0;
}

// Compares whole messages, unlike lines_containing(), which accepts `text` anywhere in a line.
std::size_t find_message(const std::vector<std::string>& messages, std::string_view text) {
  return static_cast<std::size_t>(std::find(messages.begin(), messages.end(), text) - messages.begin());
}

std::size_t count_messages(const std::vector<std::string>& messages, std::string_view text) {
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), text));
}

}  // namespace korvane::test
