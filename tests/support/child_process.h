#pragma once
// Runs any program as a child process for whole-process tests (nats-server,
// korvane-bridge, openssl): arguments, environment changes, captured
// standard output and error, bounded waits for lines, signals, the exit
// status and the CPU time it has used.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace korvane::test {

class ChildProcess {
 public:
  // Starts `binary` with `args`. `env` changes the environment the child
  // inherits, as for ServerProcess. Standard input is /dev/null.
  ChildProcess(std::string binary, std::vector<std::string> args, ServerProcess::Environment env = {});
  ~ChildProcess();  // SIGKILL if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Waits until `count` complete lines of standard error hold `text`. False
  // when the deadline passes or the process has ended without writing them.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = 20s, std::size_t count = 1);
  // Complete lines of standard error read so far, without their line feed.
  std::vector<std::string> err_lines();
  std::string err();
  std::string out();

  void signal(int signo);
  // Waits for the exit (bounded); kills with SIGKILL when the deadline passes.
  ExitStatus wait_exit(std::chrono::milliseconds timeout = 20s);
  bool running();
  // User and system CPU time of all its threads so far.
  std::chrono::milliseconds cpu_time() const;

 private:
  void pump(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ExitStatus> exit_;
};

// Runs `binary` with `args` to its end (SIGKILL after `timeout`).
ExitStatus run_to_end(const std::string& binary, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = 30s, std::string* err = nullptr);

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `contents` to file(name) and returns its path.
  std::string write(const std::string& name, const std::string& contents) const;

 private:
  std::string path_;
};

}  // namespace korvane::test
