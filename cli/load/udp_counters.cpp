/*
 * Reads one UDP drop counter from the kernel's text table by finding its column name and taking
 * the value at the same position, so added or reordered columns do no harm.
 */
#include "cli/load/udp_counters.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::load {

namespace {

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

}  // namespace

std::optional<std::uint64_t> udp_receive_buffer_errors() {
  std::ifstream in("/proc/net/snmp");
  // The Udp: section is two lines: the column names, then their values.
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    // Matches only at the start of the line, colon included, which keeps UdpLite: lines out.
    if (line.rfind("Udp:", 0) != 0) continue;
    if (names.empty()) {
      names = words(line);
      continue;
    }
    const std::vector<std::string> values = words(line);
    // Word 0 is the "Udp:" label on both lines.
    for (std::size_t i = 1; i < names.size() && i < values.size(); ++i) {
      if (names[i] != "RcvbufErrors") continue;
      try {
        return std::stoull(values[i]);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace korvane::load
