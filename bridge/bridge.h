#pragma once
// The bridge's centre: one main thread that waits on the Korvane side, the
// NATS side's hand-over and the stop signals at once, hands every message
// to the forwarding rules, reacts to what each side reports (losses,
// reconnections, another bridge), and stops in order.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/backoff.h"
#include "bridge/counters.h"
#include "bridge/drop_account.h"
#include "bridge/forwarding.h"
#include "bridge/log_throttle.h"
#include "bridge/loop_guard.h"
#include "bridge/settings.h"
#include "bridge/sides.h"

namespace korvane::bridge {

// What the bridge tells the service manager that started it: READY=1 once
// it forwards, STATUS= with its counters every second, WATCHDOG=1 at half
// the watchdog interval, STOPPING=1 when it stops. main.cpp sends these
// with sd_notify(); with nobody to tell, `send` is null.
// The exit status of a bridge that another bridge of the same Korvane
// server turned away: starting it again would meet the same answer, so
// the service manager is told not to (RestartPreventExitStatus=).
inline constexpr int exit_refused = 3;

struct ServiceNotifier {
  void (*send)(const std::string& state) = nullptr;
  // 0: no watchdog.
  std::chrono::milliseconds watchdog{0};
};

class Bridge {
 public:
  // `subjects` holds the NATS subject of every topic, by topic index.
  // `signal_fd` is readable with a signalfd_siginfo once SIGINT or SIGTERM
  // has come. Nothing is connected yet; everything given must outlive the
  // bridge.
  Bridge(const Settings& settings, std::vector<std::string> subjects, int signal_fd, LoopGuard& guard,
         KorvaneSide& korvane, NatsSide& nats, ServiceNotifier notifier = {});
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Connects both sides, announces itself on Korvane and waits for the
  // guard's decision (forwarding nothing meanwhile), then forwards until a
  // signal on `signal_fd` or until it cannot go on (another bridge on the
  // same Korvane server, the NATS connection closed for good), then stops
  // in order. Everything it does is logged. Returns the exit status: 0
  // after a stop on a signal with everything handed on, exit_refused when
  // another bridge serves the Korvane server, 1 otherwise (a failure at
  // start included: NATS or Korvane unreachable, NATS refusing the
  // credentials).
  int run();

  const Counters& counters() const { return counters_; }

 private:
  using Clock = std::chrono::steady_clock;

  enum class Start { ready, failed, refused, stopped };
  Start start();
  // Waits until the decision on the first connection is due, serving only
  // the announcement topic; false on a signal or a loss.
  bool await_first_decision();
  // The guard has not stopped this bridge by the decision's end: takes
  // what Korvane publishes from now on.
  void decided();
  bool stop_signalled();
  int loop();
  int finish(int status);

  std::size_t handle_nats_events();
  void service_korvane();
  void on_announcement(const std::vector<std::uint8_t>& payload);
  void korvane_lost(const std::string& why);
  // A reconnection runs on the Korvane side's own thread: the NATS side
  // is served meanwhile. This looks whether it has ended, and how.
  void reconnection_result();
  void note_backlog_drops();
  void note_library_drops(std::size_t topic);
  void say_held_announcements(Clock::time_point now, bool all);
  std::string urls_text() const;
  void notify(const std::string& state) const;
  void notify_due(Clock::time_point now);

  const Settings& settings_;
  const std::vector<std::string> subjects_;
  const int signal_fd_;
  LoopGuard& guard_;
  KorvaneSide& korvane_;
  NatsSide& nats_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds status_interval_;
  const std::chrono::milliseconds announce_wait_;

  Counters counters_;
  DropAccount drops_;
  Forwarder forwarder_;
  std::vector<NatsEvent> events_;
  // The URL of the NATS server connected to; empty while disconnected.
  std::string nats_url_;
  std::string last_nats_url_;
  std::uint64_t backlog_drops_seen_ = 0;
  std::vector<std::int64_t> library_drops_;
  Clock::time_point last_service_{};
  ReconnectBackoff backoff_;
  Clock::time_point next_attempt_{};
  bool connecting_ = false;
  static constexpr std::chrono::milliseconds connect_check_interval{20};
  const ServiceNotifier notifier_;
  // When the next STATUS= (and WATCHDOG=1) is due; max() with nobody to tell.
  Clock::time_point next_notice_ = Clock::time_point::max();
  std::chrono::milliseconds notice_interval_{1000};
  // When the guard's decision on the current Korvane connection is due.
  Clock::time_point decide_at_{};
  LogThrottle answered_log_;
  LogThrottle unsolicited_log_;
  bool refused_ = false;
  bool fatal_ = false;
  bool stopping_ = false;
};

}  // namespace korvane::bridge
