/*
 * Turns Python calls into calls on the owned Connection, in a fixed order: convert the arguments
 * while the GIL is held, take the InUse guard, then release the GIL if the call can wait. Locals
 * are destroyed in reverse, so the GIL is back before the guard clears its flag and before any
 * Python buffer is let go. receive() goes through the guard once per slice, and iteration and
 * `with` blocks are built on receive() and disconnect(). bind_connection() exposes all this to
 * Python, together with the connect() function that makes the instances.
 */
#include "connection.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "arguments.h"

namespace korvane::python {

namespace {

using Clock = std::chrono::steady_clock;

// How long receive() leaves Python without looking for signals: Ctrl-C is
// handled within this, and so is any other signal's Python handler.
constexpr Timeout signal_check_interval{100};

// Creates Python objects, so the caller must hold the GIL again by the time it gets here.
py::object delivery_or_none(const std::optional<Delivery>& delivery) {
  if (!delivery) return py::none();
  return py::cast(PythonDelivery::from(*delivery));
}

}  // namespace

// The test and the set happen under the GIL, so two threads cannot both find the flag clear. When
// this throws, the guard was never constructed and its destructor does not run, which leaves the
// flag set for the call that owns it. The guard does not nest: a method that holds one must not
// call another method that takes one.
PythonConnection::InUse::InUse(const PythonConnection& owner) : owner_(owner) {
  if (owner_.in_use_) {
    throw std::runtime_error("korvane.Connection is in use by another thread: use one connection per thread");
  }
  owner_.in_use_ = true;
}

PythonConnection::~PythonConnection() {
  if (!connection_.connected()) return;
  // While the interpreter shuts down the GIL is kept, and the member's own
  // destructor disconnects with it held.
  if (_Py_IsFinalizing() || !PyGILState_Check()) return;
  py::gil_scoped_release nogil;
  // Declared after the GIL release, so it is destroyed first: the disconnect, with its wait, runs
  // inside this destructor while other Python threads can proceed, and the GIL is taken back
  // afterwards.
  const Connection leaving = std::move(connection_);
}

TopicKey PythonConnection::topic_key(py::object name, py::object timeout) {
  // The view points into the Python object. The by-value parameter keeps a reference to it for the
  // whole call, so the text stays valid while the GIL is released.
  const std::string_view text = topic_name_of(name);
  const Timeout limit = timeout_of(timeout);
  InUse use(*this);
  py::gil_scoped_release nogil;
  // The result is a plain integer, so it can be produced without the GIL; pybind11 makes the
  // Python int after this method has returned and the GIL is held again.
  return connection_.topic_key(text, limit);
}

void PythonConnection::subscribe(py::object topic, py::object timeout) {
  const Topic target = topic_of(topic);
  // Converted even when the topic is a key and the timeout goes unused, so a bad timeout raises
  // the same error either way.
  const Timeout limit = timeout_of(timeout);
  InUse use(*this);
  // A key needs no lookup at the server, so there is no wait to release the GIL for.
  if (!target.name) return connection_.subscribe(target.key);
  py::gil_scoped_release nogil;
  connection_.subscribe(*target.name, limit);
}

void PythonConnection::unsubscribe(py::object topic, py::object timeout) {
  const Topic target = topic_of(topic);
  const Timeout limit = timeout_of(timeout);
  InUse use(*this);
  // The same split as in subscribe(): only a name can lead to a wait for the server.
  if (!target.name) return connection_.unsubscribe(target.key);
  py::gil_scoped_release nogil;
  connection_.unsubscribe(*target.name, limit);
}

void PythonConnection::publish(py::object topic, py::object payload, py::object timeout) {
  const Topic target = topic_of(topic);
  // Must be declared before the GIL release below. Its destructor calls PyBuffer_Release, which
  // needs the GIL, and until then the export keeps a bytearray from being resized under the send.
  const Payload bytes(payload);
  const Timeout limit = timeout_of(timeout);
  InUse use(*this);
  // By key nothing waits: the GIL stays, which is cheaper than giving it up.
  if (!target.name) return connection_.publish(target.key, bytes.bytes());
  py::gil_scoped_release nogil;
  connection_.publish(*target.name, bytes.bytes(), limit);
}

void PythonConnection::sync(py::object timeout) {
  const Timeout limit = timeout_of(timeout);
  InUse use(*this);
  py::gil_scoped_release nogil;
  connection_.sync(limit);
}

py::object PythonConnection::receive(py::object timeout) {
  // Fixed once, before the first slice, so that the slices add up to the requested timeout instead
  // of restarting it. No guard is held at this level, because pending() and poll() each take their
  // own.
  const auto deadline = deadline_of(timeout);
  // A delivery already waiting is handed out without giving up the GIL,
  // which costs more than taking it from the queue.
  if (pending() > 0) return poll();
  for (;;) {
    Timeout slice = signal_check_interval;
    if (deadline) {
      // Rounded up so that a remainder below a millisecond becomes a 1 ms wait rather than a run
      // of zero-length ones.
      const auto left = std::chrono::ceil<Timeout>(*deadline - Clock::now());
      // With 250 ms asked for, the slices are about 100, 100 and 50 ms. A deadline already past
      // gives a negative remainder, which becomes 0, so the call below only looks at what is
      // there.
      slice = std::clamp(left, Timeout::zero(), signal_check_interval);
    }
    std::optional<Delivery> delivery;
    {
      // The inner scope ends both the guard and the GIL release before signals are checked. A
      // Python signal handler may itself use this connection, and would get RuntimeError if the
      // flag were still set.
      InUse use(*this);
      py::gil_scoped_release nogil;
      delivery = connection_.receive(slice);
    }
    // Tested before the signals: the delivery has already left the library's queue, and an
    // exception raised by a handler would lose it.
    if (delivery) return delivery_or_none(delivery);
    // Nonzero means a handler raised, as the default one for Ctrl-C does with KeyboardInterrupt;
    // that exception is already set and is passed on.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    // Tested after the wait, not before it, so a timeout of 0 still gets one try at receiving.
    if (deadline && Clock::now() >= *deadline) return py::none();
  }
}

py::object PythonConnection::poll() {
  InUse use(*this);
  return delivery_or_none(connection_.poll());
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

void PythonConnection::disconnect(py::object timeout) {
  const Timeout limit = timeout_of(timeout);
  InUse use(*this);
  // Set after the guard, so a call refused with RuntimeError does not end iteration, and before
  // the wait, so iteration ends even if the disconnect then fails.
  closed_ = true;
  py::gil_scoped_release nogil;
  connection_.disconnect(limit);
}

py::object PythonConnection::next() {
  // Depends on disconnect() having been called, not on the connection being up: a lost connection
  // makes receive() raise instead of ending the loop as if all were well. Deliveries still queued
  // after disconnect() are left to receive() and poll().
  if (closed_) throw py::stop_iteration();
  return receive(py::none());
}

void PythonConnection::exit(py::object exception_type) {
  // disconnect() takes its timeout as a Python object, so the library's default is turned into a
  // float of seconds first.
  const py::float_ timeout(std::chrono::duration<double>(default_timeout).count());
  // With no exception under way, a failed disconnect reaches the caller, who would otherwise not
  // learn that published messages may not have arrived.
  if (exception_type.is_none()) return disconnect(timeout);
  try {
    disconnect(timeout);
  } catch (const Error&) {
    // The exception leaving the block is the one to report.
  }
}

std::string PythonConnection::repr() const {
  return "<korvane.Connection to " + connection_.address() + (connected() ? ", connected>" : ", closed>");
}

void bind_connection(py::module_& module) {
  // Made once, when the module is set up, and shared as the default value of every timeout except
  // that of receive(), which defaults to None.
  const py::float_ default_seconds(std::chrono::duration<double>(default_timeout).count());

  // No constructor is bound, so calling the class from Python raises TypeError.
  py::class_<PythonConnection>(module, "Connection", R"(One connection to a Korvane server; made by korvane.connect().

Calls that wait take a timeout in seconds and never wait longer; the GIL is
released while they wait. A connection is used by one thread at a time
(another thread's call raises RuntimeError); use one connection per thread.

Leaving a `with` block disconnects gracefully: once everything published has
reached the server. Iterating (`for delivery in connection:`) receives
without a time limit until disconnect() is called.

A connection lives only while it is serviced: the server drops a client
that has not answered its pings (which happens only inside this object's
calls) for about 5 s. While doing something else for longer, call process()
every korvane.PROCESS_INTERVAL seconds.

Event loops: wait for fileno() to be readable, with a timeout of at most
korvane.PROCESS_INTERVAL, then call poll() until it returns None. Any other
call may also read deliveries into the connection, so look at pending()
before waiting again.
)")
      .def("topic_key", &PythonConnection::topic_key, py::arg("name"), py::arg("timeout") = default_seconds,
           R"(topic_key(name: str | bytes, timeout: float = 2.0) -> int

The key the server gives a topic name (str is sent as UTF-8). The first call
for a name asks the server and waits at most `timeout` seconds; later calls
answer from the connection's cache. Raises korvane.Error when no answer comes
in time or the connection is lost.)")
      .def("subscribe", &PythonConnection::subscribe, py::arg("topic"), py::arg("timeout") = default_seconds,
           R"(subscribe(topic: str | bytes | int, timeout: float = 2.0) -> None

Subscribes to a topic, by name or by key (an int in 0..2**64-1). A name is
resolved first, as topic_key() does; a key is sent at once. The server does
not acknowledge subscriptions: sync() proves them in effect. Raises
korvane.Error.)")
      .def("unsubscribe", &PythonConnection::unsubscribe, py::arg("topic"), py::arg("timeout") = default_seconds,
           R"(unsubscribe(topic: str | bytes | int, timeout: float = 2.0) -> None

Ends a subscription, by name or by key, as subscribe() starts one.)")
      .def("publish", &PythonConnection::publish, py::arg("topic"), py::arg("payload"),
           py::arg("timeout") = default_seconds,
           R"(publish(topic: str | bytes | int, payload: bytes | bytearray | memoryview | str, timeout: float = 2.0) -> None

Publishes a payload to every other client subscribed to the topic. The
payload is any contiguous buffer, or str (sent as UTF-8), of at most
korvane.MAX_PAYLOAD_SIZE bytes (a longer one raises korvane.Error before
anything is sent). By name, the key is resolved first, waiting at most
`timeout` seconds. The message leaves as far as ENet's window allows; the
rest leaves while the connection is serviced (by any call that waits, by
process() or poll()), so a publisher that only sends should sync() now and
then.)")
      .def("sync", &PythonConnection::sync, py::arg("timeout") = default_seconds,
           R"(sync(timeout: float = 2.0) -> None

A round trip through the server: once it returns, every subscribe,
unsubscribe and publish sent before has taken effect there. Waits at most
`timeout` seconds; raises korvane.Error.)")
      .def("receive", &PythonConnection::receive, py::arg("timeout") = py::none(),
           R"(receive(timeout: float | None = None) -> Delivery | None

The next publication received, waiting at most `timeout` seconds (None: no
limit) for one; None when none came in time. Ctrl-C while it waits raises
KeyboardInterrupt within about 0.1 s. Publications that arrived before the
connection was lost are still handed out; then it raises korvane.Error.)")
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
      .def("disconnect", &PythonConnection::disconnect, py::arg("timeout") = default_seconds,
           R"(disconnect(timeout: float = 2.0) -> None

Waits until the server has acknowledged everything sent so far, then closes
the connection. Raises korvane.Error when that proof does not come within
`timeout` seconds: what was sent may then not have arrived. Publications
received meanwhile can still be taken with receive() or poll(); calling it
again once disconnected does nothing.)")
      .def_property_readonly("connected", &PythonConnection::connected,
                             "False once disconnected or lost.")
      .def_property_readonly("address", &PythonConnection::address,
                             "The server as \"host:port\", as error messages name it.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__",
           [](PythonConnection& self, py::object type, py::object, py::object) {
             self.exit(type);
             // False tells Python not to suppress the exception that left the block, so it carries
             // on to the caller.
             return false;
           })
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PythonConnection::next)
      .def("__repr__", &PythonConnection::repr);

  module.def(
      "connect",
      [](py::object host, py::object port, py::object timeout) {
        // Checked by hand because pybind11's conversion to std::string would also accept bytes.
        if (!PyUnicode_Check(host.ptr())) {
          throw py::type_error(std::string("host must be str, not ") + Py_TYPE(host.ptr())->tp_name);
        }
        // An own copy, made while the GIL is held, so the connecting code below touches no Python
        // object.
        const std::string host_text = host.cast<std::string>();
        const std::uint16_t port_number = port_of(port);
        const Timeout limit = timeout_of(timeout);
        // The optional lets the connection be made inside the scope without the GIL and still
        // outlive it. If connecting throws, leaving that scope takes the GIL back before pybind11
        // turns the error into a Python exception.
        std::optional<Connection> connection;
        {
          py::gil_scoped_release nogil;
          connection.emplace(Connection::connect(host_text, port_number, limit));
        }
        return std::make_unique<PythonConnection>(std::move(*connection));
      },
      py::arg("host") = "127.0.0.1", py::arg("port") = py::none(), py::arg("timeout") = default_seconds,
      R"(connect(host: str = "127.0.0.1", port: int | None = None, timeout: float = 2.0) -> Connection

Connects to a Korvane server, waiting at most `timeout` seconds for it to
answer. `port` defaults to the variable KORVANE_PORT when set, else 6767,
as for the server and the korvane tool. A host name is resolved first, by
the system's resolver. Raises korvane.Error when no server answers in time.)");
}

}  // namespace korvane::python
