#include "protocol/encode.h"

#include <cstring>

namespace korvane {

std::span<const std::uint8_t> encode_message(std::vector<std::uint8_t>& send_buffer, const Header& header,
                                             std::span<const std::uint8_t> body) {
  const std::size_t length = header_size + body.size();
  // Shrinking keeps the storage, so once the buffer has held the largest
  // message nothing is allocated any more; and the buffer holds this message
  // alone, with nothing of a longer one left behind it.
  send_buffer.resize(length);
  std::memcpy(send_buffer.data(), &header, header_size);
  if (!body.empty()) std::memcpy(send_buffer.data() + header_size, body.data(), body.size());
  return {send_buffer.data(), length};
}

}  // namespace korvane
