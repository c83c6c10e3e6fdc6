/*
 * Builds the Python exception classes from a table and turns a thrown korvane::Error into the
 * matching one. bind_errors() makes the base class first, then one subclass per table row, and
 * stores each in an array indexed by ErrorKind. The translator it registers last looks the class
 * up there through error_class(), so binding has to come before any lookup.
 */
#include "errors.h"

#include <array>
#include <cstddef>
#include <string>

namespace korvane::python {

namespace {

struct KindClass {
  ErrorKind kind;
  const char* name;  // as Python prints it
  PyObject* builtin;
  const char* doc;
};

// In ErrorKind's order. Unreachable is no TimeoutError: no answer to a
// handshake is how a server that is absent (or serving its 8 clients
// already) looks over UDP, and retrying a wait would not help.
const std::array<KindClass, 7>& kind_classes() {
  // Filled on the first call, which bind_errors() makes while the interpreter is running, so the
  // PyExc_ pointers are already set when they are copied.
  static const std::array<KindClass, 7> classes{{
      {ErrorKind::timed_out, "korvane.TimedOutError", PyExc_TimeoutError,
       "A wait ran out: a reply, room to publish (back-pressure), an acknowledgement. The connection is still "
       "usable."},
      {ErrorKind::unreachable, "korvane.UnreachableError", PyExc_ConnectionError,
       "No connection could be made: no server answered (none there, or one already serving its 8 clients), or "
       "the host name could not be resolved."},
      {ErrorKind::lost, "korvane.LostError", PyExc_ConnectionError,
       "The connection was lost: the server stopped, vanished or dropped this client. What was sent and not "
       "acknowledged may not have arrived; the message says how many bytes."},
      {ErrorKind::closed, "korvane.ClosedError", PyExc_ConnectionError,
       "A call on a connection that was closed (disconnect(), close(), or leaving its `with` block)."},
      {ErrorKind::too_large, "korvane.TooLargeError", PyExc_ValueError,
       "A payload or topic name over its limit (MAX_PAYLOAD_SIZE, MAX_TOPIC_NAME_SIZE); nothing was sent."},
      {ErrorKind::invalid_argument, "korvane.InvalidArgumentError", PyExc_ValueError,
       "A setting or argument the library cannot use, such as a KORVANE_PORT that holds no port."},
      {ErrorKind::misuse, "korvane.MisuseError", PyExc_RuntimeError,
       "A call on a connection while another thread is inside a call on it: use one connection per thread."},
  }};
  return classes;
}

// Indexed by the kind's numeric value, not by table position. Slots are null until bind_errors()
// fills them, and at() throws for a value of 7 or more.
std::array<PyObject*, 7> created{};

}  // namespace

py::handle error_class(ErrorKind kind) { return created.at(static_cast<std::size_t>(kind)); }

void bind_errors(py::module_& module) {
  // Created by hand so that they are korvane.Error and so on, not
  // korvane._korvane.Error, wherever they are printed.
  static py::handle error(PyErr_NewExceptionWithDoc(
      "korvane.Error",
      "What the client library reports; str() of it is one line naming what failed and where. Each kind of "
      "failure raises a subclass (TimedOutError, UnreachableError, LostError, ClosedError, TooLargeError, "
      "InvalidArgumentError, MisuseError), which also derives from the matching built-in exception.",
      PyExc_Exception, nullptr));
  if (!error) throw py::error_already_set();
  module.add_object("Error", error);
  for (const KindClass& entry : kind_classes()) {
    // Error comes first, so it precedes the built-in in the method resolution order; TimedOutError
    // gets the bases (Error, TimeoutError).
    const py::tuple bases = py::make_tuple(error, py::handle(entry.builtin));
    PyObject* made = PyErr_NewExceptionWithDoc(entry.name, entry.doc, bases.ptr(), nullptr);
    if (made == nullptr) throw py::error_already_set();
    // Keeps the new reference for the life of the process; add_object() below takes one of its
    // own.
    created.at(static_cast<std::size_t>(entry.kind)) = made;
    const std::string name(entry.name);
    // Drops the package prefix: in "korvane.LostError" the dot is at 7, so the attribute is named
    // from index 8, "LostError".
    module.add_object(name.substr(name.find('.') + 1).c_str(), py::handle(made));
  }
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      // Any other exception type leaves this function uncaught, which is how pybind11 knows to try
      // the next translator.
      if (thrown) std::rethrow_exception(thrown);
    } catch (const korvane::Error& e) {
      PyErr_SetString(error_class(e.kind()).ptr(), e.what());
    }
  });
}

}  // namespace korvane::python
