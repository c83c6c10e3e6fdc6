/*
 * Drives publish and fan-out load against a server from one thread and measures what comes back.
 * Each simulated client has an ENet host of its own, and publishing starts only once all of them
 * know the topic's key and the subscribers have confirmed their subscriptions. One loop then
 * alternates between publishing and servicing sockets. Arriving stamps feed a ledger, whose
 * progress opens the sending window again, and a latency histogram. The loop ends when the
 * expected deliveries are in or nothing has moved for the timeout, and the clients then disconnect
 * in order.
 */
#include "bench/load.h"

#include <enet/enet.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "bench/stamp.h"
#include "bench/udp_counters.h"
#include "enet_support/peer.h"
#include "protocol/encode.h"
#include "protocol/wire.h"

namespace korvane::bench {

namespace {

// Sends per publisher per pass of the loop, so that a wide window cannot
// keep the loop from reading what has arrived meanwhile.
constexpr std::uint64_t burst_limit = 256;
// A client host with nothing to read is still serviced this often, for
// ENet's timers (retransmissions, pings).
constexpr std::uint64_t idle_service_ns = 1'000'000;
// A run shorter than this shows no progress line at all.
constexpr std::uint64_t progress_after_ns = 1'000'000'000;
constexpr std::uint64_t progress_every_ns = 250'000'000;

// Switches units below one second: 0.25 gives "250 ms", 2.5 gives "2.5 s".
std::string seconds_text(double seconds) {
  char text[32];
  if (seconds < 1) {
    std::snprintf(text, sizeof text, "%.0f ms", seconds * 1000);
  } else {
    std::snprintf(text, sizeof text, "%g s", seconds);
  }
  return text;
}

// A client only moves forward through these. A publisher goes from asking_key straight to ready,
// as it needs nothing but the key; a subscriber passes through confirming while its second topic
// request is under way.
enum class Stage { connecting, asking_key, confirming, ready };

// Plain handles that are copied into endpoints_ by value; Load's destructor releases them, not
// this struct.
struct Endpoint {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  bool publisher = false;
  std::size_t index = 0;  // among the publishers, or among the subscribers
  Stage stage = Stage::connecting;
  // Set once the peer is gone; service() then leaves the endpoint alone and the destructor does
  // not reset the peer.
  bool closed = false;
  std::uint64_t serviced_ns = 0;
};

class Load {
 public:
  explicit Load(const LoadOptions& options);
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  LoadResult run();

 private:
  void open();
  void set_up();
  // Sends what the window, the rate and the count allow; false once every
  // publisher has sent its last publication.
  bool publish_some(std::uint64_t now);
  void service(Endpoint& endpoint);
  // Services the hosts that have something to read, and any host that has
  // waited too long: one epoll call instead of a read on every socket.
  void service_ready(std::uint64_t now);
  void on_receive(Endpoint& endpoint, const std::uint8_t* data, std::size_t length);
  void on_topic_response(Endpoint& endpoint, const Message& message);
  void send(Endpoint& endpoint, std::span<const std::uint8_t> message);
  void show_progress(std::uint64_t now, bool last);
  // The run itself; run() adds the orderly goodbye when it fails.
  LoadResult measure();
  // Disconnects every client in order, waiting a short while for the
  // server to confirm.
  void close() noexcept;

  LoadOptions options_;
  std::string address_;
  std::vector<Endpoint> endpoints_;
  std::vector<std::uint8_t> encode_buffer_;
  // Empty until the first topic_response; each later response must name the same key.
  std::optional<TopicKey> key_;
  int epoll_fd_ = -1;
  // Makes service() take a disconnect as expected and drop what still arrives.
  bool closing_ = false;

  // Publishing.
  std::vector<std::vector<std::uint8_t>> messages_;  // one publish message per publisher, restamped per send
  // Publications sent per publisher, which is also the next sequence number: at 10, sequences 0 to
  // 9 are out.
  std::vector<std::uint64_t> sent_;
  // The origin for the duration, the rate, the progress line and the elapsed time.
  std::uint64_t first_send_ns_ = 0;
  // 0 means that nothing has been delivered yet.
  std::uint64_t last_delivery_ns_ = 0;
  std::uint64_t unexpected_ = 0;
  DeliveryLedger ledger_;
  LatencyHistogram latency_;

