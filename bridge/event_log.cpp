/*
 * Puts each log line together in memory before writing it to standard error, and turns arbitrary
 * bytes into text that stays on one line.
 */
#include "bridge/event_log.h"

#include <unistd.h>

#include <cerrno>

namespace korvane::bridge {

void log_event(std::string_view message) {
  std::string line;
  // 16 characters of prefix and the newline.
  line.reserve(message.size() + 17);
  line += "korvane-bridge: ";
  line += message;
  line += '\n';
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A short write goes on from where it stopped.
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

std::string printable(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    // Unsigned, so that byte 0xE9 gives the digits e and 9; a negative char would index outside
    // the table.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= ' ' && byte < 0x7F && byte != '\\') {
      text += c;
    } else {
      text += "\\x";
      text += digits[byte >> 4];
      text += digits[byte & 0x0F];
    }
  }
  return text;
}

}  // namespace korvane::bridge
