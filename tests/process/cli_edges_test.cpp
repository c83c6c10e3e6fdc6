// The korvane tool at the edges of ordinary shell use: output that fails,
// closes or stalls, Ctrl-C in the middle of a stream, KORVANE_PORT, input
// too long for one message, and a server that restarts under `sub`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <korvane/client.h>

#include "support/cli_fixture.h"
#include "support/clients.h"
#include "support/ports.h"

namespace korvane::test {
namespace {

using ::testing::HasSubstr;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `count` lines of `size` bytes each, numbered so that a loss shows.
std::string numbered_lines(int count, std::size_t size) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string line = std::to_string(i) + " ";
    line.resize(size, 'x');
    text += line + "\n";
  }
  return text;
}

// ---- standard output that fails, closes or stalls --------------------------

// What the test, as the reader of the tool's standard output, does.
enum class Reader {
  reads,                       // reads everything as it comes
  closes_after_first_line,     // reads one line, then closes the pipe
  pauses_past_server_timeout,  // stops reading for longer than the server keeps a silent client
  never_reads,                 // stops reading for good
};

struct OutputCase {
  std::string name;
  std::vector<std::string> command;  // sub or topic, with its options
  ChildProcess::Launch launch;
  Reader reader;
  std::string published;  // lines `korvane pub news` publishes once the command runs
  std::string published_later;  // and once the reader has read again
  int status;
  std::string message;            // in standard error; empty: nothing but the subscription lines
  std::size_t lines_received;     // complete lines the test must have read
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class OutputTest : public CliTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputTest, StatusMessageAndNothingLost) {
  const OutputCase& c = GetParam();
  const bool subscribes = c.command.front() == "sub";
  std::unique_ptr<ToolProcess> tool;
  if (subscribes) {
    tool = start_sub({c.command.begin() + 1, c.command.end()}, c.launch);
  } else {
    tool = std::make_unique<ToolProcess>(at_server(c.command), std::string{}, ChildProcess::Environment{}, c.launch);
  }
  if (c.reader == Reader::pauses_past_server_timeout || c.reader == Reader::never_reads) tool->pause_output();
  if (!c.published.empty()) publish({"news"}, c.published);

  if (c.reader == Reader::closes_after_first_line) {
    ASSERT_TRUE(tool->wait_for_out_lines(1)) << tool->err();
    // Nothing more is published: the tool must notice the closed pipe by
    // itself, not at its next write.
    tool->close_output();
  }
  if (c.reader == Reader::pauses_past_server_timeout) {
    // A subscriber that stopped servicing its connection is dropped by the
    // server's peer timeout, ENet's: no sooner than 5 s, and on loopback
    // about 8 s after it falls silent (never past 30 s). Without its own
    // writer, the tool falls silent as soon as the pipe is full.
    EXPECT_FALSE(server_.wait_for_line("Client 1 disconnected", 12s)) << "the server gave up on the paused tool";
    tool->resume_output();
  }
  if (!c.published_later.empty()) publish({"news"}, c.published_later);

  const ExitStatus status = tool->wait_exit();
  EXPECT_EQ(status.code, c.status) << tool->err();
  if (c.message.empty()) {
    for (const auto& line : tool->err_lines()) {
      EXPECT_THAT(line, HasSubstr("subscribed to")) << line;
    }
  } else {
    EXPECT_THAT(tool->err(), HasSubstr(c.message));
  }
  if (c.launch.output_file) return;
  const auto lines = tool->lines();
  ASSERT_GE(lines.size(), c.lines_received);
  const auto expected = numbered_lines(static_cast<int>(c.lines_received), 4000);
  std::string got;
  for (std::size_t i = 0; i < c.lines_received; ++i) got += lines[i] + "\n";
  EXPECT_EQ(got, expected);
  if (subscribes) {
    // Parted from the server in order, whatever ended the command.
    EXPECT_TRUE(server_.wait_for_line("Client 1 disconnected"));
  }
}

ChildLaunch to_file(const std::string& path) {
  ChildLaunch launch;
  launch.output_file = path;
  return launch;
}

