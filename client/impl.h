#pragma once
// The state behind a Connection: its ENet host and peer, what it has
// received and not handed out, the names it has resolved, and the account
// of what it has sent; with background servicing, its thread, mutex and
// reconnection. The parts that use it: impl.cpp (servicing and the bus's
// requests), close.cpp (the close rule), connect.cpp, connection.cpp (the
// public calls and their misuse check or lock), service_thread.cpp,
// reconnection.cpp, raw_access.cpp.

#include <korvane/client.h>

#include <enet/enet.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/deadline.h"
#include "client/send_account.h"
#include "protocol/name_hash.h"
#include "protocol/wire.h"

namespace korvane {

// A received message, kept as ENet handed it over: the bytes are copied
// once, into the Delivery or the Bytes handed out.
struct PacketDeleter {
  void operator()(ENetPacket* packet) const noexcept { enet_packet_destroy(packet); }
};
using Packet = std::unique_ptr<ENetPacket, PacketDeleter>;

// A received packet's number in order of arrival, kept in its userData
// (ours to use once ENet hands it over), so a request can tell what came
// after it whatever other threads take, and the inbox holds one pointer a
// message.
inline std::uint64_t arrival_of(const Packet& packet) { return reinterpret_cast<std::uintptr_t>(packet->userData); }

// What the connection is subscribed to, renewed on a reconnection: by name
// when the key was resolved from one, so that it follows the name's key.
struct Subscription {
  std::optional<std::string> name;
  std::shared_ptr<const DeliveryHandler> handler;  // null: deliveries go to the queue
};

// A publication held while reconnecting.
struct HeldPublication {
  std::optional<std::string> name;  // the key's name, when it has one
  TopicKey key;
  Bytes payload;
};

enum class LinkState {
  connected,
  waiting,     // for the next attempt to reconnect
  connecting,  // the handshake of an attempt is under way
  resolving,   // connected again, asking for every name's new key
};

// The reconnection's state (reconnection.cpp).
struct Reconnection {
  bool enabled = false;
  LinkState state = LinkState::connected;
  ENetAddress server{};
  Timeout connect_timeout = default_timeout;
  Timeout first_delay{100};
  Timeout longest_delay{5000};
  Timeout delay{100};  // the next wait's whole
  Clock::time_point next_attempt;
  Clock::time_point attempt_deadline;
  std::size_t attempts = 0;
  // Names asked for in the resolving state, and the keys that came back.
  std::vector<std::string> unresolved;
  std::unordered_map<std::string, TopicKey, NameHash, std::equal_to<>> resolved;
  std::deque<HeldPublication> held;
  std::size_t held_bytes = 0;
  std::size_t buffer_bytes = default_max_unacknowledged;
  std::size_t dropped_told = 0;  // of account.dropped, how much a state change named
  std::uint64_t completed = 0;   // reconnections so far: names may have new keys since
  std::minstd_rand random{std::random_device{}()};
};

struct KORVANE_NO_EXPORT Connection::Impl {
  ENetHost* host = nullptr;
  // Null once closed or lost.
  ENetPeer* peer = nullptr;
  std::string address;
  std::size_t max_unacknowledged = default_max_unacknowledged;
  std::optional<Timeout> linger;
  Timeout liveness = default_liveness;
  // How long the server may leave what was sent unanswered (see connect.cpp).
  std::uint32_t silence_ms = 0;
  // Since when (ENet's clock) something has awaited an acknowledgement.
  std::optional<std::uint32_t> awaited_since;
  // When (ENet's clock) the check last looked.
  std::optional<std::uint32_t> last_look;
  SendAccount account;
  // Lost is not the same as closed: what arrived before the loss is still
  // handed out, and only then is the loss reported.
  bool lost = false;
  // Whether connected() holds; atomic so that it can be asked from any thread.
  std::atomic<bool> open{true};
  // Set once an Error has named the bytes a loss or a close left
  // unacknowledged, so the destructor does not say it again.
  bool loss_told = false;
  // Held for the length of every call: a second thread finds it set.
  // (With background servicing, `mutex` is held instead.)
  std::atomic_flag busy;
  std::deque<Packet> inbox;
  std::uint64_t arrivals = 0;
  std::atomic<std::size_t> fanouts{0};  // how many of the inbox's messages are fanouts
  Bytes send_buffer;
  std::unordered_map<std::string, TopicKey, NameHash, std::equal_to<>> keys;
  std::unordered_map<TopicKey, std::string> names;
  std::optional<std::string> first_name;
  std::map<TopicKey, Subscription> subscriptions;  // by current key

