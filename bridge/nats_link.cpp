#include "bridge/nats_link.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <chrono>
#include <cmath>

namespace korvane::bridge {

namespace {

// What a queued message costs beyond its payload, so that a flood of empty
// messages is bounded too.
constexpr std::size_t message_overhead = 64;

// Another node of the cluster is tried at once; the same node again after
// this long (plus the library's random jitter).
constexpr std::int64_t reconnect_wait_ms = 500;

std::int64_t milliseconds_of(double seconds) { return std::max<std::int64_t>(1, std::llround(seconds * 1000)); }

void check(natsStatus status, const std::string& what) {
  if (status != NATS_OK) throw NatsError(what + ": " + nats_failure_text(status));
}

// A message's provenance headers, and whether it carries others. Headers
// that name no instance id as origin, or an origin without a valid
// sequence (or the other way round), are no bridge's: the message passes
// as a plain one whose headers are lost.
void read_headers(natsMsg* message, NatsEvent& event) {
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(message, &keys, &count) != NATS_OK) return;
  const char* origin = nullptr;
  const char* sequence = nullptr;
  for (int i = 0; i < count; ++i) {
    const std::string_view key(keys[i]);
    if (key == origin_header) {
      natsMsgHeader_Get(message, origin_header, &origin);
    } else if (key == sequence_header) {
      natsMsgHeader_Get(message, sequence_header, &sequence);
    } else {
      event.other_headers = true;
    }
  }
  std::free(keys);
  const auto number = sequence != nullptr ? parse_sequence(sequence) : std::nullopt;
  if (origin != nullptr && is_origin(origin) && number) {
    event.provenance.origin = origin;
    event.provenance.sequence = *number;
  } else if (origin != nullptr || sequence != nullptr) {
    event.other_headers = true;
  }
}

}  // namespace

std::string nats_failure_text(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail == nullptr || *detail == '\0') return text;
  std::string_view said(detail);
  // The library writes where in its source the error arose, "(conn.c:1905): ".
  if (said.starts_with('(')) {
    if (const std::size_t end = said.find("): "); end != std::string_view::npos) said.remove_prefix(end + 3);
  }
  if (!said.empty() && said != text) text += " (" + std::string(said) + ")";
  return text;
}

