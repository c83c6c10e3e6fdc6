#pragma once
// korvane.Error and its subclasses, one per korvane::ErrorKind, each also
// deriving from the built-in exception Python programs already catch for
// that sort of failure (TimeoutError, ConnectionError, ValueError,
// RuntimeError), so that `except TimeoutError:` works on a wait that ran
// out. The library's Error raised in a call becomes the class of its kind.

#include <korvane/client.h>

#include <pybind11/pybind11.h>

namespace korvane::python {

namespace py = pybind11;

// Adds Error and its subclasses to `module`, and translates korvane::Error
// thrown by a bound call into them.
void bind_errors(py::module_& module);

// The class raised for `kind`; valid once bind_errors() has run.
py::handle error_class(ErrorKind kind);

}  // namespace korvane::python
