#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "support/log_line.h"

extern char** environ;

namespace korvane::test {

namespace {

using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Appends everything the pipe holds right now.
void drain(int fd, std::string& into) {
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<std::size_t>(n));
}

std::vector<std::string> complete_lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(text.substr(start, end - start));
  }
  return result;
}

// The test's environment with `env` applied, as "name=value" entries.
std::vector<std::string> environment_entries(const ChildProcess::Environment& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The last `count` lines of `text`, a line still being written included.
std::string tail_of(const std::string& text, std::size_t count) {
  std::size_t start = text.size();
  if (start > 0 && text.back() == '\n') --start;
  for (std::size_t taken = 0; taken < count && start > 0; ++taken) {
    const std::size_t newline = text.rfind('\n', start - 1);
    start = newline == std::string::npos ? 0 : newline;
  }
  return text.substr(start == 0 ? 0 : start + 1);
}

std::string seconds_of(std::chrono::milliseconds duration) {
  std::ostringstream text;
  text << static_cast<double>(duration.count()) / 1000.0 << " s";
  return text.str();
}

}  // namespace

// The children alive now, and what they say when an assertion fails: once
// per test, at its first failure, while they still run.
class ChildReport : public ::testing::EmptyTestEventListener {
 public:
  static ChildReport& instance() {
    // Owned by googletest once appended.
    static ChildReport* const report = [] {
      auto* listener = new ChildReport;
      ::testing::UnitTest::GetInstance()->listeners().Append(listener);
      return listener;
    }();
    return *report;
  }

  void add(ChildProcess* child) {
    const std::lock_guard lock(mutex_);
    children_.insert(child);
  }
  void remove(ChildProcess* child) {
    const std::lock_guard lock(mutex_);
    children_.erase(child);
  }

  void OnTestStart(const ::testing::TestInfo&) override { reported_ = false; }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed() || reported_) return;
    reported_ = true;
    const std::lock_guard lock(mutex_);
    for (ChildProcess* child : children_) child->report(std::cout);
    std::cout.flush();
  }

 private:
  std::mutex mutex_;
  std::set<ChildProcess*> children_;
  bool reported_ = false;
};

void ChildProcess::report(std::ostream& to) {
  constexpr std::size_t lines = 20;
  pump(none);
  to << "---- " << name_ << " (pid " << pid_ << (exit_ ? ", ended" : ", running") << ")\n";
  if (!waited_for_.empty()) to << "waited in vain for " << waited_for_ << "\n";
  for (const auto& [stream, text] : {std::pair{"standard output", &out_}, std::pair{"standard error", &err_}}) {
    if (text->empty()) {
      to << "(nothing on " << stream << ")\n";
      continue;
    }
    to << "last lines of its " << stream << ":\n" << tail_of(*text, lines);
    if (text->back() != '\n') to << "\n";
  }
}

