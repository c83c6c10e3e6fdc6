#include "support/nats_cluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace korvane::test {

namespace {

using Clock = std::chrono::steady_clock;

std::size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
  std::size_t found = 0;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) ++found;
  }
  return found;
}

}  // namespace

std::uint16_t free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

std::string nats_server_binary() {
  if (const char* path = std::getenv("NATS_SERVER_BINARY")) return path;
  return NATS_SERVER_PATH;
}

NatsCluster::NatsCluster(std::size_t nodes, const std::string& extra) {
  std::vector<std::uint16_t> route_ports;
  for (std::size_t i = 0; i < nodes; ++i) {
    ports_.push_back(free_tcp_port());
    route_ports.push_back(free_tcp_port());
  }
  for (std::size_t i = 0; i < nodes; ++i) {
    std::string config = "listen: 127.0.0.1:" + std::to_string(ports_[i]) + "\n";
    config += "server_name: node-" + std::to_string(i) + "\n";
    if (nodes > 1) {
      config += "cluster {\n  name: korvane-test\n  listen: 127.0.0.1:" + std::to_string(route_ports[i]) + "\n  routes: [";
      const char* separator = " ";
      for (std::size_t j = 0; j < nodes; ++j) {
        if (j == i) continue;
        config += separator + std::string("nats-route://127.0.0.1:") + std::to_string(route_ports[j]);
        separator = ", ";
      }
      config += " ]\n}\n";
    }
    config += extra + "\n";
    const std::string file = dir_.write("node-" + std::to_string(i) + ".conf", config);
    nodes_.push_back(std::make_unique<ChildProcess>(nats_server_binary(), std::vector<std::string>{"-c", file}));
  }

  const auto deadline = Clock::now() + std::chrono::seconds{20};
  for (std::size_t i = 0; i < nodes; ++i) {
    bool ready = nodes_[i]->wait_for_err("Server is ready", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    // A duplicate route (both ends dialled each other) is made and closed
    // again; what counts is the routes left.
    while (ready && nodes > 1) {
      const auto lines = nodes_[i]->err_lines();
      if (lines_with(lines, "Route connection created") - lines_with(lines, "Router connection closed") >= nodes - 1) break;
      if (Clock::now() >= deadline || !nodes_[i]->running()) ready = false;
      else nodes_[i]->wait_for_err("Route connection created", std::chrono::milliseconds{50}, lines_with(lines, "Route connection created") + 1);
    }
    if (!ready) {
      throw std::runtime_error("nats-server node " + std::to_string(i) + " did not get ready:\n" + nodes_[i]->err());
    }
  }
}

NatsCluster::~NatsCluster() = default;

std::string NatsCluster::url(std::size_t node, const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port(node));
}

std::size_t NatsCluster::node_of(const std::string& url) const {
  for (std::size_t i = 0; i < ports_.size(); ++i) {
    const std::string suffix = ":" + std::to_string(ports_[i]);
    if (url.size() >= suffix.size() && url.compare(url.size() - suffix.size(), suffix.size(), suffix) == 0) return i;
  }
  return ports_.size();
}

void NatsCluster::kill(std::size_t node) {
  nodes_.at(node)->signal(SIGKILL);
  nodes_.at(node)->wait_exit();
}

}  // namespace korvane::test
