// korvane-bridge-bench: what korvane-bridge costs, measured side by side
// with the paths it chains, in one run against running servers:
//
//   korvane  a client on server A -> server A -> a client on server A
//   nats     a NATS client -> the NATS server -> a NATS client
//   export   a client on server A -> server A -> bridge A -> NATS -> a NATS client
//   import   a NATS client -> NATS -> bridge B -> server B -> a client on server B
//   bridge   a client on server A -> server A -> bridge A -> NATS -> bridge B
//            -> server B -> a client on server B
//
// Each path gets a latency run at a fixed rate and a throughput run with a
// window of messages in flight, in turns, for several rounds; the figures
// are medians over the rounds. Every payload carries cli/load/stamp.h's stamp
// and every delivery is checked: a message lost, duplicated or reordered
// is counted and makes the exit status 1.
//
// The NATS clients use the bridge's settings (publications sent at once,
// one library thread delivering). Korvane clients are the client
// library's. Everything runs in this one thread except the NATS library's
// delivery, which records what arrives on its own thread.
//
// bench/bridge-bench.sh starts what this program measures.

#include <nats/nats.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <korvane/client.h>

#include "cli/load/latency_histogram.h"
#include "cli/load/stamp.h"

namespace {

using korvane::load::LatencyHistogram;
using korvane::load::now_ns;
using korvane::load::Stamp;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t measured_publisher = 1;
constexpr std::uint16_t warm_up_publisher = 2;

void check(natsStatus status, const char* what) {
  if (status != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status));
}

// What one run of one path gave.
struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double per_second = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t faults = 0;  // duplicated or reordered
};

// Latencies and order of what one receiver got.
class Record {
 public:
  // Returns false for a warm-up message, which is not recorded.
  bool add(const std::uint8_t* payload, std::size_t size, std::uint64_t arrived_ns) {
    if (size < korvane::load::stamp_size) return false;
    const Stamp stamp = korvane::load::read_stamp(payload);
    if (stamp.publisher != measured_publisher) return false;
    histogram_.record(arrived_ns - stamp.send_ns);
    if (received_ > 0 && stamp.sequence <= last_) ++faults_;
    last_ = stamp.sequence;
    last_ns_ = arrived_ns;
    ++received_;
    return true;
  }

  std::uint64_t received() const { return received_; }
  std::uint64_t last_ns() const { return last_ns_; }

  Figures figures(std::uint64_t sent) const {
    Figures f;
    f.sent = sent;
    f.received = received_;
    f.faults = faults_;
    f.p50_us = static_cast<double>(histogram_.percentile(50)) / 1000.0;
    f.p99_us = static_cast<double>(histogram_.percentile(99)) / 1000.0;
    return f;
  }

 private:
  LatencyHistogram histogram_;
  std::uint64_t received_ = 0;
  std::uint64_t last_ = 0;
  std::uint64_t last_ns_ = 0;
  std::uint64_t faults_ = 0;
};

