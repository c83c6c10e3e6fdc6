/*
 * Turns a C++ Delivery into the object Python receives and registers its class with pybind11.
 * Deliveries from the library come through from(), while the bound constructor checks the types of
 * hand-built ones; both yield the same struct, which repr() and equality then read. The code
 * creates and uses Python objects, so callers must hold the GIL.
 */
#include "delivery.h"

#include <pybind11/operators.h>

#include "arguments.h"

namespace korvane::python {

namespace {

// Names on the wire are bytes; a name that was given as str comes back as
// the same str.
py::object topic_object(const std::string& name) {
  PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "strict");
  // Decoding returns a new reference, which steal takes over without raising the count.
  if (text != nullptr) return py::reinterpret_steal<py::object>(text);
  // A failed decode leaves a Python exception pending, which has to be cleared before falling back
  // to bytes.
  PyErr_Clear();
  return py::bytes(name);
}

// Longer payloads are summarised in repr(), so that a failing test or a log
// line does not print a megabyte.
constexpr Py_ssize_t repr_payload_limit = 64;

}  // namespace

PythonDelivery PythonDelivery::from(const Delivery& delivery) {
  PythonDelivery result;
  result.key = delivery.key;
  // Set on both branches, since a default py::object is a null handle and not None.
  result.topic = delivery.topic ? topic_object(*delivery.topic) : py::none();
  result.payload = py::bytes(reinterpret_cast<const char*>(delivery.payload.data()), delivery.payload.size());
  return result;
}

std::string PythonDelivery::repr() const {
  const Py_ssize_t size = PyBytes_GET_SIZE(payload.ptr());
  // A payload of 64 bytes is printed in full, one of 65 as <65 bytes>.
  const std::string payload_text =
      size <= repr_payload_limit ? std::string(py::repr(payload)) : "<" + std::to_string(size) + " bytes>";
  return "korvane.Delivery(key=" + std::to_string(key) + ", topic=" + std::string(py::repr(topic)) +
         ", payload=" + payload_text + ")";
}

// Topics and payloads compare by Python's ==, so a topic held as str never equals the same name
// held as bytes. They are compared only when the keys match.
bool PythonDelivery::operator==(const PythonDelivery& other) const {
  return key == other.key && topic.equal(other.topic) && payload.equal(other.payload);
}

void bind_delivery(py::module_& module) {
  py::class_<PythonDelivery>(module, "Delivery", R"(A publication as a subscriber receives it.

Attributes:
    key: the topic key it was published on (int).
    topic: the topic's name when this connection resolved that key itself
        (by topic_key(), or by subscribing or publishing by name): str when
        the name is valid UTF-8, else bytes. None when the connection knows
        the key only as a number.
    payload: the payload, byte for byte (bytes).
)")
      .def(py::init([](py::object key, py::object topic, py::object payload) {
             if (!topic.is_none()) topic_name_of(topic);  // TypeError unless str or bytes
             if (!PyBytes_Check(payload.ptr())) {
               throw py::type_error(std::string("payload must be bytes, not ") + Py_TYPE(payload.ptr())->tp_name);
             }
             // Borrowing adds a reference, so the delivery shares the caller's objects instead of
             // copying them.
             return PythonDelivery{topic_key_of(key), py::reinterpret_borrow<py::object>(topic),
                                   py::reinterpret_borrow<py::bytes>(payload)};
           }),
           py::arg("key"), py::arg("topic"), py::arg("payload"),
           "Delivery(key: int, topic: str | bytes | None, payload: bytes)\n\n"
           "Builds a delivery by hand, e.g. to test code that handles them.")
      .def_readonly("key", &PythonDelivery::key, "The topic key (int).")
      .def_readonly("topic", &PythonDelivery::topic, "The topic's name (str or bytes), or None when unknown.")
      .def_readonly("payload", &PythonDelivery::payload, "The payload (bytes).")
      .def("__repr__", &PythonDelivery::repr)
      .def(py::self == py::self)
      .def(py::self != py::self);
}

}  // namespace korvane::python
