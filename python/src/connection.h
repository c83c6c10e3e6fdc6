#pragma once
// korvane.Connection: one korvane::Connection seen from Python.
//
// Waits release the GIL and run in slices, with Python's signal handlers
// run between slices, so Ctrl-C interrupts any of them within about a
// tenth of a second and leaves the connection usable. Between slices a
// wait also services the calling thread's other connections that still
// have bytes in flight, so that one thread can publish on one connection
// and wait on another (ENet sends past its window only while serviced).
//
// A connection used by two threads at once raises MisuseError instead of
// corrupting it, unless it has background servicing: then a thread of its
// own services it, every call may come from any thread, and handlers run
// on that thread with the GIL. One still open when it is collected, or at interpreter
// exit, is closed by the close rule with a ResourceWarning; a close that
// loses bytes where nothing can raise warns with a RuntimeWarning naming
// them.

#include <korvane/client.h>

#include <pybind11/pybind11.h>

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "delivery.h"

namespace korvane::python {

namespace py = pybind11;

class PythonConnection {
 public:
  PythonConnection(Connection connection, std::optional<Timeout> linger);
  // Closes a connection still open as the exit handler does; never raises.
  ~PythonConnection();
  PythonConnection(const PythonConnection&) = delete;
  PythonConnection& operator=(const PythonConnection&) = delete;

  TopicKey topic_key(py::object name, py::object timeout);
  // `handler`: None, or a callable given each Delivery of the subscription
  // on the service thread (background connections only).
  void subscribe(py::object topic, py::object timeout, py::object handler);
  void unsubscribe(py::object topic, py::object timeout);
  void publish(py::object topic, py::object payload, py::object timeout);
  void sync(py::object timeout);
  void flush(py::object timeout);
  // None when nothing came in time.
  py::object receive(py::object timeout);
  py::object poll();
  std::size_t process();
  std::size_t pending() const;
  std::size_t unacknowledged() const { return connection_.unacknowledged(); }
  int fileno() const;
  // None: the close rule (and the linger given to connect()).
  void disconnect(py::object timeout);
  // The close rule's wait for what is unacknowledged now.
  Timeout close_rule_wait() const;

  // Iteration: the next delivery, waiting without limit; StopIteration once
  // disconnect() has been called.
  py::object next();
  // Leaving a `with` block: disconnects by the close rule; after an
  // exception, a failure to disconnect cleanly is not allowed to replace it.
  void exit(py::object exception_type);

  bool connected() const { return connection_.connected(); }
  bool background() const { return background_; }
  const std::string& address() const { return connection_.address(); }
  std::string repr() const;

  // For the exit handler: closes by the close rule when still open, with a
  // ResourceWarning, and a RuntimeWarning when bytes were lost. Raises only
  // KeyboardInterrupt (or what another signal handler raises), after which
  // the connection is closed at once.
  void close_unclosed(const char* when);

 private:
  // Marks the connection as in use, by the calling thread, for the length
  // of one library call, and gives up the GIL meanwhile when `release`.
  // With background servicing, which lets every thread call at once, it
  // only gives up the GIL, always: a call may wait for the service thread,
  // which may be waiting for the GIL to run a handler.
  class InUse {
   public:
    explicit InUse(const PythonConnection& owner, bool release = false);
    ~InUse();
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    const PythonConnection& owner_;
    PyThreadState* released_ = nullptr;
  };

  // Runs attempt(slice), a library call that waits at most `slice` and
  // throws timed_out when that runs out, with the GIL released, until it
  // returns or `total` has passed; signals are handled between slices.
  // `fine` makes the slices short while a neighbour needs servicing (not
  // for requests, which a new slice sends again).
  template <typename Attempt>
  auto in_slices(Timeout total, bool fine, Attempt attempt);

  TopicKey key_of(std::string_view name, Timeout timeout);
  void publish_by_key(TopicKey key, std::span<const std::uint8_t> payload, Timeout timeout);
  // Closes, waiting at most `budget`, in slices; raises as disconnect() does.
  void close_within(Timeout budget);
  // The destructor's close of a connection still open: by the close rule,
  // with the GIL released and no signal looked at; warns.
  void close_collected();
  // Closes at once: what is still unacknowledged is given up (a
  // RuntimeWarning names it). Never raises.
  void close_now_with_warning();
  void closed_now();

  // Services, without waiting, this thread's other open connections that
  // have bytes in flight, adding their sockets to `sockets` when given;
  // true when there was any.
  bool service_neighbours(std::vector<pollfd>* sockets = nullptr) const;

  Connection connection_;
  std::optional<Timeout> linger_;
  const bool background_;
  // Changed only with the GIL held, so plain members serve.
  mutable bool in_use_ = false;
  mutable unsigned long thread_ = 0;  // the thread of the latest call
  bool closed_ = false;
};

// Adds the class Connection and the function connect() to `module`, and
// registers the exit handler that closes connections left open.
void bind_connection(py::module_& module);

}  // namespace korvane::python
