#pragma once
// Runs the korvane command-line tool as a child process for whole-process
// tests: arguments, standard input, captured standard output and error,
// bounded waits, signals and the exit status.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace korvane::test {

// Path of the built korvane tool (set by the build).
std::string tool_binary();

class ToolProcess {
 public:
  // Starts the tool with `args`. `input` is written to its standard input,
  // which is closed afterwards. KORVANE_PORT is removed from the child's
  // environment unless `env` sets it, so only --port chooses the server.
  explicit ToolProcess(const std::vector<std::string>& args, std::string input = {},
                       ServerProcess::Environment env = {});
  ~ToolProcess();  // SIGKILL if still running
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  // Waits until a complete line of standard error holds `text`. False when the deadline
  // passes or the process has ended without writing it.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Waits until standard output holds `count` complete lines.
  bool wait_for_out_lines(std::size_t count, std::chrono::milliseconds timeout = 10s);

  void signal(int signo);
  // Waits for the exit (bounded); kills with SIGKILL when the deadline passes.
  ExitStatus wait_exit(std::chrono::milliseconds timeout = 20s);

  std::string out();
  std::string err();

 private:
  bool running();
  void pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string input_;
  std::size_t written_ = 0;
  std::string out_;
  std::string err_;
  std::optional<ExitStatus> exit_;
};

struct ToolResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the tool to its end (SIGKILL after `timeout`).
ToolResult run_tool(const std::vector<std::string>& args, std::string input = {},
                    std::chrono::milliseconds timeout = 20s);

}  // namespace korvane::test
