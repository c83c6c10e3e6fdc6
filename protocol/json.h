#pragma once
// JSON text for bytes that came off the wire (topic names, payloads, host
// names), for the tool's and the load generator's JSON output.

#include <string>
#include <string_view>

namespace korvane {

// A JSON string literal, quotes included. Control characters and DEL are
// escaped; bytes that are not valid UTF-8 become U+FFFD, so the result is
// always valid JSON, whatever the bytes.
std::string json_string(std::string_view text);

}  // namespace korvane
