#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/wire.h"

namespace korvane {

// Encodes header and body into `send_buffer` and returns a view of the
// result, valid until the next encoding into the same buffer. The buffer
// keeps its storage, so once it has held the largest message nothing is
// allocated any more.
std::span<const std::uint8_t> encode_message(std::vector<std::uint8_t>& send_buffer, const Header& header,
                                             std::span<const std::uint8_t> body);

}  // namespace korvane
