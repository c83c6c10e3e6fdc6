#include "arguments.h"

#include <cmath>
#include <limits>
#include <string>

namespace korvane::python {

namespace {

std::string type_name(py::handle object) { return Py_TYPE(object.ptr())->tp_name; }

bool is_index(py::handle object) { return PyIndex_Check(object.ptr()) && !PyBool_Check(object.ptr()); }

// The value of an int-like object as a Python int, or TypeError naming `what`.
py::int_ index_of(py::handle object, const char* what, const char* expected) {
  if (!is_index(object)) throw py::type_error(std::string(what) + " must be " + expected + ", not " + type_name(object));
  PyObject* value = PyNumber_Index(object.ptr());
  if (value == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(value);
}

// The seconds of a timeout argument: an int or a float, never NaN or negative.
double seconds_of(py::handle seconds) {
  if (!PyFloat_Check(seconds.ptr()) && !is_index(seconds)) {
    throw py::type_error("timeout must be a number of seconds (int or float), not " + type_name(seconds));
  }
  const double value = PyFloat_AsDouble(seconds.ptr());
  if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (std::isnan(value)) throw py::value_error("timeout must be a number of seconds, not NaN");
  if (value < 0) throw py::value_error("timeout must not be negative");
  return value;
}

// Raises OverflowError with a message naming the allowed range.
[[noreturn]] void raise_out_of_range(const char* format, const py::int_& value) {
  PyErr_Format(PyExc_OverflowError, format, value.ptr());
  throw py::error_already_set();
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view topic_name_of(py::handle name) {
  if (PyUnicode_Check(name.ptr())) {
    Py_ssize_t size = 0;
    // Cached in the str object, so the view lives as long as the str.
    const char* data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
  }
  if (PyBytes_Check(name.ptr())) {
    return {PyBytes_AS_STRING(name.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(name.ptr()))};
  }
  throw py::type_error("topic name must be str or bytes, not " + type_name(name));
}

TopicKey topic_key_of(py::handle key) {
  const py::int_ value = index_of(key, "topic key", "an int");
  const unsigned long long converted = PyLong_AsUnsignedLongLong(value.ptr());
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative or too large: CPython raises OverflowError for both when an
    // int does not fit an unsigned C type; the message names the range.
    PyErr_Clear();
    raise_out_of_range("topic key must be in 0..2**64-1, not %S", value);
  }
  static_assert(std::numeric_limits<unsigned long long>::max() == std::numeric_limits<TopicKey>::max());
  return converted;
}

Topic topic_of(py::handle topic) {
  if (PyUnicode_Check(topic.ptr()) || PyBytes_Check(topic.ptr())) return Topic{topic_name_of(topic), 0};
  if (is_index(topic)) return Topic{std::nullopt, topic_key_of(topic)};
  throw py::type_error("topic must be a name (str or bytes) or a key (int), not " + type_name(topic));
}

Payload::Payload(py::handle payload) {
  if (PyUnicode_Check(payload.ptr())) {
    bytes_ = bytes_of(topic_name_of(payload));  // UTF-8, as a name would be
    return;
  }
  if (!PyObject_CheckBuffer(payload.ptr())) {
    throw py::type_error("payload must be bytes, bytearray, memoryview, another buffer or str, not " +
                         type_name(payload));
  }
  // PyBUF_SIMPLE asks for one C-contiguous run of bytes; a strided view has
  // no such run to send.
  if (PyObject_GetBuffer(payload.ptr(), &view_, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    throw py::value_error("payload must be a contiguous buffer");
  }
  holds_view_ = true;
  bytes_ = {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
}

Payload::~Payload() {
  if (holds_view_) PyBuffer_Release(&view_);
}

Timeout timeout_of(py::handle seconds) {
  // A day at most, as the library caps every wait; this keeps the
  // conversion to milliseconds from overflowing.
  constexpr double longest = 86400.0;
  const double value = std::min(seconds_of(seconds), longest);
  return Timeout{static_cast<Timeout::rep>(std::ceil(value * 1000.0))};
}

std::optional<std::chrono::steady_clock::time_point> deadline_of(py::handle seconds) {
  if (seconds.is_none()) return std::nullopt;
  const double value = seconds_of(seconds);
  // Past about thirty years a wait is as good as endless, and a deadline
  // further out would overflow the clock's nanoseconds.
  constexpr double endless = 1e9;
  if (value >= endless) return std::nullopt;
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

std::size_t size_of(py::handle size, const char* what) {
  const py::int_ value = index_of(size, what, "an int");
  const unsigned long long converted = PyLong_AsUnsignedLongLong(value.ptr());
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "%s must be in 0..2**64-1, not %S", what, value.ptr());
    throw py::error_already_set();
  }
  return static_cast<std::size_t>(converted);
}

std::uint16_t port_of(py::handle port) {
  if (port.is_none()) {
    // The library's rule, so one export of KORVANE_PORT points the server,
    // the tool and every client at the same port.
    return port_from_environment();
  }
  const py::int_ value = index_of(port, "port", "an int or None");
  const long long converted = PyLong_AsLongLong(value.ptr());
  if (converted == -1 && PyErr_Occurred()) {
    PyErr_Clear();  // beyond a long long, so out of range below
  }
  // 0 lets a server choose its port; a client cannot connect to it.
  if (converted < 1 || converted > 65535) raise_out_of_range("port must be in 1..65535, not %S", value);
  return static_cast<std::uint16_t>(converted);
}

}  // namespace korvane::python
