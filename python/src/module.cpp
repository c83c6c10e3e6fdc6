// The extension module korvane._korvane, which the package korvane
// re-exports: the client library's API in Python's terms. The protocol, its
// deadlines and its ordering rules stay in the C++ library.

#include <korvane/client.h>

#include <pybind11/pybind11.h>

#include <chrono>

#include "connection.h"
#include "delivery.h"

namespace py = pybind11;

PYBIND11_MODULE(_korvane, module) {
  using namespace korvane;
  using namespace korvane::python;

  // Every docstring starts with the signature as the stub declares it;
  // pybind11's own would name every argument's type `object`.
  py::options options;
  options.disable_function_signatures();

  module.doc() = "Korvane's client library: connect to a Korvane server, subscribe, publish and receive.";

  // Created by hand so that it is korvane.Error, not korvane._korvane.Error,
  // wherever it is printed.
  static py::handle error(PyErr_NewExceptionWithDoc(
      "korvane.Error",
      "What the client library reports: a refused or lost connection, a wait that ran out, a send that "
      "the network refused, a call on a closed connection. str() of it is one line naming what failed "
      "and where.",
      PyExc_Exception, nullptr));
  if (!error) throw py::error_already_set();
  module.add_object("Error", error);
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const korvane::Error& e) {
      PyErr_SetString(error.ptr(), e.what());
    }
  });

  // Named as the package users import while the types are made, so that
  // they are korvane.Connection and korvane.Delivery in every message.
  const py::object own_name = module.attr("__name__");
  module.attr("__name__") = "korvane";
  bind_delivery(module);
  bind_connection(module);
  module.attr("__name__") = own_name;

  module.attr("DEFAULT_PORT") = default_port;
  module.attr("DEFAULT_TIMEOUT") = std::chrono::duration<double>(default_timeout).count();
  module.attr("PROCESS_INTERVAL") = std::chrono::duration<double>(process_interval).count();
  module.attr("MAX_PAYLOAD_SIZE") = max_payload_size;
  module.attr("__version__") = korvane::version();
}