korvane::Connection korvane_client(const std::string& host, int port) {
  return korvane::Connection::connect(host, static_cast<std::uint16_t>(port), korvane::Timeout{10'000});
}

natsConnection* nats_client(const std::string& url) {
  natsOptions* options = nullptr;
  check(natsOptions_Create(&options), "natsOptions_Create");
  natsStatus status = natsOptions_SetURL(options, url.c_str());
  if (status == NATS_OK) status = natsOptions_SetSendAsap(options, true);
  if (status == NATS_OK) status = natsOptions_UseGlobalMessageDelivery(options, true);
  natsConnection* connection = nullptr;
  if (status == NATS_OK) status = natsConnection_Connect(&connection, options);
  natsOptions_Destroy(options);
  check(status, "cannot connect to NATS");
  return connection;
}

// Where a path's messages enter.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual void send(std::vector<std::uint8_t>& payload) = 0;
  // A Korvane client's socket, to service; -1 for NATS.
  virtual int fd() { return -1; }
  virtual void service() {}
};

class KorvaneSender : public Sender {
 public:
  KorvaneSender(const std::string& host, int port, const std::string& topic) : connection_(korvane_client(host, port)) {
    key_ = connection_.topic_key(topic);
  }
  ~KorvaneSender() override {
    try {
      connection_.disconnect();
    } catch (const korvane::Error&) {
      // The figures are taken; an unanswered goodbye changes none.
    }
  }
  void send(std::vector<std::uint8_t>& payload) override { connection_.publish(key_, payload); }
  int fd() override { return connection_.native_handle(); }
  void service() override { connection_.process(); }

 private:
  korvane::Connection connection_;
  korvane::TopicKey key_ = 0;
};

class NatsSender : public Sender {
 public:
  NatsSender(const std::string& url, std::string subject) : connection_(nats_client(url)), subject_(std::move(subject)) {}
  ~NatsSender() override { natsConnection_Destroy(connection_); }
  void send(std::vector<std::uint8_t>& payload) override {
    check(natsConnection_Publish(connection_, subject_.c_str(), payload.data(), static_cast<int>(payload.size())),
          "publish");
  }

 private:
  natsConnection* connection_;
  std::string subject_;
};

// Where a path's messages come out.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // Waits until `until` at most for what arrives (servicing `sender` too),
  // and records it.
  virtual void wait(Clock::time_point until, Sender& sender) = 0;
  virtual std::uint64_t received() = 0;
  virtual Figures figures(std::uint64_t sent) = 0;
  virtual std::uint64_t last_ns() = 0;
  // Starts a fresh record; what is still on its way is let through first.
  virtual void reset() = 0;
};

class KorvaneReceiver : public Receiver {
 public:
  KorvaneReceiver(const std::string& host, int port, const std::string& topic) : connection_(korvane_client(host, port)) {
    connection_.subscribe(topic);
    connection_.sync();
  }
  ~KorvaneReceiver() override {
    try {
      connection_.disconnect();
    } catch (const korvane::Error&) {
    }
  }

  void wait(Clock::time_point until, Sender& sender) override {
    pollfd fds[2] = {{connection_.native_handle(), POLLIN, 0}, {sender.fd(), POLLIN, 0}};
    const long long left =
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    ::ppoll(fds, 2, &timeout, nullptr);
    sender.service();
    connection_.process();
    while (connection_.pending() > 0) {
      const auto delivery = connection_.poll();
      const std::uint64_t arrived = now_ns();
      if (delivery) {
        warm_up_seen_ = true;
        record_.add(delivery->payload.data(), delivery->payload.size(), arrived);
      }
    }
  }
  std::uint64_t received() override { return record_.received(); }
  Figures figures(std::uint64_t sent) override { return record_.figures(sent); }
  std::uint64_t last_ns() override { return record_.last_ns(); }
  void reset() override { record_ = Record(); }
  bool warm_up_seen() const { return warm_up_seen_; }

 private:
  korvane::Connection connection_;
  Record record_;
  bool warm_up_seen_ = false;
};

class NatsReceiver : public Receiver {
 public:
  NatsReceiver(const std::string& url, const std::string& subject) : connection_(nats_client(url)) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
    check(natsConnection_Subscribe(&subscription_, connection_, subject.c_str(), on_message, this), "subscribe");
    check(natsConnection_FlushTimeout(connection_, 10'000), "flush");
  }
  ~NatsReceiver() override {
    natsSubscription_Destroy(subscription_);
    natsConnection_Destroy(connection_);
    ::close(wake_fd_);
  }

  // Waits on the sender's socket (a Korvane sender is serviced meanwhile)
  // and on a wake-up that the delivery thread gives only while this
  // thread waits, so that a steady stream costs it no system call.
  void wait(Clock::time_point until, Sender& sender) override {
    waiting_.store(true);
    bool arrived = false;
    {
      const std::lock_guard lock(mutex_);
      arrived = record_.received() != seen_ || warm_up_seen_ != warm_up_known_;
    }
    if (!arrived) {
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sender.fd(), POLLIN, 0}};
      const long long left =
          std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count());
      const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      ::ppoll(fds, 2, &timeout, nullptr);
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
      }
    }
    waiting_.store(false);
    sender.service();
    const std::lock_guard lock(mutex_);
    seen_ = record_.received();
    warm_up_known_ = warm_up_seen_;
  }
  std::uint64_t received() override {
    const std::lock_guard lock(mutex_);
    return record_.received();
  }
  Figures figures(std::uint64_t sent) override {
    const std::lock_guard lock(mutex_);
    return record_.figures(sent);
  }
  std::uint64_t last_ns() override {
    const std::lock_guard lock(mutex_);
    return record_.last_ns();
  }
  void reset() override {
    const std::lock_guard lock(mutex_);
    record_ = Record();
    seen_ = 0;
  }
  bool warm_up_seen() {
    const std::lock_guard lock(mutex_);
    return warm_up_seen_;
  }

 private:
  static void on_message(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    auto& self = *static_cast<NatsReceiver*>(closure);
    const std::uint64_t arrived = now_ns();
    {
      const std::lock_guard lock(self.mutex_);
      self.warm_up_seen_ = true;
      self.record_.add(reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(message)),
                       static_cast<std::size_t>(natsMsg_GetDataLength(message)), arrived);
    }
    natsMsg_Destroy(message);
    if (self.waiting_.exchange(false)) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t written = ::write(self.wake_fd_, &one, sizeof one);
    }
  }

  natsConnection* connection_;
  natsSubscription* subscription_ = nullptr;
  int wake_fd_ = -1;
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;
  Record record_;
  std::uint64_t seen_ = 0;
  bool warm_up_seen_ = false;
  bool warm_up_known_ = false;
};

