#include "connect.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace korvane::python {

namespace py = pybind11;

namespace {

// How long the caller leaves Python without looking for signals.
constexpr std::chrono::milliseconds signal_check_interval{100};

// What the connecting thread and the caller share.
struct Attempt {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  bool abandoned = false;
  std::optional<Connection> connection;
  std::exception_ptr error;
};

void run(const std::shared_ptr<Attempt>& attempt, const ConnectOptions& options) {
  std::optional<Connection> made;
  std::exception_ptr error;
  try {
    made.emplace(Connection::connect(options));
  } catch (...) {
    error = std::current_exception();
  }
  std::unique_lock lock(attempt->mutex);
  attempt->done = true;
  if (!attempt->abandoned) {
    attempt->connection = std::move(made);
    attempt->error = error;
  }
  attempt->finished.notify_all();
  lock.unlock();
  // An abandoned connection, if made, closes here, on this thread.
}

}  // namespace

Connection connect_interruptibly(const ConnectOptions& options) {
  auto attempt = std::make_shared<Attempt>();
  {
    py::gil_scoped_release nogil;
    std::thread(run, attempt, options).detach();
  }
  for (;;) {
    bool done = false;
    {
      py::gil_scoped_release nogil;
      std::unique_lock lock(attempt->mutex);
      done = attempt->finished.wait_for(lock, signal_check_interval, [&] { return attempt->done; });
    }
    if (done) break;
    if (PyErr_CheckSignals() != 0) {
      std::unique_lock lock(attempt->mutex);
      if (!attempt->done) {
        attempt->abandoned = true;
        throw py::error_already_set();
      }
      // Made (or failed) just now: closed below as the caller goes.
      lock.unlock();
      std::optional<Connection> made = std::move(attempt->connection);
      if (made) {
        py::gil_scoped_release nogil;
        made.reset();
      }
      throw py::error_already_set();
    }
  }
  std::unique_lock lock(attempt->mutex);
  if (attempt->error) std::rethrow_exception(attempt->error);
  return std::move(*attempt->connection);
}

}  // namespace korvane::python
