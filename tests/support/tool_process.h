#pragma once
// Runs the korvane command-line tool as a child process for whole-process
// tests: arguments, standard input, and bounded waits for what it writes.

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace korvane::test {

// Path of the built korvane tool (set by the build; KORVANE_TOOL_BINARY
// overrides it).
std::string tool_binary();

class ToolProcess : public ChildProcess {
 public:
  // Starts the tool with `args`. `input` is written to its standard input,
  // which is closed afterwards. KORVANE_PORT is removed from the child's
  // environment unless `env` sets it, so only --port chooses the server.
  // Throws std::runtime_error when no child can be started.
  explicit ToolProcess(const std::vector<std::string>& args, std::string input = {}, Environment env = {},
                       const Launch& launch = {});

  // Waits until standard output holds `count` complete lines.
  bool wait_for_out_lines(std::size_t count, std::chrono::milliseconds timeout = deadline);
};

struct ToolResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the tool to its end (SIGKILL after `timeout`).
ToolResult run_tool(const std::vector<std::string>& args, std::string input = {},
                    std::chrono::milliseconds timeout = 2 * deadline);

}  // namespace korvane::test