struct Options {
  std::string host = "127.0.0.1";
  int port_a = 0;
  int port_b = 0;
  std::string nats_url = "nats://127.0.0.1:4222";
  std::string topic = "bench";
  std::string subject_prefix = "korvane.";
  std::size_t size = 256;
  double rate = 2000;
  double latency_seconds = 5;
  double throughput_seconds = 3;
  std::size_t window = 1000;
  int rounds = 3;
};

const std::vector<std::string> all_paths{"korvane", "nats", "export", "import", "bridge"};

// One path, set up afresh for each run: ENet connections left unserviced
// while other paths run would be given up by the servers.
class Path {
 public:
  Path(const std::string& name, const Options& o) {
    // The bridged topic's subject (its name has no byte to escape).
    const std::string bridged = o.subject_prefix + o.topic;
    const std::string direct = o.topic + ".direct";
    if (name == "korvane") {
      receiver_ = std::make_unique<KorvaneReceiver>(o.host, o.port_a, direct);
      sender_ = std::make_unique<KorvaneSender>(o.host, o.port_a, direct);
    } else if (name == "nats") {
      receiver_ = std::make_unique<NatsReceiver>(o.nats_url, "bench.nats");
      sender_ = std::make_unique<NatsSender>(o.nats_url, "bench.nats");
    } else if (name == "export") {
      receiver_ = std::make_unique<NatsReceiver>(o.nats_url, bridged);
      sender_ = std::make_unique<KorvaneSender>(o.host, o.port_a, o.topic);
    } else if (name == "import") {
      receiver_ = std::make_unique<KorvaneReceiver>(o.host, o.port_b, o.topic);
      sender_ = std::make_unique<NatsSender>(o.nats_url, bridged);
    } else {
      receiver_ = std::make_unique<KorvaneReceiver>(o.host, o.port_b, o.topic);
      sender_ = std::make_unique<KorvaneSender>(o.host, o.port_a, o.topic);
    }
    payload_.resize(o.size);
    warm_up();
  }

  Figures latency(double rate, double seconds) {
    const auto interval = std::chrono::nanoseconds{static_cast<long long>(1e9 / rate)};
    const auto start = Clock::now();
    const auto end = start + std::chrono::nanoseconds{static_cast<long long>(seconds * 1e9)};
    const auto give_up = end + std::chrono::seconds{10};
    std::uint64_t sent = 0;
    for (auto next = start; Clock::now() < give_up;) {
      if (Clock::now() >= next && next < end) {
        send(sent++, measured_publisher);
        next += interval;
      }
      if (next >= end && receiver_->received() >= sent) break;
      receiver_->wait(next < end ? next : give_up, *sender_);
    }
    Figures figures = receiver_->figures(sent);
    figures.per_second = static_cast<double>(figures.received) / seconds;
    return figures;
  }

