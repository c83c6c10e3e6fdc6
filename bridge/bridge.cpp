#include "bridge/bridge.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <korvane/client.h>

#include "bridge/counters.h"
#include "bridge/event_log.h"
#include "bridge/korvane_link.h"
#include "bridge/loop_guard.h"
#include "bridge/nats_link.h"
#include "bridge/subject_mapping.h"

namespace korvane::bridge {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Reconnecting to Korvane: the first attempt soon after a loss, then twice
// as long after each failure, up to a pause that still finds a restarted
// server within seconds.
constexpr milliseconds first_backoff{100};
constexpr milliseconds longest_backoff{5000};

// A drop is logged at once; further drops of the same reason within this
// long are counted and said in one line when it has passed, so a flood
// cannot flood the log too.
constexpr milliseconds drop_log_interval{1000};

std::string seconds_text(milliseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
  return text;
}

std::string direction_text(Direction direction) {
  switch (direction) {
    case Direction::export_only:
      return "from Korvane to NATS";
    case Direction::import_only:
      return "from NATS to Korvane";
    case Direction::both:
      break;
  }
  return "both ways";
}

std::string who_am_i() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "an unknown host");
  return "pid " + std::to_string(getpid()) + " on " + host;
}

std::span<const std::uint8_t> payload_of(const natsMsg* message) {
  return {reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(message)),
          static_cast<std::size_t>(natsMsg_GetDataLength(message))};
}

// Logs drops: the first of a reason at once, with what it concerned; the
// ones that follow within drop_log_interval as one line afterwards.
class DropLog {
 public:
  void dropped(DropReason reason, const std::string& detail, Clock::time_point now, std::uint64_t count = 1) {
    Entry& entry = entries_[static_cast<std::size_t>(reason)];
    if (now - entry.last_line >= drop_log_interval) {
      flush_one(reason, now);
      log_event("dropped " + messages(count) + " (" + std::string(name_of(reason)) + "): " + detail);
      entry.last_line = now;
    } else {
      entry.pending += count;
    }
  }

  // Says what has been counted and not yet said, for reasons whose
  // interval has passed (or all of them, at exit).
  void flush(Clock::time_point now, bool all = false) {
    for (std::size_t i = 0; i < drop_reason_count; ++i) {
      const auto reason = static_cast<DropReason>(i);
      if (all || now - entries_[i].last_line >= drop_log_interval) flush_one(reason, now);
    }
  }

 private:
  struct Entry {
    Clock::time_point last_line{};
    std::uint64_t pending = 0;
  };

  static std::string messages(std::uint64_t count) {
    return count == 1 ? std::string("a message") : std::to_string(count) + " messages";
  }

  void flush_one(DropReason reason, Clock::time_point now) {
    Entry& entry = entries_[static_cast<std::size_t>(reason)];
    if (entry.pending == 0) return;
    log_event("dropped " + messages(entry.pending) + " more (" + std::string(name_of(reason)) + ")");
    entry.pending = 0;
    entry.last_line = now;
  }

  std::array<Entry, drop_reason_count> entries_{};
};

class Bridge {
 public:
  Bridge(const Settings& settings, int signal_fd)
      : settings_(settings),
        signal_fd_(signal_fd),
        mapping_(settings.subject_prefix),
        guard_(LoopGuard::random_instance(), who_am_i()),
        korvane_(settings, guard_),
        timeout_(std::max<long long>(1, std::llround(settings.timeout_seconds * 1000))),
        status_interval_(std::llround(settings.status_interval_seconds * 1000)) {
    for (const auto& name : settings.topics) subjects_.push_back(mapping_.subject_of(name));
    library_drops_.assign(subjects_.size(), 0);
  }

  int run() {
    std::optional<NatsLink> nats;
    try {
      nats.emplace(settings_, subjects_);
    } catch (const NatsError& e) {
      log_event(e.what());
      return 1;
    }
    try {
      nats->connect();
    } catch (const NatsError& e) {
      log_event("cannot connect to NATS at " + urls_text() + ": " + e.what());
      return 1;
    }
    nats_ = &*nats;
    nats_url_ = nats_->connected_url();
    last_nats_url_ = nats_url_;
    max_nats_payload_ = nats_->max_payload();
    log_event("connected to NATS at " + nats_url_ + " (server " + nats_->connected_server_id() + ", max payload " +
              std::to_string(max_nats_payload_) + " bytes)");

    try {
      korvane_.connect();
    } catch (const Error& e) {
      log_event(std::string("cannot connect to Korvane: ") + e.what());
      return 1;
    }
    log_event("connected to Korvane at " + korvane_.address() + " (" + korvane_.keys_text() + ")");

    if (settings_.imports()) {
      std::vector<std::size_t> topics(subjects_.size());
      for (std::size_t topic = 0; topic < topics.size(); ++topic) topics[topic] = topic;
      try {
        nats_->subscribe(topics);
      } catch (const NatsError& e) {
        log_event(std::string("cannot subscribe on NATS: ") + e.what());
        return 1;
      }
    }
    std::string subjects;
    for (const auto& subject : subjects_) subjects += " " + subject;
    log_event("ready: bridging " + std::to_string(subjects_.size()) + (subjects_.size() == 1 ? " topic " : " topics ") +
              direction_text(settings_.direction) + ", instance " + guard_.instance() + ", subjects" + subjects);

    const int status = loop();
    return finish(status);
  }

