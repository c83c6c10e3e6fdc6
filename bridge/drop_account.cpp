/*
 * Counts every drop at once but limits the log lines of each reason: dropped() either writes a
 * line or adds to the pending count, which flush() and flush_all() write out later.
 */
#include "bridge/drop_account.h"

namespace korvane::bridge {

namespace {

std::string messages(std::uint64_t count) {
  return count == 1 ? std::string("a message") : std::to_string(count) + " messages";
}

}  // namespace

DropAccount::DropAccount(Counters& counters, LineWriter write) : counters_(counters), write_(write) {}

void DropAccount::dropped(DropReason reason, const std::string& detail, Clock::time_point now, std::uint64_t count) {
  counters_.dropped_for(reason) += count;
  Entry& entry = entries_[static_cast<std::size_t>(reason)];
  // If a line was written at 0 ms, drops at 300 and 600 ms only raise pending, and a flush from
  // 1000 ms on says "dropped 2 messages more".
  if (now - entry.last_line >= log_interval) {
    flush_one(reason, now);
    write_("dropped " + messages(count) + " (" + std::string(name_of(reason)) + "): " + detail);
    entry.last_line = now;
  } else {
    entry.pending += count;
  }
}

void DropAccount::flush(Clock::time_point now) {
  for (std::size_t i = 0; i < drop_reason_count; ++i) {
    if (now - entries_[i].last_line >= log_interval) flush_one(static_cast<DropReason>(i), now);
  }
}

void DropAccount::flush_all(Clock::time_point now) {
  for (std::size_t i = 0; i < drop_reason_count; ++i) flush_one(static_cast<DropReason>(i), now);
}

void DropAccount::flush_one(DropReason reason, Clock::time_point now) {
  Entry& entry = entries_[static_cast<std::size_t>(reason)];
  // Leaves last_line alone, so an idle flush does not delay the next drop's own line.
  if (entry.pending == 0) return;
  write_("dropped " + messages(entry.pending) + " more (" + std::string(name_of(reason)) + ")");
  entry.pending = 0;
  entry.last_line = now;
}

}  // namespace korvane::bridge
