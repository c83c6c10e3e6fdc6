// What korvane-server writes to standard output: the form of its lines, the
// level taken from the environment, and what the logging library does to
// the strings it is given.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "support/clients.h"
#include "support/log_line.h"
#include "support/server_process.h"

namespace korvane::test {
namespace {

using namespace std::string_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Local time with nanoseconds, the thread id, the source location padded
// to 28, the level padded to 9 and the logger padded to 12: parse_log_line
// accepts nothing else.
TEST(LogLines, StartLineHasTheWholePrefix) {
  ServerProcess server(ServerProcess::Environment{{"QUILL_LOG_LEVEL", std::nullopt}});
  ASSERT_TRUE(server.wait_until_serving(deadline)) << server.err();
  const std::vector<std::string> lines = server.lines();
  ASSERT_EQ(lines.size(), 1u);

  const auto fields = parse_log_line(lines[0]);
  ASSERT_TRUE(fields) << lines[0];
  EXPECT_EQ(fields->thread, std::to_string(server.pid())) << "logged from the main thread";
  EXPECT_THAT(fields->location, ::testing::MatchesRegex(R"(server\.cpp:[0-9]+)"));
  EXPECT_EQ(fields->level, "INFO");
  EXPECT_EQ(fields->message, "Server started on port " + std::to_string(server.port()));
  EXPECT_THAT(lines[0], HasSubstr(" LOG_INFO      server       Server started"));
}

// What a session writes at each level. The client asks for a topic (Info,
// with a Debug trace of the request) and sends a packet too short to be a
// message (Warning).
TEST(LogLines, LevelFromTheEnvironment) {
  struct Case {
    std::optional<std::string> level;
    bool info;
    bool warning;
    bool debug;
  };
  const Case cases[] = {
      {std::nullopt, true, true, false}, {"", true, true, false},   {"warning", false, true, false},
      {"none", false, false, false},     {"debug", true, true, true}, {"DEBUG", true, true, true},
      {"Debug", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("QUILL_LOG_LEVEL=" + c.level.value_or("(unset)"));
    ServerProcess server(ServerProcess::Environment{{"QUILL_LOG_LEVEL", c.level}});
    {
      Connection client = connect_to(server.port());
      client.sync("levels", deadline);
      client.send_raw(Bytes(15, 0));
      client.sync("after", deadline);
      client.disconnect(deadline);
    }
    server.signal(SIGINT);
    ASSERT_EQ(server.wait_exit(deadline).code, 0) << server.err();

    const std::vector<std::string> lines = server.lines();
    for (const auto& line : lines) EXPECT_TRUE(parse_log_line(line)) << line;
    const std::vector<std::string> said = server.messages();
    for (const std::string& info : {"Server started on port " + std::to_string(server.port()), "Client 1 connected"s,
                                   "Registered topic 'levels' with key 1"s, "Client 1 disconnected"s,
                                   "Server shutting down"s}) {
      EXPECT_EQ(std::count(said.begin(), said.end(), info), c.info ? 1 : 0) << info;
    }
    EXPECT_EQ(std::count(said.begin(), said.end(),
                         "Ignoring malformed packet from client 1: expected at least 16 bytes, got 15"),
              c.warning ? 1 : 0);
    EXPECT_EQ(any_line_contains(said, "Received message from client 1: Message { Header { version: v1, origin: "
                                      "client, type: topic_request, topic_key: 0 }, Payload { 0x6c 0x65 "),
              c.debug);
    if (c.warning) {
      EXPECT_TRUE(any_line_contains(lines, " LOG_WARNING   server       Ignoring malformed packet"));
    }
    if (c.debug) {
      EXPECT_TRUE(any_line_contains(lines, " LOG_DEBUG     server       Received message"));
    }
    if (!c.info && !c.warning) {
      EXPECT_EQ(server.out(), "");
    }
  }
}

TEST(LogLines, UnknownLevelNameStopsTheStart) {
  for (const std::string level : {"loud", "Verbose", "backtrace"}) {
    SCOPED_TRACE("QUILL_LOG_LEVEL=" + level);
    ServerProcess server(ServerProcess::Environment{{"QUILL_LOG_LEVEL", level}});
    const ExitStatus exit = server.wait_exit(deadline);
    EXPECT_EQ(exit.code, 1);
    EXPECT_THAT(lower(server.err()), HasSubstr(lower(level)));
    EXPECT_EQ(server.out(), "");
  }
}

TEST(LogLines, NoColourWhenStandardOutputIsAPipe) {
  ServerProcess server(ServerProcess::Environment{{"QUILL_LOG_LEVEL", "debug"}, {"TERM", "xterm-256color"}});
  {
    Connection client = connect_to(server.port());
    client.send_raw(Bytes(3, 0));
    client.sync("colour", deadline);
  }
  server.signal(SIGINT);
  ASSERT_EQ(server.wait_exit(deadline).code, 0) << server.err();
  const std::string out = server.out();
  EXPECT_THAT(out, HasSubstr("LOG_WARNING"));
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// Topic names are chosen by clients: a byte outside printable ASCII must
// not start a line of its own that could pass for one of the server's.
TEST(LogLines, UnprintableBytesInAStringStayOnTheirLine) {
  ServerProcess server(ServerProcess::Environment{{"QUILL_LOG_LEVEL", std::nullopt}});
  {
    Connection client = connect_to(server.port());
    client.topic_key("a\x01z", deadline);
    client.topic_key("first\nsecond", deadline);
  }
  ASSERT_TRUE(server.wait_for_line("Client 1 disconnected", deadline));

  const std::vector<std::string> lines = server.lines();
  const std::vector<std::string> said = server.messages();
  EXPECT_THAT(said, Contains(R"(Registered topic 'a\x01z' with key 1)"));
  EXPECT_THAT(said, Contains(R"(Registered topic 'first\x0Asecond' with key 2)"));
  for (const std::string& line : lines) EXPECT_TRUE(parse_log_line(line)) << line;
}

}  // namespace
}  // namespace korvane::test
