#include "connection.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "arguments.h"
#include "connect.h"
#include "errors.h"

namespace korvane::python {

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait leaves Python without looking for signals: Ctrl-C is
// handled within this, and so is any other signal's Python handler.
constexpr Timeout signal_check_interval{100};
// How often a wait comes back to service a neighbour with bytes in flight:
// ENet lets about 64 KiB leave per service, so this sets its pace.
constexpr Timeout neighbour_service_interval{1};
// The least a close gives the goodbye after everything was acknowledged.
constexpr Timeout goodbye_wait{50};

// A duration as the library's messages write it: "2 s", "300 ms".
std::string duration_text(Timeout timeout) {
  const auto ms = timeout.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// The library's message for a wait of `slice`, told as the wait of `total`
// the caller asked for.
std::string retimed(const Error& error, Timeout slice, Timeout total) {
  std::string text = error.what();
  const std::string said = " within " + duration_text(slice);
  if (const auto at = text.find(said); at != std::string::npos) {
    text.replace(at, said.size(), " within " + duration_text(total));
  }
  return text;
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Warns where nothing can raise: a warning turned into an error by the
// filters is printed as unraisable instead.
void warn(PyObject* category, const std::string& message) {
  if (PyErr_WarnEx(category, message.c_str(), 1) != 0) PyErr_WriteUnraisable(nullptr);
}

unsigned long this_thread() { return PyThread_get_thread_ident(); }

// Every connection not yet closed, for the exit handler and for waits that
// service their neighbours. Changed only with the GIL held.
std::unordered_set<PythonConnection*>& open_connections() {
  static auto* open = new std::unordered_set<PythonConnection*>();  // outlives every connection
  return *open;
}

// Creates Python objects, so the caller must hold the GIL again by the time it gets here.
py::object delivery_or_none(const std::optional<Delivery>& delivery) {
  if (!delivery) return py::none();
  return py::cast(PythonDelivery::from(*delivery));
}

// On a service thread while it runs one of Python's handlers: the
// connection whose handler it is (closing it there would join the thread).
thread_local const PythonConnection* handling = nullptr;

// A Python callable kept by the library for its service thread: called
// with the GIL, and let go with it, wherever the library lets go of it.
class PythonCallback {
 public:
  explicit PythonCallback(py::object callable) : callable_(new py::object(std::move(callable)), let_go) {}

  // Runs call(callable) with the GIL, as a handler of `owner`; `what`
  // names the handler in what is printed of an exception it raised.
  template <typename Call>
  void run(const char* what, const PythonConnection* owner, Call call) const noexcept {
    // Once the interpreter is going away no Python code can run.
    if (_Py_IsFinalizing()) return;
    py::gil_scoped_acquire gil;
    handling = owner;
    try {
      call(*callable_);
    } catch (py::error_already_set& e) {
      // Nobody on this thread to raise to: printed, as an exception
      // escaping a thread's run() is.
      e.discard_as_unraisable(what);
    } catch (const std::exception& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
      PyErr_WriteUnraisable(nullptr);
    }
    handling = nullptr;
  }

 private:
  static void let_go(py::object* callable) {
    if (!Py_IsInitialized() || _Py_IsFinalizing()) return;  // nothing can free it now
    py::gil_scoped_acquire gil;
    delete callable;
  }

  std::shared_ptr<py::object> callable_;
};

}  // namespace

PythonConnection::InUse::InUse(const PythonConnection& owner, bool release) : owner_(owner) {
  if (owner_.background_) {
    released_ = PyEval_SaveThread();
    return;
  }
  if (owner_.in_use_) {
    throw Error(ErrorKind::misuse, "korvane.Connection to " + owner_.connection_.address() +
                                       " is in use by another thread: use one connection per thread");
  }
  owner_.in_use_ = true;
  owner_.thread_ = this_thread();
  if (release) released_ = PyEval_SaveThread();
}

PythonConnection::InUse::~InUse() {
  if (released_ != nullptr) PyEval_RestoreThread(released_);
  if (!owner_.background_) owner_.in_use_ = false;
}

PythonConnection::PythonConnection(Connection connection, std::optional<Timeout> linger)
    : connection_(std::move(connection)),
      linger_(linger),
      background_(connection_.background()),
      thread_(this_thread()) {
  open_connections().insert(this);
}

PythonConnection::~PythonConnection() {
  open_connections().erase(this);
  // While the interpreter shuts down the exit handler has closed what it
  // could; the library's own close (reporting on standard error) does the rest.
  if (_Py_IsFinalizing() || !PyGILState_Check()) return;
  if (handling == this) {
    // Collected inside one of its own handlers (the collector runs on
    // whichever thread allocates, the service thread too): that thread
    // cannot join itself, so another closes the connection once the
    // handler has returned, by the close rule, a loss reported through the
    // library's close reporter.
    auto* leaving = new Connection(std::move(connection_));
    try {
      std::thread([leaving] { delete leaving; }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is let go unclosed rather
      // than ending the program.
    }
    return;
  }
  if (!closed_ && !in_use_) close_collected();
  // What is left (a service thread to join, a host to free) goes without
  // the GIL: the service thread may be waiting for it to run a handler.
  py::gil_scoped_release nogil;
  const Connection leaving = std::move(connection_);
}

void PythonConnection::close_collected() {
  if (!connection_.connected()) {
    if (connection_.unacknowledged() > 0) close_now_with_warning();
    return;
  }
  warn(PyExc_ResourceWarning, "unclosed " + repr() + ": closing it by the close rule as it is collected");
  // No signal is looked at here: a KeyboardInterrupt raised inside a
  // destructor could only be printed, never caught.
  closed_ = true;
  std::optional<std::string> lost;
  try {
    py::gil_scoped_release nogil;
    connection_.disconnect();
  } catch (const Error& e) {
    lost = e.what();
  }
  if (lost) warn(PyExc_RuntimeWarning, *lost);
}

bool PythonConnection::service_neighbours(std::vector<pollfd>* sockets) const {
  bool any = false;
  for (PythonConnection* other : open_connections()) {
    if (other == this || other->background_ || other->thread_ != thread_ || other->in_use_ ||
        !other->connection_.connected() || other->connection_.unacknowledged() == 0) {
      continue;
    }
    any = true;
    try {
      InUse use(*other);
      other->connection_.process();
      if (sockets != nullptr) sockets->push_back({other->connection_.native_handle(), POLLIN, 0});
    } catch (const Error&) {
      // The neighbour's own next call reports it.
    }
  }
  return any;
}

template <typename Attempt>
auto PythonConnection::in_slices(Timeout total, bool fine, Attempt attempt) {
  const auto deadline = Clock::now() + total;
  for (;;) {
    const Timeout left = std::max(Timeout::zero(), std::chrono::ceil<Timeout>(deadline - Clock::now()));
    const bool neighbours = service_neighbours();
    const Timeout slice = std::min(left, neighbours && fine ? neighbour_service_interval : signal_check_interval);
    try {
      InUse use(*this, true);
      return attempt(slice);
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::timed_out) throw;
      if (slice >= left) throw Error(ErrorKind::timed_out, retimed(e, slice, total));
    }
    check_signals();
  }
}

TopicKey PythonConnection::key_of(std::string_view name, Timeout timeout) {
  return in_slices(timeout, false, [&](Timeout slice) { return connection_.topic_key(name, slice); });
}

TopicKey PythonConnection::topic_key(py::object name, py::object timeout) {
  const std::string_view text = topic_name_of(name);
  return key_of(text, timeout_of(timeout));
}

void PythonConnection::subscribe(py::object topic, py::object timeout, py::object handler) {
  const Topic target = topic_of(topic);
  const Timeout limit = timeout_of(timeout);
  if (!handler.is_none() && !PyCallable_Check(handler.ptr())) {
    throw py::type_error(std::string("handler must be callable or None, not ") + Py_TYPE(handler.ptr())->tp_name);
  }
  const TopicKey key = target.name ? key_of(*target.name, limit) : target.key;
  if (handler.is_none()) {
    InUse use(*this);
    return connection_.subscribe(key);
  }
  const PythonCallback callback(std::move(handler));
  // The connection outlives its handlers: closing it joins their thread.
  DeliveryHandler deliver = [callback, owner = this](const Delivery& delivery) {
    callback.run("korvane delivery handler", owner,
                 [&](const py::object& function) { function(PythonDelivery::from(delivery)); });
  };
  InUse use(*this);
  connection_.subscribe(key, std::move(deliver));
}

void PythonConnection::unsubscribe(py::object topic, py::object timeout) {
  const Topic target = topic_of(topic);
  const Timeout limit = timeout_of(timeout);
  const TopicKey key = target.name ? key_of(*target.name, limit) : target.key;
  InUse use(*this);
  connection_.unsubscribe(key);
}

void PythonConnection::publish_by_key(TopicKey key, std::span<const std::uint8_t> payload, Timeout timeout) {
  {
    // Without waiting first, and with the GIL kept, which is cheaper than
    // giving it up: there is room nearly always.
    InUse use(*this);
    try {
      connection_.publish(key, payload, Timeout{0});
      return;
    } catch (const Error& e) {
      if (e.kind() != ErrorKind::timed_out || timeout == Timeout{0}) throw;
    }
  }
  in_slices(timeout, true, [&](Timeout slice) { connection_.publish(key, payload, slice); });
}

void PythonConnection::publish(py::object topic, py::object payload, py::object timeout) {
  const Topic target = topic_of(topic);
  const Payload bytes(payload);
  const Timeout limit = timeout_of(timeout);
  if (!target.name) return publish_by_key(target.key, bytes.bytes(), limit);
  // The timeout covers the name's resolution and the wait for room alike.
  const auto deadline = Clock::now() + limit;
  const TopicKey key = key_of(*target.name, limit);
  const Timeout left = std::max(Timeout::zero(), std::chrono::ceil<Timeout>(deadline - Clock::now()));
  publish_by_key(key, bytes.bytes(), left);
}

void PythonConnection::sync(py::object timeout) {
  in_slices(timeout_of(timeout), false, [&](Timeout slice) { connection_.sync(slice); });
}

void PythonConnection::flush(py::object timeout) {
  in_slices(timeout_of(timeout), true, [&](Timeout slice) { connection_.flush(slice); });
}

py::object PythonConnection::receive(py::object timeout) {
  const auto deadline = deadline_of(timeout);
  // A delivery already waiting is handed out without giving up the GIL,
  // which costs more than taking it from the queue.
  if (pending() > 0) return poll();
  std::vector<pollfd> sockets;
  for (;;) {
    sockets.clear();
    const bool neighbours = service_neighbours(background_ ? nullptr : &sockets);
    const Timeout longest = neighbours ? neighbour_service_interval : signal_check_interval;
    Timeout slice = longest;
    if (deadline) {
      const auto left = std::chrono::ceil<Timeout>(*deadline - Clock::now());
      slice = std::clamp(left, Timeout::zero(), longest);
    }
    std::optional<Delivery> delivery;
    if (!sockets.empty()) {
      // Woken by whichever socket is readable first, the neighbours' too:
      // their acknowledgements are what lets their next bytes leave.
      sockets.push_back({connection_.native_handle(), POLLIN, 0});
      InUse use(*this, true);
      ::poll(sockets.data(), sockets.size(), static_cast<int>(slice.count()));
      delivery = connection_.receive(Timeout{0});
    } else {
      InUse use(*this, true);
      delivery = connection_.receive(slice);
    }
    if (delivery) return delivery_or_none(delivery);
    check_signals();
    if (deadline && Clock::now() >= *deadline) return py::none();
  }
}

py::object PythonConnection::poll() {
  std::optional<Delivery> delivery;
  {
    InUse use(*this);
    delivery = connection_.poll();
  }
  return delivery_or_none(delivery);
}

std::size_t PythonConnection::process() {
  InUse use(*this);
  return connection_.process();
}

std::size_t PythonConnection::pending() const {
  // Even this read takes the guard, since another thread may be inside the library with the GIL
  // released and changing the queue.
  InUse use(*this);
  return connection_.pending();
}

int PythonConnection::fileno() const { return connection_.native_handle(); }

Timeout PythonConnection::close_rule_wait() const {
  return close_wait(connection_.unacknowledged(), default_timeout, linger_);
}

void PythonConnection::closed_now() {
  closed_ = true;
  open_connections().erase(this);
}

void PythonConnection::close_within(Timeout budget) {
  const auto deadline = Clock::now() + budget;
  // The acknowledgements are waited for in slices (and may be interrupted,
  // leaving the connection open); the goodbye after them finds nothing in
  // flight and hardly waits.
  try {
    in_slices(budget, true, [&](Timeout slice) { connection_.flush(slice); });
  } catch (const Error& e) {
    closed_now();
    InUse use(*this);
    if (e.kind() == ErrorKind::timed_out) {
      try {
        connection_.disconnect(Timeout{0});
      } catch (const Error& refused) {
        throw Error(refused.kind(), retimed(refused, Timeout{0}, budget));
      }
      return;
    }
    // Lost or closed: the library's close says what became of the bytes.
    connection_.disconnect(Timeout{0});
    throw;
  }
  closed_now();
  const Timeout left = std::max(Timeout::zero(), std::chrono::ceil<Timeout>(deadline - Clock::now()));
  InUse use(*this, true);
  try {
    // Never no time at all: the goodbye leaves only while the connection
    // is serviced, and a server never told keeps the client's slot until
    // it gives up on it. It is answered within a round trip.
    connection_.disconnect(std::clamp(left, goodbye_wait, signal_check_interval));
  } catch (const Error& e) {
    // Everything published was acknowledged; what the goodbye waited for
    // was ENet's own traffic (a ping in flight), whose loss loses nothing.
    if (e.kind() != ErrorKind::timed_out || connection_.unacknowledged() != 0) throw;
  }
}

void PythonConnection::close_now_with_warning() {
  closed_now();
  std::optional<std::string> lost;
  try {
    py::gil_scoped_release nogil;
    connection_.disconnect(Timeout{0});
  } catch (const Error& e) {
    lost = e.what();
  }
  if (lost) warn(PyExc_RuntimeWarning, *lost);
}

void PythonConnection::disconnect(py::object timeout) {
  if (background_ && handling == this) {
    throw Error(ErrorKind::misuse, "cannot close the connection to " + connection_.address() +
                                       " from one of its handlers, which run on its service thread");
  }
  const std::optional<Timeout> asked = timeout.is_none() ? std::nullopt : std::optional(timeout_of(timeout));
  if (!connection_.connected()) {
    // Closed already (nothing to do), or lost (which the library reports).
    closed_now();
    InUse use(*this);
    return connection_.disconnect();
  }
  close_within(asked ? *asked : close_rule_wait());
}

void PythonConnection::close_unclosed(const char* when) {
  if (closed_ || in_use_) return;
  if (!connection_.connected()) {
    if (connection_.unacknowledged() > 0) return close_now_with_warning();
    closed_now();
    return;
  }
  warn(PyExc_ResourceWarning, "unclosed " + repr() + ": closing it by the close rule " + when);
  try {
    close_within(close_rule_wait());
  } catch (const Error& e) {
    warn(PyExc_RuntimeWarning, e.what());
  } catch (const py::error_already_set&) {
    close_now_with_warning();
    throw;
  }
}

py::object PythonConnection::next() {
  // Depends on disconnect() having been called, not on the connection being up: a lost connection
  // makes receive() raise instead of ending the loop as if all were well. Deliveries still queued
  // after disconnect() are left to receive() and poll().
  if (closed_) throw py::stop_iteration();
  return receive(py::none());
}

void PythonConnection::exit(py::object exception_type) {
  if (exception_type.is_none()) return disconnect(py::none());
  try {
    disconnect(py::none());
  } catch (const Error&) {
    // The exception leaving the block is the one to report.
  }
}

std::string PythonConnection::repr() const {
  return "<korvane.Connection to " + connection_.address() + (connected() ? ", connected>" : ", closed>");
}

namespace {

// Run by atexit: what a script left open is closed by the close rule, so
// a script that ends without disconnecting loses nothing. Connections a
// thread is inside a call on are left to the library's own close.
void close_open_connections() {
  std::vector<PythonConnection*> left(open_connections().begin(), open_connections().end());
  for (PythonConnection* connection : left) {
    if (open_connections().count(connection) != 0) connection->close_unclosed("at exit");
  }
}

}  // namespace

void bind_connection(py::module_& module) {
  const py::float_ default_seconds(std::chrono::duration<double>(default_timeout).count());
  const py::float_ default_liveness_seconds(std::chrono::duration<double>(default_liveness).count());

  py::class_<PythonConnection>(module, "Connection", R"(One connection to a Korvane server; made by korvane.connect().

Calls that wait take a timeout in seconds and never wait longer; the GIL is
released while they wait, and Ctrl-C raises KeyboardInterrupt within about
0.1 s, leaving the connection usable. A connection is used by one thread at
a time (another thread's call raises korvane.MisuseError); use one
connection per thread.

Closing: close(), disconnect() and leaving a `with` block wait by the close
rule until the server has acknowledged everything sent: 2 s plus a second
per MiB still unacknowledged, at most the `linger` given to connect(). A
connection left open is closed the same way when it is collected (with a
ResourceWarning) or at interpreter exit; bytes such a close could not
deliver are named in a RuntimeWarning. Iterating (`for delivery in
connection:`) receives without a time limit until the connection is closed.

A connection lives only while it is serviced: acknowledgements and pings
go out only inside this object's calls, and the server drops a client that
has not answered for a few seconds. While doing something else for longer,
call process() every korvane.PROCESS_INTERVAL seconds. A wait on one
connection also services the same thread's other connections that have
bytes in flight.

Event loops: wait for fileno() to be readable, with a timeout of at most
korvane.PROCESS_INTERVAL, then call poll() until it returns None. Any other
call may also read deliveries into the connection, so look at pending()
before waiting again. With asyncio, korvane.aio does this.
)")
      .def("topic_key", &PythonConnection::topic_key, py::arg("name"), py::arg("timeout") = default_seconds,
           R"(topic_key(name: str | bytes, timeout: float = 2.0) -> int

The key the server gives a topic name (str is sent as UTF-8). The first call
for a name asks the server and waits at most `timeout` seconds; later calls
answer from the connection's cache. Raises korvane.TimedOutError when no
answer comes in time, TooLargeError for a name over MAX_TOPIC_NAME_SIZE
bytes, LostError or ClosedError.)")
      .def("subscribe", &PythonConnection::subscribe, py::arg("topic"), py::arg("timeout") = default_seconds,
           py::kw_only(), py::arg("handler") = py::none(),
           R"(subscribe(topic: str | bytes | int, timeout: float = 2.0, *, handler: Callable[[Delivery], object] | None = None) -> None

Subscribes to a topic, by name or by key (an int in 0..2**64-1). A name is
resolved first, as topic_key() does; a key is sent at once. The server does
not acknowledge subscriptions: sync() proves them in effect. Raises
korvane.Error.

With background servicing, `handler` is called with each Delivery of the
subscription, on the connection's service thread (with the GIL), instead of
their waiting for receive(). It may publish, subscribe and unsubscribe, not
close the connection; while it runs the connection is not serviced, so hand
long work to another thread. An exception it raises is printed, as one
escaping a thread is. Subscribing again replaces it.)")
      .def("unsubscribe", &PythonConnection::unsubscribe, py::arg("topic"), py::arg("timeout") = default_seconds,
           R"(unsubscribe(topic: str | bytes | int, timeout: float = 2.0) -> None

Ends a subscription, by name or by key, as subscribe() starts one.)")
      .def("publish", &PythonConnection::publish, py::arg("topic"), py::arg("payload"),
           py::arg("timeout") = default_seconds,
           R"(publish(topic: str | bytes | int, payload: bytes | bytearray | memoryview | str, timeout: float = 2.0) -> None

Publishes a payload to every other client subscribed to the topic. The
payload is any contiguous buffer, or str (sent as UTF-8), of at most
korvane.MAX_PAYLOAD_SIZE bytes (a longer one raises korvane.TooLargeError
before anything is sent). By name, the key is resolved first. Back-pressure:
when the bytes unacknowledged would pass the connection's
max_unacknowledged, the call services the connection until there is room;
`timeout` seconds bound that and the name's resolution together, then
korvane.TimedOutError is raised and nothing was sent.)")
      .def("sync", &PythonConnection::sync, py::arg("timeout") = default_seconds,
           R"(sync(timeout: float = 2.0) -> None

A round trip through the server: once it returns, every subscribe,
unsubscribe and publish sent before has taken effect there. Waits at most
`timeout` seconds; raises korvane.TimedOutError, LostError or ClosedError.)")
      .def("flush", &PythonConnection::flush, py::arg("timeout") = default_seconds,
           R"(flush(timeout: float = 2.0) -> None

Services the connection until the server has acknowledged everything sent
so far: proof of arrival, without a round trip (sync() also proves the
server has handled it). Raises korvane.TimedOutError naming the bytes still
unacknowledged after `timeout` seconds, LostError when the connection is
lost first.)")
      .def("receive", &PythonConnection::receive, py::arg("timeout") = py::none(),
           R"(receive(timeout: float | None = None) -> Delivery | None

The next publication received, waiting at most `timeout` seconds (None: no
limit) for one; None when none came in time. Publications that arrived
before the connection was lost are still handed out; then it raises
korvane.LostError.)")
      .def("poll", &PythonConnection::poll,
           R"(poll() -> Delivery | None

The next publication waiting, without waiting: receive(0).)")
      .def("process", &PythonConnection::process,
           R"(process() -> int

Services the connection once without waiting (sends what is queued, reads
what has arrived) and returns how many publications are waiting. Raises
korvane.Error as receive() does.)")
      .def("pending", &PythonConnection::pending,
           R"(pending() -> int

Publications received and not yet handed out.)")
      .def("fileno", &PythonConnection::fileno,
           R"(fileno() -> int

The connection's UDP socket, to wait on for reading (selectors, asyncio's
loop.add_reader). Read deliveries with process() and poll(), never from the
socket itself.)")
      .def("disconnect", &PythonConnection::disconnect, py::arg("timeout") = py::none(),
           R"(disconnect(timeout: float | None = None) -> None

Waits until the server has acknowledged everything sent so far, then closes
the connection. The wait is the close rule's (None: 2 s plus a second per
MiB unacknowledged, at most connect()'s `linger`) or at most `timeout`
seconds, and then at least 50 ms (a round trip, normally) for the goodbye
to leave and be answered. Raises korvane.TimedOutError naming the bytes not acknowledged when
that runs out, LostError when the connection was lost with bytes in flight;
the connection is closed either way (unless Ctrl-C interrupts the wait).
Publications received meanwhile can still be taken with receive() or
poll(); calling it again once closed does nothing.)")
      .def(
          "close", [](PythonConnection& self) { self.disconnect(py::none()); },
          R"(close() -> None

disconnect() by the close rule.)")
      // For korvane.aio, which closes by the same rule without waiting here.
      .def("_close_rule_wait",
           [](const PythonConnection& self) { return std::chrono::duration<double>(self.close_rule_wait()).count(); })
      .def_property_readonly("unacknowledged", &PythonConnection::unacknowledged,
                             "Bytes sent (or queued) and not yet acknowledged by the server, headers included.")
      .def_property_readonly("background", &PythonConnection::background,
                             "Whether a thread of the connection's own services it (connect(background=True)).")
      .def_property_readonly("connected", &PythonConnection::connected,
                             "False once closed, or lost (as soon as the loss is known).")
      .def_property_readonly("address", &PythonConnection::address,
                             "The server as \"host:port\", as error messages name it.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PythonConnection& self, py::object type, py::object, py::object) {
             self.exit(type);
             return false;
           })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PythonConnection::next)
      .def("__repr__", &PythonConnection::repr);

