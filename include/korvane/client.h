#pragma once
// Korvane's client library: one connection to a Korvane server, with the
// bus's requests on top (topic names to keys, subscribe, publish, receive).
//
// Every call that waits takes a timeout and never waits longer; every
// failure throws korvane::Error with one line naming what failed and where
// ("cannot connect to 127.0.0.1:6767 within 2 s").
//
// Threads: a Connection is used from one thread at a time. Different
// connections may be used from different threads at once.
//
// Event loops: native_handle() is the connection's UDP socket. Wait on it
// for reading (level-triggered) next to your other descriptors, with a
// timeout of at most `process_interval`, and call poll() whenever the wait
// ends, until it returns nothing. Neither process() nor poll() ever blocks.
//
// Nothing here names ENet: an application compiles with Korvane's include
// directory alone, and links libkorvane-client (or the static archive and
// ENet).

#include <korvane/export.h>
#include <korvane/version.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// The key the server gives a topic name; keys are per server, names are
// what servers share.
using TopicKey = std::uint64_t;
// A wait's longest duration. Waits longer than a day are cut to a day.
using Timeout = std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t default_port = 6767;
inline constexpr Timeout default_timeout{2000};
// The longest an event loop should let a connection go unserviced: ENet's
// acknowledgements, retransmissions and pings run only inside its calls.
inline constexpr Timeout process_interval{100};
// The largest payload one message can carry: the server's host accepts
// messages up to 32 MiB, the 16-byte header included.
inline constexpr std::size_t max_payload_size = 32 * 1024 * 1024 - 16;
// Asked for by sync() when the connection has resolved no topic name: any
// name serves, and asking again for a known name costs the server nothing.
// The first request for it on a server registers it there, using one key.
inline constexpr std::string_view sync_probe = "korvane.sync";

// Every failure of the library: refused or lost connections, waits that
// ran out, sends that the network refused, calls on a closed connection.
class KORVANE_EXPORT Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // Defined in the library, so that its type information lives there once
  // and an application catches the very type the library throws.
  ~Error() override;
};

// A publication as a subscriber receives it.
struct Delivery {
  TopicKey key = 0;
  // The topic's name when this connection resolved the key itself (by
  // topic_key, or by subscribing or publishing by name); std::nullopt for
  // a key it only knows as a number, even if another connection named it.
  std::optional<std::string> topic;
  Bytes payload;
};

// The library's version, "MAJOR.MINOR.PATCH": that of the library the
// program runs with, which KORVANE_VERSION_STRING may not be.
KORVANE_EXPORT const char* version() noexcept;

class KORVANE_EXPORT Connection {
 public:
  // Connects to host:port, waiting at most `timeout` for the server to
  // answer. A host name is resolved first, by the system's resolver and
  // with its own limits; an IPv4 address needs no lookup. Throws Error.
  static Connection connect(const std::string& host = "127.0.0.1", std::uint16_t port = default_port,
                            Timeout timeout = default_timeout);

  // A moved-from Connection is closed: its calls throw Error, except
  // connected(), pending() and address(), which say so.
  Connection(Connection&& other) noexcept;
  // Disconnects the connection replaced, as the destructor does.
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Disconnects gracefully if still connected, waiting at most a second;
  // never throws. Call disconnect() first to know whether it succeeded.
  ~Connection();

  // The key of a topic name. The first call for a name asks the server
  // (a topic_request answered by its topic_response) and waits at most
  // `timeout`; later calls answer from the connection's cache at once.
  // Throws Error when no answer comes in time or the connection is lost.
  TopicKey topic_key(std::string_view name, Timeout timeout = default_timeout);

  // Subscribe and unsubscribe. The server acknowledges neither: sync()
  // proves they have taken effect. By name, the key is resolved first as
  // topic_key() does (and may wait as long). Throws Error.
  void subscribe(TopicKey key);
  void subscribe(std::string_view topic, Timeout timeout = default_timeout);
  void unsubscribe(TopicKey key);
  void unsubscribe(std::string_view topic, Timeout timeout = default_timeout);

  // Publishes a payload of at most max_payload_size bytes to every other
  // client subscribed to the topic; a longer one throws Error before
  // anything is sent. By name, the key is resolved first, as topic_key()
  // does. A publication leaves at once as far as ENet's window allows
  // (about 64 KiB unacknowledged); the rest leaves while the connection is
  // serviced (by any call that waits, process() or poll()), so a publisher
  // that only sends should sync() now and then. Throws Error.
  void publish(TopicKey key, std::span<const std::uint8_t> payload);
  void publish(TopicKey key, std::string_view payload);
  void publish(std::string_view topic, std::span<const std::uint8_t> payload, Timeout timeout = default_timeout);
  void publish(std::string_view topic, std::string_view payload, Timeout timeout = default_timeout);

  // A round trip through the server. It handles one client's messages in
  // order, so once this returns, every subscribe, unsubscribe and publish
  // sent before it has taken effect. `probe` is a topic name to ask for;
  // without one, the first name this connection resolved, or sync_probe.
  // Waits at most `timeout`; throws Error.
  void sync(Timeout timeout = default_timeout);
  void sync(std::string_view probe, Timeout timeout);

  // The next publication received, waiting at most `timeout` for one;
  // nothing when none came in time. A zero timeout reads what has arrived
  // and does not wait. Publications that arrived before the connection was
  // lost are still handed out; once none is left, throws Error saying the
  // connection was lost (and after disconnect(), that it is not connected).
  std::optional<Delivery> receive(Timeout timeout);

  // Event-loop integration. The UDP socket to wait on for reading: the same
  // descriptor for the connection's whole life, closed when the Connection
  // is destroyed. Wait on it level-triggered: one call reads a bounded
  // batch of datagrams and may leave more for the next. Do not read from
  // it or close it yourself. Throws Error only on a moved-from Connection.
  int native_handle() const;
  // Services the connection once without waiting: sends what is queued
  // (acknowledgements included), reads what has arrived. Returns how many
  // publications are waiting. Throws Error when the connection is lost and
  // no publication is left to hand out, or after disconnect().
  std::size_t process();
  // The next publication waiting, servicing the connection once if none is:
  // the same as receive(Timeout{0}). Never waits; throws as receive() does.
  std::optional<Delivery> poll();
  // Publications received and not yet handed out; never throws.
  std::size_t pending() const;

  // Raw access, for tools and tests: sends bytes as one reliable message
  // on `channel` (0 or 1), and receives the next message of any type,
  // whole, waiting at most `timeout`. Throw Error as the calls above do.
  void send_raw(std::span<const std::uint8_t> message, std::uint8_t channel = 0);
  std::optional<Bytes> receive_raw(Timeout timeout);

  // Waits until the server has acknowledged everything sent so far, then
  // says goodbye and closes the connection; waits at most `timeout` in all.
  // Throws Error when that proof does not come in time, or when the
  // connection was lost before: messages sent may then not have arrived. A
  // goodbye that goes unanswered after that proof is no error. Publications
  // received meanwhile can still be taken with receive(); calling it again
  // once disconnected does nothing.
  void disconnect(Timeout timeout = default_timeout);

  // False once disconnected, lost, or moved from.
  bool connected() const;
  // "host:port", as messages name the server.
  const std::string& address() const;

 private:
  struct Impl;
  KORVANE_NO_EXPORT explicit Connection(std::unique_ptr<Impl> impl);
  KORVANE_NO_EXPORT Impl& impl() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
