#include "bridge/korvane_link.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>

#include "bridge/event_log.h"
#include "protocol/wire.h"

namespace korvane::bridge {

namespace {

// Every exported publication arrives on the one socket of the Korvane
// connection. A bridge that is off the CPU for a moment (the server next
// to it busy-polls a core) must not lose datagrams to a full receive
// buffer: each loss costs an ENet retransmission timeout and holds up all
// that follows. ENet asks for 256 KiB; the kernel caps any request at
// net.core.rmem_max.
constexpr int receive_buffer_bytes = 4 * 1024 * 1024;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs `call`, with the client library's failure as the bridge's own.
template <typename Call>
auto as_korvane_error(Call call) -> decltype(call()) {
  try {
    return call();
  } catch (const Error& e) {
    throw KorvaneError(e.what());
  }
}

}  // namespace

KorvaneLink::KorvaneLink(const Settings& settings)
    : settings_(settings),
      timeout_(std::max<long long>(1, std::llround(settings.timeout_seconds * 1000))) {}

KorvaneLink::~KorvaneLink() {
  // An attempt under way ends within the timeout; it must not outlive the
  // settings it reads.
  if (attempt_.valid()) attempt_.wait();
}

KorvaneLink::Made KorvaneLink::make(const std::string& hello) const {
  return as_korvane_error([&] {
    ConnectOptions options;
    options.host = settings_.korvane_host;
    options.port = settings_.korvane_port;
    options.timeout = timeout_;
    // The client library's share of the import budget: a publication that
    // would take it past the budget is refused at once (publish()).
    options.max_unacknowledged = settings_.import_budget_bytes;
    Made made{Connection::connect(options), 0, {}};
    // A smaller buffer than asked for still works, so a refusal is no error.
    ::setsockopt(made.connection.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes,
                 sizeof receive_buffer_bytes);
    made.announcement_key = made.connection.topic_key(announcement_topic, timeout_);
    for (const auto& topic : settings_.topics) made.keys.push_back(made.connection.topic_key(topic, timeout_));
    made.connection.subscribe(made.announcement_key);
    // Only once the subscription is in effect can an answer to the hello
    // below reach this bridge.
    made.connection.sync(announcement_topic, timeout_);
    made.connection.publish(made.announcement_key, bytes_of(hello), timeout_);
    return made;
  });
}

void KorvaneLink::adopt(Made made) {
  announcement_key_ = made.announcement_key;
  keys_ = std::move(made.keys);
  topic_of_key_.clear();
  for (std::size_t topic = 0; topic < keys_.size(); ++topic) topic_of_key_.emplace(keys_[topic], topic);
  connection_.emplace(std::move(made.connection));
  sent_bytes_ = connection_->unacknowledged();
}

void KorvaneLink::connect(const std::string& hello) {
  connection_.reset();
  taking_ = false;
  adopt(make(hello));
}

void KorvaneLink::begin_connect(const std::string& hello) {
  connection_.reset();
  taking_ = false;
  attempt_ = std::async(std::launch::async, [this, hello] { return make(hello); });
}

std::optional<bool> KorvaneLink::connect_result(std::string& failure) {
  if (!attempt_.valid()) return false;
  if (attempt_.wait_for(std::chrono::seconds{0}) != std::future_status::ready) return std::nullopt;
  try {
    adopt(attempt_.get());
    return true;
  } catch (const KorvaneError& e) {
    failure = e.what();
    return false;
  }
}

void KorvaneLink::start_taking() {
  if (!connection_) throw KorvaneError("not connected to " + address());
  as_korvane_error([&] {
    if (settings_.exports()) {
      for (const TopicKey key : keys_) connection_->subscribe(key);
      connection_->sync(announcement_topic, timeout_);
    }
  });
  taking_ = true;
  // What was sent so far, acknowledged or not, counts as sent: imports
  // are acknowledged once the bytes before them are too.
  sent_bytes_ = connection_->unacknowledged();
}

std::vector<KorvaneReceived> KorvaneLink::drop() {
  std::vector<KorvaneReceived> left;
  try {
    while (auto received = next_delivery()) left.push_back(std::move(*received));
  } catch (const Error&) {
    // Lost with nothing more to hand out.
  }
  connection_.reset();
  return left;
}

int KorvaneLink::fd() const { return connection_ ? connection_->native_handle() : -1; }

bool KorvaneLink::service() {
  if (!connection_) return false;
  try {
    connection_->process();
  } catch (const Error&) {
    // Lost, and nothing received before is left to take.
    return false;
  }
  return connection_->connected() || connection_->pending() > 0;
}

std::optional<KorvaneReceived> KorvaneLink::next() {
  return as_korvane_error([&] { return next_delivery(); });
}

std::optional<KorvaneReceived> KorvaneLink::next_delivery() {
  while (connection_ && connection_->pending() > 0) {
    auto delivery = connection_->poll();
    if (!delivery) break;
    if (delivery->key == announcement_key_) return KorvaneReceived{true, 0, std::move(delivery->payload)};
    // A key this bridge did not subscribe to cannot come; if a server did
    // send one, it is not for any topic bridged here.
    const auto it = topic_of_key_.find(delivery->key);
    if (it == topic_of_key_.end()) continue;
    return KorvaneReceived{false, it->second, std::move(delivery->payload)};
  }
  return std::nullopt;
}

bool KorvaneLink::publish(std::size_t topic, std::span<const std::uint8_t> payload) {
  if (!connection_) throw KorvaneError("not connected to " + address());
  try {
    // No wait for room: the NATS side's messages keep coming meanwhile,
    // and a frozen server would hold the whole bridge.
    connection_->publish(keys_[topic], payload, Timeout{0});
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::timed_out) return false;
    throw KorvaneError(e.what());
  }
  sent_bytes_ += payload.size() + header_size;
  return true;
}

void KorvaneLink::announce(const std::string& payload) {
  if (!connection_) throw KorvaneError("not connected to " + address());
  as_korvane_error([&] { connection_->publish(announcement_key_, bytes_of(payload), timeout_); });
  sent_bytes_ += payload.size() + header_size;
}

void KorvaneLink::flush() {
  if (!connection_) return;
  as_korvane_error([&] { connection_->flush(timeout_); });
}

void KorvaneLink::stop_taking() {
  if (!connection_) return;
  as_korvane_error([&] {
    connection_->unsubscribe(announcement_key_);
    if (settings_.exports() && taking_) {
      for (const TopicKey key : keys_) connection_->unsubscribe(key);
    }
    connection_->sync(announcement_topic, timeout_);
  });
}

void KorvaneLink::disconnect() {
  if (!connection_) return;
  as_korvane_error([&] { connection_->disconnect(timeout_); });
  connection_.reset();
}

std::string KorvaneLink::address() const {
  return settings_.korvane_host + ":" + std::to_string(settings_.korvane_port);
}

std::string KorvaneLink::keys_text() const {
  std::string text;
  for (std::size_t topic = 0; topic < keys_.size(); ++topic) {
    if (!text.empty()) text += ", ";
    text += printable(settings_.topics[topic]) + ": key " + std::to_string(keys_[topic]);
  }
  return text;
}

}  // namespace korvane::bridge
