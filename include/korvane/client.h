#pragma once
// Korvane's client library: one connection to a Korvane server, with the
// bus's requests on top (topic names to keys, subscribe, publish, receive).
//
// Every call that waits takes a timeout and never waits longer; every
// failure throws korvane::Error with one line naming what failed and where
// ("cannot connect to 127.0.0.1:6767 within 2 s: ..."), and a kind() that
// says which sort of failure it is.
//
// Threads: a Connection is used from one thread at a time; a call made
// while another thread is inside a call on the same connection throws
// Error of kind misuse rather than corrupting it. Different connections may
// be used from different threads at once. With background servicing
// (ConnectOptions::background) every call may be made from any thread.
//
// Servicing: ENet acknowledges, retransmits and pings only while the
// connection is serviced. By default that happens inside this library's
// calls (every call that sends or waits, process() and poll()): a
// connection nobody services for about 5 s is dropped by the server, and
// the loss of the server is noticed only while serviced. With background
// servicing, a thread of the connection's own does it all the time.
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
#include <functional>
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
// The longest topic name a server answers for; a longer one is refused
// before it is sent.
inline constexpr std::size_t max_topic_name_size = 65535;
// How many bytes a connection lets go unacknowledged by the server before
// a publish waits for room (back-pressure), counting ENet's bookkeeping of
// about 200 bytes a message, so that many small messages weigh what they
// cost; a message of max_payload_size always fits, alone.
inline constexpr std::size_t default_max_unacknowledged = 16 * 1024 * 1024;
// A server that vanishes or stops answering is noticed within this, on a
// healthy loopback or LAN, while the connection is serviced.
inline constexpr Timeout default_liveness{3000};
// Asked for by sync() when the connection has resolved no topic name: any
// name serves, and asking again for a known name costs the server nothing.
// The first request for it on a server registers it there, using one key.
inline constexpr std::string_view sync_probe = "korvane.sync";

// What sort of failure an Error is.
enum class ErrorKind {
  timed_out,         // a wait ran out (a reply, room to publish, an acknowledgement)
  unreachable,       // no connection could be made (no answer, unknown host)
  lost,              // the connection was lost (server gone, stopped or dropped us)
  closed,            // the connection was disconnected or moved from
  too_large,         // a payload or topic name over its limit; nothing was sent
  invalid_argument,  // a setting or argument that cannot be used (KORVANE_PORT, channel)
  misuse,            // a call while another thread is inside one on the same connection
};

// "timed out", "unreachable", "lost", "closed", "too large",
// "invalid argument", "misuse".
KORVANE_EXPORT const char* to_string(ErrorKind kind) noexcept;

// Every failure of the library, as one line, with its kind.
class KORVANE_EXPORT Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& what);
  // Defined in the library, so that its type information lives there once
  // and an application catches the very type the library throws.
  ~Error() override;

  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// The port a client uses when none is given: the leading decimal number of
// KORVANE_PORT after blanks, read as the server reads it ("7000abc" is
// 7000), so one export points the server and every client at the same
// port; default_port when the variable is not set. Throws Error (kind
// invalid_argument), naming the variable and its value, when it gives no
// port from 1 to 65535 (0, junk, out of range).
KORVANE_EXPORT std::uint16_t port_from_environment();

// The close rule: how long a close waits for `unacknowledged` bytes to be
// acknowledged by the server: `base` plus a second per MiB (a millisecond
// per KiB), which leaves room for the slowest rate ENet keeps up on a
// healthy network; at most `linger` when one is given.
KORVANE_EXPORT Timeout close_wait(std::size_t unacknowledged, Timeout base = default_timeout,
                                  std::optional<Timeout> linger = std::nullopt) noexcept;

// Where a close that nobody can be told about goes wrong (the destructor,
// or an assignment over a connection) the library reports it once, through
// this handler, with one line naming the server and the bytes not
// acknowledged. The default writes that line to standard error, prefixed
// with "korvane: ". Returns the handler replaced; an empty one restores the
// default. The handler is called on the thread that closes the connection
// and must not throw.
using CloseReporter = std::function<void(const std::string& message)>;
KORVANE_EXPORT CloseReporter set_close_reporter(CloseReporter reporter);

// What a connection with background servicing tells its state handler.
enum class ConnectionState {
  connected,    // the service thread has started on a new connection
  lost,         // the connection was lost (a gap in deliveries may follow)
  reconnected,  // connected again: names resolved again, subscriptions renewed
};

// "connected", "lost", "reconnected".
KORVANE_EXPORT const char* to_string(ConnectionState state) noexcept;

// A publication as a subscriber receives it.
struct Delivery;