  std::uint64_t last_progress_ns_ = 0;
  bool progress_shown_ = false;
};

Load::Load(const LoadOptions& options)
    : options_(options),
      address_(options.host + ":" + std::to_string(options.port)),
      sent_(static_cast<std::size_t>(options.publishers)),
      ledger_(static_cast<std::size_t>(options.subscribers), static_cast<std::size_t>(options.publishers)) {}

// Also runs when open() threw halfway, since the constructor had finished by then; hence the
// checks for handles that were never set.
Load::~Load() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  for (Endpoint& endpoint : endpoints_) {
    if (endpoint.peer != nullptr && !endpoint.closed) enet_peer_reset(endpoint.peer);
    if (endpoint.host != nullptr) enet_host_destroy(endpoint.host);
  }
}

void Load::open() {
  ENetAddress address{};
  if (enet_address_set_host(&address, options_.host.c_str()) != 0) {
    throw LoadError("cannot resolve host " + options_.host);
  }
  address.port = options_.port;

  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw LoadError("cannot create an epoll instance");

  // Subscribers first, so that they are early in the server's connect order
  // as well; the order only decides who is served first.
  const int clients = options_.subscribers + options_.publishers;
  for (int i = 0; i < clients; ++i) {
    Endpoint endpoint;
    endpoint.publisher = i >= options_.subscribers;
    // With 3 subscribers and 2 publishers, i = 2 is subscriber 2, i = 3 is publisher 0 and i = 4
    // is publisher 1.
    endpoint.index = static_cast<std::size_t>(endpoint.publisher ? i - options_.subscribers : i);
    endpoint.host = enet_host_create(nullptr, 1, 2, 0, 0);
    if (endpoint.host == nullptr) throw LoadError("cannot create a client host for " + address_);
    // The result is not checked: the kernel may grant a smaller buffer, and the run goes on with
    // that.
    enet_socket_set_option(endpoint.host->socket, ENET_SOCKOPT_RCVBUF, client_receive_buffer);
    epoll_event interest{};
    interest.events = EPOLLIN;
    // An index rather than a pointer, because endpoints_ may move its elements as it grows.
    interest.data.u64 = endpoints_.size();
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, endpoint.host->socket, &interest) != 0) {
      // This host is not in endpoints_ yet, so the destructor would not find it.
      enet_host_destroy(endpoint.host);
      throw LoadError("cannot watch a client socket");
    }
    // Stored before connecting, so that the destructor frees the host if the connect fails.
    endpoints_.push_back(endpoint);
    endpoints_.back().peer = enet_host_connect(endpoints_.back().host, &address, 2, 0);
    if (endpoints_.back().peer == nullptr) throw LoadError("cannot connect to " + address_);
  }
}

// Services the endpoints in turn without sleeping until all are ready. The deadline is looked at
// only after a full pass, so a pass that completes the set-up counts even if it ends late.
void Load::set_up() {
  const std::uint64_t deadline = now_ns() + to_ns(options_.timeout);
  for (;;) {
    bool ready = true;
    for (Endpoint& endpoint : endpoints_) {
      service(endpoint);
      ready = ready && endpoint.stage == Stage::ready;
    }
    if (ready) return;
    if (now_ns() > deadline) break;
  }
  // One client still without a connection is enough to blame the connection; otherwise all are
  // connected and an answer about the topic is what is lacking.
  const bool connecting = std::any_of(endpoints_.begin(), endpoints_.end(),
                                      [](const Endpoint& e) { return e.stage == Stage::connecting; });
  if (connecting) throw LoadError("cannot connect to " + address_ + " within " + seconds_text(options_.timeout));
  throw LoadError("no topic_response from " + address_ + " within " + seconds_text(options_.timeout));
}

// Callers flush the host themselves after the last message of a batch, so a burst need not cost
// one flush per message.
void Load::send(Endpoint& endpoint, std::span<const std::uint8_t> message) {
  if (!enet::send_reliable(endpoint.peer, message)) {
    throw LoadError("cannot send a message of " + std::to_string(message.size()) + " bytes to " + address_);
  }
}

