#include "cli/record_writer.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::cli {

namespace {

// What one queued message costs besides its payload: its place in the
// queue. Counted so that a flood of empty messages is bounded too.
constexpr std::size_t item_overhead = 64;

struct Gap {
  std::int64_t first_ns = 0;
  std::int64_t last_ns = 0;
  std::uint64_t messages = 0;
  std::uint64_t bytes = 0;
};

struct Item {
  std::int64_t received_ns = 0;
  std::int64_t monotonic_ns = 0;
  TopicKey key = 0;
  Bytes payload;
  std::optional<Gap> gap;  // set: this item is a gap, not a message
};

std::size_t cost_of(const Item& item) { return item.payload.size() + item_overhead; }

}  // namespace

struct RecordWriter::Shared {
  Recording recording;
  std::map<TopicKey, std::string> topics;
  std::size_t max_queued_bytes;
  std::chrono::nanoseconds commit_interval;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Item> queue;
  std::size_t queued_bytes = 0;  // in the queue and in the batch being written
  std::optional<Gap> open_gap;   // counted on the connection's thread, not yet queued
  bool stop = false;
  std::optional<std::string> failure;
  RecordSummary summary;    // what is committed
  RecordSummary uncommitted;  // what the open transaction holds
  std::thread thread;

  Shared(Recording r, std::map<TopicKey, std::string> t, std::size_t max, std::chrono::nanoseconds interval)
      : recording(std::move(r)), topics(std::move(t)), max_queued_bytes(max), commit_interval(interval) {}

  void run();
  void write(const Item& item, std::int64_t& last_seq);
  void commit();
};

void RecordWriter::Shared::write(const Item& item, std::int64_t& last_seq) {
  if (item.gap) {
    recording.insert_gap(last_seq, "queue full", item.gap->first_ns, item.gap->last_ns, item.gap->messages,
                         item.gap->bytes);
    ++uncommitted.gaps;
    uncommitted.lost += item.gap->messages;
    return;
  }
  const auto topic = topics.find(item.key);
  static const std::string unknown;
  last_seq = recording.insert_message(item.received_ns, item.monotonic_ns,
                                      topic != topics.end() ? topic->second : unknown, item.payload);
  ++uncommitted.messages;
  uncommitted.bytes += item.payload.size();
}

void RecordWriter::Shared::commit() {
  recording.commit();
  summary.messages += uncommitted.messages;
  summary.bytes += uncommitted.bytes;
  summary.gaps += uncommitted.gaps;
  summary.lost += uncommitted.lost;
  uncommitted = RecordSummary{};
}

void RecordWriter::Shared::run() {
  using Clock = std::chrono::steady_clock;
  std::vector<Item> batch;
  bool in_transaction = false;
  Clock::time_point commit_due{};
  std::int64_t last_seq = 0;
  std::unique_lock lock(mutex);
  try {
    for (;;) {
      const auto ready = [&] { return stop || !queue.empty(); };
      if (in_transaction) {
        changed.wait_until(lock, commit_due, ready);
      } else {
        changed.wait(lock, ready);
      }
      batch.swap(queue);
      const bool stopping = stop;
      lock.unlock();

      std::size_t written_bytes = 0;
      if (!batch.empty() && !in_transaction) {
        recording.begin();
        in_transaction = true;
        commit_due = Clock::now() + commit_interval;
      }
      for (const Item& item : batch) {
        write(item, last_seq);
        written_bytes += cost_of(item);
      }
      batch.clear();
      // The batch stays in the bound until it is written, so the memory
      // held never passes it.
      lock.lock();
      queued_bytes -= written_bytes;
      const bool done = stopping && queue.empty();
      lock.unlock();
      if (in_transaction && (done || Clock::now() >= commit_due)) {
        commit();
        in_transaction = false;
      }
      lock.lock();
      if (done) return;
    }
  } catch (const RecordingError& e) {
    // What was written before the failure is kept if the disk takes the
    // commit; a disk that takes nothing more leaves the last commit.
    if (in_transaction) {
      try {
        commit();
      } catch (const RecordingError&) {
        recording.rollback();
      }
    }
    if (!lock.owns_lock()) lock.lock();
    failure = e.what();
    queue.clear();
    queued_bytes = 0;
  }
}

RecordWriter::RecordWriter(Recording recording, std::map<TopicKey, std::string> topics, std::size_t max_queued_bytes,
                           std::chrono::nanoseconds commit_interval)
    : shared_(std::make_unique<Shared>(std::move(recording), std::move(topics), max_queued_bytes, commit_interval)) {
  // Signals are the connection thread's business: the writer starts with
  // them all blocked, as it inherits this thread's mask at its creation.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &before);
  shared_->thread = std::thread([shared = shared_.get()] { shared->run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

RecordWriter::~RecordWriter() {
  if (!shared_->thread.joinable()) return;
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  shared_->thread.join();
}

void RecordWriter::push(std::int64_t received_ns, std::int64_t monotonic_ns, Delivery delivery) {
  Item item{received_ns, monotonic_ns, delivery.key, std::move(delivery.payload), std::nullopt};
  const std::size_t cost = cost_of(item);
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->failure || shared_->stop) return;
    if (shared_->queued_bytes + cost > shared_->max_queued_bytes && shared_->queued_bytes > 0) {
      auto& gap = shared_->open_gap;
      if (!gap) gap = Gap{received_ns, received_ns, 0, 0};
      gap->last_ns = received_ns;
      ++gap->messages;
      gap->bytes += item.payload.size();
      return;
    }
    if (shared_->open_gap) {
      Item gap_item;
      gap_item.gap = std::exchange(shared_->open_gap, std::nullopt);
      shared_->queued_bytes += cost_of(gap_item);
      shared_->queue.push_back(std::move(gap_item));
    }
    shared_->queued_bytes += cost;
    shared_->queue.push_back(std::move(item));
  }
  shared_->changed.notify_one();
}

std::optional<std::string> RecordWriter::failure() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->failure;
}

void RecordWriter::finish(std::int64_t ended_ns, RecordSummary& summary) {
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->open_gap && !shared_->failure) {
      Item gap_item;
      gap_item.gap = std::exchange(shared_->open_gap, std::nullopt);
      shared_->queued_bytes += cost_of(gap_item);
      shared_->queue.push_back(std::move(gap_item));
    }
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  shared_->thread.join();
  // The thread has ended: what it shared is this thread's alone now.
  summary = shared_->summary;
  if (shared_->failure) throw RecordingError(*shared_->failure);
  shared_->recording.end_session(ended_ns);
}

}  // namespace korvane::cli
