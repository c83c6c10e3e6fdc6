#pragma once
// The writer of `korvane record`: deliveries go from the thread that
// services the connection into a bounded queue, and a thread of its own
// writes them to the recording in batched transactions. A slow disk
// therefore never keeps the connection from being serviced; when the
// queue is full, what cannot be held is counted and written as a gap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <korvane/client.h>

#include "cli/recording.h"

namespace korvane::cli {

// What a recording session wrote.
struct RecordSummary {
  std::uint64_t messages = 0;  // rows written to `messages`
  std::uint64_t bytes = 0;     // their payloads
  std::uint64_t gaps = 0;      // rows written to `gaps` for a full queue
  std::uint64_t lost = 0;      // messages those gaps stand for
};

class RecordWriter {
 public:
  // Takes `recording` (its session begun) and writes to it on a thread of
  // its own: every `topics` key's name is the message's topic. At most
  // `max_queued_bytes` wait to be written; a transaction is committed at
  // the latest `commit_interval` after its first row.
  RecordWriter(Recording recording, std::map<TopicKey, std::string> topics, std::size_t max_queued_bytes,
               std::chrono::nanoseconds commit_interval);
  // Stops the writer as finish() does if it has not been, without the
  // end time; never throws.
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Queues a delivery received at these times. When the queue is full, it
  // is counted instead, with the others that do not fit, into a gap that
  // is queued before the next delivery that fits. Never blocks on the disk.
  void push(std::int64_t received_ns, std::int64_t monotonic_ns, Delivery delivery);
  // The writer's failure, once it has met one ("cannot write recording
  // r.db: No space left on device"); it has then committed what it could
  // and writes nothing more.
  std::optional<std::string> failure() const;
  // Writes everything queued (and a gap still open), commits, writes the
  // end time into meta, and stops the thread. Throws RecordingError, after
  // committing what fits, when the recording could not be written whole;
  // `summary` holds what was written either way.
  void finish(std::int64_t ended_ns, RecordSummary& summary);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace korvane::cli
