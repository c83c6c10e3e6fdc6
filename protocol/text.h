#pragma once
// Human-readable forms of messages, as the server's debug log shows them.

#include <string>
#include <string_view>

#include "protocol/wire.h"

namespace korvane {

std::string_view to_string(Version version);
std::string_view to_string(Origin origin);
std::string_view to_string(MessageType type);
std::string to_string(const Header& header);
std::string to_string(const Message& message);

}  // namespace korvane
