// korvane-bridge-bench: what korvane-bridge costs, measured side by side
// with the paths it chains, in one run against running servers:
//
//   korvane  a client on server A -> server A -> a client on server A
//   nats     a libnats client -> the NATS server -> a libnats client
//   bridge   a client on server A -> server A -> bridge A -> NATS ->
//            bridge B -> server B -> a client on server B
//
// Each path gets a latency run at a fixed rate and a throughput run with a
// window of messages in flight, in turns, for several rounds; the figures
// are the medians over the rounds. Every payload carries bench/stamp.h's
// stamp, and every delivery is checked: a message lost, duplicated or
// reordered is counted and makes the exit status 1.
//
// The servers, the NATS server and the bridges are started by
// bench/bridge-bench.sh; this program only connects.

#include <nats/nats.h>
#include <poll.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <korvane/client.h>

#include "bench/latency_histogram.h"
#include "bench/stamp.h"

namespace {

using korvane::bench::LatencyHistogram;
using korvane::bench::Stamp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port_a = 0;
  int port_b = 0;
  std::string nats_url = "nats://127.0.0.1:4222";
  std::string topic = "bench";
  std::size_t size = 256;
  double rate = 2000;
  double latency_seconds = 5;
  double throughput_seconds = 3;
  std::size_t window = 100;
  int rounds = 3;
  std::vector<std::string> paths{"korvane", "nats", "bridge"};
};

// What one run of one path gave.
struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double per_second = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t faults = 0;  // duplicated or reordered
};

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Checks the order of deliveries: each must come after the one before.
class OrderCheck {
 public:
  void saw(std::uint64_t sequence) {
    if (any_ && sequence <= last_) ++faults_;
    last_ = sequence;
    any_ = true;
  }
  std::uint64_t faults() const { return faults_; }

 private:
  std::uint64_t last_ = 0;
  bool any_ = false;
  std::uint64_t faults_ = 0;
};

// ---------------------------------------------------------------------------
// Korvane paths (direct, and through the bridges): one thread, both clients.

class KorvanePath {
 public:
  // Connects a publisher to `publisher_port` and a subscriber to
  // `subscriber_port`, subscribes, and waits until a message has come
  // through. Each run has connections of its own: ENet connections left
  // unserviced while other paths run would be given up by the servers.
  KorvanePath(const std::string& host, int publisher_port, int subscriber_port, const std::string& topic,
              std::size_t size)
      : publisher_(connect(host, publisher_port)), subscriber_(connect(host, subscriber_port)), payload_(size) {
    key_ = publisher_.topic_key(topic);
    subscriber_.subscribe(topic);
    subscriber_.sync();
    // Until one message has come through, the path may not be open (the
    // bridges subscribe on NATS, the cluster spreads the interest).
    const auto deadline = Clock::now() + std::chrono::seconds{30};
    for (;;) {
      if (Clock::now() > deadline) throw std::runtime_error("nothing came through on " + topic + " within 30 s");
      send(0, warm_up_publisher);
      if (receive_until(Clock::now() + std::chrono::milliseconds{200}) > 0) break;
    }
    // Warm-up messages still on their way are let through.
    while (receive_until(Clock::now() + std::chrono::milliseconds{300}) > 0) {
    }
  }

  ~KorvanePath() {
    try {
      publisher_.disconnect();
      subscriber_.disconnect();
    } catch (const korvane::Error&) {
      // The figures are taken; a goodbye that goes unanswered changes none.
    }
  }

  Figures latency(double rate, double seconds) {
    Figures figures;
    LatencyHistogram histogram;
    OrderCheck order;
    const auto interval = std::chrono::nanoseconds{static_cast<long long>(1e9 / rate)};
    const auto start = Clock::now();
    const auto end = start + std::chrono::nanoseconds{static_cast<long long>(seconds * 1e9)};
    auto next = start;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    while (Clock::now() < end || received < sent) {
      if (Clock::now() > end + std::chrono::seconds{10}) break;
      if (Clock::now() >= next && Clock::now() < end) {
        send(sent++, 1);
        next += interval;
      }
      received += wait_and_take(std::min(next, end + std::chrono::seconds{10}), histogram, order);
    }
    figures.sent = sent;
    figures.received = received;
    figures.faults = order.faults();
    figures.p50_us = static_cast<double>(histogram.percentile(50)) / 1000.0;
    figures.p99_us = static_cast<double>(histogram.percentile(99)) / 1000.0;
    figures.per_second = static_cast<double>(received) / seconds;
    return figures;
  }

