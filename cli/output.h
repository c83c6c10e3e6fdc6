#pragma once
// Standard output for the tool's commands. Every write is checked; a reader
// that has gone (a closed pipe, as `head` leaves it) is told apart from a
// failure, since a consumer that has what it wanted is not an error.

#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::cli {

// Thrown when standard output's reader has gone. The command ends, and the
// tool exits 0.
class ReaderGone : public std::exception {
 public:
  const char* what() const noexcept override { return "standard output closed by its reader"; }
};

// Makes a closed pipe show up as EPIPE rather than end the process, so the
// tool can part from the server properly whatever disposition it inherited.
void ignore_sigpipe();

// Writes all of `bytes` to standard output, waiting as long as the reader
// takes. Throws ReaderGone, or std::runtime_error "cannot write standard
// output: <reason>".
void write_out(std::string_view bytes);

// True once standard output reports an error or a hang-up (its reader has
// gone), without writing to it. Throws as write_out() does when there is
// no standard output at all.
bool output_closed();

// Output written by a thread of its own, so that a reader that pauses
// never stalls the caller (a subscriber must keep servicing its connection
// or the server drops it). What is not yet written is held, up to a bound.
class OutputQueue {
 public:
  explicit OutputQueue(std::size_t max_pending_bytes);
  // Returns at once; output still pending is given up.
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues `bytes`. False, and nothing queued, when the bytes already
  // pending and these would pass the bound (one piece larger than the
  // bound is taken when nothing else is pending).
  bool push(std::string bytes);
  // Throws as write_out() does once the writer has met the reader gone or a
  // failure; does nothing before.
  void check() const;
  // Waits until everything queued is written, then check()s.
  void finish();

  std::size_t pending_bytes() const;
  // How many of the pieces pushed are not yet written whole.
  std::size_t pending_pieces() const;
  std::size_t max_pending_bytes() const { return max_pending_bytes_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::size_t max_pending_bytes_;
};

}  // namespace korvane::cli
