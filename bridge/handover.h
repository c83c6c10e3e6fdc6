#pragma once
// Hands items from other threads to the main thread: a queue under a
// mutex, and an eventfd that the main thread waits on next to its other
// descriptors.
//
// The descriptor is written only when the main thread has said it is
// going to sleep (arm()) and something arrives after that: while the main
// thread is busy it takes what comes without a wake-up, so a steady stream
// costs neither side a system call per item.
//
// The descriptor is written and read only under the mutex, together with
// the flag that says it was written: a wake-up cannot land after take()
// has looked for it, where nothing would ever read it and the main
// thread's wait would return at once, again and again, with nothing to
// take.

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace korvane::bridge {

// What push() does once it has let go of the lock: nothing. Tests put the
// main thread's steps there, to run them at the moment another thread
// may interrupt a push().
struct NothingAfterPush {
  void operator()() const {}
};

template <typename Item, typename AfterPush = NothingAfterPush>
class Handover {
 public:
  // `byte_limit` bounds the bytes of the items waiting (see push()).
  // Throws std::system_error when no eventfd can be made.
  explicit Handover(std::size_t byte_limit, AfterPush after_push = {})
      : byte_limit_(byte_limit), after_push_(std::move(after_push)) {
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Handover() { ::close(fd_); }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Readable once something has arrived after arm().
  int fd() const { return fd_; }

  // Any thread: `bytes` of the limit are taken by what the items, once
  // taken, went on to (the Korvane side's unacknowledged bytes), so that
  // the two together stay under the limit. take() adds what it hands out,
  // which is held further on until this says how much of it still is.
  void reserve(std::size_t bytes) { reserved_.store(bytes, std::memory_order_relaxed); }

  // Any thread. Queues `item`, which weighs `bytes`; false, and nothing
  // queued, when that would take the waiting bytes past the limit. Items of
  // weight 0 are always queued.
  bool push(Item item, std::size_t bytes) {
    {
      const std::lock_guard lock(mutex_);
      if (bytes > 0 && bytes_ + bytes + reserved_.load(std::memory_order_relaxed) > byte_limit_) return false;
      items_.push_back(std::move(item));
      bytes_ += bytes;
      if (armed_) {
        armed_ = false;
        signalled_ = true;
        const std::uint64_t one = 1;
        // Only a counter at its maximum refuses a write, and then a
        // wake-up is pending anyway.
        [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof one);
      }
    }
    after_push_();
    return true;
  }

  // Main thread, before it waits on fd(): true when nothing is queued, and
  // the next push() will then wake fd(); false when items wait, to be taken
  // without waiting.
  bool arm() {
    const std::lock_guard lock(mutex_);
    armed_ = items_.empty();
    return armed_;
  }

  // Main thread: replaces `into` with every item queued, in order, and
  // clears a wake-up. The items' bytes stay reserved until the next
  // reserve(): until then they are on their way on, and a push() in the
  // meantime must not count their room as free.
  void take(std::vector<Item>& into) {
    into.clear();
    const std::lock_guard lock(mutex_);
    into.swap(items_);
    reserved_.fetch_add(bytes_, std::memory_order_relaxed);
    bytes_ = 0;
    armed_ = false;
    if (signalled_) {
      signalled_ = false;
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(fd_, &count, sizeof count);
    }
  }

 private:
  int fd_ = -1;
  const std::size_t byte_limit_;
  [[no_unique_address]] AfterPush after_push_;
  std::mutex mutex_;
  std::vector<Item> items_;
  std::size_t bytes_ = 0;
  std::atomic<std::size_t> reserved_{0};
  bool armed_ = false;
  bool signalled_ = false;
};

}  // namespace korvane::bridge
