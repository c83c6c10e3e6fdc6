#include "protocol/encode.h"

#include <cstring>

namespace korvane {

std::span<const std::uint8_t> encode_message(std::vector<std::uint8_t>& send_buffer, const Header& header,
                                             std::span<const std::uint8_t> body) {
  const std::size_t length = header_size + body.size();
  // The buffer only ever grows; bytes past `length` are left from earlier
  // messages and are not part of the view.
  if (send_buffer.size() < length) send_buffer.resize(length);
  std::memcpy(send_buffer.data(), &header, header_size);
  if (!body.empty()) std::memcpy(send_buffer.data() + header_size, body.data(), body.size());
  return {send_buffer.data(), length};
}

}  // namespace korvane
