// Soak: a korvane-server child under a steady mixed load from eight clients
// for a while (30 s, or KORVANE_SOAK_SECONDS). Two clients publish
// sequenced messages; subscribers stay, come and go, or toggle their
// subscription; one client sends nothing but malformed and unhandled
// packets; a transient client connects and disconnects again and again,
// and while it fills the eighth slot a ninth tries to connect and must not
// get in. Throughout, a probe's topic_request is answered; every
// subscriber gets every publication made while it was subscribed exactly
// once and in order; and the server's memory levels off.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/wire.h"
#include "support/clients.h"
#include "support/log_line.h"
#include "support/memory.h"
#include "support/server_process.h"
#include "client/raw_access.h"

namespace korvane::test {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::seconds soak_duration() {
  const char* text = std::getenv("KORVANE_SOAK_SECONDS");
  return std::chrono::seconds(text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 30);
}

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// Publications say who made them, on which topic and their place in that
// publisher's sequence; the rest depends on these, so a payload that is
// cut, mixed up or altered does not match. Every 50th is larger than one
// datagram and travels in fragments.
Bytes payload_of(std::uint8_t publisher, std::uint8_t topic, std::uint32_t sequence) {
  const std::size_t size = sequence % 50 == 49 ? 2000 + sequence % 1000 : 6 + sequence * 37 % 200;
  Bytes payload(size);
  payload[0] = publisher;
  payload[1] = topic;
  std::memcpy(payload.data() + 2, &sequence, 4);
  for (std::size_t i = 6; i < size; ++i) payload[i] = static_cast<std::uint8_t>(sequence * 31 + i + publisher);
  return payload;
}

enum Topic : std::uint8_t { topic_a, topic_b, topic_count };
constexpr const char* topic_names[topic_count] = {"soak/a", "soak/b"};
constexpr const char* probe_topic = "soak/probe";

// A connection that receives publications, with what it must still receive
// in the order it must receive it, one queue per publisher and topic.
struct Subscriber {
  std::string name;
  Connection connection;
  std::array<bool, topic_count> subscribed{};
  std::map<std::pair<std::uint8_t, std::uint8_t>, std::deque<std::uint32_t>> expected;

  std::size_t outstanding() const {
    std::size_t n = 0;
    for (const auto& [source, queue] : expected) n += queue.size();
    return n;
  }
};

class Soak {
 public:
  Soak() : server_(with_small_sanitizer_hold({{"QUILL_LOG_LEVEL", std::nullopt}})) {
    check(server_.wait_until_serving(deadline), "the server did not start: " + server_.err());
    probe_ = std::make_unique<Connection>(connect());
    for (std::uint8_t p = 0; p < 2; ++p) {
      // Subscribed to their own topic too: each gets the other's
      // publications, never its own.
      subscribers_.push_back({"publisher " + std::to_string(p), connect(), {}, {}});
      publishers_.push_back(subscribers_.size() - 1);
    }
    subscribers_.push_back({"subscriber to a and b", connect(), {}, {}});
    subscribers_.push_back({"subscriber to a", connect(), {}, {}});
    subscribers_.push_back({"toggling subscriber", connect(), {}, {}});
    malformed_ = std::make_unique<Connection>(connect());
    for (const std::size_t p : publishers_) subscribe(subscribers_[p], topic_a);
    subscribe(subscribers_[2], topic_a);
    subscribe(subscribers_[2], topic_b);
    subscribe(subscribers_[3], topic_a);
  }

  void run(std::chrono::seconds duration) {
    const auto start = Clock::now();
    const auto half_time = start + duration / 2;
    auto next_transient = start;
    auto next_ninth = start;
    std::optional<long> rss_at_half;
    std::size_t round = 0;
    while (Clock::now() - start < duration) {
      ++round;
      publish_round();
      send_junk();
      for (const std::size_t p : publishers_) subscribers_[p].connection.sync(probe_topic, deadline);
      // Takes effect between two rounds: every publication is unambiguously
      // made before or after the change.
      Subscriber& toggling = subscribers_[4];
      if (toggling.subscribed[topic_a]) {
        unsubscribe(toggling, topic_a);
      } else {
        subscribe(toggling, topic_a);
      }

      if (transient_ && round % 20 == 0) {
        if (Clock::now() >= next_ninth) {
          ninth_attempt();
          next_ninth = Clock::now() + 3s;
        }
        drain_fully(*transient_);
        transient_->connection.disconnect(deadline);
        transient_.reset();
        next_transient = Clock::now() + 200ms;
      } else if (!transient_ && Clock::now() >= next_transient) {
        transient_ = std::make_unique<Subscriber>(Subscriber{"transient client", connect(), {}, {}});
        subscribe(*transient_, topic_b);
      }

      for (Subscriber& s : subscribers_) drain(s);
      if (transient_) drain(*transient_);

      const auto asked = Clock::now();
      probe_->sync(probe_topic, deadline);
      slowest_probe_ = std::max(slowest_probe_, Clock::now() - asked);
      sample_rss();
      if (!rss_at_half && Clock::now() >= half_time) rss_at_half = rss_;
      read_log();
    }
    rounds_ = round;
    rss_at_half_ = rss_at_half.value_or(rss_);
    rss_at_end_ = rss_;
  }

