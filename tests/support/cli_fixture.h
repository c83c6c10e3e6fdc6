#pragma once
// A korvane-server for tests of the korvane tool, and the tool's commands
// aimed at it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "support/tool_process.h"

namespace korvane::test {

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // `args` aimed at the test's server, with a deadline that survives a loaded machine.
  std::vector<std::string> at_server(std::vector<std::string> args);

  ToolResult run(std::vector<std::string> args, std::string input = {});

  // Starts `korvane sub` and returns once it says its subscriptions are live.
  std::unique_ptr<ToolProcess> start_sub(std::vector<std::string> args, const ChildProcess::Launch& launch = {});

  // Publishes and expects success.
  void publish(std::vector<std::string> args, std::string input = {});

  // The key of a topic name, through `korvane topic`.
  std::string key_of(const std::string& name);

  // A file holding `bytes`, removed after the test.
  std::string write_file(const std::string& bytes);

  ServerProcess server_;
  std::vector<std::filesystem::path> files_;
};

}  // namespace korvane::test