  Figures throughput(std::size_t window, double seconds) {
    const auto start = Clock::now();
    const std::uint64_t start_ns = now_ns();
    const auto end = start + std::chrono::nanoseconds{static_cast<long long>(seconds * 1e9)};
    const auto give_up = end + std::chrono::seconds{10};
    std::uint64_t sent = 0;
    while (Clock::now() < give_up) {
      const std::uint64_t received = receiver_->received();
      if (Clock::now() >= end && received >= sent) break;
      while (Clock::now() < end && sent - received < window) send(sent++, measured_publisher);
      receiver_->wait(std::min(Clock::now() + std::chrono::milliseconds{1}, give_up), *sender_);
    }
    Figures figures = receiver_->figures(sent);
    figures.per_second = static_cast<double>(figures.received) / (static_cast<double>(receiver_->last_ns() - start_ns) / 1e9);
    return figures;
  }

 private:
  void send(std::uint64_t sequence, std::uint16_t publisher) {
    korvane::load::write_stamp(payload_.data(), Stamp{publisher, sequence, now_ns()});
    sender_->send(payload_);
  }

  bool warm_up_seen() {
    if (auto* k = dynamic_cast<KorvaneReceiver*>(receiver_.get())) return k->warm_up_seen();
    return static_cast<NatsReceiver*>(receiver_.get())->warm_up_seen();
  }

  // Until one message has come through, the path may not be open (the
  // bridges' subscriptions spread through NATS); what is still on its way
  // after that is let through before the record starts.
  void warm_up() {
    const auto deadline = Clock::now() + std::chrono::seconds{30};
    while (!warm_up_seen()) {
      if (Clock::now() > deadline) throw std::runtime_error("nothing came through within 30 s");
      send(0, warm_up_publisher);
      const auto slice = Clock::now() + std::chrono::milliseconds{200};
      while (!warm_up_seen() && Clock::now() < slice) receiver_->wait(slice, *sender_);
    }
    const auto settle = Clock::now() + std::chrono::milliseconds{300};
    while (Clock::now() < settle) receiver_->wait(settle, *sender_);
    receiver_->reset();
  }

  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<Sender> sender_;
  std::vector<std::uint8_t> payload_;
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
  std::vector<double> p50, p99, throughput;
  std::uint64_t lost = 0;
  std::uint64_t faults = 0;
};