NatsLink::NatsLink(const Settings& settings, std::vector<std::string> subjects, std::string instance)
    : subjects_(std::move(subjects)),
      handover_(settings.import_budget_bytes),
      timeout_ms_(milliseconds_of(settings.timeout_seconds)),
      instance_(std::move(instance)),
      confirm_interval_(milliseconds_of(settings.confirm_interval_seconds)) {
  for (std::size_t topic = 0; topic < subjects_.size(); ++topic) {
    topic_of_subject_.emplace(subjects_[topic], topic);
    routes_.push_back(Route{this, topic});
  }

  check(nats_Open(-1), "cannot start the NATS library");
  // One delivery thread for every subscription: the messages of all
  // imported topics reach the hand-over in the order they arrived, so one
  // publisher's order is kept across topics too.
  natsOptions* options = nullptr;
  check(natsOptions_Create(&options), "cannot set up NATS");
  options_.reset(options);
  check(natsOptions_UseGlobalMessageDelivery(options, true), "cannot set up NATS");
  check(nats_SetMessageDeliveryPoolSize(1), "cannot set up NATS");

  std::vector<const char*> urls;
  for (const auto& url : settings.nats_urls) urls.push_back(url.c_str());
  check(natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size())), "cannot use the NATS URLs");
  check(natsOptions_SetTimeout(options, timeout_ms_), "cannot set up NATS");
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "unknown");
  check(natsOptions_SetName(options, nats_connection_name(settings, host).c_str()), "cannot set up NATS");
  // What this bridge publishes never comes back to it: with other bridges
  // subscribed, NATS would otherwise hand each export back as an import.
  check(natsOptions_SetNoEcho(options, true), "cannot set up NATS");
  // Publications leave at once instead of waiting for the library's
  // flusher, which batches for a millisecond.
  check(natsOptions_SetSendAsap(options, true), "cannot set up NATS");
  check(natsOptions_SetAllowReconnect(options, true), "cannot set up NATS");
  check(natsOptions_SetMaxReconnect(options, -1), "cannot set up NATS");
  check(natsOptions_SetReconnectWait(options, reconnect_wait_ms), "cannot set up NATS");
  check(natsOptions_SetReconnectBufSize(options, static_cast<int>(settings.reconnect_buffer_bytes)),
        "cannot set the NATS reconnect buffer");
  // A node that stops answering without closing the connection (hung, a
  // host gone, a network cut) is given up after about ping interval x
  // (pings out + 1), and the library fails over.
  check(natsOptions_SetPingInterval(options, milliseconds_of(settings.nats_ping_interval_seconds)),
        "cannot set up NATS");
  check(natsOptions_SetMaxPingsOut(options, settings.nats_max_pings_out), "cannot set up NATS");
  // A publication into a node that has stopped reading waits at most this
  // long for room in the socket, rather than holding up the main thread
  // until the pings give the node up.
  check(natsOptions_SetWriteDeadline(options, timeout_ms_), "cannot set up NATS");
  check(natsOptions_SetDisconnectedCB(options, on_disconnected, this), "cannot set up NATS");
  check(natsOptions_SetReconnectedCB(options, on_reconnected, this), "cannot set up NATS");
  check(natsOptions_SetClosedCB(options, on_closed, this), "cannot set up NATS");
  check(natsOptions_SetErrorHandler(options, on_error, this), "cannot set up NATS");

  if (settings.nats_password) {
    check(natsOptions_SetUserInfo(options, settings.nats_user.c_str(), settings.nats_password->c_str()),
          "cannot set the NATS user");
  }
  if (settings.nats_token) check(natsOptions_SetToken(options, settings.nats_token->c_str()), "cannot set the NATS token");
  if (settings.nats_tls()) {
    check(natsOptions_SetSecure(options, true), "cannot set up TLS for NATS");
    // Without a name the library checks only that a trusted CA signed the
    // certificate, for whatever host.
    check(natsOptions_SetExpectedHostname(options, settings.nats_tls_hostname.c_str()), "cannot set up TLS for NATS");
    if (!settings.nats_ca_file.empty()) {
      check(natsOptions_LoadCATrustedCertificates(options, settings.nats_ca_file.c_str()),
            "cannot load the CA file " + settings.nats_ca_file);
    }
  }
}

NatsLink::~NatsLink() {
  {
    const std::lock_guard lock(closing_mutex_);
    closing_ = true;
  }
  // Closed first, so that a round trip under way ends at once.
  if (connection_ != nullptr) natsConnection_Close(connection_);
  stop_confirming();
  // Messages still held go back to the library while it is open.
  std::vector<NatsEvent> left;
  handover_.take(left);
  left.clear();
  for (auto& [topic, subscription] : subscriptions_) natsSubscription_Destroy(subscription);
  if (connection_ != nullptr) natsConnection_Destroy(connection_);
  options_.reset();
  // The library's threads may still run a callback on this object: they
  // are waited for before it goes, however long that takes, since a wait
  // that gave up would leave them calling into freed memory. The service
  // manager's stop timeout bounds it. Only events without a message can
  // have been handed over meanwhile.
  nats_CloseAndWait(0);
}

void NatsLink::connect() {
  const natsStatus status = natsConnection_Connect(&connection_, options_.get());
  if (status != NATS_OK) {
    connection_ = nullptr;
    throw NatsError(nats_failure_text(status));
  }
  confirmer_ = std::thread([this] { confirm_loop(); });
}

