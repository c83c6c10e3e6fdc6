/*
 * Turns a name into one NATS token and back, and puts a checked prefix in front of it.
 * subject_token() and name_of_token() share kept(), so the writer and the strict reader agree on
 * which bytes stay plain. SubjectMapping checks its prefix once, in the constructor; subject_of()
 * and name_of() rely on that and do not check it again.
 */
#include "bridge/subject_mapping.h"

#include <stdexcept>

namespace korvane::bridge {

namespace {

constexpr char escape = '%';
constexpr char hex_digits[] = "0123456789ABCDEF";

bool kept(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         byte == '_' || byte == '-';
}

// Upper-case digits only: with lower case allowed too, one name would have
// several tokens.
int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

}  // namespace

std::string subject_token(std::string_view name) {
  // A lone '%' cannot be mistaken for an escape, which has two digits after it; the name "%"
  // itself becomes "%25".
  if (name.empty()) return std::string(1, escape);
  std::string token;
  token.reserve(name.size());
  for (const char c : name) {
    // Where char is signed, a byte such as 0xC3 would be negative and index outside hex_digits;
    // unsigned, it gives digits 12 and 3, "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (kept(byte)) {
      token += c;
    } else {
      token += escape;
      token += hex_digits[byte >> 4];
      token += hex_digits[byte & 0x0F];
    }
  }
  return token;
}

std::optional<std::string> name_of_token(std::string_view token) {
  if (token == std::string_view(&escape, 1)) return std::string();
  if (token.empty()) return std::nullopt;
  std::string name;
  name.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    const auto byte = static_cast<unsigned char>(token[i]);
    if (kept(byte)) {
      name += token[i];
      continue;
    }
    // i is below the size, so the subtraction cannot wrap. "%2" leaves 2 bytes and is refused
    // before token[i + 2] is read; a '.' is refused here too, so a name never spans two tokens.
    if (token[i] != escape || token.size() - i < 3) return std::nullopt;
    const int high = hex_value(token[i + 1]);
    const int low = hex_value(token[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto decoded = static_cast<unsigned char>(high * 16 + low);
    // A byte that has a plain form is never escaped.
    if (kept(decoded)) return std::nullopt;
    name += static_cast<char>(decoded);
    // Skips the two digits; the loop's own ++i skips the '%'.
    i += 2;
  }
  return name;
}

std::optional<std::string> prefix_problem(std::string_view prefix) {
  if (prefix.empty()) return std::nullopt;
  if (prefix.back() != '.') return "the subject prefix must end with '.'";
  std::size_t token_start = 0;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto byte = static_cast<unsigned char>(prefix[i]);
    if (byte == '.') {
      // In "a..b" the first '.' sets token_start to 2, and the second sits at index 2: the token
      // between them is empty.
      if (i == token_start) return "the subject prefix has an empty token (two '.' in a row, or one first)";
      token_start = i + 1;
    } else if (byte <= ' ' || byte >= 0x7F || byte == '*' || byte == '>') {
      return "the subject prefix may hold only printable ASCII other than ' ', '*' and '>'";
    }
  }
  // An equal size is refused as well, because a token adds at least one byte.
  if (prefix.size() >= max_subject_size) return "the subject prefix is longer than a NATS subject can be";
  return std::nullopt;
}

SubjectMapping::SubjectMapping(std::string prefix) : prefix_(std::move(prefix)) {
  if (const auto problem = prefix_problem(prefix_)) throw std::invalid_argument(*problem);
}

std::string SubjectMapping::subject_of(std::string_view name) const { return prefix_ + subject_token(name); }

std::optional<std::string> SubjectMapping::name_of(std::string_view subject) const {
  // A subject that is just the prefix passes this test, but leaves an empty token, which
  // name_of_token() refuses.
  if (!subject.starts_with(prefix_)) return std::nullopt;
  return name_of_token(subject.substr(prefix_.size()));
}

}  // namespace korvane::bridge
