#include "support/child_process.h"
#include "support/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace korvane::test {

namespace {

using Clock = std::chrono::steady_clock;

std::size_t count_lines_with(const std::string& text, const std::string& what) {
  std::size_t found = 0;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (std::string_view(text).substr(start, end - start).find(what) != std::string_view::npos) ++found;
  }
  return found;
}

}  // namespace

ChildProcess::ChildProcess(std::string binary, std::vector<std::string> args, ServerProcess::Environment env) {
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

  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // Nothing else of the test goes with the child.
    close_range(3, ~0U, 0);
    // The test runner may ignore or block signals; the child must not inherit that.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(binary.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  set_nonblocking(out_fd_);
  set_nonblocking(err_fd_);
}

ChildProcess::~ChildProcess() {
  if (!exit_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ChildProcess::pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  ::poll(fds, 2, static_cast<int>(wait.count()));
  drain(out_fd_, out_);
  drain(err_fd_, err_);
}

bool ChildProcess::running() {
  if (exit_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  exit_ = s;
  drain(out_fd_, out_);
  drain(err_fd_, err_);
  return false;
}

bool ChildProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout, std::size_t count) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    drain(err_fd_, err_);
    if (count_lines_with(err_, text) >= count) return true;
    if (!running()) return count_lines_with(err_, text) >= count;
    if (Clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds{20});
  }
}

std::vector<std::string> ChildProcess::err_lines() {
  drain(err_fd_, err_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = err_.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(err_.substr(start, end - start));
  }
  return lines;
}

std::string ChildProcess::err() {
  drain(err_fd_, err_);
  return err_;
}

std::string ChildProcess::out() {
  drain(out_fd_, out_);
  return out_;
}

void ChildProcess::signal(int signo) {
  if (!exit_) kill(pid_, signo);
}

ExitStatus ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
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

std::chrono::milliseconds ChildProcess::cpu_time() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields 14 and 15 (utime, stime) in clock ticks, counted after the
  // command name, which is in parentheses and may hold spaces.
  const std::size_t close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) throw std::runtime_error("cannot read /proc stat of " + std::to_string(pid_));
  std::istringstream fields(stat.substr(close_paren + 2));
  std::string field;
  long long utime = 0;
  long long stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds{(utime + stime) * 1000 / ticks};
}

ExitStatus run_to_end(const std::string& binary, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                      std::string* err) {
  ChildProcess child(binary, args);
  const ExitStatus status = child.wait_exit(timeout);
  if (err != nullptr) *err = child.err();
  return status;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "korvane-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  const std::string path = file(name);
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

}  // namespace korvane::test
