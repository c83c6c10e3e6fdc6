#pragma once
// Korvane topic names as NATS subjects, and back.
//
// A topic name is any bytes; a NATS subject is tokens separated by '.',
// where a token may not be empty nor hold white space, and '*' and '>'
// are wildcards. So a name becomes one token: the bytes A-Z, a-z, 0-9, '_'
// and '-' stay as they are, every other byte is written '%' and two
// upper-case hex digits ("a.b" is "a%2Eb", "é" is "%C3%A9"), and the empty
// name is "%" alone. The subject is the prefix followed by that token:
// "news" is "korvane.news" with the default prefix.
//
// The mapping is one to one: every name has exactly one token, and only
// tokens written that way (upper-case digits, no escape of a byte that
// stays as it is) are read back.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::bridge {

// NATS servers refuse a protocol line longer than 4096 bytes (their
// max_control_line default), and the longest line a subject travels in is
// "SUB <subject> <sid>\r\n" with a subscription id of up to 20 digits.
inline constexpr std::size_t nats_control_line_limit = 4096;
inline constexpr std::size_t max_subject_size = nats_control_line_limit - (sizeof "SUB " - 1) - 1 - 20 - 2;

// The token of a name, as described above.
std::string subject_token(std::string_view name);
// The name a token stands for; nothing when `token` is not one that
// subject_token() writes.
std::optional<std::string> name_of_token(std::string_view token);

// Why `prefix` cannot start subjects, or nothing when it can. A prefix is
// empty or ends with '.', and each of its tokens is printable ASCII other
// than ' ', '*' and '>'.
std::optional<std::string> prefix_problem(std::string_view prefix);

class SubjectMapping {
 public:
  // Throws std::invalid_argument with prefix_problem()'s text for a prefix
  // that cannot start subjects.
  explicit SubjectMapping(std::string prefix);

  const std::string& prefix() const { return prefix_; }
  std::string subject_of(std::string_view name) const;
  // The name behind a subject of this mapping; nothing for any other subject.
  std::optional<std::string> name_of(std::string_view subject) const;

 private:
  std::string prefix_;
};

}  // namespace korvane::bridge