// Called on the service thread with each change of state, and `detail`, a
// line saying what happened ("connection to 127.0.0.1:6767 lost: ...").
// As a delivery handler (see subscribe), it may call the connection but
// must not throw (a call that needs the server throws lost while
// reconnecting), nor close or destroy the connection.
using StateHandler = std::function<void(ConnectionState state, const std::string& detail)>;
// Called on the service thread with each delivery of a subscription made
// with it. The delivery is the handler's: one that keeps it moves it away
// rather than copying (a handler taking `const Delivery&` serves as well).
using DeliveryHandler = std::function<void(Delivery delivery)>;

// How to connect, and how the connection behaves.
struct ConnectOptions {
  std::string host = "127.0.0.1";
  // 0: port_from_environment().
  std::uint16_t port = 0;
  // How long to wait for the server to answer.
  Timeout timeout = default_timeout;
  // Back-pressure: bytes sent and not yet acknowledged, at most (see
  // default_max_unacknowledged).
  std::size_t max_unacknowledged = default_max_unacknowledged;
  // A server that stops answering is noticed within this: the connection
  // pings the server every quarter of it when idle, and gives up on what it
  // sent once the rest of it passes unanswered. At least 100 ms.
  Timeout liveness = default_liveness;
  // When set, the longest a close waits for acknowledgements, whatever the
  // close rule allows (see close_wait).
  std::optional<Timeout> linger;

  // Background servicing: one thread of the connection's own keeps it alive
  // (acknowledgements, pings, retransmissions) whether or not the
  // application calls anything. It sleeps on the socket and a wake-up
  // descriptor, so an idle connection costs no measurable CPU. Every call
  // may then be made from any thread at once (no misuse error); deliveries
  // wait in a queue for receive(), or go to the handler given with their
  // subscription, called on the service thread. native_handle() is not for
  // waiting on then: the service thread reads the socket.
  bool background = false;

  // Reconnection (implies background): when the connection is lost, the
  // service thread connects again, after `reconnect_delay` doubled after
  // each failed attempt up to `reconnect_delay_max`, each wait taken at
  // random between its half and its whole (so that clients of a restarted
  // server do not all come back at once). Once connected it resolves every
  // topic name again (a restarted server gives new keys), renews every
  // subscription, sends what was published meanwhile, in order, then says
  // reconnected. Meanwhile connected() is false; publish() holds up to
  // `reconnect_buffer` bytes of publications (headers included), then
  // throws Error (lost); subscribe/unsubscribe by key or by a known name
  // take effect at the reconnection; receive() waits; the calls that need
  // the server (sync, flush, topic_key of a new name) throw Error (lost).
  // What was in flight when the loss came may be lost, and so may what was
  // published elsewhere while disconnected: the state handler is told.
  bool reconnect = false;
  Timeout reconnect_delay{100};
  Timeout reconnect_delay_max{5000};
  std::size_t reconnect_buffer = default_max_unacknowledged;

  // With background servicing (and only then), told of each change of
  // state, on the service thread; see StateHandler.
  StateHandler on_state;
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
  // Connects as `options` say, waiting at most options.timeout for the
  // server to answer. A host name is resolved first, by the system's
  // resolver and with its own limits; an IPv4 address needs no lookup.
  // Throws Error: unreachable when the server does not answer in time (no
  // server there, or one already serving its 8 clients) or the host cannot
  // be resolved; invalid_argument for a port taken from a bad KORVANE_PORT.
  static Connection connect(const ConnectOptions& options);
  // The same with the other options at their defaults; without a port,
  // port_from_environment().
  static Connection connect(const std::string& host = "127.0.0.1", std::optional<std::uint16_t> port = std::nullopt,
                            Timeout timeout = default_timeout);

  // A moved-from Connection is closed: its calls throw Error (kind closed),
  // except connected(), pending(), unacknowledged() and address(), which
  // say so.
  Connection(Connection&& other) noexcept;
  // Closes the connection replaced, as the destructor does.
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes by the close rule when still connected, as disconnect() does,
  // and never throws: when the wait runs out, or the connection was lost
  // with bytes unacknowledged, it says so once through the close reporter
  // (see set_close_reporter). Call disconnect() first to handle that
  // yourself.
  ~Connection();

  // The key of a topic name. The first call for a name asks the server
  // (a topic_request answered by its topic_response) and waits at most
  // `timeout`; later calls answer from the connection's cache at once.
  // Throws Error: timed_out when no answer comes in time, too_large for a
  // name over max_topic_name_size bytes (nothing is sent), lost, closed.
  TopicKey topic_key(std::string_view name, Timeout timeout = default_timeout);

