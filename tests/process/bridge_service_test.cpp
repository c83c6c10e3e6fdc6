// The bridge as a service manager and an operator see it: what it tells
// systemd through the notify socket, the secret files it refuses, the
// name it gives its NATS connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/bridge_process.h"
#include "support/nats_cluster.h"
#include "support/server_process.h"
#include "support/temp_dir.h"

namespace korvane::test {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A notify socket as systemd makes one: a datagram socket that the child
// finds in NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot bind the notify socket " + path + ": " + std::strerror(errno));
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next datagram that holds `word`, waiting at most `timeout`.
  std::optional<std::string> next_with(const std::string& word, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd fd{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (::poll(&fd, 1, static_cast<int>(std::max<long long>(1, left))) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) continue;
      std::string datagram(buffer, static_cast<std::size_t>(got));
      if (datagram.find(word) != std::string::npos) return datagram;
    }
    return std::nullopt;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(BridgeService, TellsTheServiceManagerItIsReadyAliveAndCounting) {
  TempDir dir;
  NotifySocket notify(dir.file("notify"));
  NatsCluster nats;
  ServerProcess server;
  auto bridge = start_bridge(server.port(), nats.url(0), {"--topic", "news"},
                             {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "400000"}});
  const auto ready = notify.next_with("READY=1", bridge_deadline);
  ASSERT_TRUE(ready) << bridge->err();
  EXPECT_THAT(*ready, HasSubstr("STATUS=exported=0 imported=0 dropped=0"));
  EXPECT_TRUE(bridge->err().find("korvane-bridge: ready:") != std::string::npos) << "READY=1 before the ready line";

  // The watchdog is fed at half its interval, with the counters each time.
  for (int i = 0; i < 3; ++i) {
    const auto fed = notify.next_with("WATCHDOG=1", std::chrono::seconds{5});
    ASSERT_TRUE(fed) << bridge->err();
    EXPECT_THAT(*fed, HasSubstr("STATUS=exported="));
  }
  bridge->signal(SIGTERM);
  EXPECT_TRUE(notify.next_with("STOPPING=1", bridge_deadline)) << bridge->err();
  EXPECT_EQ(bridge->wait_exit(bridge_deadline).code, 0) << bridge->err();
}

// Each refused before anything connects, at once: no NATS or Korvane
// server is there to wait for, and /dev/zero would never end.
TEST(BridgeService, RefusesSecretFilesUnfitForASecretAtOnce) {
  TempDir dir;
  const std::string readable = dir.write("token-0644", "t0ken\n");
  ::chmod(readable.c_str(), 0644);
  const std::string large = dir.write("token-large", std::string(5000, 't'));
  ::chmod(large.c_str(), 0600);
  struct Case {
    std::string file;
    std::string reason;
  };
  for (const Case& c : {Case{readable, "can be read by others (mode 0644)"}, Case{"/dev/zero", "is not a regular file"},
                        Case{large, "is larger than 4 KiB"}}) {
    SCOPED_TRACE(c.file);
    const auto start = Clock::now();
    auto bridge = start_bridge(1, "nats://127.0.0.1:1", {"--topic", "news", "--nats-token-file", c.file});
    EXPECT_EQ(bridge->wait_exit(bridge_deadline).code, 1) << bridge->err();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds{10});
    const auto lines = bridge->err_lines();
    ASSERT_EQ(lines.size(), 1u) << bridge->err();
    EXPECT_EQ(lines[0], "korvane-bridge: the NATS token file " + c.file + " " + c.reason +
                            (c.file == readable ? ": make it readable by its owner only (chmod 600)" : "") +
                            (c.file == large ? ": it cannot be a password or token" : ""));
  }
}

// In the NATS server's view (its trace of each CONNECT), each bridge is
// named for its host and its Korvane server.
TEST(BridgeService, NamesItsNatsConnectionForItsHostAndServer) {
  NatsCluster nats(1, "trace: true");
  ServerProcess server;
  auto bridge = start_bridge(server.port(), nats.url(0), {"--topic", "news"});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::string name = std::string("\"name\":\"korvane-bridge@") + host + " (Korvane 127.0.0.1:" +
                           std::to_string(server.port()) + ")\"";
  EXPECT_TRUE(nats.process(0).wait_for_err(name, bridge_deadline)) << nats.process(0).err();
  EXPECT_EQ(stop_bridge(*bridge, SIGTERM).code, 0) << bridge->err();
}

}  // namespace
}  // namespace korvane::test
