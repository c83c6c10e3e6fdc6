#pragma once
// korvane.Connection: one korvane::Connection seen from Python. Calls that
// wait release the GIL; receive() waits in slices so that a signal (Ctrl-C)
// is handled promptly; a connection used by two threads at once raises
// RuntimeError instead of corrupting it.

#include <korvane/client.h>

#include <pybind11/pybind11.h>

#include <cstddef>

#include "delivery.h"

namespace korvane::python {

namespace py = pybind11;

class PythonConnection {
 public:
  explicit PythonConnection(Connection connection) : connection_(std::move(connection)) {}
  // Disconnects as the library's destructor does (gracefully, waiting up to
  // a second), with the GIL released while it waits.
  ~PythonConnection();
  PythonConnection(const PythonConnection&) = delete;
  PythonConnection& operator=(const PythonConnection&) = delete;

  TopicKey topic_key(py::object name, py::object timeout);
  void subscribe(py::object topic, py::object timeout);
  void unsubscribe(py::object topic, py::object timeout);
  void publish(py::object topic, py::object payload, py::object timeout);
  void sync(py::object timeout);
  // None when nothing came in time.
  py::object receive(py::object timeout);
  py::object poll();
  std::size_t process();
  std::size_t pending() const;
  int fileno() const;
  void disconnect(py::object timeout);

  // Iteration: the next delivery, waiting without limit; StopIteration once
  // disconnect() has been called.
  py::object next();
  // Leaving a `with` block: disconnects; after an exception, a failure to
  // disconnect cleanly is not allowed to replace it.
  void exit(py::object exception_type);

  bool connected() const { return connection_.connected(); }
  const std::string& address() const { return connection_.address(); }
  std::string repr() const;

 private:
  // Marks the connection as in use for the length of one library call.
  class InUse {
   public:
    explicit InUse(const PythonConnection& owner);
    ~InUse() { owner_.in_use_ = false; }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

   private:
    const PythonConnection& owner_;
  };

  Connection connection_;
  // Changed only with the GIL held, so a plain flag serves.
  mutable bool in_use_ = false;
  bool closed_ = false;
};

// Adds the class Connection and the function connect() to `module`.
void bind_connection(py::module_& module);

}  // namespace korvane::python