  // Subscribe and unsubscribe. The server acknowledges neither: sync()
  // proves they have taken effect. By name, the key is resolved first as
  // topic_key() does (and may wait as long). Throws Error.
  void subscribe(TopicKey key);
  void subscribe(std::string_view topic, Timeout timeout = default_timeout);
  // With background servicing only: each delivery of the subscription goes
  // to `handler`, called on the service thread, instead of the queue that
  // receive() reads. The handler must not throw (an exception from it ends
  // the program, as one escaping a thread does), nor disconnect or destroy
  // the connection; it may publish, subscribe and unsubscribe. While it
  // runs, the connection is not serviced: hand long work to another thread.
  // Subscribing again replaces the handler; unsubscribing removes it.
  // Throws Error (invalid_argument) on a connection serviced by its caller.
  void subscribe(TopicKey key, DeliveryHandler handler);
  void subscribe(std::string_view topic, DeliveryHandler handler, Timeout timeout = default_timeout);
  void unsubscribe(TopicKey key);
  void unsubscribe(std::string_view topic, Timeout timeout = default_timeout);

  // Publishes a payload of at most max_payload_size bytes to every other
  // client subscribed to the topic; a longer one throws Error (too_large)
  // before anything is sent. By name, the key is resolved first, as
  // topic_key() does. A publication leaves at once as far as ENet's window
  // allows (about 64 KiB unacknowledged); the rest leaves while the
  // connection is serviced. Back-pressure: when the publication would take
  // the bytes unacknowledged past the connection's max_unacknowledged, the
  // call services the connection until there is room, waiting at most
  // `timeout` (which by name covers the name's resolution too), then
  // throws Error (timed_out) without sending. Throws Error.
  void publish(TopicKey key, std::span<const std::uint8_t> payload, Timeout timeout = default_timeout);
  void publish(TopicKey key, std::string_view payload, Timeout timeout = default_timeout);
  void publish(std::string_view topic, std::span<const std::uint8_t> payload, Timeout timeout = default_timeout);
  void publish(std::string_view topic, std::string_view payload, Timeout timeout = default_timeout);

  // A round trip through the server. It handles one client's messages in
  // order, so once this returns, every subscribe, unsubscribe and publish
  // sent before it has taken effect. `probe` is a topic name to ask for;
  // without one, the first name this connection resolved, or sync_probe.
  // Waits at most `timeout`; throws Error.
  void sync(Timeout timeout = default_timeout);
  void sync(std::string_view probe, Timeout timeout);

  // Services the connection until the server has acknowledged everything
  // sent so far (no round trip through the server: it proves arrival, not
  // that the server has handled it yet, which sync() proves). Waits at most
  // `timeout`, then throws Error (timed_out) naming the bytes still
  // unacknowledged; throws lost when the connection is lost first.
  void flush(Timeout timeout = default_timeout);
  // Bytes sent (or queued to be sent) and not yet acknowledged by the
  // server, headers included. After a loss, or a close that ran out of
  // time, the bytes that never were: they are lost (with reconnection,
  // until reconnected; the state handler was told). Never throws, never
  // waits.
  std::size_t unacknowledged() const noexcept;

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

  // With background servicing, closing first stops and joins the service
  // thread (so it must not be done from a handler); calls that other
  // threads are waiting in then wait for the close, and throw Error
  // (closed) once it is done. Then:
  // Closes by the close rule: waits until the server has acknowledged
  // everything sent so far, for at most close_wait(what is unacknowledged,
  // with its bookkeeping; default_timeout; linger), then says goodbye and
  // closes the connection.
  // Throws Error when that proof does not come in time (timed_out, naming
  // the bytes not acknowledged), or when the connection was lost before
  // (lost): messages sent may then not have arrived. The connection is
  // closed either way. A goodbye that goes unanswered after that proof is
  // no error. Publications received meanwhile can still be taken with
  // receive(); calling it again once disconnected does nothing.
  void disconnect();
  // The same, waiting at most `timeout` in all, whatever the close rule
  // and linger say.
  void disconnect(Timeout timeout);

  // False once disconnected, moved from, or lost — as soon as the loss is
  // known, which is while the connection is serviced (inside a call, or
  // all the time with background servicing); with reconnection, true again
  // once reconnected.
  bool connected() const;
  // Whether a service thread looks after the connection (ConnectOptions::background).
  bool background() const noexcept;
  // "host:port", as messages name the server.
  const std::string& address() const;

  // The library's own state, opaque here.
  struct Impl;

 private:
  friend struct ConnectionInternals;
  KORVANE_NO_EXPORT explicit Connection(std::unique_ptr<Impl> impl);
  KORVANE_NO_EXPORT Impl& impl() const;

  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane
