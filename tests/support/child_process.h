#pragma once
// A child process for whole-process tests: started with chosen arguments,
// environment and standard input, its standard output and error captured
// without blocking, bounded waits, signals and the exit status. The server
// and tool children are built on it; it knows neither.
//
// When an assertion fails, every child still running prints what the test
// last waited for in vain and the last lines it wrote, so a failure on a
// machine nobody can log into can be read from the test's output alone.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/waits.h"

namespace korvane::test {

// The exit of a child: its status if it exited, its signal if one ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
};

// How the child starts, beyond its arguments and environment.
struct ChildLaunch {
  // Standard output goes to this file (opened for writing, e.g.
  // /dev/full) instead of a pipe that the test reads.
  std::optional<std::string> output_file;
  // SIGPIPE ignored, as a service manager starts programs.
  bool sigpipe_ignored = false;
  // Standard input stays open once the input is written, as a pipe from
  // `tail -f` does, until close_input().
  bool input_stays_open = false;
};

class ChildProcess {
 public:
  // Environment changes for the child: a value sets a variable, nullopt
  // removes it. The child inherits everything else.
  using Environment = std::map<std::string, std::optional<std::string>>;

  using Launch = ChildLaunch;

  // Starts `binary` with `args`, the test's environment changed by `env`,
  // and empty standard input (see start()). For programs that need nothing
  // more of the test (nats-server, korvane-bridge, openssl).
  ChildProcess(std::string binary, const std::vector<std::string>& args, const Environment& env = {});
  ~ChildProcess();  // SIGKILL if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Sends `signo`; nothing once the child has exited.
  void signal(int signo);
  // Stops the child with SIGSTOP and waits until it is stopped: false when
  // `timeout` passes first or it has exited. thaw() lets it go on.
  bool freeze(std::chrono::milliseconds timeout = deadline);
  void thaw();
  // Waits for the exit, reading the output as it goes; kills with SIGKILL
  // when `timeout` passes. The default leaves room for a child whose own
  // waits last up to `deadline`.
  ExitStatus wait_exit(std::chrono::milliseconds timeout = 2 * deadline);
  // False once the child has exited; everything it wrote has been read by then.
  bool running();

  // Everything read so far, whole or split into complete lines without
  // their line feed (a line still being written is left out).
  std::string out();
  std::string err();
  std::vector<std::string> lines();
  std::vector<std::string> err_lines();

  // Waits until `count` complete lines of standard error hold `text`.
  // False when `timeout` passes or the child has ended without writing them.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout = deadline, std::size_t count = 1);

  // User and system CPU time of all its threads so far.
  std::chrono::milliseconds cpu_time() const;

  // The test as the reader of standard output: it can stop reading (the
  // child's writes then fill the pipe and block), read again, or close its
  // end for good (the child's writes then fail with EPIPE).
  void pause_output();
  void resume_output();
  void close_output();
  // Ends standard input (for a child started with input_stays_open).
  void close_input();
  // True once the child has read all of its input (for a child started
  // with input_stays_open, whose input pipe is still open).
  bool input_read();

 protected:
  ChildProcess() = default;

  // Starts `argv` (argv[0] is the program's path) with the test's
  // environment changed by `env`. `input` is written to its standard input,
  // which is closed once everything is written. The child takes nothing
  // else of the test: descriptors from 3 up are closed, SIGINT and SIGPIPE
  // have their default action (unless `launch` says otherwise) and no
  // signal is blocked. A program that cannot be run exits 127. Throws
  // std::runtime_error when no child can be started.
  void start(std::vector<std::string> argv, const Environment& env, std::string input = {}, const Launch& launch = {});

  // How a wait's timeout is counted: from the start of the wait, or from
  // the last output the child wrote, for a child that is expected to keep
  // writing (a server logging a long series of events) and may do so
  // slowly on a loaded machine.
  enum class Patience { from_start, while_writing };

  // Reads (and writes the input) until `done` holds: true then. False when
  // `timeout` passes, or when the child has exited and everything it wrote
  // still leaves `done` false. `what` says what the test waits for: it is
  // reported if a later assertion fails.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, const std::string& what = {},
                  Patience patience = Patience::from_start);

  // Complete lines of standard output that hold a text, counted across
  // calls of count(): each looks only at what arrived since the last, so a
  // wait on a long log costs no more than reading it once.
  struct LineCount {
    std::string text;
    std::size_t scanned = 0;  // bytes of output looked at
    std::size_t found = 0;
    std::size_t after_first = 0;  // where the line after the first one found starts
  };
  std::size_t count(LineCount& lines) const;
  // The same for lines whose whole text satisfies `matches`.
  std::size_t count_matching(LineCount& lines, const std::function<bool(std::string_view)>& matches) const;

 private:
  void pump(std::chrono::milliseconds wait);
  friend class ChildReport;
  void report(std::ostream& to);

  std::string name_;
  std::string waited_for_;  // the last wait that ran out, if any
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool output_paused_ = false;
  bool input_stays_open_ = false;
  std::string input_;
  std::size_t written_ = 0;
  std::string out_;
  std::string err_;
  std::optional<ExitStatus> exit_;
};

// Runs `binary` with `args` to its end (SIGKILL after `timeout`); its
// standard error goes to `err` when given.
ExitStatus run_to_end(const std::string& binary, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout = 3 * deadline, std::string* err = nullptr);

}  // namespace korvane::test