  module.def(
      "connect",
      [](py::object host, py::object port, py::object timeout, py::object linger, py::object max_unacknowledged,
         py::object liveness, bool background, bool reconnect, py::object reconnect_delay,
         py::object reconnect_delay_max, py::object reconnect_buffer, py::object on_state) {
        if (!PyUnicode_Check(host.ptr())) {
          throw py::type_error(std::string("host must be str, not ") + Py_TYPE(host.ptr())->tp_name);
        }
        ConnectOptions options;
        // Which connection the state handler is of, once it exists.
        const auto owner = std::make_shared<const PythonConnection*>(nullptr);
        options.host = host.cast<std::string>();
        options.port = port_of(port);
        options.timeout = timeout_of(timeout);
        if (!linger.is_none()) options.linger = timeout_of(linger);
        options.max_unacknowledged = size_of(max_unacknowledged, "max_unacknowledged");
        options.liveness = timeout_of(liveness);
        options.background = background || reconnect;
        options.reconnect = reconnect;
        options.reconnect_delay = timeout_of(reconnect_delay);
        options.reconnect_delay_max = timeout_of(reconnect_delay_max);
        options.reconnect_buffer = size_of(reconnect_buffer, "reconnect_buffer");
        if (!on_state.is_none()) {
          if (!PyCallable_Check(on_state.ptr())) {
            throw py::type_error(std::string("on_state must be callable or None, not ") +
                                 Py_TYPE(on_state.ptr())->tp_name);
          }
          if (!options.background) throw py::value_error("on_state needs background=True or reconnect=True");
          const PythonCallback callback(std::move(on_state));
          options.on_state = [callback, owner](ConnectionState state, const std::string& detail) {
            callback.run("korvane state handler", *owner,
                         [&](const py::object& function) { function(to_string(state), detail); });
          };
        }
        const std::optional<Timeout> kept_linger = options.linger;
        auto made = std::make_unique<PythonConnection>(connect_interruptibly(options), kept_linger);
        *owner = made.get();  // read by the handler with the GIL, as this is written
        return made;
      },
      py::arg("host") = "127.0.0.1", py::arg("port") = py::none(), py::arg("timeout") = default_seconds,
      py::kw_only(), py::arg("linger") = py::none(), py::arg("max_unacknowledged") = default_max_unacknowledged,
      py::arg("liveness") = default_liveness_seconds, py::arg("background") = false, py::arg("reconnect") = false,
      py::arg("reconnect_delay") = 0.1, py::arg("reconnect_delay_max") = 5.0,
      py::arg("reconnect_buffer") = default_max_unacknowledged, py::arg("on_state") = py::none(),
      R"(connect(host: str = "127.0.0.1", port: int | None = None, timeout: float = 2.0, *, linger: float | None = None, max_unacknowledged: int = 16777216, liveness: float = 3.0, background: bool = False, reconnect: bool = False, reconnect_delay: float = 0.1, reconnect_delay_max: float = 5.0, reconnect_buffer: int = 16777216, on_state: Callable[[str, str], object] | None = None) -> Connection

Connects to a Korvane server, waiting at most `timeout` seconds for it to
answer (Ctrl-C interrupts the wait). `port` defaults to the variable
KORVANE_PORT when set, else 6767, as for the server and the korvane tool. A
host name is resolved first, by the system's resolver. Raises
korvane.UnreachableError when no server answers in time.

`linger` caps how long a close waits for acknowledgements (None: the close
rule alone); `max_unacknowledged` is the back-pressure bound in bytes;
`liveness` bounds how long a server that stopped answering goes unnoticed
(while the connection is serviced).

`background`: a thread of the connection's own services it all the time,
whether or not the program calls anything; every call may then come from
any thread, and subscribe() takes a handler. `reconnect` (implies
background): when the connection is lost, connect again, waiting
`reconnect_delay` seconds doubled after each failed try up to
`reconnect_delay_max` (each wait drawn between its half and its whole),
resolve every name again, renew every subscription and send what was
published meanwhile (up to `reconnect_buffer` bytes; past that publish()
raises korvane.LostError). Meanwhile `connected` is False, receive() waits,
and sync(), flush() and topic_key() of a new name raise LostError.
`on_state(state, detail)` is called on the service thread with each change:
"connected", "lost" (a gap in deliveries may follow) and "reconnected",
with a line saying what happened.)");

  py::module_::import("atexit").attr("register")(py::cpp_function(&close_open_connections));
}

}  // namespace korvane::python