  // Everything published has arrived, then the server is interrupted with
  // some clients still connected.
  void finish() {
    for (const std::size_t p : publishers_) subscribers_[p].connection.sync(probe_topic, deadline);
    if (transient_) drain_fully(*transient_);
    for (Subscriber& s : subscribers_) drain_fully(s);
    // Disconnected gracefully: the rest stay connected through the shutdown.
    for (Subscriber* s : {&subscribers_[3], &subscribers_[4]}) s->connection.disconnect(deadline);
    if (transient_) transient_->connection.disconnect(deadline);
    malformed_->disconnect(deadline);
    check(server_.wait_for_lines(" disconnected", connections_ - 4, deadline), "disconnects were not logged");

    std::size_t connected_lines = 0;
    for (const std::string& message : server_.messages()) {
      if (message.rfind("Client ", 0) == 0 && message.ends_with(" connected")) ++connected_lines;
    }
    check(connected_lines == connections_, "the server logged " + std::to_string(connected_lines) +
                                               " connections, the clients made " + std::to_string(connections_));

    server_.signal(SIGINT);
    const ExitStatus status = server_.wait_exit(30s);
    check(status.code == 0, "the server did not exit with status 0 after SIGINT; standard error: " + server_.err());
    const auto lines = server_.lines();
    log_lines_ = lines.size();
    check(!lines.empty() && message_of(lines.back()) == "Server shutting down",
          "the last line is not the shutdown line: " + (lines.empty() ? std::string() : lines.back()));
    for (Connection* c : {probe_.get(), &subscribers_[0].connection, &subscribers_[1].connection,
                          &subscribers_[2].connection}) {
      abandon(*c);
    }
  }