ChildLaunch sigpipe_ignored() {
  ChildLaunch launch;
  launch.sigpipe_ignored = true;
  return launch;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputTest,
    ::testing::Values(
        OutputCase{"SubToAFullDevice", {"sub", "news", "--count", "1"}, to_file("/dev/full"), Reader::reads,
                   "hello\n", "", 1, "korvane: cannot write standard output: No space left on device", 0},
        OutputCase{"TopicToAFullDevice", {"topic", "news"}, to_file("/dev/full"), Reader::reads, "", "", 1,
                   "korvane: cannot write standard output: No space left on device", 0},
        OutputCase{"ReaderClosesWithDefaultSigpipe", {"sub", "news"}, {}, Reader::closes_after_first_line,
                   numbered_lines(1, 4000), "", 0, "", 1},
        OutputCase{"ReaderClosesWithSigpipeIgnored", {"sub", "news"}, sigpipe_ignored(),
                   Reader::closes_after_first_line, numbered_lines(1, 4000), "", 0, "", 1},
        // 160 KB, more than a pipe holds, while the reader pauses; one more
        // message once it reads again.
        OutputCase{"ReaderPausesPastTheServersTimeout", {"sub", "news", "--count", "41"}, {},
                   Reader::pauses_past_server_timeout, numbered_lines(40, 4000),
                   numbered_lines(41, 4000).substr(40 * 4001), 0, "", 41},
        // 20 MiB for a reader that never comes back: past the 16 MiB held.
        OutputCase{"ReaderNeverComesBack", {"sub", "news"}, {}, Reader::never_reads, numbered_lines(20, 1 << 20),
                   "", 1, "korvane: standard output is not being read: ", 0}),
    [](const auto& info) { return info.param.name; });

TEST_F(CliTest, OutputNotReadSaysHowManyMessagesArrivedAndWereWritten) {
  auto sub = start_sub({"news"});
  sub->pause_output();
  publish({"news"}, numbered_lines(20, 1 << 20));
  EXPECT_EQ(sub->wait_exit().code, 1);
  EXPECT_THAT(sub->err(), ::testing::ContainsRegex("not being read: [0-9]+ messages received, [0-9]+ written, "
                                                   "1[0-9] MiB waiting"));
}

// ---- Ctrl-C in the middle of `pub` ------------------------------------------

// True while `signo` waits to be delivered to `pid`: two of the same signal
// sent before the first is delivered arrive as one.
bool signal_pending(pid_t pid, int signo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const unsigned long long bit = 1ULL << (signo - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:") || line.starts_with("SigPnd:")) {
      if ((std::stoull(line.substr(7), nullptr, 16) & bit) != 0) return true;
    }
  }
  return false;
}

// Standard input that stays open, as a pipe from `tail -f` does.
ChildLaunch input_left_open() {
  ChildLaunch launch;
  launch.input_stays_open = true;
  return launch;
}

TEST_F(CliTest, PubInterruptedDeliversEveryLineItHasRead) {
  auto sub = start_sub({"news", "--count", "2"});
  // The server stands still, so what pub has read is still undelivered
  // when Ctrl-C comes; like `tail -f`, the input stays open.
  ToolProcess pub(at_server({"pub", "news"}), "first\nsecond\nunfinished", {}, input_left_open());
  // The subscriber, client 1, is live and asks nothing more; so a reply for
  // the name logged after client 2 connected is pub's own, and the server
  // logs it once the reply is sent.
  ASSERT_TRUE(server_.wait_for_line_after("Client 2 connected", "Registered topic 'news' with key 1"));
  server_.signal(SIGSTOP);
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!pub.input_read() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(pub.input_read());
  pub.signal(SIGINT);
  server_.signal(SIGCONT);

  EXPECT_EQ(pub.wait_exit().code, 0) << pub.err();
  EXPECT_EQ(pub.err(), "");
  EXPECT_EQ(sub->wait_exit().code, 0);
  EXPECT_EQ(sub->out(), "first\nsecond\n");
  EXPECT_TRUE(server_.wait_for_line("Client 2 disconnected"));
}

