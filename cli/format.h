#pragma once
// How `korvane sub` shows a received message: as a text line, as hex, or as
// one JSON object per message. Pure functions of the bytes, no I/O.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/wire.h"

namespace korvane::cli {

enum class OutputFormat { text, hex, json };

// Valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF)
// holding no control character (U+0000-U+001F, U+007F-U+009F): such a
// payload prints as one line of text as it is.
bool is_text(std::span<const std::uint8_t> bytes);

// Lower-case hex digits, two per byte, no separators.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Standard base64 with padding.
std::string to_base64(std::span<const std::uint8_t> bytes);

// The line (line feed included) that shows one received message. `label`
// names the subscription the message came through (a topic name or
// "key K"); `named` says whether it is a topic name, which JSON shows as
// "topic" (null otherwise). Text and hex lines start with "label: " only
// when `prefix` is set, i.e. when more than one subscription is live.
std::string format_message(OutputFormat format, std::string_view label, bool named, TopicKey key,
                           std::span<const std::uint8_t> payload, bool prefix);

}  // namespace korvane::cli
