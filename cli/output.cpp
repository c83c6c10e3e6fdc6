#include "cli/output.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace korvane::cli {

namespace {

enum class WriteResult { written, reader_gone, failed };

WriteResult write_all(std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return errno == EPIPE ? WriteResult::reader_gone : WriteResult::failed;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return WriteResult::written;
}

[[noreturn]] void throw_failure(int error) {
  throw std::runtime_error(std::string("cannot write standard output: ") + std::strerror(error));
}

}  // namespace

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void write_out(std::string_view bytes) {
  int error = 0;
  switch (write_all(bytes, error)) {
    case WriteResult::written:
      return;
    case WriteResult::reader_gone:
      throw ReaderGone();
    case WriteResult::failed:
      throw_failure(error);
  }
}

bool output_closed() {
  pollfd out{STDOUT_FILENO, 0, 0};
  if (::poll(&out, 1, 0) <= 0) return false;
  // No standard output at all (`>&-`) is a failure to write, not a reader gone.
  if ((out.revents & POLLNVAL) != 0) throw_failure(EBADF);
  return (out.revents & (POLLERR | POLLHUP)) != 0;
}

struct OutputQueue::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> queue;
  std::size_t pending = 0;
  bool writing = false;  // a piece taken from the queue is being written
  bool stop = false;
  std::optional<WriteResult> end;  // set when the writer met the reader gone or a failure
  int error = 0;
};

OutputQueue::OutputQueue(std::size_t max_pending_bytes)
    : shared_(std::make_shared<Shared>()), max_pending_bytes_(max_pending_bytes) {
  // Signals are the main thread's business (an interrupted write here would
  // only be retried): the writer starts with them all blocked, as it
  // inherits this thread's mask at its creation.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  // The writer owns its share of the state, so a writer still blocked on a
  // reader that never reads can be left behind when the command ends.
  std::thread([shared = shared_] {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->changed.wait(lock, [&] { return shared->stop || !shared->queue.empty(); });
      if (shared->queue.empty()) return;
      std::string piece = std::move(shared->queue.front());
      shared->queue.pop_front();
      shared->writing = true;
      lock.unlock();
      int error = 0;
      const WriteResult result = write_all(piece, error);
      lock.lock();
      shared->writing = false;
      shared->pending -= piece.size();
      if (result != WriteResult::written) {
        shared->end = result;
        shared->error = error;
        shared->queue.clear();
        shared->pending = 0;
        shared->changed.notify_all();
        return;
      }
      shared->changed.notify_all();
    }
  }).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

OutputQueue::~OutputQueue() {
  const std::lock_guard lock(shared_->mutex);
  shared_->stop = true;
  shared_->queue.clear();
  shared_->changed.notify_all();
}

bool OutputQueue::push(std::string bytes) {
  const std::lock_guard lock(shared_->mutex);
  if (shared_->end) return true;  // check() reports it
  if (shared_->pending > 0 && bytes.size() > max_pending_bytes_ - std::min(shared_->pending, max_pending_bytes_)) {
    return false;
  }
  shared_->pending += bytes.size();
  shared_->queue.push_back(std::move(bytes));
  shared_->changed.notify_all();
  return true;
}

void OutputQueue::check() const {
  const std::lock_guard lock(shared_->mutex);
  if (!shared_->end) return;
  if (*shared_->end == WriteResult::reader_gone) throw ReaderGone();
  throw_failure(shared_->error);
}

void OutputQueue::finish() {
  {
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait(lock, [&] { return shared_->end || (shared_->queue.empty() && !shared_->writing); });
  }
  check();
}

std::size_t OutputQueue::pending_bytes() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->pending;
}

std::size_t OutputQueue::pending_pieces() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->queue.size() + (shared_->writing ? 1 : 0);
}

}  // namespace korvane::cli