 private:
  // Waits for whatever comes first and handles it, until a stop.
  int loop() {
    Clock::time_point next_status = status_interval_.count() > 0 ? Clock::now() + status_interval_ : Clock::time_point::max();
    // While NATS keeps bringing messages the loop does not sleep: it looks
    // at the descriptors without waiting and takes the next batch.
    bool busy = false;
    for (;;) {
      std::array<pollfd, 3> fds{{{signal_fd_, POLLIN, 0}, {nats_->wake_fd(), POLLIN, 0}, {korvane_.fd(), POLLIN, 0}}};
      const auto now = Clock::now();
      Clock::time_point wake = next_status;
      // ENet acknowledges, retransmits and pings only inside its calls.
      if (korvane_.connected()) wake = std::min(wake, last_service_ + process_interval);
      else wake = std::min(wake, next_attempt_);
      long long wait = std::clamp<long long>(std::chrono::duration_cast<milliseconds>(wake - now).count() + 1, 0, 60'000);
      if (busy || korvane_.pending() || !nats_->arm_wake()) wait = 0;
      // A descriptor of -1 (no Korvane connection) is skipped by poll().
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
      if (ready < 0 && errno != EINTR) {
        log_event(std::string("cannot wait for events: ") + std::strerror(errno));
        return 1;
      }
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        [[maybe_unused]] const ssize_t got = ::read(signal_fd_, &info, sizeof info);
        log_event(std::string("stopping on ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
        return 0;
      }

      busy = handle_nats_events() > 0;
      const auto serviced = Clock::now();
      if (korvane_.connected()) {
        // A pass for NATS alone costs the Korvane side no system call,
        // unless ENet is due for its servicing anyway or publications came
        // in during a wait for a reply (a reconnection's).
        if (fds[2].revents != 0 || korvane_.pending() || serviced - last_service_ >= process_interval) {
          service_korvane();
          last_service_ = serviced;
        }
      } else if (serviced >= next_attempt_) {
        reconnect_korvane();
        last_service_ = Clock::now();
      }
      note_backlog_drops();
      if (fatal_) return 1;

      const auto after = Clock::now();
      drops_.flush(after);
      if (after >= next_status) {
        log_event("status: " + status_text(counters_));
        next_status = after + status_interval_;
      }
    }
  }

  // Stops in order: takes nothing more, hands on what it holds, proves
  // NATS has it, leaves both sides and reports.
  int finish(int status) {
    stopping_ = true;
    for (const auto& [topic, count] : nats_->stop_subscriptions(timeout_.count())) {
      drop(DropReason::stopped, "from " + subjects_[topic] + ": still in the NATS library when the bridge stopped",
           Clock::now(), count);
      status = 1;
    }
    if (korvane_.connected()) {
      try {
        korvane_.stop_taking();
      } catch (const Error& e) {
        korvane_lost(e.what());
      }
      service_korvane();
    }
    handle_nats_events();
    note_backlog_drops();

    if (nats_url_.empty()) {
      // What waits in the library's reconnect buffer goes with it.
      if (held_while_disconnected_ > 0) {
        counters_.exported -= held_while_disconnected_;
        drop(DropReason::nats_unavailable, "held for NATS, unreachable when the bridge stopped", Clock::now(),
             held_while_disconnected_);
        status = 1;
      }
    } else if (const natsStatus flushed = nats_->flush(timeout_.count()); flushed != NATS_OK) {
      log_event("cannot confirm within " + seconds_text(timeout_) +
                " that NATS has every exported message: " + nats_failure_text(flushed));
      status = 1;
    }
    if (korvane_.connected()) {
      try {
        korvane_.disconnect();
      } catch (const Error& e) {
        log_event(std::string("cannot leave Korvane cleanly: ") + e.what());
        status = 1;
      }
    }
    nats_->close();
    drops_.flush(Clock::now(), true);
    log_event("final status: " + status_text(counters_));
    return status;
  }

  // Returns how many events there were.
  std::size_t handle_nats_events() {
    nats_->take(events_);
    for (auto& event : events_) {
      switch (event.kind) {
        case NatsEvent::Kind::message:
          import_message(event.topic, event.message.get());
          break;
        case NatsEvent::Kind::disconnected:
          ++counters_.nats_disconnects;
          log_event("lost the NATS connection to " + nats_url_ +
                    ": messages in flight on it may be lost; reconnecting, with up to " +
                    std::to_string(settings_.reconnect_buffer_bytes) + " bytes of publications kept meanwhile");
          nats_url_.clear();
          break;
        case NatsEvent::Kind::reconnected: {
          // The library sends what its reconnect buffer holds first.
          held_while_disconnected_ = 0;
          const std::string previous = last_nats_url_;
          nats_url_ = event.url;
          max_nats_payload_ = nats_->max_payload();
          log_event("reconnected to NATS at " + nats_url_ +
                    (previous.empty() || previous == nats_url_ ? std::string() : ", failed over from " + previous) +
                    " (max payload " + std::to_string(max_nats_payload_) + " bytes)");
          break;
        }
        case NatsEvent::Kind::closed:
          if (!stopping_) {
            log_event("the NATS connection is closed for good; stopping");
            fatal_ = true;
          }
          break;
        case NatsEvent::Kind::error:
          if (event.status == NATS_SLOW_CONSUMER && event.topic < subjects_.size()) {
            note_library_drops(event.topic);
          } else {
            // Reported on a library thread: only the status is known here.
            log_event(std::string("NATS reports: ") + natsStatus_GetText(event.status) +
                      (event.topic < subjects_.size() ? " on " + subjects_[event.topic] : std::string()));
          }
          break;
      }
      if (!nats_url_.empty()) last_nats_url_ = nats_url_;
    }
    const std::size_t count = events_.size();
    events_.clear();
    return count;
  }

  void import_message(std::size_t topic, const natsMsg* message) {
    const auto payload = payload_of(message);
    const auto now = Clock::now();
    if (!korvane_.connected()) {
      drop(DropReason::korvane_unavailable, "from " + subjects_[topic] + ": no connection to Korvane at " + korvane_.address(), now);
      return;
    }
    if (payload.size() > max_payload_size) {
      drop(DropReason::too_large,
           std::to_string(payload.size()) + " bytes from " + subjects_[topic] + ", over Korvane's maximum of " +
               std::to_string(max_payload_size),
           now);
      return;
    }
    try {
      korvane_.publish(topic, payload);
      ++counters_.imported;
    } catch (const Error& e) {
      drop(DropReason::korvane_unavailable, "from " + subjects_[topic] + ": " + e.what(), now);
      korvane_lost(e.what());
    }
  }

  void service_korvane() {
    const bool alive = korvane_.service();
    while (auto received = korvane_.next()) {
      if (received->announcement) {
        on_announcement(received->payload);
      } else if (settings_.exports()) {
        export_message(received->topic, received->payload);
      }
    }
    if (!alive) korvane_lost("connection lost");
  }

  void export_message(std::size_t topic, const Bytes& payload) {
    const auto now = Clock::now();
    if (max_nats_payload_ > 0 && payload.size() > static_cast<std::uint64_t>(max_nats_payload_)) {
      drop(DropReason::too_large,
           std::to_string(payload.size()) + " bytes on " + printable(settings_.topics[topic]) +
               ", over the NATS server's maximum of " + std::to_string(max_nats_payload_),
           now);
      return;
    }
    const natsStatus status = nats_->publish(topic, payload);
    switch (status) {
      case NATS_OK:
        ++counters_.exported;
        if (nats_url_.empty()) ++held_while_disconnected_;
        return;
      case NATS_MAX_PAYLOAD:
        drop(DropReason::too_large, std::to_string(payload.size()) + " bytes on " + printable(settings_.topics[topic]) + ": " +
                                        nats_failure_text(status),
             now);
        return;
      case NATS_INSUFFICIENT_BUFFER:
        drop(DropReason::nats_unavailable,
             "on " + printable(settings_.topics[topic]) + ": NATS is unreachable and its reconnect buffer of " +
                 std::to_string(settings_.reconnect_buffer_bytes) + " bytes is full",
             now);
        return;
      case NATS_CONNECTION_CLOSED:
        drop(DropReason::nats_unavailable, "on " + printable(settings_.topics[topic]) + ": " + nats_failure_text(status),
             now);
        return;
      default:
        drop(DropReason::nats_error, "on " + printable(settings_.topics[topic]) + ": " + nats_failure_text(status), now);
        return;
    }
  }

  void on_announcement(const Bytes& payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    const auto verdict = guard_.on_announcement(text);
    switch (verdict.action) {
      case LoopGuard::Verdict::Action::ignore:
        return;
      case LoopGuard::Verdict::Action::answer:
        log_event("another korvane-bridge (" + verdict.other + ") announced itself on Korvane at " + korvane_.address() +
                  "; told it that this one bridges it already");
        try {
          korvane_.announce(guard_.here());
        } catch (const Error& e) {
          korvane_lost(e.what());
        }
        return;
      case LoopGuard::Verdict::Action::stop:
        log_event("another korvane-bridge (" + verdict.other + ") already bridges Korvane at " + korvane_.address() +
                  ": two bridges on one server would forward each other's messages forever; stopping");
        fatal_ = true;
        return;
    }
  }

  void korvane_lost(const std::string& why) {
    if (!korvane_.connected()) return;
    // What arrived before the loss is as good as anything before it. An
    // announcement among it would want an answer on the connection that
    // is gone; the next connection announces this bridge anew.
    for (auto& received : korvane_.drop()) {
      if (!received.announcement && settings_.exports()) export_message(received.topic, received.payload);
    }
    ++counters_.korvane_disconnects;
    backoff_ = first_backoff;
    next_attempt_ = Clock::now() + backoff_;
    log_event("lost the connection to Korvane at " + korvane_.address() + " (" + why +
              "): messages forwarded to it just before may not have arrived" + (stopping_ ? "" : "; reconnecting"));
  }

  void reconnect_korvane() {
    try {
      korvane_.connect();
    } catch (const Error& e) {
      backoff_ = std::min(backoff_ * 2, longest_backoff);
      next_attempt_ = Clock::now() + backoff_;
      log_event(std::string("cannot reconnect to Korvane: ") + e.what() + "; next attempt in " + seconds_text(backoff_));
      return;
    }
    log_event("reconnected to Korvane at " + korvane_.address() + " (" + korvane_.keys_text() + ")");
  }

  void drop(DropReason reason, const std::string& detail, Clock::time_point now, std::uint64_t count = 1) {
    counters_.dropped_for(reason) += count;
    drops_.dropped(reason, detail, now, count);
  }

  void note_backlog_drops() {
    const std::uint64_t total = nats_->backlog_drops();
    if (total > backlog_drops_seen_) {
      drop(DropReason::backlog_full, "from NATS: the hand-over to the Korvane side was full", Clock::now(),
           total - backlog_drops_seen_);
      backlog_drops_seen_ = total;
    }
  }

  void note_library_drops(std::size_t topic) {
    const std::int64_t total = nats_->library_drops(topic);
    if (total > library_drops_[topic]) {
      drop(DropReason::slow_consumer, "from " + subjects_[topic] + ": the NATS library's queue for it was full",
           Clock::now(), static_cast<std::uint64_t>(total - library_drops_[topic]));
      library_drops_[topic] = total;
    }
  }

  std::string urls_text() const {
    std::string text;
    for (const auto& url : settings_.nats_urls) text += (text.empty() ? "" : ",") + url;
    return text;
  }

  const Settings& settings_;
  const int signal_fd_;
  const SubjectMapping mapping_;
  std::vector<std::string> subjects_;
  LoopGuard guard_;
  KorvaneLink korvane_;
  NatsLink* nats_ = nullptr;
  const milliseconds timeout_;
  const milliseconds status_interval_;

  Counters counters_;
  DropLog drops_;
  std::vector<NatsEvent> events_;
  // The URL of the NATS server connected to; empty while disconnected.
  std::string nats_url_;
  std::string last_nats_url_;
  std::int64_t max_nats_payload_ = 0;
  std::uint64_t backlog_drops_seen_ = 0;
  // Exported while NATS was unreachable: in the library's reconnect buffer.
  std::uint64_t held_while_disconnected_ = 0;
  std::vector<std::int64_t> library_drops_;
  Clock::time_point last_service_{};
  milliseconds backoff_ = first_backoff;
  Clock::time_point next_attempt_{};
  bool fatal_ = false;
  bool stopping_ = false;
};

}  // namespace

int run_bridge(const Settings& settings, int signal_fd) {
  Bridge bridge(settings, signal_fd);
  return bridge.run();
}

}  // namespace korvane::bridge
