// What `korvane play` plays of a recording: --topic, --start and --end,
// --loop, and no wait across the sessions of an appended recording. The
// recordings are written here, from the schema docs/tool.md gives, with
// times chosen to the nanosecond.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "recording_fixture.h"

namespace korvane::test {
namespace {

using ::testing::HasSubstr;

// The documented schema, and 40 messages 50 ms apart, alternately on a
// and b, named m0 to m39; `later` more at an hour's distance, after a
// `resumed` gap.
std::string recording_sql(int later = 0) {
  std::string sql = R"sql(
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value TEXT) WITHOUT ROWID;
CREATE TABLE topics (name TEXT PRIMARY KEY NOT NULL, key INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE messages (seq INTEGER PRIMARY KEY, received_ns INTEGER NOT NULL, monotonic_ns INTEGER NOT NULL,
                       topic TEXT NOT NULL REFERENCES topics(name), payload BLOB NOT NULL);
CREATE TABLE gaps (after_seq INTEGER NOT NULL, reason TEXT NOT NULL, first_ns INTEGER NOT NULL,
                   last_ns INTEGER NOT NULL, messages INTEGER NOT NULL, bytes INTEGER NOT NULL);
INSERT INTO meta VALUES ('format', 'korvane-recording'), ('format_version', '1'), ('tool_version', 'test'),
                        ('server', '127.0.0.1:1'), ('started_ns', '1'), ('ended_ns', '2');
INSERT INTO topics VALUES ('a', 1), ('b', 2);
)sql";
  const long long base = 1'000'000'000'000;
  for (int i = 0; i < 40 + later; ++i) {
    const long long at = base + i * 50'000'000LL + (i >= 40 ? 3'600'000'000'000LL : 0);
    sql += "INSERT INTO messages VALUES (" + std::to_string(i + 1) + ", " + std::to_string(at) + ", " +
           std::to_string(at) + ", '" + (i % 2 == 0 ? "a" : "b") + "', CAST('m" + std::to_string(i) + "' AS BLOB));\n";
  }
  if (later > 0) sql += "INSERT INTO gaps VALUES (40, 'resumed', 0, 0, 0, 0);\n";
  return sql;
}

std::vector<std::string> named(std::initializer_list<int> numbers) {
  std::vector<std::string> names;
  for (const int n : numbers) names.push_back("m" + std::to_string(n));
  return names;
}

std::vector<std::string> range(int from, int to, int step = 1) {
  std::vector<std::string> names;
  for (int n = from; n <= to; n += step) names.push_back("m" + std::to_string(n));
  return names;
}

struct SelectionCase {
  std::string name;
  std::vector<std::string> options;  // after `play FILE`
  int later;                         // messages after an appended session's start
  std::vector<std::string> played;   // in order
};

void PrintTo(const SelectionCase& c, std::ostream* os) { *os << c.name; }

class PlaySelectionTest : public RecordTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(PlaySelectionTest, PlaysWhatIsSelectedInOrder) {
  const SelectionCase& c = GetParam();
  const std::string path = dir_.file("selection.db");
  write_recording(path, recording_sql(c.later));
  Connection subscriber = connect_to(server_.port());
  for (const char* topic : {"a", "b", "marker"}) subscriber.subscribe(topic, deadline);
  subscriber.sync(deadline);

  std::vector<std::string> args{"play", path};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const ToolResult play = run(args);
  ASSERT_EQ(play.status.code, 0) << play.err;
  EXPECT_THAT(play.err, HasSubstr("korvane: played " + std::to_string(c.played.size()) + " messages"));

  Connection marker = connect_to(server_.port());
  marker.publish("marker", std::string_view("end"), deadline);
  marker.sync(deadline);
  std::vector<std::string> received;
  for (;;) {
    auto delivery = subscriber.receive(deadline);
    ASSERT_TRUE(delivery) << "no marker";
    if (text_of(delivery->payload) == "end") break;
    received.push_back(text_of(delivery->payload));
  }
  EXPECT_EQ(received, c.played);
}

INSTANTIATE_TEST_SUITE_P(
    Play, PlaySelectionTest,
    ::testing::Values(
        SelectionCase{"Everything", {"--as-fast-as-possible"}, 0, range(0, 39)},
        SelectionCase{"OneTopic", {"--as-fast-as-possible", "--topic", "b"}, 0, range(1, 39, 2)},
        // 0.5 s to 1 s after the first message: m10 (500 ms) to m20 (1000 ms).
        SelectionCase{"StartAndEnd", {"--as-fast-as-possible", "--start", "0.5", "--end", "1"}, 0, range(10, 20)},
        SelectionCase{"StartAndEndOfOneTopic",
                      {"--as-fast-as-possible", "--start", "0.5", "--end", "1", "--topic", "a"},
                      0,
                      named({10, 12, 14, 16, 18, 20})},
        // At the recorded spacing, but without the hour between sessions:
        // the run ends well within the test's deadline.
        SelectionCase{"NoWaitAcrossAnAppendedSession", {"--rate", "10", "--start", "1.9"}, 3,
                      named({38, 39, 40, 41, 42})}),
    [](const auto& info) { return info.param.name; });

TEST_F(RecordTest, LoopPlaysAgainUntilInterrupted) {
  const std::string path = dir_.file("loop.db");
  write_recording(path, recording_sql());
  Connection subscriber = connect_to(server_.port());
  subscriber.subscribe("a", deadline);
  subscriber.subscribe("b", deadline);
  subscriber.sync(deadline);
  ToolProcess play(at_server({"play", path, "--loop", "--as-fast-as-possible"}));
  // Two rounds and a half, in order.
  for (int i = 0; i < 100; ++i) {
    auto delivery = subscriber.receive(deadline);
    ASSERT_TRUE(delivery) << "message " << i << " did not come";
    ASSERT_EQ(text_of(delivery->payload), "m" + std::to_string(i % 40));
  }
  play.signal(SIGINT);
  EXPECT_EQ(play.wait_exit().code, 0) << play.err();
  EXPECT_THAT(play.err(), HasSubstr(" rounds\n"));
}

}  // namespace
}  // namespace korvane::test
