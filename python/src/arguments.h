#pragma once
// Python arguments turned into what the client library takes: topic names
// (str as UTF-8, or bytes), topic keys (int in 0..2**64-1), payloads (str as
// UTF-8, or any C-contiguous buffer), timeouts (seconds) and ports. A wrong
// type raises TypeError, a number out of range OverflowError, a negative or
// NaN timeout ValueError; nothing here calls the library.

#include <korvane/client.h>

#include <pybind11/pybind11.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::python {

namespace py = pybind11;

// The bytes of a topic name given as str or bytes. The view points into the
// Python object, so it is valid while that object is.
std::string_view topic_name_of(py::handle name);

// A topic key given as an int (or any object with __index__, bool excepted).
TopicKey topic_key_of(py::handle key);

// A topic as the calls that take either name it: a name, or else a key.
struct Topic {
  std::optional<std::string_view> name;
  TopicKey key = 0;
};
Topic topic_of(py::handle topic);

// A payload's bytes, held (and the object kept from resizing) for as long
// as this lives.
class Payload {
 public:
  explicit Payload(py::handle payload);
  ~Payload();
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  Py_buffer view_{};
  bool holds_view_ = false;
  std::span<const std::uint8_t> bytes_;
};

// A timeout in seconds (int or float, at least 0) for the library's waits,
// rounded up to whole milliseconds so that no wait is shorter than asked.
Timeout timeout_of(py::handle seconds);

// The end of a wait of `seconds` from now; nothing for None or infinity,
// which mean no limit.
std::optional<std::chrono::steady_clock::time_point> deadline_of(py::handle seconds);

// A count of bytes: an int from 0 up; `what` names it in errors.
std::size_t size_of(py::handle size, const char* what);

// A UDP port: an int in 1..65535; None means the variable KORVANE_PORT when
// set, else default_port.
std::uint16_t port_of(py::handle port);

}  // namespace korvane::python