void Load::service(Endpoint& endpoint) {
  if (endpoint.closed) return;
  ENetEvent event;
  int result = enet_host_service(endpoint.host, &event, 0);
  while (result > 0) {
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        endpoint.stage = Stage::asking_key;
        send(endpoint, encode_message(encode_buffer_, client_header(MessageType::topic_request, 0),
                                      {reinterpret_cast<const std::uint8_t*>(options_.topic.data()),
                                       options_.topic.size()}));
        enet_host_flush(endpoint.host);
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        // Marked before any throw, so that the close() which run() makes after a failure does not
        // wait for this peer.
        endpoint.closed = true;
        if (closing_) return;
        if (endpoint.stage == Stage::connecting) throw LoadError("cannot connect to " + address_);
        throw LoadError("connection to " + address_ + " lost");
        return;
      case ENET_EVENT_TYPE_RECEIVE:
        if (!closing_) on_receive(endpoint, event.packet->data, event.packet->dataLength);
        // ENet passes ownership of the packet along with the event, so it is destroyed here even
        // when closing_ kept it from being read.
        enet_packet_destroy(event.packet);
        break;
      default:
        break;
    }
    // Takes further events that ENet has already queued, without going back to the socket, so a
    // busy host cannot hold the loop here indefinitely.
    result = enet_host_check_events(endpoint.host, &event);
  }
  if (result < 0) throw LoadError("network failure while talking to " + address_);
}

// Polls without blocking. If epoll_wait fails, count is -1, the first loop does nothing and the
// idle sweep still serves the hosts. Interest is level-triggered, so a socket left unread is
// reported again on the next pass.
void Load::service_ready(std::uint64_t now) {
  epoll_event ready[max_clients];
  const int count = epoll_wait(epoll_fd_, ready, static_cast<int>(max_clients), 0);
  for (int i = 0; i < count; ++i) {
    Endpoint& endpoint = endpoints_[ready[i].data.u64];
    service(endpoint);
    endpoint.serviced_ns = now;
  }
  for (Endpoint& endpoint : endpoints_) {
    // A host serviced just above has a difference of 0 and is skipped; one last serviced at 5 ms
    // gets its turn again from 6 ms on.
    if (now - endpoint.serviced_ns < idle_service_ns) continue;
    service(endpoint);
    endpoint.serviced_ns = now;
  }
}

// Sorts what a client receives: topic responses go to the handshake, fanouts that fit this run go
// to the ledger, and the rest is only counted as unexpected.
void Load::on_receive(Endpoint& endpoint, const std::uint8_t* data, std::size_t length) {
  if (length < header_size) {
    ++unexpected_;
    return;
  }
  const Message message = view_message(data, length);
  if (message.header.type == MessageType::topic_response) {
    on_topic_response(endpoint, message);
    return;
  }
  // The payload size is compared before read_stamp, which gets no length to check for itself. A
  // publisher never subscribes, so a fanout reaching one is unexpected.
  const bool fanout = message.header.type == MessageType::fanout && !endpoint.publisher &&
                      endpoint.stage == Stage::ready && message.payload.size() == options_.size &&
                      key_ && topic_key_of(message.header) == *key_;
  if (!fanout) {
    ++unexpected_;
    return;
  }
  const Stamp stamp = read_stamp(message.payload.data());
  // The publisher is tested first because it indexes sent_ in the second test.
  if (stamp.publisher >= sent_.size() || stamp.sequence >= sent_[stamp.publisher]) {
    ++unexpected_;
    return;
  }
  // A delivery the ledger does not accept adds no latency sample and leaves last_delivery_ns_
  // alone.
  if (!ledger_.record(endpoint.index, stamp.publisher, stamp.sequence)) return;
  const std::uint64_t now = now_ns();
  // Clamped to 0, since the unsigned difference would otherwise wrap to a huge latency.
  latency_.record(now > stamp.send_ns ? now - stamp.send_ns : 0);
  last_delivery_ns_ = now;
}

