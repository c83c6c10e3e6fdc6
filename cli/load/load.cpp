/*
 * Runs the load test's clients over ENet on one thread. open() creates and connects them, set_up()
 * polls until each has the topic's key and the subscribers are subscribed, and then the base
 * class's drive() does the measuring, calling back into send_publication(), end_burst() and
 * service_client(). Incoming packets go from service() to on_receive(), which passes good
 * publications to deliver() and counts the rest as unexpected. Network failures are thrown as
 * LoadError; run() then disconnects the clients before passing the error on.
 */
#include "cli/load/load.h"

#include <enet/enet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "cli/load/load_driver.h"
#include "cli/load/stamp.h"
#include "enet_support/peer.h"
#include "protocol/encode.h"
#include "protocol/seconds_text.h"
#include "protocol/wire.h"

namespace korvane::load {

namespace {

// A publisher goes from asking_key straight to ready; a subscriber passes through confirming,
// because it must also know that its subscription is in place.
enum class Stage { connecting, asking_key, confirming, ready };

// Holds plain pointers and frees nothing itself, so it can be copied into the vector; ~Load()
// destroys the hosts.
struct Endpoint {
  ENetHost* host = nullptr;
  ENetPeer* peer = nullptr;
  bool publisher = false;
  std::size_t index = 0;  // among the publishers, or among the subscribers
  Stage stage = Stage::connecting;
  // Set once there is nothing more to exchange with the peer; service() then returns at once and
  // ~Load() leaves the peer alone.
  bool closed = false;
};

// Every client its own ENet host, in endpoints_ by its LoadDriver number.
class Load final : public LoadDriver {
 public:
  explicit Load(const LoadOptions& options);
  ~Load() override;

  LoadResult run();

 private:
  void open();
  void set_up();
  void send_publication(std::size_t publisher, const Stamp& stamp) override;
  void end_burst(std::size_t publisher) override;
  void service_client(std::size_t client) override { service(endpoints_[client]); }
  void service(Endpoint& endpoint);
  void on_receive(Endpoint& endpoint, const std::uint8_t* data, std::size_t length);
  void on_topic_response(Endpoint& endpoint, const Message& message);
  void send(Endpoint& endpoint, std::span<const std::uint8_t> message);
  // The run itself; run() adds the orderly goodbye when it fails.
  LoadResult measure();
  // Disconnects every client in order, waiting a short while for the
  // server to confirm.
  void close() noexcept;

