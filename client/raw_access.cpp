/*
 * Hands a caller's bytes to a connection's Impl and messages back, adding no header and checking
 * only the channel.
 */
#include "client/raw_access.h"

#include "client/impl.h"

namespace korvane {

// The one way in from outside the class: raw access needs the Impl.
struct ConnectionInternals {
  static Connection::Impl& of(Connection& connection) { return connection.impl(); }
};

void send_raw(Connection& connection, std::span<const std::uint8_t> message, std::uint8_t channel) {
  Connection::Impl& impl = ConnectionInternals::of(connection);
  // Reconnecting opens 2 channels, so 1 passes and 2 throws before the Impl gets the message.
  if (channel > 1) {
    throw Error(ErrorKind::invalid_argument, "cannot send on channel " + std::to_string(channel) + " to " +
                                                 impl.address + ": a connection has channels 0 and 1");
  }
  impl.send(message, channel);
}

std::optional<Bytes> receive_raw(Connection& connection, Timeout timeout) {
  // The timeout and an empty result pass through unchanged.
  return ConnectionInternals::of(connection).receive_raw(timeout);
}

}  // namespace korvane