  Figures throughput(std::size_t window, double seconds) {
    Figures figures;
    LatencyHistogram histogram;
    OrderCheck order;
    const auto start = Clock::now();
    const auto end = start + std::chrono::nanoseconds{static_cast<long long>(seconds * 1e9)};
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    auto last = start;
    while (Clock::now() < end || received < sent) {
      if (Clock::now() > end + std::chrono::seconds{10}) break;
      while (Clock::now() < end && sent - received < window) send(sent++, 1);
      const std::uint64_t got = wait_and_take(Clock::now() + std::chrono::milliseconds{1}, histogram, order);
      if (got > 0) last = Clock::now();
      received += got;
    }
    figures.sent = sent;
    figures.received = received;
    figures.faults = order.faults();
    figures.per_second = static_cast<double>(received) / std::chrono::duration<double>(last - start).count();
    return figures;
  }

 private:
  static constexpr std::uint16_t warm_up_publisher = 0xFFFF;

  void send(std::uint64_t sequence, std::uint16_t publisher) {
    korvane::bench::write_stamp(payload_.data(), Stamp{publisher, sequence, now_ns()});
    publisher_.publish(key_, payload_);
  }

  // Waits until `until` or a delivery, services both connections and takes
  // every measured delivery; returns how many.
  std::uint64_t wait_and_take(Clock::time_point until, LatencyHistogram& histogram, OrderCheck& order) {
    pollfd fds[2] = {{subscriber_.native_handle(), POLLIN, 0}, {publisher_.native_handle(), POLLIN, 0}};
    const auto left = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    ::ppoll(fds, 2, &timeout, nullptr);
    publisher_.process();
    subscriber_.process();
    std::uint64_t taken = 0;
    while (subscriber_.pending() > 0) {
      const auto delivery = subscriber_.poll();
      const std::uint64_t arrived = now_ns();
      if (!delivery || delivery->payload.size() < korvane::bench::stamp_size) continue;
      const Stamp stamp = korvane::bench::read_stamp(delivery->payload.data());
      if (stamp.publisher == warm_up_publisher) continue;
      histogram.record(arrived - stamp.send_ns);
      order.saw(stamp.sequence);
      ++taken;
    }
    return taken;
  }

  std::uint64_t receive_until(Clock::time_point until) {
    std::uint64_t taken = 0;
    while (Clock::now() < until) {
      const auto delivery = subscriber_.receive(std::chrono::milliseconds{10});
      publisher_.process();
      if (delivery) ++taken;
    }
    return taken;
  }