void Load::on_topic_response(Endpoint& endpoint, const Message& message) {
  const std::string_view name(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
  if (name != options_.topic || (endpoint.stage != Stage::asking_key && endpoint.stage != Stage::confirming)) {
    ++unexpected_;
    return;
  }
  const TopicKey key = topic_key_of(message.header);
  // One key serves all publish messages and the matching of fanouts, so differing answers end the
  // run.
  if (key_ && *key_ != key) {
    throw LoadError("the server gave topic '" + options_.topic + "' two keys: " + std::to_string(*key_) + " and " +
                    std::to_string(key));
  }
  key_ = key;
  // A subscriber's first response does not stop here: it goes on to subscribe and ask again.
  if (endpoint.stage == Stage::confirming || endpoint.publisher) {
    endpoint.stage = Stage::ready;
    return;
  }
  // The server handles one client's messages in order, so once the second
  // topic_response is back the subscription is live.
  send(endpoint, encode_message(encode_buffer_, client_header(MessageType::subscribe, key), {}));
  send(endpoint, encode_message(encode_buffer_, client_header(MessageType::topic_request, 0),
                                {reinterpret_cast<const std::uint8_t*>(options_.topic.data()), options_.topic.size()}));
  enet_host_flush(endpoint.host);
  endpoint.stage = Stage::confirming;
}

// Each publisher's room is the smallest of what the limits leave it; a publisher with no room is
// passed over without ending the run.
bool Load::publish_some(std::uint64_t now) {
  const std::uint64_t since_start = now - first_send_ns_;
  if (options_.duration && since_start >= to_ns(*options_.duration)) return false;

  bool more = false;
  for (Endpoint& endpoint : endpoints_) {
    if (!endpoint.publisher) continue;
    const std::size_t pub = endpoint.index;
    std::uint64_t& sent = sent_[pub];
    // Counts from what reached_by_all reports, so the slowest subscriber holds the window back.
    // With a window of 100, 250 sent and 180 reached, 70 are in flight and the room is 30.
    const std::uint64_t in_flight = sent - ledger_.reached_by_all(pub);
    std::uint64_t room = in_flight < options_.window ? options_.window - in_flight : 0;
    if (options_.count) {
      room = std::min(room, *options_.count - sent);
      // Judged before sending: the pass that sends the last publication still returns true, and
      // the next one returns false.
      if (sent < *options_.count) more = true;
    } else {
      more = true;
    }
    if (options_.rate > 0) {
      // Publication k is due k / rate seconds after the start.
      const auto due = static_cast<std::uint64_t>(static_cast<double>(since_start) * 1e-9 * options_.rate) + 1;
      // At 1000 per second, 2.5 ms after the start, due is 2 + 1 = 3; with 1 sent, the room is at
      // most 2. A publisher that is ahead gets 0 instead of a wrapped difference.
      room = std::min(room, due > sent ? due - sent : 0);
    }
    // The last term keeps the sequence number within what a stamp may carry.
    room = std::min({room, burst_limit, max_sequence - sent});
    if (room == 0) continue;

    std::vector<std::uint8_t>& message = messages_[pub];
    for (std::uint64_t i = 0; i < room; ++i) {
      // The clock is read for each message, before the flush that follows the burst, so the
      // latency includes the wait for that flush.
      write_stamp(message.data() + header_size, Stamp{static_cast<std::uint16_t>(pub), sent, now_ns()});
      send(endpoint, message);
      ++sent;
    }
    enet_host_flush(endpoint.host);
  }
  return more;
}

void Load::show_progress(std::uint64_t now, bool last) {
  if (!options_.progress) return;
  if (last) {
    // Returns to the start of the line and erases it, so that later output starts on a clean one.
    if (progress_shown_) std::fputs("\r\033[K", stderr);
    return;
  }
  if (now - first_send_ns_ < progress_after_ns || now - last_progress_ns_ < progress_every_ns) return;
  last_progress_ns_ = now;
  progress_shown_ = true;
  std::uint64_t published = 0;
  for (const std::uint64_t sent : sent_) published += sent;
  // At least one second by now, because of the early return above, so the rate never divides by
  // zero.
  const double seconds = static_cast<double>(now - first_send_ns_) * 1e-9;
  std::fprintf(stderr, "\r\033[Kbench: %.1f s, %llu published, %llu delivered (%.0f/s)", seconds,
               static_cast<unsigned long long>(published), static_cast<unsigned long long>(ledger_.delivered()),
               static_cast<double>(ledger_.delivered()) / seconds);
  std::fflush(stderr);
}

// Asks for all disconnects first and then waits for them together, for one second at most. Peers
// that have not confirmed by then are reset by the destructor.
void Load::close() noexcept {
  closing_ = true;
  for (Endpoint& endpoint : endpoints_) {
    // The peer is null when open() failed in enet_host_connect.
    if (endpoint.closed || endpoint.peer == nullptr) {
      endpoint.closed = true;
      continue;
    }
    enet_peer_disconnect(endpoint.peer, 0);
    // A peer still connecting is dropped at once: it holds no slot yet.
    if (endpoint.peer->state == ENET_PEER_STATE_DISCONNECTED) endpoint.closed = true;
  }
  // A peer disconnected in order frees its slot on the server at once; one
  // that is merely dropped would hold it until the server times it out.
  const std::uint64_t deadline = now_ns() + to_ns(std::min(options_.timeout, 1.0));
  while (now_ns() < deadline) {
    bool open = false;
    for (Endpoint& endpoint : endpoints_) {
      try {
        service(endpoint);
      } catch (const LoadError&) {
        endpoint.closed = true;  // nothing more to say to it
      }
      open = open || !endpoint.closed;
    }
    if (!open) return;
  }
}

LoadResult Load::run() {
  // A run that fails still parts from the server in order, or the server
  // would keep its clients' slots until it timed them out.
  try {
    return measure();
  } catch (...) {
    close();
    throw;
  }
}

LoadResult Load::measure() {
  open();
  set_up();

  // Built only after set_up(), because the header needs the key the server gave.
  for (std::size_t pub = 0; pub < sent_.size(); ++pub) {
    // The filler covers the whole payload; write_stamp later overwrites only its front.
    std::vector<std::uint8_t> message(header_size + options_.size, 0xA5);
    const Header header = client_header(MessageType::publish, *key_);
    std::memcpy(message.data(), &header, header_size);
    messages_.push_back(std::move(message));
  }

  LoadResult result;
  const auto errors_before = udp_receive_buffer_errors();
  first_send_ns_ = now_ns();
  std::uint64_t last_change_ns = first_send_ns_;
  std::uint64_t delivered = 0;
  std::uint64_t published = 0;
  bool publishing = true;
  const std::uint64_t stall_ns = to_ns(options_.timeout);
  const auto subscribers = static_cast<std::uint64_t>(options_.subscribers);

  for (;;) {
    const std::uint64_t now = now_ns();
    // Once false, publish_some is not called again, and the loop goes on only to collect what is
    // outstanding.
    if (publishing) publishing = publish_some(now);
    service_ready(now);

    std::uint64_t sent_now = 0;
    for (const std::uint64_t sent : sent_) sent_now += sent;
    // Each publication should reach each subscriber: 2 publishers with 100 sent each and 3
    // subscribers make 600.
    const std::uint64_t expected = sent_now * subscribers;
    if (!publishing && ledger_.delivered() >= expected) break;
    if (ledger_.delivered() != delivered || sent_now != published) {
      delivered = ledger_.delivered();
      published = sent_now;
      // Any publication or delivery restarts the stall clock.
      last_change_ns = now;
    } else if (ledger_.delivered() < expected && now - last_change_ns > stall_ns) {
      // Reached only while deliveries are outstanding, so a slow rate with long pauses between
      // publications is no stall. The figures so far are still reported.
      result.stalled = true;
      break;
    }
    show_progress(now, false);
  }
  const std::uint64_t end_ns = now_ns();
  show_progress(end_ns, true);
  const auto errors_after = udp_receive_buffer_errors();

  for (const std::uint64_t sent : sent_) result.published += sent;
  result.deliveries = ledger_.counts(sent_);
  result.unexpected = unexpected_;
  // Ends at the last delivery, so that the wait before a stall is declared does not lower the
  // rate; with no delivery at all, the end of the loop stands in.
  const std::uint64_t last = last_delivery_ns_ != 0 ? last_delivery_ns_ : end_ns;
  result.elapsed = static_cast<double>(last - first_send_ns_) * 1e-9;
  result.latency = latency_;
  // The counter may be unreadable at either moment, and a difference needs both readings.
  if (errors_before && errors_after) {
    result.receive_buffer_errors = static_cast<std::int64_t>(*errors_after - *errors_before);
  }
  // run() closes only after a failure, so a successful run says its goodbyes here, after the
  // figures are taken.
  close();
  return result;
}

}  // namespace

// Caps the window so that the publishers' windows together fit in half of
// max_unacknowledged_bytes. If that half were 1,000,000 bytes and one message from each publisher
// took 10,000, the window would be at most 100. It never falls below 1 for a non-zero
// options.window, and publishers must not be 0, being a factor of the divisor.
std::uint64_t window_within_server_hold(const LoadOptions& options) {
  // The message and a generous allowance for ENet's bookkeeping of it.
  constexpr std::size_t bookkeeping = 256;
  const std::size_t per_window = static_cast<std::size_t>(options.publishers) *
                                 (header_size + options.size + bookkeeping);
  const std::uint64_t most = std::max<std::uint64_t>(1, max_unacknowledged_bytes / 2 / per_window);
  return std::min(options.window, most);
}

LoadResult run_load(const LoadOptions& options) {
  Load load(options);
  return load.run();
}

}  // namespace korvane::bench
