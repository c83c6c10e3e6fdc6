// The korvane tool as a user runs it: whole processes against a real
// korvane-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <korvane/version.h>

#include "support/bytes.h"
#include "support/cli_fixture.h"

namespace korvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again. `from` must not be empty: an empty string is found at every position and the
// loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A NUL, a high byte, a line feed, an invalid UTF-8 pair and DEL: every
// way a byte can trip up a line-oriented or text-oriented path.
const std::string binary_fixture("\x00\xff\x0a\x80\xc3\x28\x6b\x7f", 8);

std::string large_fixture() {
  // Larger than one ENet packet, so the message travels in fragments.
  std::string bytes(100'000, '\0');
  // i * 7 alone repeats every 256 bytes; adding i / 256 shifts each block by one, so neighbouring
  // blocks differ and a swapped or repeated piece shows. Byte 1 is 7, while byte 257 is (1799 + 1)
  // & 0xFF = 8.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

// Several MiB of numbered lines: they cross the tool's input reads at
// arbitrary points and outrun what ENet sends without acknowledgement.
constexpr int many_lines_count = 50'000;

std::string many_lines() {
  std::string text;
  for (int i = 0; i < many_lines_count; ++i) {
    text += "line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 97), 'x') + "\n";
  }
  return text;
}

// ---- sub receives what pub sends ----------------------------------------

struct DeliveryCase {
  std::string name;
  std::vector<std::string> sub_options;  // after `sub news`
  std::vector<std::string> pub_args;     // after `pub news`; "{file}" is the file below
  std::string input;                     // pub's standard input
  std::string file;                      // bytes of {file}
  // Messages after which sub exits by itself. It must equal what pub sends, or sub either stops
  // early or keeps waiting. An empty line and a last line without line feed each count:
  // StdinLinesInOrder sends 4.
  int count;
  std::string expected;  // sub's standard output; "{key}" is the key of news
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name; otherwise a
// failure would show the raw bytes of the struct.
void PrintTo(const DeliveryCase& c, std::ostream* os) { *os << c.name; }

class DeliveryTest : public CliTest, public ::testing::WithParamInterface<DeliveryCase> {};

// The subscriber is started before anything is published, and its own --count ends it. Its output
// is compared only after it has exited, when nothing more can be added to it.
TEST_P(DeliveryTest, SubPrintsWhatPubSends) {
  const DeliveryCase& c = GetParam();
  std::vector<std::string> sub_args{"news", "--count", std::to_string(c.count)};
  sub_args.insert(sub_args.end(), c.sub_options.begin(), c.sub_options.end());
  auto sub = start_sub(sub_args);
  // Kept in a named string because the match results below hold iterators into it, and key[1] is
  // still read at the end of the test.
  const std::string err = sub->err();
  std::smatch key;
  // The server chooses the key, so it is taken from the subscription line rather than assumed. The
  // line is searched for once, without waiting, so start_sub must not return before it has been
  // written.
  ASSERT_TRUE(std::regex_search(err, key, std::regex(R"(subscribed to news \(key (\d+)\))"))) << err;

  std::vector<std::string> pub_args{"news"};
  // Only an argument that is exactly "{file}" is replaced, by the path of a file holding the
  // case's bytes; others pass through unchanged, the empty message included.
  for (const auto& arg : c.pub_args) pub_args.push_back(arg == "{file}" ? write_file(c.file) : arg);
  publish(pub_args, c.input);

  EXPECT_EQ(sub->wait_exit().code, 0) << sub->err();
  EXPECT_EQ(sub->out(), replace_all(c.expected, "{key}", key[1].str()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cli, DeliveryTest,
    ::testing::Values(
        DeliveryCase{"TextLine", {}, {"hello world"}, "", "", 1, "hello world\n"},
        DeliveryCase{"StdinLinesInOrder",
                     {},
                     {},
                     "first\n\nthird line\nlast without line feed",
                     "",
                     4,
                     "first\n\nthird line\nlast without line feed\n"},
        DeliveryCase{"ManyStdinLinesAcrossReadsInOrder", {}, {}, many_lines(), "", many_lines_count,
                     many_lines()},
        DeliveryCase{"BinaryFileAsHex", {"--format", "hex"}, {"--file", "{file}"}, "", binary_fixture, 1,
                     "00ff0a80c3286b7f\n"},
        DeliveryCase{"BinaryFileAsJson", {"--format", "json"}, {"--file", "{file}"}, "", binary_fixture, 1,
                     R"({"topic":"news","key":{key},"size":8,"base64":"AP8KgMMoa38="})"
                     "\n"},
        DeliveryCase{"BinaryFileAsTextFallsBackToHex", {}, {"--file", "{file}"}, "", binary_fixture, 1,
                     "00ff0a80c3286b7f\n"},
        DeliveryCase{"LargeFileAsHex", {"--format", "hex"}, {"--file", "{file}"}, "", large_fixture(), 1,
                     hex_of(large_fixture()) + "\n"},
        DeliveryCase{"TextAsJsonIsEscaped", {"--format", "json"}, {"say \"hi\" \\ \xc3\xa9"}, "", "", 1,
                     R"({"topic":"news","key":{key},"size":13,"text":"say \"hi\" \\ )"
                     "\xc3\xa9\"}\n"},
        DeliveryCase{"EmptyMessageAsJson", {"--format", "json"}, {""}, "", "", 1,
                     R"({"topic":"news","key":{key},"size":0,"text":""})"
                     "\n"}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST_F(CliTest, SeveralSubscriptionsArePrefixedWithTheirTopic) {
  // The key is asked for first so that sub can be given a bare number; sub then has no name for it
  // and prefixes its messages with "key" and that number.
  const std::string other = key_of("other");
  // The count covers all subscriptions together: one message on each of the three ends the
  // command.
  auto sub = start_sub({"news", "weather", "--key", other, "--count", "3"});
  publish({"news", "n"});
  publish({"weather", "w"});
  // With --key no topic name is given, so the one remaining argument is the message.
  publish({"--key", other, "o"});

  EXPECT_EQ(sub->wait_exit().code, 0) << sub->err();
  EXPECT_EQ(sub->out(), "news: n\nweather: w\nkey " + other + ": o\n");
}

TEST_F(CliTest, RawKeyAloneReceives) {
  // No topic name to ask for: the liveness round trip uses a probe name.
  const std::string key = key_of("raw");
  // Subscribing by number and publishing by name must meet at the same key, the one key_of
  // obtained for "raw".
  auto sub = start_sub({"--key", key, "--count", "1"});
  EXPECT_THAT(sub->err(), HasSubstr("subscribed to key " + key));
  publish({"raw", "by name"});

  EXPECT_EQ(sub->wait_exit().code, 0) << sub->err();
  EXPECT_EQ(sub->out(), "by name\n");
}

// Both subscribers are started before the single publication, and each counts its own two
// messages, so one cannot use up what the other is due.
TEST_F(CliTest, TwoSubscribersBothReceive) {
  auto first = start_sub({"news", "--count", "2"});
  auto second = start_sub({"news", "--count", "2"});
  publish({"news"}, "a\nb\n");

  for (auto* sub : {first.get(), second.get()}) {
    EXPECT_EQ(sub->wait_exit().code, 0) << sub->err();
    EXPECT_EQ(sub->out(), "a\nb\n");
  }
}

TEST_F(CliTest, SigintEndsSubCleanly) {
  auto sub = start_sub({"news"});
  publish({"news", "before"});
  // The signal may only follow once the line has been seen; sent earlier, it could end sub before
  // the message arrived and leave the output empty.
  ASSERT_TRUE(sub->wait_for_out_lines(1)) << sub->err();

  sub->signal(SIGINT);
  const ExitStatus status = sub->wait_exit();
  EXPECT_EQ(status.code, 0) << sub->err();
  EXPECT_EQ(sub->out(), "before\n");
}

// ---- topic ----------------------------------------------------------------

TEST_F(CliTest, TopicPrintsTheSameKeysOnASecondCall) {
  const ToolResult first = run({"topic", "alpha", "beta"});
  ASSERT_EQ(first.status.code, 0) << first.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first.out, m, std::regex("alpha\t(\\d+)\nbeta\t(\\d+)\n"))) << first.out;
  // Copied out of the match, because m is reused for the second call and would otherwise lose the
  // first call's keys.
  const std::string alpha = m[1];
  const std::string beta = m[2];
  EXPECT_NE(alpha, beta);

  // The known names come back in another order with a new one between them, so a key that followed
  // the position in the command instead of the name would be caught.
  const ToolResult second = run({"topic", "beta", "gamma", "alpha"});
  ASSERT_EQ(second.status.code, 0) << second.err;
  // The keys from the first call are built into the pattern, so the match itself checks that they
  // are unchanged; only gamma's key is left open.
  ASSERT_TRUE(std::regex_match(second.out, m, std::regex("beta\t" + beta + "\ngamma\t(\\d+)\nalpha\t" + alpha + "\n")))
      << second.out;
  EXPECT_NE(m[1], alpha);
  EXPECT_NE(m[1], beta);
}

TEST_F(CliTest, PortComesFromTheEnvironment) {
  ToolProcess topic({"topic", "news", "--timeout", "10"}, {}, {{"KORVANE_PORT", std::to_string(server_.port())}});
  EXPECT_EQ(topic.wait_exit().code, 0) << topic.err();
  EXPECT_THAT(topic.out(), StartsWith("news\t"));
}

// ---- failures ---------------------------------------------------------------

TEST(CliFailureTest, NothingListeningIsOneClearLineAndStatusOne) {
  const std::string port = std::to_string(free_udp_port());
  const std::vector<std::vector<std::string>> commands{{"pub", "news", "hello"}, {"sub", "news"}, {"topic", "news"}};
  // Taken by value, since the connection options are appended to each command.
  for (auto args : commands) {
    SCOPED_TRACE(args.front());
    args.insert(args.end(), {"--port", port, "--timeout", "1"});
    const ToolResult result = run_tool(args);
    EXPECT_EQ(result.status.code, 1);
    // The whole of standard error is compared, so an additional line of any kind fails the test.
    EXPECT_EQ(result.err, "korvane: cannot connect to 127.0.0.1:" + port +
                              " within 1 s: no answer (no server there, or it is already serving its 8 clients)\n");
    EXPECT_EQ(result.out, "");
  }
}

TEST(CliFailureTest, UsageErrorsAreStatusTwoBeforeAnyConnection) {
  // Status 1 here would mean the tool went on to connect (to nothing).
  const std::string file = std::filesystem::temp_directory_path() / ("korvane-cli-usage-" + std::to_string(getpid()));
  // The file has to exist, so that the case giving both a message and --file is refused for the
  // combination and not for a missing file.
  std::ofstream(file) << "x";
  // Every case with a command names a port where nothing listens.
  const std::string port = std::to_string(free_udp_port());
  const std::vector<std::vector<std::string>> cases{
      {},
      {"frobnicate"},
      {"topic", "--port", port},
      {"sub", "--port", port},
      {"sub", "news", "--format", "xml", "--port", port},
      {"sub", "news", "--count", "0", "--port", port},
      {"pub", "--port", port},
      {"pub", "--key", "1", "news", "hello", "--port", port},
      {"pub", "news", "hello", "--file", file, "--port", port},
      {"pub", "news", "--file", "/nonexistent/korvane-file", "--port", port},
      {"topic", "news", "--port", "70000"},
      {"topic", "news", "--timeout", "0", "--port", port},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ToolResult result = run_tool(args);
    EXPECT_EQ(result.status.code, 2);
    EXPECT_THAT(result.err, StartsWith("korvane: "));
    EXPECT_THAT(result.err, HasSubstr("--help"));
  }
  // Reached even when a case fails, because the loop uses EXPECT, which records the failure and
  // carries on, where ASSERT would return.
  std::filesystem::remove(file);
}

TEST(CliVersionTest, VersionNamesTheTool) {
  const ToolResult result = run_tool({"--version"});
  EXPECT_EQ(result.status.code, 0);
  // The macro is joined to its neighbours as adjacent string literals, so it must itself expand to
  // a literal.
  EXPECT_EQ(result.out, "korvane " KORVANE_VERSION_STRING "\n");
}

// Every option a command's --help shows is named in the page that
// documents the command: docs/tool.md, or bench/README.md for bench.
TEST(CliHelpTest, TheDocsNameEveryOption) {
  // A file that cannot be opened reads as an empty string, which the check on the page below turns
  // into a failure.
  const auto read = [](const std::string& path) {
    std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/" + path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::regex option(R"((--[a-z][a-z-]*))");
  // Each name becomes a std::string, so the comparison with "bench" is by text and not by pointer.
  for (const std::string command : {"topic", "sub", "pub", "bench"}) {
    SCOPED_TRACE(command);
    const std::string page = read(command == "bench" ? "bench/README.md" : "docs/tool.md");
    ASSERT_FALSE(page.empty());
    const ToolResult help = run_tool({command, "--help"});
    ASSERT_EQ(help.status.code, 0) << help.err;
    // The iterators point into help.out, so help must outlive the loop. A default-constructed
    // iterator marks the end.
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), option), end; it != end; ++it) {
      const std::string name = (*it)[1];
      if (name == "--help") continue;
      // The lookahead demands the whole option name: "--count" is not satisfied by a page that
      // only has a longer name such as "--count-all".
      EXPECT_TRUE(std::regex_search(page, std::regex(name + "(?![a-z-])"))) << name << " is not documented";
    }
  }
}

}  // namespace
}  // namespace korvane::test
