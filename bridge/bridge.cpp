/*
 * Forwards messages between a Korvane server and NATS from one poll() loop, with start and stop
 * sequences around it. run() calls start(), then loop(), then finish(), and turns their outcomes
 * into the process's exit status. In each pass the loop takes the events NATS handed over,
 * services Korvane if it is due, and passes messages to forwarder_, which shares counters_ with
 * the drop reports. Handlers deep in a pass do not stop the loop themselves: they set refused_ or
 * fatal_, which is checked once the handlers have returned. Nothing is forwarded on a new Korvane
 * connection until the loop guard's waiting time has passed without a refusal.
 */
#include "bridge/bridge.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <korvane/client.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <string>

#include "bridge/event_log.h"
#include "protocol/seconds_text.h"

namespace korvane::bridge {

namespace {

using std::chrono::milliseconds;

std::string direction_text(Direction direction) {
  switch (direction) {
    case Direction::export_only:
      return "from Korvane to NATS";
    case Direction::import_only:
      return "from NATS to Korvane";
    // Leaves the switch for the return below, which so also ends the function for a value outside
    // the enumeration.
    case Direction::both:
      break;
  }
  return "both ways";
}

}  // namespace

// The seconds from the settings are rounded to milliseconds. The timeout and the announcement wait
// are at least 1 ms: 0.0004 s would round to 0 and becomes 1. The status interval may stay 0,
// which loop() reads as "no status lines". The subjects parameter is moved from, so the later
// initialisers read the member subjects_, which must therefore be declared before them.
Bridge::Bridge(const Settings& settings, std::vector<std::string> subjects, int signal_fd, LoopGuard& guard,
               KorvaneSide& korvane, NatsSide& nats, ServiceNotifier notifier)
    : settings_(settings),
      subjects_(std::move(subjects)),
      signal_fd_(signal_fd),
      guard_(guard),
      korvane_(korvane),
      nats_(nats),
      timeout_(std::max<long long>(1, std::llround(settings.timeout_seconds * 1000))),
      status_interval_(std::llround(settings.status_interval_seconds * 1000)),
      announce_wait_(std::max<long long>(1, std::llround(settings.announce_wait_seconds * 1000))),
      drops_(counters_, log_event),
      forwarder_(settings, subjects_, korvane, nats, counters_, drops_, guard.instance()),
      library_drops_(subjects_.size(), 0),
      notifier_(notifier) {
  // The watchdog is fed at twice its rate, so one late pass does not
  // count as a hang.
  if (notifier_.watchdog.count() > 0) notice_interval_ = std::min(notice_interval_, notifier_.watchdog / 2);
  // A watchdog of 1 ms halves to 0 in whole milliseconds; an interval of 0 would make a notice due
  // on every pass.
  notice_interval_ = std::max(notice_interval_, milliseconds{1});
}

// A start that failed returns at once, without the stop sequence or a final status line. A refusal
// and a stop signal during the start do go through finish(), as both sides are connected by then.
int Bridge::run() {
  switch (start()) {
    case Start::failed:
      return 1;
    case Start::refused:
      return finish(exit_refused);
    case Start::stopped:
      return finish(0);
    case Start::ready:
      break;
  }
  const int status = loop();
  return finish(status);
}

// --- Start: both sides connected, then the ready line ----------------------

Bridge::Start Bridge::start() {
  // NATS comes first because connecting to Korvane also announces this bridge there: if NATS
  // cannot be reached, no other bridge has been told of this one.
  try {
    nats_.connect();
  } catch (const NatsError& e) {
    log_event("cannot connect to NATS at " + urls_text() + ": " + e.what());
    return Start::failed;
  }
  nats_url_ = shown_url(nats_.connected_url(), settings_.nats_tls());
  // nats_url_ is emptied while NATS is away; last_nats_url_ keeps the name, so that a reconnection
  // can say which server it failed over from.
  last_nats_url_ = nats_url_;
  const std::int64_t max_payload = nats_.max_payload();
  forwarder_.nats_connected(max_payload);
  log_event("connected to NATS at " + nats_url_ + " (server " + nats_.connected_server_id() + ", max payload " +
            std::to_string(max_payload) + " bytes)");

  try {
    korvane_.connect(guard_.announce(LoopGuard::random_instance()));
  } catch (const KorvaneError& e) {
    log_event(std::string("cannot connect to Korvane: ") + e.what());
    return Start::failed;
  }
  // Counted from the finished connect, so a slow connection does not shorten the time other
  // bridges have to answer.
  decide_at_ = Clock::now() + announce_wait_;
  log_event("connected to Korvane at " + korvane_.address() + " (" + korvane_.keys_text() + "); announced, " +
            "waiting " + seconds_text(announce_wait_) + " for another bridge of this server to answer");
  // Nothing is taken from either side before the guard has decided: a
  // bridge that is turned away has forwarded nothing.
  if (!await_first_decision()) {
    // await_first_decision() returns false for three reasons; with neither flag set, the reason
    // was a stop signal.
    if (refused_) return Start::refused;
    if (fatal_) return Start::failed;
    return Start::stopped;
  }
  try {
    decided();
  } catch (const KorvaneError& e) {
    log_event(std::string("cannot subscribe on Korvane: ") + e.what());
    return Start::failed;
  }

  if (settings_.imports()) {
    // Every subject by its index, so three subjects give 0, 1, 2. The same index later comes back
    // as event.topic and selects the name in subjects_.
    std::vector<std::size_t> topics(subjects_.size());
    for (std::size_t topic = 0; topic < topics.size(); ++topic) topics[topic] = topic;
    try {
      nats_.subscribe(topics);
    } catch (const NatsError& e) {
      log_event(std::string("cannot subscribe on NATS: ") + e.what());
      return Start::failed;
    }
  }
  std::string subjects;
  for (const auto& subject : subjects_) subjects += " " + subject;
  log_event("ready: bridging " + std::to_string(subjects_.size()) + (subjects_.size() == 1 ? " topic " : " topics ") +
            direction_text(settings_.direction) + ", instance " + guard_.instance() + ", subjects" + subjects);
  // notify() checks for a missing notifier itself; the test here also keeps next_notice_ at its
  // initial value when there is nobody to notify.
  if (notifier_.send != nullptr) {
    notify("READY=1\nSTATUS=" + status_text(counters_));
    next_notice_ = Clock::now() + notice_interval_;
  }
  return Start::ready;
}

// Services Korvane until decide_at_ and returns true if nobody objected by then. Unlike loop(), it
// does not reconnect: a connection lost during the start is fatal, as is a failing poll(). NATS
// events are left waiting, since nothing may be forwarded yet.
bool Bridge::await_first_decision() {
  for (;;) {
    const auto now = Clock::now();
    if (now >= decide_at_) return true;
    // The cast cuts off fractions, so 0.4 ms left would become a wait of 0 and the loop would spin
    // until the deadline. With 1 added, 0.4 ms waits 1 ms and 2.7 ms waits 3.
    const long long until_decision = std::chrono::duration_cast<milliseconds>(decide_at_ - now).count() + 1;
    std::array<pollfd, 2> fds{{{signal_fd_, POLLIN, 0}, {korvane_.fd(), POLLIN, 0}}};
    // Capped at process_interval because ENet needs its calls at least that often to keep the
    // connection alive.
    const int wait = static_cast<int>(std::min<long long>(until_decision, process_interval.count()));
    // An interrupted wait is treated like one that timed out: revents starts at 0 in every pass,
    // so no descriptor is taken for ready.
    if (::poll(fds.data(), fds.size(), korvane_.pending() ? 0 : wait) < 0 && errno != EINTR) {
      log_event(std::string("cannot wait for events: ") + std::strerror(errno));
      fatal_ = true;
      return false;
    }
    if (fds[0].revents != 0 && stop_signalled()) return false;
    service_korvane();
    if (refused_) return false;
    if (!korvane_.connected()) {
      fatal_ = true;
      return false;
    }
  }
}

// start_taking() can throw, and then the guard is not told that the decision has been made. Both
// callers catch the error: start() gives up, while loop() treats it as a lost connection.
void Bridge::decided() {
  korvane_.start_taking();
  guard_.decided();
}

// A signalfd hands out whole records, so a short or failed read means there is no signal to act
// on, and the caller carries on. Whatever is not SIGINT is reported as SIGTERM.
bool Bridge::stop_signalled() {
  signalfd_siginfo info{};
  if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return false;
  log_event(std::string("stopping on ") + (info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"));
  return true;
}

// --- The loop: waits for whatever comes first and hands it on, until a stop -

int Bridge::loop() {
  // With status lines off, the deadline is the end of time: it never comes due and never wins the
  // min() below.
  Clock::time_point next_status =
      status_interval_.count() > 0 ? Clock::now() + status_interval_ : Clock::time_point::max();
  // While NATS keeps bringing messages the loop does not sleep: it looks
  // at the descriptors without waiting and takes the next batch.
  bool busy = false;
  for (;;) {
    std::array<pollfd, 3> fds{{{signal_fd_, POLLIN, 0}, {nats_.wake_fd(), POLLIN, 0}, {korvane_.fd(), POLLIN, 0}}};
    const auto now = Clock::now();
    Clock::time_point wake = std::min(next_status, next_notice_);
    // ENet acknowledges, retransmits and pings only inside its calls.
    if (korvane_.connected()) {
      // decide_at_ counts only while the guard is undecided. Once the bridge is taking, that time
      // lies in the past and would keep the loop from sleeping.
      wake = std::min(wake, last_service_ + process_interval);
      if (!korvane_.taking()) wake = std::min(wake, decide_at_);
    } else if (connecting_) {
      // The attempt runs on a thread of its own; its end is looked for
      // this often.
      wake = std::min(wake, now + connect_check_interval);
    } else {
      wake = std::min(wake, next_attempt_);
    }
    // The 1 added makes up for the fraction the cast cuts off: 2.7 ms ahead waits 3 ms. A deadline
    // 5 ms past gives -4, clamped to 0, and one at the end of time gives 60,000, which also fits
    // poll()'s int.
    long long wait =
        std::clamp<long long>(std::chrono::duration_cast<milliseconds>(wake - now).count() + 1, 0, 60'000);
    // arm_wake() stands last so that it is called only when the loop would otherwise sleep; if it
    // returns false, this pass does not sleep either.
    if (busy || korvane_.pending() || !nats_.arm_wake()) wait = 0;
    // A descriptor of -1 (no Korvane connection) is skipped by poll().
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) {
      log_event(std::string("cannot wait for events: ") + std::strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0 && stop_signalled()) return 0;

    // Called whatever revents says about the wake descriptor, since a pass that did not sleep may
    // have events to take too. Any event, not just a message, keeps the loop awake for one more
    // pass.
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
    } else if (connecting_) {
      reconnection_result();
      // Gives a new connection a full process_interval from now; the old value may date from
      // before the loss.
      last_service_ = Clock::now();
    } else if (serviced >= next_attempt_) {
      korvane_.begin_connect(guard_.announce(LoopGuard::random_instance()));
      connecting_ = true;
    }
    // The reconnection's counterpart to await_first_decision(). refused_ is tested because
    // service_korvane() may have set it earlier in this very pass, and a refused bridge must not
    // start taking.
    if (korvane_.connected() && !korvane_.taking() && !refused_ && Clock::now() >= decide_at_) {
      try {
        decided();
        log_event("no other bridge answered on Korvane at " + korvane_.address() + "; forwarding again");
      } catch (const KorvaneError& e) {
        korvane_lost(e.what());
      }
    }
    forwarder_.note_confirmed();
    forwarder_.note_acknowledged();
    // What the server has yet to acknowledge is taken off what the
    // hand-over from NATS may hold: the two share the import budget.
    nats_.reserve_for_korvane(korvane_.unacknowledged());
    note_backlog_drops();
    if (refused_) return exit_refused;
    if (fatal_) return 1;

    const auto after = Clock::now();
    drops_.flush(after);
    say_held_announcements(after, false);
    if (after >= next_status) {
      log_event("status: " + status_text(counters_));
      next_status = after + status_interval_;
    }
    notify_due(after);
  }
}

void Bridge::notify(const std::string& state) const {
  if (notifier_.send != nullptr) notifier_.send(state);
}

// Sent from the loop itself, so a loop that hangs also stops feeding the watchdog. The next notice
// is counted from now, not from the missed deadline, so a late pass is not followed by a burst.
void Bridge::notify_due(Clock::time_point now) {
  if (now < next_notice_) return;
  notify(std::string(notifier_.watchdog.count() > 0 ? "WATCHDOG=1\n" : "") + "STATUS=" + status_text(counters_));
  next_notice_ = now + notice_interval_;
}

// --- The stop sequence: takes nothing more, hands on what it holds, proves
// --- NATS has it, leaves both sides and reports -----------------------------

int Bridge::finish(int status) {
  // Set before anything is closed: from here on a closed NATS connection is expected rather than
  // fatal, and a lost Korvane connection is logged without a promise to reconnect.
  stopping_ = true;
  notify("STOPPING=1\nSTATUS=stopping: " + status_text(counters_));
  for (const auto& [topic, count] : nats_.stop_subscriptions(timeout_.count())) {
    drops_.dropped(DropReason::stopped,
                   "from " + subjects_[topic] + ": still in the NATS library when the bridge stopped", Clock::now(),
                   count);
    status = 1;
  }
  if (korvane_.connected()) {
    try {
      korvane_.stop_taking();
    } catch (const KorvaneError& e) {
      korvane_lost(e.what());
    }
    service_korvane();
  }
  // Imports what NATS had already handed over. This has to come before the Korvane flush below,
  // which could not cover these messages otherwise.
  handle_nats_events();
  note_backlog_drops();

  // An empty URL means NATS is disconnected at this moment. Waiting for a flush is skipped, and
  // what was held for the reconnection is given up, which makes the exit status 1 if there was
  // anything.
  if (nats_url_.empty()) {
    if (forwarder_.give_up_held_for_nats(Clock::now())) status = 1;
  } else if (const natsStatus flushed = nats_.flush(timeout_.count()); flushed != NATS_OK) {
    log_event("cannot confirm within " + seconds_text(timeout_) +
              " that NATS has every exported message: " + nats_.failure_text(flushed));
    forwarder_.unconfirmed_at_stop();
    status = 1;
  } else {
    forwarder_.note_confirmed();
  }
  if (korvane_.connected()) {
    // Everything imported is acknowledged before the connection goes, or
    // counted as not.
    try {
      korvane_.flush();
    } catch (const KorvaneError& e) {
      log_event(std::string("cannot confirm that Korvane has every imported message: ") + e.what());
      status = 1;
    }
    // Asked after a successful flush too: the forwarder settles its account of the imports while
    // the connection still stands, and true turns the exit status to 1.
    if (forwarder_.korvane_lost(Clock::now())) status = 1;
    try {
      korvane_.disconnect();
    } catch (const KorvaneError& e) {
      log_event(std::string("cannot leave Korvane cleanly: ") + e.what());
      status = 1;
    }
  }
  nats_.close();
  drops_.flush_all(Clock::now());
  say_held_announcements(Clock::now(), true);
  log_event("final status: " + status_text(counters_));
  // A refusal outranks the 1 that the steps above may have set, so the caller can still tell it
  // from an ordinary failure.
  return refused_ ? exit_refused : status;
}

// --- Reactions to what the NATS side hands over ----------------------------

// Returns how many events there were.
std::size_t Bridge::handle_nats_events() {
  nats_.take(events_);
  for (auto& event : events_) {
    switch (event.kind) {
      case NatsEvent::Kind::message:
        // A value is the reason the Korvane connection was lost. The rest of the batch still goes
        // through the forwarder, and korvane_lost() ignores a repeated report.
        if (auto lost = forwarder_.import_message(event.topic, event.payload, Clock::now(), event.provenance,
                                                  event.other_headers)) {
          korvane_lost(*lost);
        }
        break;
      case NatsEvent::Kind::disconnected: {
        ++counters_.nats_disconnects;
        // The counter runs over the bridge's whole life, so the log line needs the difference: 12
        // before and 15 after means 3 messages from this connection.
        const std::uint64_t unconfirmed_before = counters_.unconfirmed;
        forwarder_.nats_disconnected(event.published_before);
        log_event("lost the NATS connection to " + nats_url_ + ": " +
                  std::to_string(counters_.unconfirmed - unconfirmed_before) +
                  " messages exported on it were not yet confirmed and may be lost (unconfirmed); reconnecting, "
                  "with up to " +
                  std::to_string(settings_.reconnect_buffer_bytes) + " bytes of publications kept meanwhile");
        nats_url_.clear();
        break;
      }
      case NatsEvent::Kind::reconnected: {
        // Still the old server's name, because last_nats_url_ is updated only after the switch.
        const std::string previous = last_nats_url_;
        nats_url_ = shown_url(event.url, settings_.nats_tls());
        // Asked again on each reconnection, as the server now connected may have another limit.
        const std::int64_t max_payload = nats_.max_payload();
        forwarder_.nats_connected(max_payload);
        log_event("reconnected to NATS at " + nats_url_ +
                  (previous.empty() || previous == nats_url_ ? std::string() : ", failed over from " + previous) +
                  " (max payload " + std::to_string(max_payload) + " bytes)");
        break;
      }
      case NatsEvent::Kind::confirmed:
        forwarder_.confirmed(event.published_before);
        break;
      case NatsEvent::Kind::closed:
        if (!stopping_) {
          log_event("the NATS connection is closed for good; stopping");
          fatal_ = true;
        }
        break;
      case NatsEvent::Kind::error:
        // An error need not belong to a subscription; the bounds check keeps such an event from
        // indexing subjects_ or library_drops_.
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

// backlog_drops() is a running total, so only the growth since the last look is reported: 40 seen
// and 55 now gives 15 new drops. Several slow-downs between two looks become one report.
void Bridge::note_backlog_drops() {
  const std::uint64_t total = nats_.backlog_drops();
  if (total > backlog_drops_seen_) {
    drops_.dropped(DropReason::backlog_full, "from NATS: the hand-over to the Korvane side was full", Clock::now(),
                   total - backlog_drops_seen_);
    backlog_drops_seen_ = total;
  }
}

// The same difference, kept for each topic. The remembered total starts at 0, so a total of 0 or
// below reports nothing and the cast to unsigned never sees a negative number.
void Bridge::note_library_drops(std::size_t topic) {
  const std::int64_t total = nats_.library_drops(topic);
  if (total > library_drops_[topic]) {
    drops_.dropped(DropReason::slow_consumer, "from " + subjects_[topic] + ": the NATS library's queue for it was full",
                   Clock::now(), static_cast<std::uint64_t>(total - library_drops_[topic]));
    library_drops_[topic] = total;
  }
}

// --- Reactions to what the Korvane side hands over -------------------------

void Bridge::service_korvane() {
  // The result is kept until the queue is empty, so that publications that arrived before a loss
  // are still exported. While the bridge is not taking or has been refused, they are removed from
  // the queue and discarded; announcements are handled in either case.
  const bool alive = korvane_.service();
  while (auto received = korvane_.next()) {
    if (received->announcement) {
      on_announcement(received->payload);
    } else if (settings_.exports() && korvane_.taking() && !refused_) {
      forwarder_.export_message(received->topic, received->payload, Clock::now());
    }
  }
  if (!alive) korvane_lost("connection lost");
}

void Bridge::on_announcement(const std::vector<std::uint8_t>& payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  const auto verdict = guard_.on_announcement(text);
  const auto now = Clock::now();
  if (verdict.unsolicited) {
    // Anyone may publish on the topic: what is not a reply to this
    // bridge's own announcement is only counted, in a line a second.
    if (unsolicited_log_.admit(now)) {
      log_event("ignored a publication on " + std::string(announcement_topic) +
                " that is no announcement of a bridge nor a reply to this one's" +
                (verdict.other.empty() ? std::string() : " (from " + verdict.other + ")"));
    }
    return;
  }
  switch (verdict.action) {
    case LoopGuard::Verdict::Action::ignore:
      return;
    case LoopGuard::Verdict::Action::answer:
      // Only the log line is limited. The reply goes out every time, because the other bridge
      // depends on it to learn that this one exists.
      if (answered_log_.admit(now)) {
        log_event("another korvane-bridge (" + verdict.other + ") announced itself on Korvane at " +
                  korvane_.address() + "; told it that this one " +
                  (guard_.deciding() ? "is starting too" : "bridges it already"));
      }
      try {
        korvane_.announce(verdict.reply);
      } catch (const KorvaneError& e) {
        korvane_lost(e.what());
      }
      return;
    case LoopGuard::Verdict::Action::stop:
      log_event("another korvane-bridge (" + verdict.other + ") already bridges Korvane at " + korvane_.address() +
                ": two bridges on one server would forward each other's messages forever; stopping");
      // Only a flag, because this runs inside service_korvane()'s loop. It already keeps the
      // remaining publications of the batch from being exported, and the callers stop once that
      // loop has ended.
      refused_ = true;
      return;
  }
}

// Reports the announcements that the two log limiters counted without a line of their own; a count
// of 0 prints nothing. finish() passes true for `all`, as there is no later pass to report them.
void Bridge::say_held_announcements(Clock::time_point now, bool all) {
  if (const std::uint64_t held = answered_log_.due(now, all)) {
    log_event("answered " + std::to_string(held) + " more announcements of other bridges on Korvane at " +
              korvane_.address());
  }
  if (const std::uint64_t held = unsolicited_log_.due(now, all)) {
    log_event("ignored " + std::to_string(held) + " more publications on " + std::string(announcement_topic) +
              " that were no announcement nor a reply to this bridge's own");
  }
}

void Bridge::korvane_lost(const std::string& why) {
  // One loss can be noticed in several places in a pass, such as a failed import and then the
  // service call. The first report does the work; without this test the later ones would count it
  // again and reset the next attempt.
  if (!korvane_.connected()) return;
  // Counted while the side still knows what the server acknowledged.
  forwarder_.korvane_lost(Clock::now());
  // What arrived before the loss is as good as anything before it. An
  // announcement among it would want an answer on the connection that
  // is gone; the next connection announces this bridge anew.
  for (auto& received : korvane_.drop()) {
    if (!received.announcement && settings_.exports()) {
      forwarder_.export_message(received.topic, received.payload, Clock::now());
    }
  }
  ++counters_.korvane_disconnects;
  next_attempt_ = Clock::now() + backoff_.after_loss();
  log_event("lost the connection to Korvane at " + korvane_.address() + " (" + why +
            "): messages forwarded to it just before may not have arrived" + (stopping_ ? "" : "; reconnecting"));
}

void Bridge::reconnection_result() {
  std::string failure;
  const std::optional<bool> result = korvane_.connect_result(failure);
  // No value means the attempt is still running: connecting_ stays set and the loop looks again
  // after connect_check_interval.
  if (!result) return;
  connecting_ = false;
  if (!*result) {
    // Failures after the 100 ms that follow a loss wait 200, 400, 800, 1600 and 3200 ms, then 5000
    // each time, since 6400 is over the limit.
    const milliseconds wait = backoff_.after_failure();
    next_attempt_ = Clock::now() + wait;
    log_event("cannot reconnect to Korvane: " + failure + "; next attempt in " + seconds_text(wait));
    return;
  }
  // Every new connection goes through the guard's wait again, as another bridge may have taken
  // over the server meanwhile. Until it ends, loop() does not let the Korvane side take
  // publications.
  decide_at_ = Clock::now() + announce_wait_;
  log_event("reconnected to Korvane at " + korvane_.address() + " (" + korvane_.keys_text() + "); announced, waiting " +
            seconds_text(announce_wait_) + " for another bridge of this server to answer");
}

std::string Bridge::urls_text() const {
  std::string text;
  for (const auto& url : settings_.nats_urls) text += (text.empty() ? "" : ",") + url;
  return text;
}

}  // namespace korvane::bridge