void NatsLink::confirm_loop() {
  std::uint64_t confirmed_in_background = 0;
  std::unique_lock lock(confirm_mutex_);
  while (!confirm_stop_) {
    confirm_wake_.wait_for(lock, confirm_interval_);
    if (confirm_stop_) break;
    lock.unlock();
    // Counted before the round trip: everything the count includes was in
    // the library before the flush's ping, so the pong proves it - unless
    // the connection it was written to was lost meanwhile and the ping
    // went out on the next one, which the disconnections' count shows.
    const std::uint64_t disconnects_before = disconnects_.load(std::memory_order_acquire);
    const std::uint64_t published_now = published();
    if (published_now > confirmed_in_background && natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED &&
        natsConnection_FlushTimeout(connection_, timeout_ms_) == NATS_OK &&
        disconnects_.load(std::memory_order_acquire) == disconnects_before) {
      confirmed_in_background = published_now;
      // Through the hand-over, behind any disconnection handed over
      // before: the main thread must count what the lost connection took
      // as unconfirmed before this confirmation reaches it.
      NatsEvent event;
      event.kind = NatsEvent::Kind::confirmed;
      event.published_before = published_now;
      handover_.push(std::move(event), 0);
    }
    lock.lock();
  }
}

void NatsLink::stop_confirming() {
  {
    const std::lock_guard lock(confirm_mutex_);
    confirm_stop_ = true;
  }
  confirm_wake_.notify_all();
  if (confirmer_.joinable()) confirmer_.join();
}

void NatsLink::subscribe(const std::vector<std::size_t>& topics) {
  for (const std::size_t topic : topics) {
    natsSubscription* subscription = nullptr;
    check(natsConnection_Subscribe(&subscription, connection_, subjects_[topic].c_str(), on_message, &routes_.at(topic)),
          "cannot subscribe to " + subjects_[topic]);
    subscriptions_.emplace_back(topic, subscription);
  }
  check(natsConnection_FlushTimeout(connection_, timeout_ms_), "NATS did not confirm the subscriptions");
}

std::map<std::size_t, std::uint64_t> NatsLink::stop_subscriptions(std::int64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(1, timeout_ms));
  // The library's own limit on a drain is not used: at its end it would
  // discard what is left without saying how much.
  const bool connected = natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
  std::vector<bool> draining(subscriptions_.size(), false);
  for (std::size_t i = 0; connected && i < subscriptions_.size(); ++i) {
    draining[i] = natsSubscription_DrainTimeout(subscriptions_[i].second, 0) == NATS_OK;
  }
  std::map<std::size_t, std::uint64_t> left;
  for (std::size_t i = 0; i < subscriptions_.size(); ++i) {
    auto& [topic, subscription] = subscriptions_[i];
    if (draining[i]) {
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (natsSubscription_WaitForDrainCompletion(subscription, std::max<std::int64_t>(1, remaining)) == NATS_OK) {
        continue;
      }
    }
    // What the library holds is given up with the subscription. The count
    // and the end are two calls: a message delivered in the instant
    // between them is counted here and imported too.
    int pending = 0;
    if (natsSubscription_GetPending(subscription, &pending, nullptr) == NATS_OK && pending > 0) {
      left[topic] += static_cast<std::uint64_t>(pending);
    }
    natsSubscription_Unsubscribe(subscription);
  }
  return left;
}

std::int64_t NatsLink::library_drops(std::size_t topic) const {
  std::int64_t total = 0;
  for (const auto& [subscribed, subscription] : subscriptions_) {
    std::int64_t dropped = 0;
    if (subscribed == topic && natsSubscription_GetDropped(subscription, &dropped) == NATS_OK) total += dropped;
  }
  return total;
}

natsStatus NatsLink::publish(std::size_t topic, std::span<const std::uint8_t> payload, std::uint64_t sequence) {
  natsMsg* message = nullptr;
  natsStatus status = natsMsg_Create(&message, subjects_[topic].c_str(), nullptr,
                                     reinterpret_cast<const char*>(payload.data()), static_cast<int>(payload.size()));
  if (status == NATS_OK) status = natsMsgHeader_Set(message, origin_header, instance_.c_str());
  if (status == NATS_OK) status = natsMsgHeader_Set(message, sequence_header, std::to_string(sequence).c_str());
  if (status == NATS_OK) status = natsConnection_PublishMsg(connection_, message);
  natsMsg_Destroy(message);
  if (status == NATS_OK) published_.fetch_add(1, std::memory_order_release);
  return status;
}