void ChildProcess::start(std::vector<std::string> argv, const Environment& env, std::string input,
                         const Launch& launch) {
  std::vector<std::string> entries = environment_entries(env);
  // Built before the fork: the child only calls what is safe after it.
  const std::vector<char*> envp = pointers_to(entries);
  const std::vector<char*> args = pointers_to(argv);
  name_ = argv.at(0).substr(argv.at(0).rfind('/') + 1);

  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  const int output_file = launch.output_file ? open(launch.output_file->c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (launch.output_file && output_file < 0) throw std::runtime_error("cannot open " + *launch.output_file);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(output_file >= 0 ? output_file : out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // Nothing else of the test goes with the child, the pipes' other ends
    // included: a client socket or a port-holding socket it kept open would
    // be counted as the child's own, and a pipe end it held would never see
    // its end.
    close_range(3, ~0U, 0);
    // The test runner may ignore or block signals, and this test ignores
    // SIGPIPE; the child must not inherit that.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, launch.sigpipe_ignored ? SIG_IGN : SIG_DFL);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (output_file >= 0) close(output_file);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  set_nonblocking(in_fd_);
  set_nonblocking(out_fd_);
  set_nonblocking(err_fd_);
  // A child that exits without reading its input must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  input_ = std::move(input);
  input_stays_open_ = launch.input_stays_open;
  ChildReport::instance().add(this);
  pump(none);
}

ChildProcess::ChildProcess(std::string binary, const std::vector<std::string>& args, const Environment& env) {
  std::vector<std::string> argv{std::move(binary)};
  argv.insert(argv.end(), args.begin(), args.end());
  start(std::move(argv), env);
}

ChildProcess::~ChildProcess() {
  ChildReport::instance().remove(this);
  // A test ended by an exception reports only after its children are gone:
  // they say their piece on the way out.
  if (std::uncaught_exceptions() > 0 && pid_ > 0) report(std::cout);
  if (!exit_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {in_fd_, out_fd_, err_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::pump(std::chrono::milliseconds wait) {
  if (in_fd_ >= 0) {
    bool stopped_reading = false;
    while (written_ < input_.size()) {
      const ssize_t n = write(in_fd_, input_.data() + written_, input_.size() - written_);
      if (n < 0 && errno == EPIPE) stopped_reading = true;
      if (n <= 0) break;
      written_ += static_cast<std::size_t>(n);
    }
    // Closed once everything is written, so the child sees the end of its input.
    if ((written_ == input_.size() && !input_stays_open_) || stopped_reading) {
      close(in_fd_);
      in_fd_ = -1;
    }
  }
  // A negative descriptor is passed over by poll.
  const int out_fd = output_paused_ ? -1 : out_fd_;
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
  ::poll(fds, 3, static_cast<int>(wait.count()));
  if (out_fd >= 0) drain(out_fd, out_);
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
  // Output written just before the exit is read now.
  pump(none);
  return false;
}

bool ChildProcess::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                              const std::string& what, Patience patience) {
  auto until = Clock::now() + timeout;
  std::size_t written = out_.size() + err_.size();
  for (;;) {
    const bool alive = running();
    if (done()) return true;
    if (patience == Patience::while_writing && out_.size() + err_.size() > written) {
      written = out_.size() + err_.size();
      until = Clock::now() + timeout;
    }
    if (!alive || Clock::now() >= until) {
      if (!alive && !what.empty()) waited_for_ = what + ": the process ended first";
      if (alive && !what.empty()) {
        waited_for_ = what + (patience == Patience::while_writing ? ": nothing more written for " : ": not within ") +
                      seconds_of(timeout);
      }
      return false;
    }
    pump(20ms);
  }
}

std::size_t ChildProcess::count_matching(LineCount& lines, const std::function<bool(std::string_view)>& matches) const {
  const std::string_view out(out_);
  for (std::size_t end; (end = out.find('\n', lines.scanned)) != std::string_view::npos; lines.scanned = end + 1) {
    if (!matches(out.substr(lines.scanned, end - lines.scanned))) continue;
    if (lines.found++ == 0) lines.after_first = end + 1;
  }
  return lines.found;
}

std::size_t ChildProcess::count(LineCount& lines) const {
  return count_matching(lines, [&](std::string_view line) { return line.find(lines.text) != std::string_view::npos; });
}

void ChildProcess::signal(int signo) {
  if (!exit_) kill(pid_, signo);
}

bool ChildProcess::freeze(std::chrono::milliseconds timeout) {
  signal(SIGSTOP);
  const std::string stat_path = "/proc/" + std::to_string(pid_) + "/stat";
  return wait_until(
      [&] {
        // "PID (NAME) STATE …", where NAME may hold spaces and parentheses.
        std::ifstream in(stat_path);
        const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t name_end = stat.rfind(") ");
        return !exit_ && name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] == 'T';
      },
      timeout);
}

void ChildProcess::thaw() { signal(SIGCONT); }

ExitStatus ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= until) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exit_ = ExitStatus{std::nullopt, SIGKILL};
      break;
    }
    pump(10ms);
  }
  // Read what the pipes still hold after the exit.
  pump(none);
  return *exit_;
}

std::string ChildProcess::out() {
  pump(none);
  return out_;
}

std::string ChildProcess::err() {
  pump(none);
  return err_;
}

std::vector<std::string> ChildProcess::lines() { return complete_lines(out()); }

void ChildProcess::pause_output() { output_paused_ = true; }

bool ChildProcess::input_read() {
  pump(none);
  if (written_ < input_.size()) return false;
  if (in_fd_ < 0) return true;
  // A pipe tells how many bytes it holds at either end.
  int unread = 0;
  return ioctl(in_fd_, FIONREAD, &unread) == 0 && unread == 0;
}

void ChildProcess::close_input() {
  input_stays_open_ = false;
  pump(none);
}

void ChildProcess::resume_output() { output_paused_ = false; }

void ChildProcess::close_output() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

std::vector<std::string> ChildProcess::err_lines() { return complete_lines(err()); }

bool ChildProcess::wait_for_err(const std::string& text, std::chrono::milliseconds timeout, std::size_t count) {
  return wait_until([&] { return lines_containing(err_lines(), text) >= count; }, timeout,
                    std::to_string(count) + " line(s) of standard error holding \"" + text + "\"");
}

std::chrono::milliseconds ChildProcess::cpu_time() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  return std::chrono::milliseconds{(utime + stime) * 1000 / sysconf(_SC_CLK_TCK)};
}

ExitStatus run_to_end(const std::string& binary, const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                      std::string* err) {
  ChildProcess child(binary, args);
  const ExitStatus status = child.wait_exit(timeout);
  if (err != nullptr) *err = child.err();
  return status;
}

}  // namespace korvane::test