  static korvane::Connection connect(const std::string& host, int port) {
    return korvane::Connection::connect(host, static_cast<std::uint16_t>(port), korvane::Timeout{10'000});
  }

  korvane::Connection publisher_;
  korvane::Connection subscriber_;
  korvane::Bytes payload_;
  korvane::TopicKey key_ = 0;
};

// ---------------------------------------------------------------------------
// The direct NATS path, with the settings the bridge uses: publications
// sent at once, messages delivered by the library's delivery thread.

void check(natsStatus status, const char* what) {
  if (status != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

class NatsPath {
 public:
  NatsPath(const std::string& url, std::size_t size) : payload_(size) {
    natsOptions* options = nullptr;
    check(natsOptions_Create(&options), "natsOptions_Create");
    check(natsOptions_SetURL(options, url.c_str()), "natsOptions_SetURL");
    check(natsOptions_SetSendAsap(options, true), "natsOptions_SetSendAsap");
    check(natsOptions_UseGlobalMessageDelivery(options, true), "natsOptions_UseGlobalMessageDelivery");
    check(natsConnection_Connect(&publisher_, options), "cannot connect to NATS");
    check(natsConnection_Connect(&subscriber_, options), "cannot connect to NATS");
    natsOptions_Destroy(options);
    check(natsConnection_Subscribe(&subscription_, subscriber_, subject, on_message, this), "cannot subscribe");
    check(natsConnection_FlushTimeout(subscriber_, 10'000), "no flush");
  }

  ~NatsPath() {
    natsSubscription_Destroy(subscription_);
    natsConnection_Destroy(publisher_);
    natsConnection_Destroy(subscriber_);
  }

  Figures latency(double rate, double seconds) {
    reset();
    const auto interval = std::chrono::nanoseconds{static_cast<long long>(1e9 / rate)};
    const auto start = Clock::now();
    const auto end = start + std::chrono::nanoseconds{static_cast<long long>(seconds * 1e9)};
    std::uint64_t sent = 0;
    for (auto next = start; next < end; next += interval) {
      std::this_thread::sleep_until(next);
      send(sent++);
    }
    wait_for(sent, end + std::chrono::seconds{10});
    Figures figures = collect(sent);
    figures.per_second = static_cast<double>(figures.received) / seconds;
    return figures;
  }

  Figures throughput(std::size_t window, double seconds) {
    reset();
    const auto start = Clock::now();
    const auto end = start + std::chrono::nanoseconds{static_cast<long long>(seconds * 1e9)};
    std::uint64_t sent = 0;
    while (Clock::now() < end) {
      while (sent - received_.load() < window) send(sent++);
      wait_for(sent - window + 1, end);
    }
    wait_for(sent, end + std::chrono::seconds{10});
    Figures figures = collect(sent);
    const std::lock_guard lock(mutex_);
    figures.per_second = static_cast<double>(figures.received) / (static_cast<double>(last_ns_ - start_ns_) / 1e9);
    return figures;
  }

 private:
  static constexpr const char* subject = "bench.nats";

  static void on_message(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    auto& self = *static_cast<NatsPath*>(closure);
    const std::uint64_t arrived = now_ns();
    if (natsMsg_GetDataLength(message) >= static_cast<int>(korvane::bench::stamp_size)) {
      const Stamp stamp = korvane::bench::read_stamp(reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(message)));
      const std::lock_guard lock(self.mutex_);
      self.histogram_.record(arrived - stamp.send_ns);
      self.order_.saw(stamp.sequence);
      self.last_ns_ = arrived;
      self.received_.fetch_add(1);
    }
    natsMsg_Destroy(message);
    self.arrived_.notify_one();
  }

  void reset() {
    const std::lock_guard lock(mutex_);
    histogram_ = LatencyHistogram();
    order_ = OrderCheck();
    received_ = 0;
    start_ns_ = now_ns();
    last_ns_ = start_ns_;
  }

  void send(std::uint64_t sequence) {
    korvane::bench::write_stamp(payload_.data(), Stamp{1, sequence, now_ns()});
    check(natsConnection_Publish(publisher_, subject, payload_.data(), static_cast<int>(payload_.size())), "publish");
  }

  void wait_for(std::uint64_t count, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    arrived_.wait_until(lock, deadline, [&] { return received_.load() >= count; });
  }

  Figures collect(std::uint64_t sent) {
    const std::lock_guard lock(mutex_);
    Figures figures;
    figures.sent = sent;
    figures.received = received_.load();
    figures.faults = order_.faults();
    figures.p50_us = static_cast<double>(histogram_.percentile(50)) / 1000.0;
    figures.p99_us = static_cast<double>(histogram_.percentile(99)) / 1000.0;
    return figures;
  }

  std::vector<std::uint8_t> payload_;
  natsConnection* publisher_ = nullptr;
  natsConnection* subscriber_ = nullptr;
  natsSubscription* subscription_ = nullptr;
  std::mutex mutex_;
  std::condition_variable arrived_;
  LatencyHistogram histogram_;
  OrderCheck order_;
  std::atomic<std::uint64_t> received_{0};
  std::uint64_t start_ns_ = 0;
  std::uint64_t last_ns_ = 0;
};

// ---------------------------------------------------------------------------

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Results {
  std::vector<double> p50, p99, latency_rate, throughput;
  std::uint64_t lost = 0;
  std::uint64_t faults = 0;

  void add_latency(const Figures& f) {
    p50.push_back(f.p50_us);
    p99.push_back(f.p99_us);
    latency_rate.push_back(f.per_second);
    lost += f.sent - f.received;
    faults += f.faults;
  }
  void add_throughput(const Figures& f) {
    throughput.push_back(f.per_second);
    lost += f.sent - f.received;
    faults += f.faults;
  }
};

void print_row(const char* path, int round, const Figures& latency, const Figures& throughput) {
  std::printf("| %s | %d | %.1f | %.1f | %.0f | %llu/%llu |\n", path, round, latency.p50_us, latency.p99_us,
              throughput.per_second,
              static_cast<unsigned long long>(latency.sent - latency.received + throughput.sent - throughput.received),
              static_cast<unsigned long long>(latency.faults + throughput.faults));
  std::fflush(stdout);
}

int run(const Options& o) {
  std::printf("korvane-bridge-bench: %zu-byte payloads, latency at %.0f msg/s for %.0f s, throughput with a window of "
              "%zu for %.0f s, %d rounds\n",
              o.size, o.rate, o.latency_seconds, o.window, o.throughput_seconds, o.rounds);
  std::printf("load average at start: %s\n\n", load_average().c_str());
  std::printf("| path | round | p50 µs | p99 µs | msg/s at saturation | lost/dup+reord |\n|---|---|---|---|---|---|\n");

  NatsPath nats(o.nats_url, o.size);

  Results korvane_results, nats_results, bridge_results;
  for (int round = 1; round <= o.rounds; ++round) {
    // Turns within a round, so that a change in the machine's load hits
    // every path alike.
    const auto wanted = [&](const char* path) { return std::find(o.paths.begin(), o.paths.end(), path) != o.paths.end(); };
    if (wanted("korvane")) {
      const Figures l = KorvanePath(o.host, o.port_a, o.port_a, o.topic + ".direct", o.size).latency(o.rate, o.latency_seconds);
      const Figures t = KorvanePath(o.host, o.port_a, o.port_a, o.topic + ".direct", o.size).throughput(o.window, o.throughput_seconds);
      korvane_results.add_latency(l);
      korvane_results.add_throughput(t);
      print_row("korvane", round, l, t);
    }
    if (wanted("nats")) {
      const Figures l = nats.latency(o.rate, o.latency_seconds);
      const Figures t = nats.throughput(o.window, o.throughput_seconds);
      nats_results.add_latency(l);
      nats_results.add_throughput(t);
      print_row("nats", round, l, t);
    }
    if (wanted("bridge")) {
      const Figures l = KorvanePath(o.host, o.port_a, o.port_b, o.topic, o.size).latency(o.rate, o.latency_seconds);
      const Figures t = KorvanePath(o.host, o.port_a, o.port_b, o.topic, o.size).throughput(o.window, o.throughput_seconds);
      bridge_results.add_latency(l);
      bridge_results.add_throughput(t);
      print_row("bridge", round, l, t);
    }
  }

  std::printf("\nMedians over %d rounds:\n\n| path | p50 µs | p99 µs | msg/s at saturation |\n|---|---|---|---|\n", o.rounds);
  for (const auto& [name, r] : {std::pair<const char*, Results*>{"korvane", &korvane_results},
                                {"nats", &nats_results}, {"bridge", &bridge_results}}) {
    std::printf("| %s | %.1f | %.1f | %.0f |\n", name, median(r->p50), median(r->p99), median(r->throughput));
  }
  const double chained = 2 * median(korvane_results.p50) + median(nats_results.p50);
  const double cost = median(bridge_results.p50) - chained;
  const double slower = std::min(median(korvane_results.throughput), median(nats_results.throughput));
  const double ratio = median(bridge_results.throughput) / slower;
  std::printf("\nbridge's own cost at p50: %.1f µs (bridge %.1f - (2 x korvane %.1f + nats %.1f)); target <= 25 µs: %s\n",
              cost, median(bridge_results.p50), median(korvane_results.p50), median(nats_results.p50),
              cost <= 25 ? "met" : "NOT met");
  std::printf("bridge throughput / slower direct path: %.2f; target >= 0.80: %s\n", ratio, ratio >= 0.8 ? "met" : "NOT met");
  std::printf("load average at end: %s\n", load_average().c_str());

  const std::uint64_t lost = korvane_results.lost + nats_results.lost + bridge_results.lost;
  const std::uint64_t faults = korvane_results.faults + nats_results.faults + bridge_results.faults;
  if (lost + faults > 0) {
    std::fprintf(stderr, "korvane-bridge-bench: %llu messages lost, %llu duplicated or reordered\n",
                 static_cast<unsigned long long>(lost), static_cast<unsigned long long>(faults));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Measures korvane-bridge beside the direct Korvane and NATS paths it chains.", "korvane-bridge-bench"};
  app.add_option("--host", o.host, "Host of both Korvane servers")->capture_default_str();
  app.add_option("--port-a", o.port_a, "Server A's port: publishers, and bridge A")->required();
  app.add_option("--port-b", o.port_b, "Server B's port: the bridged subscriber, and bridge B")->required();
  app.add_option("--nats", o.nats_url, "The NATS server the bridges use")->capture_default_str();
  app.add_option("--topic", o.topic, "The bridged topic; TOPIC.direct is used on A alone")->capture_default_str();
  app.add_option("--size", o.size, "Payload bytes")->check(CLI::Range(korvane::bench::stamp_size, std::size_t{1} << 20))->capture_default_str();
  app.add_option("--rate", o.rate, "Messages per second in latency runs")->check(CLI::Range(1.0, 1e6))->capture_default_str();
  app.add_option("--latency-seconds", o.latency_seconds, "Length of each latency run")->capture_default_str();
  app.add_option("--throughput-seconds", o.throughput_seconds, "Length of each throughput run")->capture_default_str();
  app.add_option("--window", o.window, "Messages in flight in throughput runs")->check(CLI::Range(1, 100000))->capture_default_str();
  app.add_option("--paths", o.paths, "Paths to measure; the comparison needs all three")
      ->delimiter(',')
      ->check(CLI::IsMember({"korvane", "nats", "bridge"}))
      ->capture_default_str();
  app.add_option("--rounds", o.rounds, "Rounds; the figures are their medians")->check(CLI::Range(1, 100))->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-bridge-bench: %s\n", e.what());
    return 1;
  }
}