  std::string address_;
  std::vector<Endpoint> endpoints_;
  std::vector<std::uint8_t> encode_buffer_;
  // Empty until the first topic_response; later responses must bring the same key.
  std::optional<TopicKey> key_;
  // While set, a disconnect is the expected answer and not a failure, and packets that still
  // arrive are dropped uncounted.
  bool closing_ = false;
  std::vector<std::vector<std::uint8_t>> messages_;  // one publish message per publisher, restamped per send
};

Load::Load(const LoadOptions& options)
    : LoadDriver(options), address_(options.host + ":" + std::to_string(options.port)) {}

// Also runs after a failure halfway through open(), hence the null checks. The reset sends nothing
// to the server; the orderly goodbye is the work of close(), which run() and measure() call
// earlier.
Load::~Load() {
  for (Endpoint& endpoint : endpoints_) {
    if (endpoint.peer != nullptr && !endpoint.closed) enet_peer_reset(endpoint.peer);
    if (endpoint.host != nullptr) enet_host_destroy(endpoint.host);
  }
}

void Load::open() {
  const LoadOptions& options = this->options();
  ENetAddress address{};
  if (enet_address_set_host(&address, options.host.c_str()) != 0) {
    throw LoadError("cannot resolve host " + options.host);
  }
  address.port = options.port;

  // Subscribers first, so that they are early in the server's connect order
  // as well; the order only decides who is served first.
  const int clients = options.subscribers + options.publishers;
  for (int i = 0; i < clients; ++i) {
    Endpoint endpoint;
    endpoint.publisher = i >= options.subscribers;
    endpoint.index = static_cast<std::size_t>(endpoint.publisher ? i - options.subscribers : i);
    // Without an address this is a client host: one peer, two channels, no bandwidth limits.
    endpoint.host = enet_host_create(nullptr, 1, 2, 0, 0);
    if (endpoint.host == nullptr) throw LoadError("cannot create a client host for " + address_);
    // The client's number is the index it is about to get in endpoints_, the same one
    // service_client() uses later. The endpoint is not in the vector yet, so on failure its host
    // must be destroyed here.
    if (!watch(endpoint.host->socket, endpoints_.size())) {
      enet_host_destroy(endpoint.host);
      throw LoadError("cannot watch a client socket");
    }
    // Stored before connecting, so that ~Load() finds the host if the connect fails.
    endpoints_.push_back(endpoint);
    endpoints_.back().peer = enet_host_connect(endpoints_.back().host, &address, 2, 0);
    if (endpoints_.back().peer == nullptr) throw LoadError("cannot connect to " + address_);
  }
}

// One deadline covers connecting and the topic replies for the clients together. It is checked
// after a full pass, so each client is serviced at least once however short the timeout is.
void Load::set_up() {
  const double timeout = options().timeout;
  const std::uint64_t deadline = now_ns() + to_ns(timeout);
  for (;;) {
    bool ready = true;
    for (Endpoint& endpoint : endpoints_) {
      service(endpoint);
      ready = ready && endpoint.stage == Stage::ready;
    }
    if (ready) return;
    if (now_ns() > deadline) break;
  }
  // A single client still connecting decides the message; otherwise the server was reached but did
  // not answer the topic request in time.
  const bool connecting = std::any_of(endpoints_.begin(), endpoints_.end(),
                                      [](const Endpoint& e) { return e.stage == Stage::connecting; });
  const std::string within = seconds_text(std::chrono::milliseconds{std::llround(timeout * 1000)});
  if (connecting) throw LoadError("cannot connect to " + address_ + " within " + within);
  throw LoadError("no topic_response from " + address_ + " within " + within);
}

void Load::send(Endpoint& endpoint, std::span<const std::uint8_t> message) {
  if (!enet::send_reliable(endpoint.peer, message)) {
    throw LoadError("cannot send a message of " + std::to_string(message.size()) + " bytes to " + address_);
  }
}

void Load::send_publication(std::size_t publisher, const Stamp& stamp) {
  std::vector<std::uint8_t>& message = messages_[publisher];
  // The payload starts right after the header. The stamp is the one part rewritten, so a send
  // costs no new encoding of the message.
  write_stamp(message.data() + header_size, stamp);
  send(endpoints_[client_of_publisher(publisher)], message);
}

// Sends what send_publication() has queued now, without waiting for the host's next service call.
void Load::end_burst(std::size_t publisher) { enet_host_flush(endpoints_[client_of_publisher(publisher)].host); }

void Load::service(Endpoint& endpoint) {
  if (endpoint.closed) return;
  ENetEvent event;
  // With a timeout of 0 this never blocks. It does the socket work and gives the first event;
  // enet_host_check_events() below then takes the events already queued without touching the
  // socket again.
  int result = enet_host_service(endpoint.host, &event, 0);
  while (result > 0) {
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT:
        endpoint.stage = Stage::asking_key;
        send(endpoint, encode_message(encode_buffer_, client_header(MessageType::topic_request, 0),
                                      {reinterpret_cast<const std::uint8_t*>(options().topic.data()),
                                       options().topic.size()}));
        enet_host_flush(endpoint.host);
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        // Marked before anything is thrown, so the close() that follows a failure does not wait
        // for this client.
        endpoint.closed = true;
        if (closing_) return;
        if (endpoint.stage == Stage::connecting) throw LoadError("cannot connect to " + address_);
        throw LoadError("connection to " + address_ + " lost");
        return;
      case ENET_EVENT_TYPE_RECEIVE:
        if (!closing_) on_receive(endpoint, event.packet->data, event.packet->dataLength);
        // The packet belongs to the receiver of the event, so it is destroyed even when closing_
        // made its content irrelevant.
        enet_packet_destroy(event.packet);
        break;
      default:
        break;
    }
    result = enet_host_check_events(endpoint.host, &event);
  }
  if (result < 0) throw LoadError("network failure while talking to " + address_);
}

void Load::on_receive(Endpoint& endpoint, const std::uint8_t* data, std::size_t length) {
  // Too short to hold a header, so it must not be viewed as a message.
  if (length < header_size) {
    count_unexpected();
    return;
  }
  const Message message = view_message(data, length);
  if (message.header.type == MessageType::topic_response) {
    on_topic_response(endpoint, message);
    return;
  }
  // The size test matters beyond bookkeeping: deliver() gets a bare pointer, so the payload has to
  // be known to be as long as the configured size. key_ is tested before it is read.
  const bool fanout = message.header.type == MessageType::fanout && !endpoint.publisher &&
                      endpoint.stage == Stage::ready && message.payload.size() == options().size &&
                      key_ && topic_key_of(message.header) == *key_;
  if (!fanout) {
    count_unexpected();
    return;
  }
  deliver(endpoint.index, message.payload.data());
}

void Load::on_topic_response(Endpoint& endpoint, const Message& message) {
  const std::string& topic = options().topic;
  const std::string_view name(reinterpret_cast<const char*>(message.payload.data()), message.payload.size());
  // A response for another name, or one that comes when none is awaited, such as a third one to a
  // ready subscriber, changes no state.
  if (name != topic || (endpoint.stage != Stage::asking_key && endpoint.stage != Stage::confirming)) {
    count_unexpected();
    return;
  }
  const TopicKey key = topic_key_of(message.header);
  // With two keys, publishers and subscribers could be on different topics and the missing
  // deliveries would look like losses, so the run stops here.
  if (key_ && *key_ != key) {
    throw LoadError("the server gave topic '" + topic + "' two keys: " + std::to_string(*key_) + " and " +
                    std::to_string(key));
  }
  key_ = key;
  // A publisher needs nothing but the key. For a subscriber the first response leads to the
  // subscribe below, and the second one ends the setup.
  if (endpoint.stage == Stage::confirming || endpoint.publisher) {
    endpoint.stage = Stage::ready;
    return;
  }
  // The server handles one client's messages in order, so once the second
  // topic_response is back the subscription is live.
  send(endpoint, encode_message(encode_buffer_, client_header(MessageType::subscribe, key), {}));
  send(endpoint, encode_message(encode_buffer_, client_header(MessageType::topic_request, 0),
                                {reinterpret_cast<const std::uint8_t*>(topic.data()), topic.size()}));
  enet_host_flush(endpoint.host);
  endpoint.stage = Stage::confirming;
}

// Reached after a measured run and after a failed one, so it must cope with clients in any stage,
// including one whose connect returned no peer.
void Load::close() noexcept {
  closing_ = true;
  for (Endpoint& endpoint : endpoints_) {
    if (endpoint.closed || endpoint.peer == nullptr) {
      endpoint.closed = true;
      continue;
    }
    // For a connected peer this starts the disconnect; the loop below has to keep servicing the
    // host until the server's confirmation arrives as a disconnect event.
    enet_peer_disconnect(endpoint.peer, 0);
    // A peer still connecting is dropped at once: it holds no slot yet.
    if (endpoint.peer->state == ENET_PEER_STATE_DISCONNECTED) endpoint.closed = true;
  }
  // A peer disconnected in order frees its slot on the server at once; one
  // that is merely dropped would hold it until the server times it out.
  const std::uint64_t deadline = now_ns() + to_ns(std::min(options().timeout, 1.0));
  // Waits for the timeout or one second, whichever is shorter: 0.5 stays 0.5, and 5 becomes 1.
  // Clients still open by then are reset by ~Load().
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

// The order matters: set_up() needs the connections from open(), and the messages need the key
// that set_up() waits for.
LoadResult Load::measure() {
  open();
  set_up();

  for (std::size_t pub = 0; pub < static_cast<std::size_t>(options().publishers); ++pub) {
    std::vector<std::uint8_t> message(header_size + options().size, 0xA5);
    // key_ is set by now, since set_up() returns once the clients are ready and none gets there
    // without a topic_response.
    const Header header = client_header(MessageType::publish, *key_);
    std::memcpy(message.data(), &header, header_size);
    messages_.push_back(std::move(message));
  }

  LoadResult result = drive();
  // The result is taken before closing, so what arrives during the goodbye cannot change it.
  close();
  return result;
}

}  // namespace

// One step of the window means one message from each publisher, so the cost of a step grows with
// their number: twice the publishers gives about half the window. The total is kept to half of
// max_unacknowledged_bytes. When even one step is larger than that, the division gives 0 and the
// window becomes 1, so publishers can still send. A smaller window asked for by the user is kept.
std::uint64_t window_within_server_hold(const LoadOptions& options) {
  // The message and a generous allowance for ENet's bookkeeping of it.
  constexpr std::size_t bookkeeping = 256;
  const std::size_t per_window = static_cast<std::size_t>(options.publishers) *
                                 (header_size + options.size + bookkeeping);
  const std::uint64_t most = std::max<std::uint64_t>(1, max_unacknowledged_bytes / 2 / per_window);
  return std::min(options.window, most);
}

// The hosts live as long as this local object, so they are destroyed whether run() returns or
// throws.
LoadResult run_load(const LoadOptions& options) {
  Load load(options);
  return load.run();
}

}  // namespace korvane::load
