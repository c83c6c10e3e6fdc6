/*
 * Runs the tool's commands against a server child that belongs to a single test. Commands pass
 * through at_server(), which aims them at that server; publish() and key_of() add their checks on
 * top of run(), while start_sub() hands back a child that is still running. Paths collected in
 * files_ are removed when the test ends.
 */
#include "support/cli_fixture.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <fstream>

namespace korvane::test {

void CliTest::SetUp() { ASSERT_TRUE(server_.wait_until_serving()) << server_.err(); }

void CliTest::TearDown() {
  for (const auto& path : files_) std::filesystem::remove(path);
}

std::vector<std::string> CliTest::at_server(std::vector<std::string> args) {
  args.insert(args.end(), {"--port", std::to_string(server_.port()), "--timeout", "10"});
  return args;
}

ToolResult CliTest::run(std::vector<std::string> args, std::string input) {
  return run_tool(at_server(std::move(args)), std::move(input));
}

std::unique_ptr<ToolProcess> CliTest::start_sub(std::vector<std::string> args, const ChildProcess::Launch& launch) {
  args.insert(args.begin(), "sub");
  auto sub = std::make_unique<ToolProcess>(at_server(std::move(args)), std::string{}, ChildProcess::Environment{},
                                           launch);
  // Waiting here keeps a later publish from overtaking the subscription. A failed wait is
  // recorded, but the child is still returned.
  EXPECT_TRUE(sub->wait_for_err("subscribed")) << sub->err();
  return sub;
}

void CliTest::publish(std::vector<std::string> args, std::string input) {
  args.insert(args.begin(), "pub");
  const ToolResult result = run(std::move(args), std::move(input));
  EXPECT_EQ(result.status.code, 0) << result.err;
}

std::string CliTest::key_of(const std::string& name) {
  const ToolResult result = run({"topic", name});
  EXPECT_EQ(result.status.code, 0) << result.err;
  const std::string prefix = name + "\t";
  EXPECT_THAT(result.out, ::testing::StartsWith(prefix));
  // The key lies between the tab and the line feed: for name "a.b" and output "a.b\tk1\n" the
  // prefix is 4 long and the line feed is at 6, so 2 characters are taken from 4.
  return result.out.substr(prefix.size(), result.out.find('\n') - prefix.size());
}

std::string CliTest::write_file(const std::string& bytes) {
  // The process id separates test processes running side by side, the count separates the files of
  // one test.
  const auto path = std::filesystem::temp_directory_path() /
                    ("korvane-cli-test-" + std::to_string(getpid()) + "-" + std::to_string(files_.size()));
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  files_.push_back(path);
  return path.string();
}

}  // namespace korvane::test
