// `korvane record` then `korvane play`: what a publisher sent on one server
// arrives on another, in order, byte for byte and once each; and the
// recording is what docs/tool.md says to other readers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "recording_fixture.h"
#include "support/child_process.h"

namespace korvane::test {
namespace {

using ::testing::HasSubstr;

// The expected tool output below spells this number out as 100000, so changing it means changing
// those strings too.
constexpr std::size_t round_trip_messages = 100'000;

TEST_F(RecordTest, PlayedToAnotherServerArrivesInOrderByteExactOnceEach) {
  const std::vector<std::string> names{"alpha", "beta", "gamma"};
  std::vector<std::string> topics;
  std::vector<std::string> payloads;
  // Expected payloads are kept per topic because the comparison at the end is per topic; order
  // between topics is not checked.
  std::map<std::string, std::vector<std::string>> sent;
  for (std::size_t i = 0; i < round_trip_messages; ++i) {
    // Not round robin, so that each topic's share and order differ.
    const std::string& topic = names[(i * 7 + i / 3) % names.size()];
    topics.push_back(topic);
    // The number is the index over the whole run, not per topic, so a swapped, lost or repeated
    // message changes the sequence.
    payloads.push_back(numbered_payload(topic, i));
    sent[topic].push_back(payloads.back());
  }
  const std::string path = dir_.file("round-trip.db");
  // Publishing may start only after this returns, when the recorder has reported all three topics.
  // With --count the recorder ends by itself, so no signal is sent before waiting for its exit.
  auto record = start_record({"-o", path, "alpha", "beta", "gamma", "--count", std::to_string(round_trip_messages)}, 3);
  publish_all(server_.port(), topics, payloads);
  ASSERT_EQ(record->wait_exit(6 * deadline).code, 0) << record->err();
  EXPECT_THAT(record->err(), HasSubstr("korvane: recorded 100000 messages"));
  EXPECT_THAT(record->err(), HasSubstr("; 0 gaps"));

  ServerProcess other;
  ASSERT_TRUE(other.wait_until_serving()) << other.err();
  Connection subscriber = connect_to(other.port());
  for (const auto& name : names) subscriber.subscribe(name, deadline);
  subscriber.subscribe("marker", deadline);
  // The subscriptions must be in effect before play starts, since the server forwards a message
  // only to those subscribed at that moment.
  subscriber.sync(deadline);

  ToolProcess play({"play", path, "--as-fast-as-possible", "--port", std::to_string(other.port()), "--timeout", "10"});
  std::map<std::string, std::vector<std::string>> received;
  // Keys are assigned by each server, so deliveries are mapped back to names through the second
  // server's keys.
  std::map<TopicKey, std::string> names_by_key;
  for (const auto& name : names) names_by_key[subscriber.topic_key(name, deadline)] = name;
  std::size_t count = 0;
  // Bounds the whole loop, while each receive has its own deadline. Running into either leaves the
  // count short, which the assertion after the loop reports.
  const auto until = std::chrono::steady_clock::now() + 6 * deadline;
  while (count < round_trip_messages && std::chrono::steady_clock::now() < until) {
    auto delivery = subscriber.receive(deadline);
    if (!delivery) break;
    // Checked first because operator[] on the next line would insert an empty name for an unknown
    // key.
    ASSERT_TRUE(names_by_key.contains(delivery->key)) << "a message on key " << delivery->key;
    received[names_by_key[delivery->key]].push_back(text_of(delivery->payload));
    ++count;
  }
  ASSERT_EQ(count, round_trip_messages);
  ASSERT_EQ(play.wait_exit().code, 0) << play.err();
  EXPECT_THAT(play.err(), HasSubstr("korvane: played 100000 messages"));

  // Nothing more after them: the marker comes next.
  Connection marker = connect_to(other.port());
  // Sent only after play has exited. The loop stops at exactly 100000 deliveries, so a surplus one
  // would turn up here in place of "end".
  marker.publish("marker", std::string_view("end"), deadline);
  marker.sync(deadline);
  auto next = subscriber.receive(deadline);
  ASSERT_TRUE(next);
  EXPECT_EQ(text_of(next->payload), "end");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(received[name].size(), sent[name].size());
    // Compared as a bool so that a mismatch prints one line, not the contents of two long vectors.
    EXPECT_TRUE(received[name] == sent[name]) << "the messages differ in order or bytes";
  }
}

// The snippet docs/tool.md gives for Python, run as it stands on a
// recording that is still being written, then on the finished one.
TEST_F(RecordTest, PythonReadsTheSchemaTheDocsDescribe) {
  std::ifstream docs(std::string(KORVANE_SOURCE_DIR) + "/docs/tool.md");
  // A file that cannot be opened gives an empty page, which then fails the snippet search.
  const std::string page((std::istreambuf_iterator<char>(docs)), std::istreambuf_iterator<char>());
  std::smatch snippet;
  // The capture stops at the first backtick, so the snippet itself must not contain one.
  ASSERT_TRUE(std::regex_search(page, snippet, std::regex("```python\n([^`]*)```"))) << "no Python snippet";
  const std::string script = dir_.write("read.py", snippet[1]);

  const std::string path = dir_.file("python.db");
  auto record = start_record({"-o", path, "news", "raw"}, 2);
  publish({"news", "hello"});
  // The explicit length keeps the leading zero byte, at which a plain C string would end. With
  // "hello" this makes 5 + 3 = 8 bytes, the total expected in the recorder's summary.
  publish({"raw", "--file", write_file(std::string("\x00\xff\x0a", 3))});
  ASSERT_TRUE(wait_for_rows(path, 2));

  const std::string address = "127.0.0.1:" + std::to_string(server_.port());
  // Payloads are expected in hex: "hello" is 68656c6c6f.
  const std::regex rows("1 \\d{19} news 68656c6c6f\n2 \\d{19} raw 00ff0a\n");
  std::string err;
  {
    ChildProcess python("/usr/bin/python3", {script, path});
    ASSERT_EQ(python.wait_exit().code, 0) << python.err();
    EXPECT_TRUE(std::regex_search(python.out(), rows)) << python.out();
    EXPECT_THAT(python.out(), HasSubstr("korvane-recording " + address + " still recording\n"));
  }
  // Started without --count, the recorder runs until this signal, and must still exit with 0.
  record->signal(SIGINT);
  ASSERT_EQ(record->wait_exit().code, 0) << record->err();
  EXPECT_THAT(record->err(), HasSubstr("korvane: recorded 2 messages (8 bytes) on 2 topics to " + path));
  // The same script must now find the same rows, with the state changed from "still recording" to
  // "ended" and a 19-digit number.
  ChildProcess python("/usr/bin/python3", {script, path});
  ASSERT_EQ(python.wait_exit().code, 0) << python.err();
  EXPECT_TRUE(std::regex_search(python.out(), rows)) << python.out();
  EXPECT_TRUE(std::regex_search(python.out(), std::regex("korvane-recording " + address + " ended \\d{19}\n")))
      << python.out();
}

}  // namespace
}  // namespace korvane::test