natsStatus NatsLink::flush(std::int64_t timeout_ms) {
  const std::uint64_t published_now = published();
  const natsStatus status = natsConnection_FlushTimeout(connection_, std::max<std::int64_t>(1, timeout_ms));
  if (status == NATS_OK) {
    std::uint64_t known = confirmed_.load(std::memory_order_relaxed);
    while (known < published_now && !confirmed_.compare_exchange_weak(known, published_now, std::memory_order_acq_rel)) {
    }
  }
  return status;
}

void NatsLink::close() {
  if (connection_ != nullptr) natsConnection_Close(connection_);
  stop_confirming();
}

std::int64_t NatsLink::max_payload() const { return natsConnection_GetMaxPayload(connection_); }

std::string NatsLink::connected_url() const {
  char buffer[512] = {};
  if (natsConnection_GetConnectedUrl(connection_, buffer, sizeof buffer) != NATS_OK) return {};
  return buffer;
}

std::string NatsLink::connected_server_id() const {
  char buffer[256] = {};
  if (natsConnection_GetConnectedServerId(connection_, buffer, sizeof buffer) != NATS_OK) return {};
  return buffer;
}

void NatsLink::on_message(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
  const Route& route = *static_cast<Route*>(closure);
  const std::lock_guard lock(route.link->closing_mutex_);
  if (route.link->closing_) {
    natsMsg_Destroy(message);
    return;
  }
  const std::size_t bytes = static_cast<std::size_t>(natsMsg_GetDataLength(message)) + message_overhead;
  NatsEvent event;
  event.kind = NatsEvent::Kind::message;
  event.topic = route.topic;
  event.payload = {reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(message)),
                   static_cast<std::size_t>(natsMsg_GetDataLength(message))};
  read_headers(message, event);
  event.message.reset(message);
  if (!route.link->handover_.push(std::move(event), bytes)) {
    route.link->backlog_drops_.fetch_add(1, std::memory_order_relaxed);
  }
}

void NatsLink::on_disconnected(natsConnection*, void* closure) {
  auto& link = *static_cast<NatsLink*>(closure);
  link.disconnects_.fetch_add(1, std::memory_order_acq_rel);
  NatsEvent event;
  event.kind = NatsEvent::Kind::disconnected;
  event.published_before = link.published();
  link.handover_.push(std::move(event), 0);
}

void NatsLink::on_reconnected(natsConnection* connection, void* closure) {
  NatsEvent event;
  event.kind = NatsEvent::Kind::reconnected;
  char buffer[512] = {};
  if (natsConnection_GetConnectedUrl(connection, buffer, sizeof buffer) == NATS_OK) event.url = buffer;
  static_cast<NatsLink*>(closure)->handover_.push(std::move(event), 0);
}

void NatsLink::on_closed(natsConnection*, void* closure) {
  NatsEvent event;
  event.kind = NatsEvent::Kind::closed;
  static_cast<NatsLink*>(closure)->handover_.push(std::move(event), 0);
}

void NatsLink::on_error(natsConnection*, natsSubscription* subscription, natsStatus status, void* closure) {
  auto& link = *static_cast<NatsLink*>(closure);
  NatsEvent event;
  event.kind = NatsEvent::Kind::error;
  event.status = status;
  event.topic = link.subjects_.size();
  if (subscription != nullptr) {
    if (const char* subject = natsSubscription_GetSubject(subscription)) {
      if (const auto it = link.topic_of_subject_.find(subject); it != link.topic_of_subject_.end()) {
        event.topic = it->second;
      }
    }
  }
  link.handover_.push(std::move(event), 0);
}

}  // namespace korvane::bridge
