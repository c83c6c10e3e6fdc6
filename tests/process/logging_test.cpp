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

#include "support/bus.h"
#include "support/clients.h"
#include "support/log_line.h"
#include "support/server_process.h"
#include "client/raw_access.h"

namespace korvane::test {
namespace {

using namespace std::string_literals;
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
      send_raw(client, Bytes(15, 0));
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
    send_raw(client, Bytes(3, 0));
    client.sync("colour", deadline);
  }
  server.signal(SIGINT);
  ASSERT_EQ(server.wait_exit(deadline).code, 0) << server.err();
  const std::string out = server.out();
  EXPECT_THAT(out, HasSubstr("LOG_WARNING"));
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
}

// Topic names are chosen by clients: a byte outside printable ASCII is
// written as \xHH, so it cannot start a line of its own that could pass for
// one of the server's. At debug level the trace of each request carries the
// name too, as hex.
TEST(LogLines, NamesOutsidePrintableAsciiStayOnOneLine) {
  struct Case {
    std::string name;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"a\x01z", R"(a\x01z)"},
      {"first\nsecond", R"(first\x0Asecond)"},
      {"line\nfeed\rreturn\ttab", R"(line\x0Afeed\x0Dreturn\x09tab)"},
      {"\0zero"s, R"(\x00zero)"},
      {"\x7F\x80\xFF", R"(\x7F\x80\xFF)"},
      {"\n12:00:00.000000000 [1] topics.cpp:20 LOG_INFO server forged", R"(\x0A12:00:00.000000000 [1] topics.cpp:20 LOG_INFO server forged)"},
      {" ~plain printable~ ", " ~plain printable~ "},
  };
  const std::optional<std::string> levels[] = {std::nullopt, "debug"};
  for (const std::optional<std::string>& level : levels) {
    SCOPED_TRACE("QUILL_LOG_LEVEL=" + level.value_or("(unset)"));
    Bus bus(1, {{"QUILL_LOG_LEVEL", level}});
    for (const Case& c : cases) send_raw(bus[0], frame(MessageType::topic_request, 0, c.name));
    bus[0].sync("last", deadline);
    const std::string last = "Registered topic 'last' with key " + std::to_string(cases.size() + 1);
    ASSERT_TRUE(bus.wait_for_message(last));

    const auto messages = bus.messages();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string line = "Registered topic '" + cases[i].logged + "' with key " + std::to_string(i + 1);
      EXPECT_EQ(count_messages(messages, line), 1u) << line;
    }
    // Every line written is one whole event: the start, the connect, and
    // per request a registration, with a trace before it at debug level.
    const auto lines = bus.server().lines();
    EXPECT_EQ(lines.size(), 2 + (level ? 2 : 1) * (cases.size() + 1));
    for (const std::string& line : lines) EXPECT_TRUE(parse_log_line(line)) << line;
  }
}

}  // namespace
}  // namespace korvane::test
