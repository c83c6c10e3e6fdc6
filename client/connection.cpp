// The public calls of a Connection: each checks that no other thread is
// inside a call on it, then hands over to its Impl.

#include "client/impl.h"

namespace korvane {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Held for the length of one call. Serviced by its caller, a connection
// takes one atomic exchange on entry and one store on the way out: nothing
// next to ENet's own work. Serviced in the background, it takes the mutex
// that the service thread holds for each pass.
class Call {
 public:
  explicit Call(Connection::Impl& impl) : impl_(impl) {
    if (impl.background) {
      impl.mutex.lock();
      return;
    }
    if (impl.busy.test_and_set(std::memory_order_acquire)) {
      throw Error(ErrorKind::misuse, "a call on the connection to " + impl.address +
                                         " while another thread is inside one: use a connection from one "
                                         "thread at a time");
    }
  }
  ~Call() {
    if (impl_.background) {
      impl_.mutex.unlock();
    } else {
      impl_.busy.clear(std::memory_order_release);
    }
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  Connection::Impl& impl_;
};

// Wakes the calls of other threads once a close is done, whatever its
// outcome: they waited for it (Impl::service), and now find the
// connection closed. Declared before the close's Call, so that it runs
// once the mutex is released.
class TellWaiters {
 public:
  explicit TellWaiters(Connection::Impl& impl) : impl_(impl) {}
  ~TellWaiters() {
    if (impl_.background) impl_.changed.notify_all();
  }
  TellWaiters(const TellWaiters&) = delete;
  TellWaiters& operator=(const TellWaiters&) = delete;

 private:
  Connection::Impl& impl_;
};

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&& other) noexcept = default;
Connection& Connection::operator=(Connection&& other) noexcept = default;
Connection::~Connection() = default;

Connection::Impl& Connection::impl() const {
  if (!impl_) throw Error(ErrorKind::closed, "not connected: the connection was moved from");
  return *impl_;
}

TopicKey Connection::topic_key(std::string_view name, Timeout timeout) {
  Impl& self = impl();
  const Call call(self);
  return self.key_of(name, timeout);
}

void Connection::subscribe(TopicKey key) {
  Impl& self = impl();
  const Call call(self);
  self.subscribe(key, nullptr);
}

void Connection::subscribe(std::string_view topic, Timeout timeout) {
  Impl& self = impl();
  const Call call(self);
  self.subscribe(self.key_of(topic, timeout), nullptr);
}

void Connection::subscribe(TopicKey key, DeliveryHandler handler) {
  Impl& self = impl();
  const Call call(self);
  self.subscribe(key, std::make_shared<const DeliveryHandler>(std::move(handler)));
}

void Connection::subscribe(std::string_view topic, DeliveryHandler handler, Timeout timeout) {
  Impl& self = impl();
  const Call call(self);
  auto shared = std::make_shared<const DeliveryHandler>(std::move(handler));
  self.subscribe(self.key_of(topic, timeout), std::move(shared));
}

void Connection::unsubscribe(TopicKey key) {
  Impl& self = impl();
  const Call call(self);
  self.unsubscribe(key);
}

void Connection::unsubscribe(std::string_view topic, Timeout timeout) {
  Impl& self = impl();
  const Call call(self);
  self.unsubscribe(self.key_of(topic, timeout));
}

void Connection::publish(TopicKey key, std::span<const std::uint8_t> payload, Timeout timeout) {
  Impl& self = impl();
  const Call call(self);
  self.publish(key, payload, deadline_after(timeout), timeout);
}

void Connection::publish(TopicKey key, std::string_view payload, Timeout timeout) {
  publish(key, bytes_of(payload), timeout);
}

void Connection::publish(std::string_view topic, std::span<const std::uint8_t> payload, Timeout timeout) {
  Impl& self = impl();
  const Call call(self);
  const auto deadline = deadline_after(timeout);
  self.publish(self.key_of(topic, timeout), payload, deadline, timeout);
}

void Connection::publish(std::string_view topic, std::string_view payload, Timeout timeout) {
  publish(topic, bytes_of(payload), timeout);
}

void Connection::sync(Timeout timeout) {
  Impl& self = impl();
  const Call call(self);
  self.sync(timeout);
}

void Connection::sync(std::string_view probe, Timeout timeout) {
  Impl& self = impl();
  const Call call(self);
  self.request_key(probe, timeout);
}

void Connection::flush(Timeout timeout) {
  Impl& self = impl();
  const Call call(self);
  self.flush(timeout);
}

std::size_t Connection::unacknowledged() const noexcept { return impl_ ? impl_->unacknowledged() : 0; }

std::optional<Delivery> Connection::receive(Timeout timeout) {
  Impl& self = impl();
  const Call call(self);
  return self.receive(timeout);
}

int Connection::native_handle() const { return static_cast<int>(impl().host->socket); }

std::size_t Connection::process() {
  Impl& self = impl();
  const Call call(self);
  return self.process();
}

std::optional<Delivery> Connection::poll() { return receive(Timeout{0}); }

std::size_t Connection::pending() const { return impl_ ? impl_->fanouts.load(std::memory_order_relaxed) : 0; }

void Connection::disconnect() {
  Impl& self = impl();
  const TellWaiters tell_waiters(self);
  self.stop_servicing();
  const Call call(self);
  self.disconnect(close_wait(self.account.weight(), default_timeout, self.linger));
}

void Connection::disconnect(Timeout timeout) {
  Impl& self = impl();
  const TellWaiters tell_waiters(self);
  self.stop_servicing();
  const Call call(self);
  self.disconnect(timeout);
}

bool Connection::connected() const { return impl_ && impl_->open.load(); }

bool Connection::background() const noexcept { return impl_ && impl_->background; }

const std::string& Connection::address() const {
  static const std::string none;
  return impl_ ? impl_->address : none;
}

}  // namespace korvane
