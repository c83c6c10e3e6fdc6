// Short runs of `korvane bench` against a real server: the delivery check
// and the report of a whole run, and how the command fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli/load/stamp.h"
#include "support/clients.h"
#include "support/server_process.h"
#include "support/tool_process.h"

namespace korvane::load {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Runs `korvane bench` with `args` to its end.
test::ToolResult run_bench(std::vector<std::string> args) {
  args.insert(args.begin(), "bench");
  return test::run_tool(args, {}, 60s);
}

// The value of a top-level or nested numeric or literal JSON field, as text.
std::optional<std::string> json_field(const std::string& json, const std::string& name) {
  const std::regex pattern("\"" + name + "\":(-?[0-9][0-9.eE+-]*|true|false|null)");
  std::smatch match;
  if (!std::regex_search(json, match, pattern)) return std::nullopt;
  return match[1].str();
}

class BenchAgainstServer : public ::testing::Test {
 protected:
  void SetUp() override {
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
  EXPECT_EQ(json.find('\n'), json.size() - 1) << "one object on one line";

  const std::map<std::string, std::string> exact = {
      {"published", "300"}, {"expected", "600"},   {"delivered", "600"}, {"lost", "0"},
      {"duplicated", "0"},  {"reordered", "0"},    {"unexpected", "0"},  {"stalled", "false"},
      {"ok", "true"},       {"publishers", "1"},   {"subscribers", "2"}, {"window", "100"}};
  for (const auto& [name, value] : exact) EXPECT_EQ(json_field(json, name), value) << name;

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
  ASSERT_TRUE(server.wait_for_lines("subscribed to topic key", 2));

  auto stranger = test::connect_to(server.port());
  const TopicKey key = stranger.topic_key("bench", test::deadline);
  stranger.publish(key, std::string(stamp_size, 'x'));  // not the run's size
  stranger.disconnect(test::deadline);

  const test::ExitStatus status = bench.wait_exit(60s);
  EXPECT_EQ(status.code, 1) << bench.err();
  EXPECT_THAT(bench.out(), HasSubstr("unexpected          2\n"));
  EXPECT_EQ(bench.err(), "korvane: delivery check failed: 0 lost, 0 duplicated, 0 reordered, 2 unexpected\n");
}

// A run that fails part-way still says goodbye for every client it had
// connected, so the server frees their slots at once.
TEST_F(BenchAgainstServer, AFailedRunFreesItsSlots) {
  auto occupant = test::connect_to(server.port());
  ASSERT_TRUE(server.wait_for_line("Client 1 connected"));
  // Eight clients where seven slots are left: the eighth cannot connect.
  const test::ToolResult run = run_bench({"--port", port, "--pubs", "1", "--subs", "7", "--timeout", "2"});
  EXPECT_EQ(run.status.code, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("cannot connect to 127.0.0.1:" + port + " within 2 s"));
  // ENet drops a silent peer no sooner than 5 s after it falls silent: the
  // seven lines come before that only when the clients said goodbye.
  EXPECT_TRUE(server.wait_for_lines("disconnected", 7, 4s)) << "the run left slots taken";
}

// Failures print one line; usage errors add the tool's hint line.
TEST(BenchCommand, FailsWithItsMessageAndStatus) {
  const std::string silent_port = std::to_string(test::free_udp_port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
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
    const std::string first_line = run.err.substr(0, run.err.find('\n'));
    EXPECT_THAT(first_line, HasSubstr(c.message));
    if (c.status == 1) {
      EXPECT_EQ(run.err, first_line + "\n");
    }
    EXPECT_THAT(run.out, Not(HasSubstr("deliveries/s")));
  }
}

}  // namespace
}  // namespace korvane::load
