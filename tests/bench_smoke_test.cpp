// The load generator: its delivery check and latency figures on known
// input, and short runs of the bench command against a real server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "bench/delivery_ledger.h"
#include "bench/latency_histogram.h"
#include "bench/stamp.h"
#include "support/clients.h"
#include "support/server_process.h"
#include "support/tool_process.h"

namespace korvane::bench {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ---------------------------------------------------------------------------
// Delivery check

struct Arrival {
  // Subscribers, publishers and sequence numbers all count from 0, and each publisher has its own
  // run of sequence numbers.
  std::size_t sub;
  std::size_t pub;
  std::uint64_t sequence;
};

// One scripted run: the arrivals are recorded in the order listed, then the ledger's totals are
// compared with the four at the end.
struct LedgerCase {
  const char* name;
  std::size_t subscribers;
  std::vector<std::uint64_t> published;  // per publisher
  std::vector<Arrival> arrivals;
  // Totals over all pairs of subscriber and publisher. A repeated arrival counts as duplicated and
  // not as delivered: the "duplicate" case records three arrivals, of which two are delivered.
  std::uint64_t delivered, lost, duplicated, reordered;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const LedgerCase& c, std::ostream* out) { *out << c.name; }

class DeliveryLedgerTest : public ::testing::TestWithParam<LedgerCase> {};

TEST_P(DeliveryLedgerTest, CountsEachKindOfFault) {
  const LedgerCase& c = GetParam();
  DeliveryLedger ledger(c.subscribers, c.published.size());
  for (const Arrival& a : c.arrivals) ledger.record(a.sub, a.pub, a.sequence);
  const DeliveryCounts counts = ledger.counts(c.published);

  // Every subscriber is due every publication: two publishers of 2 messages and one subscriber
  // make 2 + 2 = 4, and 3 messages to two subscribers make 6.
  std::uint64_t expected = 0;
  for (const std::uint64_t n : c.published) expected += n * c.subscribers;
  EXPECT_EQ(counts.expected, expected);
  EXPECT_EQ(counts.delivered, c.delivered);
  EXPECT_EQ(counts.lost, c.lost);
  EXPECT_EQ(counts.duplicated, c.duplicated);
  EXPECT_EQ(counts.reordered, c.reordered);
  // The verdict has to agree with the counters in both directions: one fault of any kind makes it
  // false, and it may not be false without one.
  EXPECT_EQ(counts.clean(), c.lost == 0 && c.duplicated == 0 && c.reordered == 0);
}

// A reordering is counted once per late message, not per message that overtook it: in
// "first_arrives_last" number 0 comes after both 1 and 2 and still counts 1. In
// "sequences_far_apart" two of 100000 arrive, so 99998 are lost, and 0 after 99999 is the one
// reordering. The names become part of the test names, so they must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryLedgerTest,
    ::testing::Values(
        LedgerCase{
            "all_in_order", 2, {3}, {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}, {0, 0, 2}, {1, 0, 2}}, 6, 0, 0, 0},
        // Order is per publisher: interleaving two publishers is no fault.
        LedgerCase{"publishers_interleaved", 1, {2, 2}, {{0, 1, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 1}}, 4, 0, 0, 0},
        LedgerCase{"one_lost_in_the_middle", 1, {3}, {{0, 0, 0}, {0, 0, 2}}, 2, 1, 0, 0},
        LedgerCase{"last_ones_lost", 1, {4}, {{0, 0, 0}, {0, 0, 1}}, 2, 2, 0, 0},
        LedgerCase{"a_subscriber_got_nothing", 2, {3}, {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}}, 3, 3, 0, 0},
        LedgerCase{"duplicate", 1, {2}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 1}}, 2, 0, 1, 0},
        // A late arrival is a reordering, not a loss, once it is there.
        LedgerCase{"swapped", 1, {3}, {{0, 0, 0}, {0, 0, 2}, {0, 0, 1}}, 3, 0, 0, 1},
        LedgerCase{"first_arrives_last", 1, {3}, {{0, 0, 1}, {0, 0, 2}, {0, 0, 0}}, 3, 0, 0, 1},
        // The same sequence number from another subscriber or publisher is
        // its own delivery, not a duplicate.
        LedgerCase{"same_sequence_elsewhere", 2, {1, 1}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, 4, 0, 0, 0},
        LedgerCase{"sequences_far_apart", 1, {100000}, {{0, 0, 99999}, {0, 0, 0}}, 2, 99998, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The window of a publisher is measured against its slowest subscriber.
TEST(DeliveryLedger, ReachedByAllIsTheSlowestSubscribersProgress) {
  DeliveryLedger ledger(3, 2);
  for (std::uint64_t s = 0; s < 5; ++s) ledger.record(0, 0, s);
  ledger.record(1, 0, 0);
  ledger.record(1, 0, 1);
  for (std::uint64_t s = 0; s < 4; ++s) ledger.record(2, 0, s);
  ledger.record(0, 1, 7);

  // Progress is the highest sequence number received plus one. For publisher 0 the subscribers
  // stand at 5, 2 and 4, so the slowest gives 2. For publisher 1 subscriber 0 stands at 8, but the
  // other two have received nothing, which gives 0.
  EXPECT_EQ(ledger.reached_by_all(0), 2u);
  EXPECT_EQ(ledger.reached_by_all(1), 0u);
  // A gap does not hold the window back: the highest arrival counts.
  ledger.record(1, 0, 4);
  // Subscriber 1 jumps from 2 to 5 although 2 and 3 never came. The three now stand at 5, 5 and 4,
  // so subscriber 2 has become the slowest.
  EXPECT_EQ(ledger.reached_by_all(0), 4u);
}

// ---------------------------------------------------------------------------
// Latency figures

TEST(LatencyHistogram, PercentilesOfSmallValuesAreExact) {
  LatencyHistogram h;
  for (std::uint64_t v = 1000; v >= 1; --v) h.record(v);  // order must not matter
  EXPECT_EQ(h.count(), 1000u);
  // With each value from 1 to 1000 recorded once, the sample of rank n is n itself, so the
  // percentile times ten is the expected value: 99.9 gives rank 999.
  EXPECT_EQ(h.percentile(50), 500u);
  EXPECT_EQ(h.percentile(90), 900u);
  EXPECT_EQ(h.percentile(99), 990u);
  EXPECT_EQ(h.percentile(99.9), 999u);
  EXPECT_EQ(h.percentile(100), 1000u);
  // The lowest percentile is the smallest sample, not zero.
  EXPECT_EQ(h.percentile(0), 1u);
  EXPECT_EQ(h.max(), 1000u);
}

TEST(LatencyHistogram, LargeValuesAreKeptWithinATenthOfAPercent) {
  // Around every bucket boundary and across the whole range.
  const std::vector<std::uint64_t> values = {2047,      2048,        2049,          4095,          4096,
                                             4097,      123'456,     1'048'575,     1'048'576,     999'999'999,
                                             1ULL << 40, (1ULL << 50) + 12345, UINT64_MAX / 3, UINT64_MAX};
  for (const std::uint64_t v : values) {
    // A fresh histogram holds a single sample, so its median can only be that sample as the
    // buckets represent it.
    LatencyHistogram h;
    h.record(v);
    const std::uint64_t p = h.percentile(50);
    // The error may go one way only: a percentile is never above the recorded value and at most
    // 1/1024 of it below. The division is integral, so 2047 may come back as 2046 and 4096 as
    // 4092. The maximum has no such allowance.
    EXPECT_LE(p, v) << v;
    EXPECT_GE(p, v - v / 1024) << v;
    EXPECT_EQ(h.max(), v);
  }
}

TEST(LatencyHistogram, TailPercentilesSeeTheOutliers) {
  LatencyHistogram h;
  for (int i = 0; i < 990; ++i) h.record(50'000);
  for (int i = 0; i < 10; ++i) h.record(8'000'000);
  // Of 1000 samples, rank 990 is the last of the small ones and rank 999 lies among the ten
  // outliers, so the 99th and 99.9th percentiles fall on either side of the step. The tolerances
  // are a tenth of a percent of each value.
  EXPECT_NEAR(static_cast<double>(h.percentile(50)), 50'000, 50);
  EXPECT_NEAR(static_cast<double>(h.percentile(99)), 50'000, 50);
  EXPECT_NEAR(static_cast<double>(h.percentile(99.9)), 8'000'000, 8'000);
  EXPECT_EQ(h.max(), 8'000'000u);
}

TEST(LatencyHistogram, EmptyGivesZero) {
  const LatencyHistogram h;
  // With no samples there is no rank to look for, and the call must still return.
  EXPECT_EQ(h.percentile(99), 0u);
  EXPECT_EQ(h.max(), 0u);
}

TEST(Stamp, FieldsSurviveTheRoundTripAtTheirLimits) {
  // The values cover all zeros, the largest value of each field, and a time whose eight bytes all
  // differ, so that a lost or misplaced byte shows.
  const std::vector<Stamp> stamps = {{0, 0, 0}, {7, max_sequence, UINT64_MAX}, {0xFFFF, 1, 0x0102030405060708}};
  for (const Stamp& stamp : stamps) {
    // The filler is not zero, so a byte that write_stamp leaves out cannot pass for a zero field
    // in the first stamp.
    std::vector<std::uint8_t> payload(stamp_size, 0xEE);
    write_stamp(payload.data(), stamp);
    const Stamp back = read_stamp(payload.data());
    EXPECT_EQ(back.publisher, stamp.publisher);
    EXPECT_EQ(back.sequence, stamp.sequence);
    EXPECT_EQ(back.send_ns, stamp.send_ns);
  }
}

// ---------------------------------------------------------------------------
// The command against a real server

using namespace std::chrono_literals;

// Runs `korvane bench` with `args` to its end.
test::ToolResult run_bench(std::vector<std::string> args) {
  // The subcommand has to come before its options. `args` is a copy, so the caller's list stays as
  // it was.
  args.insert(args.begin(), "bench");
  return test::run_tool(args, {}, 60s);
}

// The value of a top-level or nested numeric or literal JSON field, as text.
std::optional<std::string> json_field(const std::string& json, const std::string& name) {
  // The closing quote and colon keep "p99" from matching "p99_9". A string value or a space after
  // the colon gives no match, and the first match wins. The name enters the pattern unescaped, so
  // it must hold no regex metacharacters.
  const std::regex pattern("\"" + name + "\":(-?[0-9][0-9.eE+-]*|true|false|null)");
  std::smatch match;
  if (!std::regex_search(json, match, pattern)) return std::nullopt;
  return match[1].str();
}

// GoogleTest builds a new fixture for each test, so every test has its own server, and no topic or
// log line carries over from another.
class BenchAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
    // `port` being set.
    ASSERT_TRUE(server.wait_until_serving()) << server.err();
    port = std::to_string(server.port());
  }

  test::ServerProcess server;
  std::string port;
};

TEST_F(BenchAgainstServer, ReportsEveryDeliveryOnceAndInOrder) {
  const test::ToolResult run =
      run_bench({"--port", port, "--pubs", "1", "--subs", "2", "--count", "300", "--json", "--timeout", "20"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_THAT(run.err, IsEmpty());

  const std::string& json = run.out;
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.substr(json.size() - 2), "}\n");
  // The first newline found is the last character, so there is no other.
  EXPECT_EQ(json.find('\n'), json.size() - 1) << "one object on one line";

  // The 600 expected are 300 publications times two subscribers. No window is passed on the
  // command line, so 100 pins the default.
  const std::map<std::string, std::string> exact = {
      {"published", "300"}, {"expected", "600"},   {"delivered", "600"}, {"lost", "0"},
      {"duplicated", "0"},  {"reordered", "0"},    {"unexpected", "0"},  {"stalled", "false"},
      {"ok", "true"},       {"publishers", "1"},   {"subscribers", "2"}, {"window", "100"}};
  // A missing field is an empty optional, which equals no text, so it fails here like a wrong
  // value.
  for (const auto& [name, value] : exact) EXPECT_EQ(json_field(json, name), value) << name;

  // These depend on the machine and its load, so only their presence and sign are checked. A null
  // would fail too, as std::stod throws on it.
  for (const char* name : {"elapsed_s", "deliveries_per_s", "payload_mb_per_s", "p50", "p90", "p99", "p99_9", "max",
                           "payload_bytes"}) {
    const auto value = json_field(json, name);
    ASSERT_TRUE(value) << name << " missing in " << json;
    EXPECT_GE(std::stod(*value), 0) << name;
  }
  // Null only where /proc/net/snmp cannot be read.
  const auto errors = json_field(json, "udp_rcvbuf_errors");
  ASSERT_TRUE(errors);
  if (*errors != "null") {
    EXPECT_GE(std::stoll(*errors), 0);
  }
}

TEST_F(BenchAgainstServer, SeveralPublishersAndTheTableReport) {
  const test::ToolResult run = run_bench({"--port", port, "--pubs", "3", "--subs", "3", "--count", "200", "--size",
                                          "1000", "--window", "10", "--topic", "smoke", "--timeout", "20"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  // Three publishers of 200 messages to three subscribers make 1800 deliveries. Labels are padded
  // to 20 columns and matched with their spaces, so a change of layout breaks these rows. The last
  // three vary from run to run and are matched by label alone.
  for (const char* row : {"delivered           1800 of 1800", "lost                0", "duplicated          0",
                          "reordered           0", "deliveries/s", "latency p99.9", "UDP rcvbuf errors"}) {
    EXPECT_THAT(run.out, HasSubstr(row));
  }
}

// A stranger publishing on the bench's topic is caught: its messages are
// counted, printed and make the run fail.
TEST_F(BenchAgainstServer, MessagesFromOutsideTheRunFailIt) {
  // 400 publications at 100/s: the run lasts about 4 s, time enough for the
  // stranger to come in once both subscriptions are live.
  test::ToolProcess bench(
      {"bench", "--port", port, "--subs", "2", "--count", "400", "--rate", "100", "--timeout", "20"});
  // Both subscriptions must be live before the stranger publishes: its one message has to reach
  // two subscribers to be counted twice.
  ASSERT_TRUE(server.wait_for_lines("subscribed to topic key", 2));

  auto stranger = test::connect_to(server.port());
  // The bench was started without --topic, so this name has to match its default topic.
  const TopicKey key = stranger.topic_key("bench", test::deadline);
  stranger.publish(key, std::string(stamp_size, 'x'));  // not the run's size
  stranger.disconnect(test::deadline);

  const test::ExitStatus status = bench.wait_exit(60s);
  EXPECT_EQ(status.code, 1) << bench.err();
  EXPECT_THAT(bench.out(), HasSubstr("unexpected          2\n"));
  // The stranger's message must not disturb the other counters. The comparison is exact, so the
  // whole of standard error is this one line.
  EXPECT_EQ(bench.err(), "korvane: delivery check failed: 0 lost, 0 duplicated, 0 reordered, 2 unexpected\n");
}

// Failures print one line; usage errors add the tool's hint line.
TEST(BenchCommand, FailsWithItsMessageAndStatus) {
  // The usage cases get this port too: if the arguments were not rejected first, they would end in
  // a failed connection and not in status 2.
  const std::string silent_port = std::to_string(test::free_udp_port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Four publishers and five subscribers make nine clients, one over the limit of eight.
  const std::vector<Case> cases = {
      {{"--port", silent_port, "--timeout", "0.5", "--count", "10"}, 1, "cannot connect to 127.0.0.1:" + silent_port},
      {{"--port", silent_port, "--pubs", "4", "--subs", "5"}, 2, "at most 8"},
      {{"--port", silent_port, "--size", "15"}, 2, "--size"},
      {{"--port", silent_port, "--count", "5", "--duration", "1"}, 2, "excludes"},
      {{"--port", silent_port, "--window", "0"}, 2, "--window"},
  };
  for (const Case& c : cases) {
    const test::ToolResult run = run_bench(c.args);
    EXPECT_EQ(run.status.code, c.status) << c.message << ": " << run.err;
    // Without a newline, find gives npos and this takes the whole text; the status 1 check below
    // then fails for want of the newline.
    const std::string first_line = run.err.substr(0, run.err.find('\n'));
    EXPECT_THAT(first_line, HasSubstr(c.message));
    if (c.status == 1) {
      EXPECT_EQ(run.err, first_line + "\n");
    }
    // "deliveries/s" is a row of the table report, so its absence shows that no report was printed
    // for a run that never took place.
    EXPECT_THAT(run.out, Not(HasSubstr("deliveries/s")));
  }
}

}  // namespace
}  // namespace korvane::bench