  void report() const {
    std::printf(
        "soak: %zu rounds, %llu publications, %llu deliveries checked, %zu malformed or unhandled packets, "
        "%zu client connections (%zu ninth attempts turned away), slowest probe %lld ms\n"
        "soak: server VmRSS peak %ld KiB, at half time %ld KiB, at the end %ld KiB; %zu log lines\n",
        rounds_, static_cast<unsigned long long>(publications_), static_cast<unsigned long long>(deliveries_),
        junk_, connections_, ninth_attempts_,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest_probe_).count()),
        rss_peak_, rss_at_half_, rss_at_end_, log_lines_);
  }

  long rss_growth_in_second_half() const { return rss_at_end_ - rss_at_half_; }
  long rss_at_half() const { return rss_at_half_; }

 private:
  Connection connect() {
    Connection connection = connect_to(server_.port());
    ++connections_;
    return connection;
  }

  void subscribe(Subscriber& s, Topic topic) {
    s.connection.subscribe(key(topic));
    s.connection.sync(probe_topic, deadline);
    s.subscribed[topic] = true;
  }

  void unsubscribe(Subscriber& s, Topic topic) {
    s.connection.unsubscribe(key(topic));
    s.connection.sync(probe_topic, deadline);
    s.subscribed[topic] = false;
  }

  TopicKey key(Topic topic) {
    if (!keys_[topic]) keys_[topic] = probe_->topic_key(topic_names[topic], deadline);
    return *keys_[topic];
  }

  void publish_round() {
    for (std::uint8_t p = 0; p < publishers_.size(); ++p) {
      for (const Topic topic : {topic_a, topic_a, topic_b}) {
        for (int i = 0; i < 64; ++i) {
          const std::uint32_t sequence = next_sequence_[p][topic]++;
          subscribers_[publishers_[p]].connection.publish(key(topic), payload_of(p, topic, sequence));
          ++publications_;
          for (std::size_t s = 0; s < subscribers_.size(); ++s) {
            if (s != publishers_[p] && subscribers_[s].subscribed[topic]) {
              subscribers_[s].expected[{p, topic}].push_back(sequence);
            }
          }
          if (transient_ && transient_->subscribed[topic]) transient_->expected[{p, topic}].push_back(sequence);
        }
      }
    }
  }

  // Packets the server must log and drop: too short, or of a type that no
  // client may send (a few a round, on both channels: each is a log line,
  // and the test keeps the whole log in memory). Plus a publication on a
  // key no topic has, which reaches nobody.
  void send_junk() {
    std::uniform_int_distribution<int> byte(0, 255);
    constexpr std::uint8_t unhandled[] = {0, 2, 6, 7, 255};
    for (std::uint8_t channel = 0; channel < 2; ++channel) {
      Bytes junk(std::uniform_int_distribution<std::size_t>(0, 15)(random_));
      for (auto& b : junk) b = static_cast<std::uint8_t>(byte(random_));
      send_raw(*malformed_, junk, channel);

      Bytes message(16 + std::uniform_int_distribution<std::size_t>(0, 64)(random_));
      for (auto& b : message) b = static_cast<std::uint8_t>(byte(random_));
      message[7] = byte(random_) % 2 == 0 ? unhandled[byte(random_) % 5] : static_cast<std::uint8_t>(7 + byte(random_) % 249);
      send_raw(*malformed_, message, channel);
      junk_ += 2;
    }
    malformed_->publish(1000 + static_cast<TopicKey>(byte(random_)), "to nobody");
    // Services its connection, so its packets keep leaving.
    check(!receive_raw(*malformed_, none), "the client that sent junk got an answer");
  }

  void receive_one(Subscriber& s, const korvane::Delivery& delivery) {
    check(delivery.payload.size() >= 6, s.name + " got a publication too short to be one of ours");
    const std::uint8_t publisher = delivery.payload[0];
    const std::uint8_t topic = delivery.payload[1];
    std::uint32_t sequence = 0;
    std::memcpy(&sequence, delivery.payload.data() + 2, 4);
    check(publisher < publishers_.size() && topic < topic_count && delivery.key == key(Topic(topic)),
          s.name + " got a publication on the wrong key or from nowhere");
    auto& queue = s.expected[{publisher, topic}];
    check(!queue.empty(), s.name + " got publication " + std::to_string(sequence) + " of publisher " +
                              std::to_string(publisher) + " on " + topic_names[topic] + ", which it must not get");
    check(queue.front() == sequence, s.name + " expected publication " + std::to_string(queue.front()) +
                                         " of publisher " + std::to_string(publisher) + " on " + topic_names[topic] +
                                         " but got " + std::to_string(sequence));
    check(delivery.payload == payload_of(publisher, topic, sequence), s.name + " got an altered payload");
    queue.pop_front();
    ++deliveries_;
  }

  // What has arrived, without waiting.
  void drain(Subscriber& s) {
    while (const auto delivery = s.connection.receive(none)) receive_one(s, *delivery);
  }

  // Everything expected, waiting for it if need be.
  void drain_fully(Subscriber& s) {
    while (s.outstanding() > 0) {
      const auto delivery = s.connection.receive(deadline);
      check(delivery.has_value(), s.name + " is still waiting for " + std::to_string(s.outstanding()) +
                                      " publications");
      receive_one(s, *delivery);
    }
  }

  // Eight are connected: a ninth is not answered at all.
  void ninth_attempt() {
    ++ninth_attempts_;
    bool refused = false;
    try {
      Connection ninth = Connection::connect("127.0.0.1", server_.port(), 1s);
    } catch (const korvane::Error&) {
      refused = true;
    }
    check(refused, "a ninth client got in while eight were connected");
  }

  void sample_rss() {
    rss_ = rss_kib(server_.pid());
    rss_peak_ = std::max(rss_peak_, rss_);
  }

  // The server's output goes to a pipe: read it often enough that the
  // server never waits on a full pipe, which would hold log lines in its
  // memory.
  void read_log() {
    if (Clock::now() - last_read_ < 250ms) return;
    server_.out();
    last_read_ = Clock::now();
  }

  ServerProcess server_;
  std::unique_ptr<Connection> probe_;
  std::unique_ptr<Connection> malformed_;
  std::vector<Subscriber> subscribers_;
  std::vector<std::size_t> publishers_;
  std::unique_ptr<Subscriber> transient_;
  std::array<std::optional<TopicKey>, topic_count> keys_;
  std::uint32_t next_sequence_[2][topic_count] = {};
  std::mt19937 random_{20240607};
  Clock::time_point last_read_ = Clock::now();

  std::size_t rounds_ = 0;
  std::uint64_t publications_ = 0;
  std::uint64_t deliveries_ = 0;
  std::size_t junk_ = 0;
  std::size_t connections_ = 0;
  std::size_t ninth_attempts_ = 0;
  Clock::duration slowest_probe_{};
  long rss_ = 0;
  long rss_peak_ = 0;
  long rss_at_half_ = 0;
  long rss_at_end_ = 0;
  std::size_t log_lines_ = 0;
};

TEST(Soak, ServesCorrectlyWithoutGrowingUntilInterrupted) {
  Soak soak;
  soak.run(soak_duration());
  soak.finish();
  soak.report();
  // Traffic that creates no topic needs no new memory once everything has
  // been warmed up; a leak per message would grow with the message count.
  EXPECT_LE(soak.rss_growth_in_second_half(), std::max(8L * 1024, soak.rss_at_half() / 4))
      << "the server's memory grew in the second half of the run";
}

}  // namespace
}  // namespace korvane::test
