#include "support/server_process.h"
#include "support/pipes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvane::test {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::string server_binary() {
  if (const char* path = std::getenv("KORVANE_SERVER_BINARY")) return path;
  return KORVANE_SERVER_PATH;
}

ServerProcess::ServerProcess(Environment env, std::string binary) {
  if (!env.contains("KORVANE_PORT")) {
    port_ = free_udp_port();
    env["KORVANE_PORT"] = std::to_string(port_);
  } else if (env["KORVANE_PORT"]) {
    try {
      port_ = static_cast<std::uint16_t>(std::stoi(*env["KORVANE_PORT"]));
    } catch (const std::exception&) {
      port_ = 0;
    }
  }

  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) entries.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) entries.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[0]);
    close(err_pipe[1]);
    // Nothing else of the test goes with the server: a client socket or a
    // port-holding socket it kept open would be counted as the server's own.
    close_range(3, ~0U, 0);
    // The test runner may ignore or block SIGINT; the server must not inherit that.
    ::signal(SIGINT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char* argv[] = {binary.data(), nullptr};
    execve(binary.c_str(), argv, envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  set_nonblocking(out_fd_);
  set_nonblocking(err_fd_);
}

ServerProcess::~ServerProcess() {
  if (!exit_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void ServerProcess::pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  ::poll(fds, 2, static_cast<int>(wait.count()));
  drain(out_fd_, out_);
  drain(err_fd_, err_);
}

bool ServerProcess::running() {
  if (exit_) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    exit_ = s;
    drain(out_fd_, out_);
    drain(err_fd_, err_);
    return false;
  }
  return true;
}

bool ServerProcess::wait_for_lines(const std::string& text, std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t found = 0;
    for (const auto& line : lines()) {
      if (line.find(text) != std::string::npos) ++found;
    }
    if (found >= count) return true;
    if (Clock::now() >= deadline) return false;
    if (!running()) {
      pump(std::chrono::milliseconds{0});
      // Output written just before the exit has been read by now.
      std::size_t last = 0;
      for (const auto& line : lines()) {
        if (line.find(text) != std::string::npos) ++last;
      }
      return last >= count;
    }
    pump(std::chrono::milliseconds{20});
  }
}

bool ServerProcess::wait_for_line(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for_lines(text, 1, timeout);
}

bool ServerProcess::wait_until_serving(std::chrono::milliseconds timeout) {
  return wait_for_line("Server started on port", timeout);
}

void ServerProcess::signal(int signo) {
  if (!exit_) kill(pid_, signo);
}

ExitStatus ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      exit_ = ExitStatus{std::nullopt, SIGKILL};
      break;
    }
    pump(std::chrono::milliseconds{10});
  }
  // Read what the pipes still hold after the exit.
  pump(std::chrono::milliseconds{0});
  return *exit_;
}

std::vector<std::string> ServerProcess::lines() {
  drain(out_fd_, out_);
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t end; (end = out_.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(out_.substr(start, end - start));
  }
  return result;
}

std::string ServerProcess::out() {
  drain(out_fd_, out_);
  return out_;
}

std::string ServerProcess::err() {
  drain(err_fd_, err_);
  return err_;
}

std::string message_of(const std::string& line) {
  // time [tid] location LOG_level logger message: the level is padded to 9
  // characters and the logger to 12, so the message starts 27 characters
  // after "LOG_".
  const std::size_t bracket = line.find("] ");
  const std::size_t level = bracket == std::string::npos ? bracket : line.find(" LOG_", bracket);
  if (level == std::string::npos || line.size() < level + 1 + 27) return line;
  return line.substr(level + 1 + 27);
}

}  // namespace korvane::test