TEST_F(CliTest, PubInterruptedTwiceExitsAtOnce) {
  ToolProcess pub({"pub", "news", "--port", std::to_string(server_.port()), "--timeout", "60"}, "line\n", {},
                  input_left_open());
  ASSERT_TRUE(server_.wait_for_line("Registered topic 'news' with key 1"));
  // With the server standing still, the orderly ending waits for it.
  server_.signal(SIGSTOP);
  pub.signal(SIGINT);
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (signal_pending(pub.pid(), SIGINT) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  pub.signal(SIGINT);
  const ExitStatus status = pub.wait_exit(deadline);
  server_.signal(SIGCONT);
  EXPECT_EQ(status.code, 130);
}

// ---- KORVANE_PORT -----------------------------------------------------------

struct PortCase {
  std::string variable;  // "{port}" is the server's port
  bool with_port_option;
  int status;
  std::string message;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << '"' << c.variable << '"' << (c.with_port_option ? " --port" : ""); }

class PortTest : public CliTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortTest, ReadLikeTheServerAndOnlyWithoutPort) {
  const PortCase& c = GetParam();
  std::vector<std::string> args{"topic", "news", "--timeout", "10"};
  if (c.with_port_option) args.insert(args.end(), {"--port", std::to_string(server_.port())});
  ToolProcess tool(args, {}, {{"KORVANE_PORT", replace_all(c.variable, "{port}", std::to_string(server_.port()))}});
  EXPECT_EQ(tool.wait_exit().code, c.status) << tool.err();
  if (c.status == 0) {
    EXPECT_EQ(tool.out(), "news\t1\n");
  } else {
    EXPECT_THAT(tool.err(), HasSubstr(c.message));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PortTest,
                         ::testing::Values(PortCase{"0", true, 0, ""}, PortCase{"7000abc", true, 0, ""},
                                           PortCase{"abc", true, 0, ""}, PortCase{"{port}", false, 0, ""},
                                           PortCase{"{port}abc", false, 0, ""}, PortCase{" {port}", false, 0, ""},
                                           PortCase{"abc", false, 2, "KORVANE_PORT=\"abc\" is not a port number"},
                                           PortCase{"", false, 2, "KORVANE_PORT=\"\" is not a port number"},
                                           PortCase{"0", false, 2, "KORVANE_PORT=\"0\" is not a port a client can use"},
                                           PortCase{"0x1F", false, 2, "KORVANE_PORT=\"0x1F\" is not a port a client"},
                                           PortCase{"65536", false, 2, "is not a port a client can use (1 to 65535)"},
                                           PortCase{"-5", false, 2, "KORVANE_PORT=\"-5\" is not a port a client"},
                                           PortCase{"99999999999", false, 2, "is not a port number"}));

// ---- input too long for one message -------------------------------------

TEST_F(CliTest, InputLongerThanOneMessageIsRefusedNamingTheLimit) {
  const std::string limit = std::to_string(max_payload_size);
  // One byte too many, with no line feed: refused as soon as it is read.
  const ToolResult line = run({"pub", "news"}, std::string(max_payload_size + 1, 'x'));
  EXPECT_EQ(line.status.code, 1);
  EXPECT_THAT(line.err, HasSubstr("a line of standard input is longer than " + limit +
                                  " bytes, the most one message can carry"));

  // A file is measured before it is read.
  const std::string path = write_file("");
  std::filesystem::resize_file(path, std::uintmax_t{64} << 20);
  const ToolResult file = run({"pub", "news", "--file", path});
  EXPECT_EQ(file.status.code, 1);
  EXPECT_THAT(file.err, HasSubstr(path + " (67108864 bytes) is longer than " + limit + " bytes"));

  // The longest line that fits goes through.
  auto sub = start_sub({"news", "--count", "1", "--format", "json"});
  publish({"news"}, std::string(max_payload_size, 'y') + "\n");
  EXPECT_EQ(sub->wait_exit().code, 0);
  EXPECT_THAT(sub->out(), HasSubstr("\"size\":" + limit));
}

// ---- a server that restarts under sub --reconnect ------------------------

TEST(CliReconnect, SubKeepsSubscribingAcrossAServerRestart) {
  const std::string port = std::to_string(free_udp_port());
  const ServerProcess::Environment env{{"KORVANE_PORT", port}, {"QUILL_LOG_LEVEL", std::nullopt}};
  auto server = std::make_unique<ServerProcess>(env);
  ASSERT_TRUE(server->wait_until_serving());
  ToolProcess sub({"sub", "news", "--reconnect", "--port", port, "--timeout", "10"});
  ASSERT_TRUE(sub.wait_for_err("korvane: subscribed to news"));

  server->signal(SIGKILL);
  ASSERT_TRUE(server->wait_exit().signal);
  ASSERT_TRUE(sub.wait_for_err("korvane: connection to 127.0.0.1:" + port + " lost; reconnecting"));
  server = std::make_unique<ServerProcess>(env);
  ASSERT_TRUE(server->wait_until_serving());
  ASSERT_TRUE(sub.wait_for_err("korvane: reconnected to 127.0.0.1:" + port + "; subscriptions renewed"));

  // Renewed before the line was written, so a publication from now on is
  // delivered.
  auto publisher = connect_to(server->port());
  publisher.publish("news", "after the restart");
  publisher.disconnect();
  ASSERT_TRUE(sub.wait_for_out_lines(1));
  sub.signal(SIGINT);
  EXPECT_EQ(sub.wait_exit().code, 0);
  EXPECT_EQ(sub.out(), "after the restart\n");
  // One line for each, and nothing else after the subscription.
  EXPECT_EQ(sub.err_lines(),
            (std::vector<std::string>{"korvane: subscribed to news (key 1)",
                                      "korvane: connection to 127.0.0.1:" + port + " lost; reconnecting",
                                      "korvane: reconnected to 127.0.0.1:" + port + "; subscriptions renewed"}));
}

}  // namespace
}  // namespace korvane::test
