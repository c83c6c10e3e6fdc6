#include "support/tool_process.h"
#include "support/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace korvane::test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string tool_binary() {
  if (const char* path = std::getenv("KORVANE_TOOL_BINARY")) return path;
  return KORVANE_TOOL_PATH;
}

ToolProcess::ToolProcess(const std::vector<std::string>& args, std::string input, ServerProcess::Environment env)
    : input_(std::move(input)) {
  if (!env.contains("KORVANE_PORT")) env["KORVANE_PORT"] = std::nullopt;
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::string binary = tool_binary();
  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    // The test runner may ignore or block SIGINT; the tool must not inherit that.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  set_nonblocking(in_fd_);
  set_nonblocking(out_fd_);
  set_nonblocking(err_fd_);
  // A child that exits without reading its input must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  pump(std::chrono::milliseconds{0});
}

ToolProcess::~ToolProcess() {
  if (!exit_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void ToolProcess::pump(std::chrono::milliseconds wait) {
  if (in_fd_ >= 0) {
    bool stopped_reading = false;
    while (written_ < input_.size()) {
      const ssize_t n = write(in_fd_, input_.data() + written_, input_.size() - written_);
      if (n < 0 && errno == EPIPE) stopped_reading = true;
      if (n <= 0) break;
      written_ += static_cast<std::size_t>(n);
    }
    // Closed once everything is written, so the child sees the end of its input.
    if (written_ == input_.size() || stopped_reading) {
      close(in_fd_);
      in_fd_ = -1;
    }
  }
  pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
  ::poll(fds, in_fd_ >= 0 ? 3 : 2, static_cast<int>(wait.count()));
  drain(out_fd_, out_);
  drain(err_fd_, err_);
}

bool ToolProcess::running() {
  if (exit_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  exit_ = s;
  pump(std::chrono::milliseconds{0});
  return false;
}

bool ToolProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Whatever was written before an exit has been read once running() says so.
    const bool alive = running();
    // Only complete lines count: the text may be the start of one still being written.
    const std::size_t end = err_.rfind('\n');
    if (end != std::string::npos && err_.substr(0, end).find(text) != std::string::npos) return true;
    if (!alive || Clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds{20});
  }
}

bool ToolProcess::wait_for_out_lines(std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const bool alive = running();
    if (static_cast<std::size_t>(std::count(out_.begin(), out_.end(), '\n')) >= count) return true;
    if (!alive || Clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds{20});
  }
}

void ToolProcess::signal(int signo) {
  if (!exit_) kill(pid_, signo);
}

ExitStatus ToolProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exit_ = ExitStatus{std::nullopt, SIGKILL};
      break;
    }
    pump(std::chrono::milliseconds{10});
  }
  pump(std::chrono::milliseconds{0});
  return *exit_;
}

std::string ToolProcess::out() {
  pump(std::chrono::milliseconds{0});
  return out_;
}

std::string ToolProcess::err() {
  pump(std::chrono::milliseconds{0});
  return err_;
}

ToolResult run_tool(const std::vector<std::string>& args, std::string input, std::chrono::milliseconds timeout) {
  ToolProcess tool(args, std::move(input));
  const ExitStatus status = tool.wait_exit(timeout);
  return {status, tool.out(), tool.err()};
}

}  // namespace korvane::test
