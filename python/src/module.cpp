// The extension module korvane._korvane, which the package korvane
// re-exports: the client library's API in Python's terms. The protocol, its
// deadlines and its ordering rules stay in the C++ library.

#include <korvane/client.h>

#include <pybind11/pybind11.h>

#include <chrono>

#include "connection.h"
#include "delivery.h"
#include "errors.h"

namespace py = pybind11;

PYBIND11_MODULE(_korvane, module) {
  using namespace korvane;
  using namespace korvane::python;

  // Every docstring starts with the signature as the stub declares it;
  // pybind11's own would name every argument's type `object`.
  py::options options;
  options.disable_function_signatures();

  module.doc() = "Korvane's client library: connect to a Korvane server, subscribe, publish and receive.";

  bind_errors(module);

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
  module.attr("MAX_TOPIC_NAME_SIZE") = max_topic_name_size;
  module.attr("DEFAULT_MAX_UNACKNOWLEDGED") = default_max_unacknowledged;
  module.attr("DEFAULT_LIVENESS") = std::chrono::duration<double>(default_liveness).count();
  module.attr("__version__") = korvane::version();
}
