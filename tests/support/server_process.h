#pragma once
// Runs korvane-server as a child process for whole-process tests: chosen
// environment, captured standard output and error, bounded waits for log
// lines, signals and the exit status.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

using namespace std::chrono_literals;

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

// Path of the built korvane-server (set by the build).
std::string server_binary();

// The exit of a child: its status if it exited, its signal if one ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};

class ServerProcess {
 public:
  // Environment changes for the child: a value sets a variable, nullopt
  // removes it. The child inherits everything else.
  using Environment = std::map<std::string, std::optional<std::string>>;

  // Starts the server on a free port (KORVANE_PORT is set to it unless
  // `env` says otherwise).
  explicit ServerProcess(Environment env = {}, std::string binary = server_binary());
  ~ServerProcess();  // SIGKILL if still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Waits until standard output holds a line containing `text`, reading as
  // it goes. False when the deadline passes or the process has ended first.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds timeout = 10s);
  // Waits for the start line.
  bool wait_until_serving(std::chrono::milliseconds timeout = 10s);
  // Waits until `count` lines containing `text` have been written.
  bool wait_for_lines(const std::string& text, std::size_t count, std::chrono::milliseconds timeout = 10s);

  void signal(int signo);
  // Waits for the exit (bounded); kills with SIGKILL when the deadline passes.
  ExitStatus wait_exit(std::chrono::milliseconds timeout = 10s);
  bool running();

  // Everything read so far (stdout split into lines without their line feed).
  std::vector<std::string> lines();
  std::string out();
  std::string err();

 private:
  void pump(std::chrono::milliseconds wait);

  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ExitStatus> exit_;
};

// The message part of a log line (after the fixed prefix), or the whole
// line when it does not have the server's prefix.
std::string message_of(const std::string& line);

}  // namespace korvane::test
