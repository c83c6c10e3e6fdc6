// korvane-bridge: joins a Korvane server to a NATS cluster, forwarding the
// publications of chosen topics from one to the other, both ways or one.

#include <korvane/version.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/event_log.h"
#include "bridge/korvane_link.h"
#include "bridge/loop_guard.h"
#include "bridge/nats_link.h"
#include "bridge/settings.h"
#include "bridge/subject_mapping.h"

namespace {

constexpr const char* description =
    "Joins a Korvane server to a NATS cluster: every publication on a bridged topic\n"
    "goes from the Korvane server to the topic's NATS subject (export), and every\n"
    "message on that subject goes into the Korvane server (import). Run one bridge\n"
    "per Korvane server; the NATS cluster joins them.";

constexpr const char* footer =
    "TLS: every NATS server's certificate must be signed by a trusted CA (--nats-ca)\n"
    "and carry the name the URLs give its host, or the one --nats-tls-hostname gives;\n"
    "URLs that name different hosts need --nats-tls-hostname.\n\n"
    "Subjects: a topic name becomes one subject token after the prefix. A-Z a-z 0-9 _ -\n"
    "stay as they are, every other byte is %HH (upper-case hex), the empty name is %:\n"
    "news -> korvane.news, a.b -> korvane.a%2Eb.\n\n"
    "Events, a status line every --status-interval seconds and the final counters go\n"
    "to standard error, one line each. SIGINT or SIGTERM stops the bridge in order.\n"
    "Exit status: 0 after a stop with everything handed on, 1 on a failure, 2 for\n"
    "usage errors, 3 when another bridge already bridges the Korvane server.\n\n"
    "Examples:\n"
    "  korvane-bridge --topic news --topic weather\n"
    "  korvane-bridge --server 127.0.0.1:6767 --nats nats://10.0.0.1:4222,nats://10.0.0.2:4222 \\\n"
    "                 --topic news --direction export";

std::string who_am_i() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "an unknown host");
  return "pid " + std::to_string(getpid()) + " on " + host;
}

// To the service manager, when one started the bridge with a notify
// socket; a failure to say it is no reason to stop forwarding.
void notify_service_manager(const std::string& state) { sd_notify(0, state.c_str()); }

korvane::bridge::ServiceNotifier service_notifier() {
  korvane::bridge::ServiceNotifier notifier;
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return notifier;
  notifier.send = notify_service_manager;
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) notifier.watchdog = std::chrono::milliseconds(usec / 1000);
  return notifier;
}

// The bridge on its real sides: the Korvane server through the client
// library, NATS through libnats. Returns the exit status.
int run_bridge(const korvane::bridge::Settings& settings, int signal_fd) {
  using namespace korvane::bridge;
  const SubjectMapping mapping(settings.subject_prefix);
  std::vector<std::string> subjects;
  for (const auto& name : settings.topics) subjects.push_back(mapping.subject_of(name));

  LoopGuard guard(LoopGuard::random_instance(), who_am_i());
  KorvaneLink korvane(settings);
  // Ends before the Korvane side: its end waits until no library thread
  // can call back into it.
  std::optional<NatsLink> nats;
  try {
    nats.emplace(settings, subjects, guard.instance());
  } catch (const NatsError& e) {
    log_event(e.what());
    return 1;
  }
  Bridge bridge(settings, std::move(subjects), signal_fd, guard, korvane, *nats, service_notifier());
  return bridge.run();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{description, "korvane-bridge"};
  app.set_version_flag("--version", "korvane-bridge " KORVANE_VERSION_STRING, "Print the version and exit");
  app.footer(korvane::bridge::variables_help() + "\n\n" + footer);
  korvane::bridge::Settings settings;
  korvane::bridge::add_options(app, settings);
  try {
    app.parse(argc, argv);
    korvane::bridge::complete_settings(settings);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::cerr << "korvane-bridge: " << e.what() << "\nRun 'korvane-bridge --help' for usage.\n";
    return 2;
  } catch (const korvane::bridge::SettingsError& e) {
    std::cerr << "korvane-bridge: " << e.what() << "\nRun 'korvane-bridge --help' for usage.\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "korvane-bridge: " << e.what() << '\n';
    return 1;
  }

  // Blocked before any thread starts, so that every thread the NATS
  // library makes inherits the mask and the signals reach only the
  // descriptor the main loop waits on.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    korvane::bridge::log_event("cannot block SIGINT and SIGTERM");
    return 1;
  }
  const int signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    korvane::bridge::log_event(std::string("cannot make a signalfd: ") + std::strerror(errno));
    return 1;
  }
  // A reader of the log that went away must not end the bridge.
  signal(SIGPIPE, SIG_IGN);

  try {
    return run_bridge(settings, signal_fd);
  } catch (const std::exception& e) {
    korvane::bridge::log_event(std::string("stopped by a failure: ") + e.what());
    return 1;
  }
}