int run(const Options& o, const std::vector<std::string>& paths) {
  std::printf("korvane-bridge-bench: %zu-byte payloads, latency at %.0f msg/s for %.0f s, throughput with a window of "
              "%zu for %.0f s, %d rounds\n",
              o.size, o.rate, o.latency_seconds, o.window, o.throughput_seconds, o.rounds);
  std::printf("load average at start: %s\n\n", load_average().c_str());
  std::printf("| path | round | p50 µs | p99 µs | msg/s at saturation | lost/dup+reord |\n|---|---|---|---|---|---|\n");

  std::map<std::string, Results> results;
  // The bridge's own cost, round by round: each path against the direct
  // paths it chains, measured in the same round.
  std::vector<double> bridge_cost, export_cost, import_cost;
  for (int round = 1; round <= o.rounds; ++round) {
    std::map<std::string, double> p50;
    // Turns within a round, so that a change in the machine's load hits
    // every path alike.
    for (const auto& name : paths) {
      const Figures l = Path(name, o).latency(o.rate, o.latency_seconds);
      const Figures t = Path(name, o).throughput(o.window, o.throughput_seconds);
      Results& r = results[name];
      r.p50.push_back(l.p50_us);
      r.p99.push_back(l.p99_us);
      r.throughput.push_back(t.per_second);
      r.lost += l.sent - l.received + t.sent - t.received;
      r.faults += l.faults + t.faults;
      p50[name] = l.p50_us;
      std::printf("| %s | %d | %.1f | %.1f | %.0f | %llu/%llu |\n", name.c_str(), round, l.p50_us, l.p99_us,
                  t.per_second, static_cast<unsigned long long>(l.sent - l.received + t.sent - t.received),
                  static_cast<unsigned long long>(l.faults + t.faults));
      std::fflush(stdout);
    }
    if (p50.contains("korvane") && p50.contains("nats")) {
      if (p50.contains("bridge")) bridge_cost.push_back(p50["bridge"] - 2 * p50["korvane"] - p50["nats"]);
      if (p50.contains("export")) export_cost.push_back(p50["export"] - p50["korvane"] - p50["nats"]);
      if (p50.contains("import")) import_cost.push_back(p50["import"] - p50["korvane"] - p50["nats"]);
    }
  }

  std::printf("\nMedians over %d rounds:\n\n| path | p50 µs | p99 µs | msg/s at saturation |\n|---|---|---|---|\n",
              o.rounds);
  for (const auto& name : paths) {
    const Results& r = results[name];
    std::printf("| %s | %.1f | %.1f | %.0f |\n", name.c_str(), median(r.p50), median(r.p99), median(r.throughput));
  }
  std::printf("\nload average at end: %s\n", load_average().c_str());
  if (!bridge_cost.empty()) {
    const double cost = median(bridge_cost);
    std::printf("bridge's own cost at p50 (bridge - 2 x korvane - nats, per round, median): %.1f µs; target <= 25 µs: %s\n",
                cost, cost <= 25 ? "met" : "NOT met");
    const double slower = std::min(median(results["korvane"].throughput), median(results["nats"].throughput));
    const double ratio = median(results["bridge"].throughput) / slower;
    std::printf("bridge throughput / slower direct path: %.2f; target >= 0.80: %s\n", ratio,
                ratio >= 0.8 ? "met" : "NOT met");
  }
  // Each half against the slower of the direct paths it chains.
  const auto half = [&](const char* name, const char* which, const std::vector<double>& cost) {
    if (cost.empty()) return;
    const double own = median(cost);
    const double slower = std::min(median(results["korvane"].throughput), median(results["nats"].throughput));
    const double ratio = median(results[name].throughput) / slower;
    std::printf("%s alone (%s - korvane - nats): %.1f µs, target <= 25 µs: %s; throughput / slower direct path: "
                "%.2f, target >= 0.80: %s\n",
                which, name, own, own <= 25 ? "met" : "NOT met", ratio, ratio >= 0.8 ? "met" : "NOT met");
  };
  half("export", "bridge A", export_cost);
  half("import", "bridge B", import_cost);

  std::uint64_t lost = 0;
  std::uint64_t faults = 0;
  for (const auto& [name, r] : results) {
    lost += r.lost;
    faults += r.faults;
  }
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
  std::vector<std::string> paths = all_paths;
  CLI::App app{"Measures korvane-bridge beside the direct Korvane and NATS paths it chains.", "korvane-bridge-bench"};
  app.add_option("--host", o.host, "Host of both Korvane servers")->capture_default_str();
  app.add_option("--port-a", o.port_a, "Server A's port: publishers, and bridge A (exporting)")->required();
  app.add_option("--port-b", o.port_b, "Server B's port: the bridged subscriber, and bridge B (importing)")->required();
  app.add_option("--nats", o.nats_url, "The NATS server the bridges use")->capture_default_str();
  app.add_option("--topic", o.topic, "The bridged topic; TOPIC.direct is used on server A alone")->capture_default_str();
  app.add_option("--subject-prefix", o.subject_prefix, "The bridges' subject prefix")->capture_default_str();
  app.add_option("--size", o.size, "Payload bytes")
      ->check(CLI::Range(korvane::load::stamp_size, std::size_t{1} << 20))
      ->capture_default_str();
  app.add_option("--rate", o.rate, "Messages per second in latency runs")->check(CLI::Range(1.0, 1e6))->capture_default_str();
  app.add_option("--latency-seconds", o.latency_seconds, "Length of each latency run")->capture_default_str();
  app.add_option("--throughput-seconds", o.throughput_seconds, "Length of each throughput run")->capture_default_str();
  app.add_option("--window", o.window, "Messages in flight in throughput runs")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--rounds", o.rounds, "Rounds; the figures are their medians")->check(CLI::Range(1, 100))->capture_default_str();
  app.add_option("--paths", paths, "Paths to measure; the bridge's own cost needs korvane, nats and bridge")
      ->delimiter(',')
      ->check(CLI::IsMember(all_paths))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  try {
    return run(o, paths);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-bridge-bench: %s\n", e.what());
    return 1;
  }
}
