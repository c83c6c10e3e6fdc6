#pragma once
// Hands items from other threads to the main thread: a queue under a
// mutex, and an eventfd that the main thread waits on next to its other
// descriptors. The descriptor is written only when the queue turns from
// empty to non-empty, so a burst costs one wake-up, not one per item.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane::bridge {

template <typename Item>
class Handover {
 public:
  // `byte_limit` bounds the bytes of the items waiting (see push()).
  // Throws std::system_error when no eventfd can be made.
  explicit Handover(std::size_t byte_limit) : byte_limit_(byte_limit) {
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Handover() { ::close(fd_); }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Readable while items wait.
  int fd() const { return fd_; }

  // Any thread. Queues `item`, which weighs `bytes`; false, and nothing
  // queued, when that would take the waiting bytes past the limit. Items of
  // weight 0 are always queued.
  bool push(Item item, std::size_t bytes) {
    bool was_empty = false;
    {
      const std::lock_guard lock(mutex_);
      if (bytes > 0 && bytes_ + bytes > byte_limit_) return false;
      was_empty = items_.empty();
      items_.push_back(std::move(item));
      bytes_ += bytes;
    }
    if (was_empty) {
      const std::uint64_t one = 1;
      // Only a counter at its maximum refuses a write, and then a wake-up
      // is pending anyway.
      [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
    }
    return true;
  }

  // Main thread: replaces `into` with every item queued, in order. The
  // wake-up is cleared first, so an item pushed meanwhile either comes now
  // or wakes the descriptor again.
  void take(std::vector<Item>& into) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
    into.clear();
    const std::lock_guard lock(mutex_);
    into.swap(items_);
    bytes_ = 0;
  }

 private:
  int fd_ = -1;
  const std::size_t byte_limit_;
  std::mutex mutex_;
  std::vector<Item> items_;
  std::size_t bytes_ = 0;
};

}  // namespace korvane::bridge
