#pragma once
// korvane.Delivery: a publication as Python receives it, with the key, the
// topic's name when the connection knows it, and the payload as bytes.

#include <korvane/client.h>

#include <pybind11/pybind11.h>

#include <string>

namespace korvane::python {

namespace py = pybind11;

struct PythonDelivery {
  TopicKey key = 0;
  // str when the name is UTF-8 (as every name given as str is), else bytes;
  // None when this connection never resolved the key's name.
  py::object topic;
  py::bytes payload;

  // Builds the Python form, copying the payload into a bytes object.
  static PythonDelivery from(const Delivery& delivery);

  std::string repr() const;
  bool operator==(const PythonDelivery& other) const;
};

// Adds the class Delivery to `module`.
void bind_delivery(py::module_& module);

}  // namespace korvane::python
