/*
 * Assembles the tool's arguments and environment for the inherited start, and offers a one-call
 * run that waits for the exit and then collects the status and both outputs.
 */
#include "support/tool_process.h"

#include <cstdlib>

#include "support/log_line.h"

namespace korvane::test {

std::string tool_binary() {
  if (const char* path = std::getenv("KORVANE_TOOL_BINARY")) return path;
  return KORVANE_TOOL_PATH;
}

ToolProcess::ToolProcess(const std::vector<std::string>& args, std::string input, Environment env,
                         const Launch& launch) {
  // An entry without a value stands for removal. A key the caller passed, even an empty one, is
  // left alone.
  if (!env.contains("KORVANE_PORT")) env["KORVANE_PORT"] = std::nullopt;
  std::vector<std::string> argv{tool_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  start(std::move(argv), env, std::move(input), launch);
}

bool ToolProcess::wait_for_out_lines(std::size_t count, std::chrono::milliseconds timeout) {
  // Every line contains the empty text, so this counts all lines.
  LineCount any{""};
  return wait_until([&] { return this->count(any) >= count; }, timeout,
                    std::to_string(count) + " line(s) on standard output");
}

ToolResult run_tool(const std::vector<std::string>& args, std::string input, std::chrono::milliseconds timeout) {
  ToolProcess tool(args, std::move(input));
  const ExitStatus status = tool.wait_exit(timeout);
  return {status, tool.out(), tool.err()};
}

}  // namespace korvane::test