  // --- background servicing (service_thread.cpp) ---
  bool background = false;
  // Guards everything above and below while the service thread runs.
  std::mutex mutex;
  // Told after each pass of the service thread: deliveries, acknowledgements
  // and losses may have come.
  std::condition_variable changed;
  std::thread service_thread;
  // Set before the thread starts and never changed, so any thread may read it.
  std::thread::id service_thread_id;
  int wake_fd = -1;
  // Set once a close has begun to stop the thread; never cleared.
  std::atomic<bool> stopping{false};
  // Held while stopping and joining the thread, for closes from two threads.
  std::mutex stop_mutex;
  bool serviced_by_thread = false;
  StateHandler on_state;
  // Gathered during a pass under the mutex, handed over after it.
  std::vector<std::pair<std::shared_ptr<const DeliveryHandler>, Delivery>> handed_deliveries;
  std::vector<std::pair<ConnectionState, std::string>> state_changes;
  Reconnection reconnection;

  Impl(ENetHost* host, ENetPeer* peer, std::string address, const ConnectOptions& options);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // Closes by the close rule when still connected, reporting a failure
  // through the close reporter, then frees the host: a connection given up
  // is never left for the server to time out.
  ~Impl();

  // --- impl.cpp: servicing and the bus's requests ---
  [[noreturn]] void throw_lost() const;
  void require_connected() const;
  // Services the host once, waiting until `deadline` at most (in slices of
  // `slice`), and queues what arrives. A lost connection is noted, not
  // thrown: the caller hands out what came before it first.
  void service(Clock::time_point deadline, Timeout slice = Timeout{10});
  // One read of the connected host, waiting at most `wait` ms for the
  // first event, then taking what else is ready; the loss noted, as above.
  void read_host(enet_uint32 wait);
  void queue(ENetPacket* received);
  void note_loss();
  // Sets the liveness bound on the (new) peer (connect.cpp).
  void apply_liveness();
  // After each service: true (and the peer reset) when the server has left
  // what was sent unanswered for longer than silence_ms.
  bool silent_too_long();
  void send(std::span<const std::uint8_t> message, std::uint8_t channel = 0);
  void send(MessageType type, TopicKey key, std::span<const std::uint8_t> payload = {});
  // The same without the state check, for the reconnection's own requests.
  void send_now(MessageType type, TopicKey key, std::span<const std::uint8_t> payload = {});
  bool room_for(std::size_t bytes) const;
  // Waits until `bytes` more fit under max_unacknowledged, servicing the
  // connection; throws timed_out at `deadline`.
  void make_room(std::size_t bytes, Clock::time_point deadline, Timeout timeout);
  void publish(TopicKey key, std::span<const std::uint8_t> payload, Clock::time_point deadline, Timeout timeout);
  TopicKey request_key(std::string_view name, Timeout timeout);
  TopicKey key_of(std::string_view name, Timeout timeout);
  void sync(Timeout timeout);
  void flush(Timeout timeout);
  std::optional<Delivery> take_delivery();
  std::optional<Delivery> receive(Timeout timeout);
  std::optional<Bytes> receive_raw(Timeout timeout);
  std::size_t process();
  std::size_t unacknowledged() const noexcept;

  void subscribe(TopicKey key, std::shared_ptr<const DeliveryHandler> handler);
  void unsubscribe(TopicKey key);
  std::optional<std::string> name_of(TopicKey key) const;

  // --- service_thread.cpp ---
  void start_servicing();
  // Stops and joins the service thread, if any; throws Error (misuse) when
  // called on it. Call without holding `mutex`, and tell `changed` once the
  // close that follows is done: calls of other threads wait for it.
  void stop_servicing();
  void run_service();
  // One pass of the service thread, under `mutex`.
  void service_pass();
  int next_wait_ms() const;

  // --- reconnection.cpp ---
  bool reconnecting() const { return reconnection.enabled && reconnection.state != LinkState::connected; }
  void begin_reconnecting();
  void reconnect_step();
  void schedule_attempt();
  void on_reconnected_peer();
  void finish_reconnection();
  // Holds a publication while reconnecting; throws lost when the buffer is full.
  void hold(TopicKey key, std::span<const std::uint8_t> payload);
  std::string dropped_since_told();

  // --- close.cpp: the close rule ---
  void disconnect(Timeout timeout);
  [[noreturn]] void throw_lost_in_close() const;
  // The destructor's close: never throws, reports instead.
  void close_quietly() noexcept;
};

}  // namespace korvane
