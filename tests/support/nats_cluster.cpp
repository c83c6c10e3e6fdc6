#include "support/nats_cluster.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/log_line.h"

namespace korvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// Ports are picked free and released before the node binds them: when
// another process takes one meanwhile, the node is started again.
constexpr int start_attempts = 5;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds{0},
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

std::string nats_server_binary() {
  if (const char* path = std::getenv("NATS_SERVER_BINARY")) return path;
  return NATS_SERVER_PATH;
}

NatsCluster::NatsCluster(std::size_t nodes, const std::string& extra, const RouteSecurity& routes) {
  const auto deadline = Clock::now() + std::chrono::seconds{20};
  // Nodes start one after the other, each with routes to the nodes before
  // it: every pair is joined (by its later node), and a node started again
  // on other ports changes no configuration that is already in use.
  for (std::size_t i = 0; i < nodes; ++i) {
    for (int attempt = 1;; ++attempt) {
      const std::uint16_t port = free_tcp_port();
      const std::uint16_t route_port = nodes > 1 ? free_tcp_port() : 0;
      std::string config = "listen: 127.0.0.1:" + std::to_string(port) + "\n";
      config += "server_name: node-" + std::to_string(i) + "\n";
      if (nodes > 1) {
        config += "cluster {\n  name: korvane-test\n  listen: 127.0.0.1:" + std::to_string(route_port) + "\n";
        config += routes.cluster_config + "\n";
        if (i > 0) {
          config += "  routes: [";
          const char* separator = " ";
          for (const std::uint16_t earlier : route_ports_) {
            config += separator + std::string("nats-route://") + routes.credentials + "127.0.0.1:" +
                      std::to_string(earlier);
            separator = ", ";
          }
          config += " ]\n";
        }
        config += "}\n";
      }
      config += extra + "\n";
      const std::string file = dir_.write("node-" + std::to_string(i) + ".conf", config);
      auto node = std::make_unique<ChildProcess>(nats_server_binary(), std::vector<std::string>{"-c", file});
      // A node of a cluster opens its route port after it says it is ready.
      const char* listening = nodes > 1 ? "Listening for route connections on" : "Server is ready";
      if (node->wait_for_err(listening, left_until(deadline))) {
        ports_.push_back(port);
        route_ports_.push_back(route_port);
        nodes_.push_back(std::move(node));
        break;
      }
      const bool port_taken = !node->running() && node->err().find("address already in use") != std::string::npos;
      if (!port_taken || attempt == start_attempts) {
        throw std::runtime_error("nats-server node " + std::to_string(i) + " did not start:\n" + node->err());
      }
    }
  }

  for (std::size_t i = 0; nodes > 1 && i < nodes; ++i) {
    // A route that both ends made is closed again on one of them: what
    // counts is the routes left.
    for (;;) {
      const auto lines = nodes_[i]->err_lines();
      const std::size_t created = lines_containing(lines, "Route connection created");
      const std::size_t closed = lines_containing(lines, "Router connection closed");
      if (created >= closed + (nodes - 1)) break;
      if (Clock::now() >= deadline || !nodes_[i]->running()) {
        throw std::runtime_error("nats-server node " + std::to_string(i) + " did not get its routes:\n" +
                                 nodes_[i]->err());
      }
      nodes_[i]->wait_for_err("Route connection created", std::chrono::milliseconds{50}, created + 1);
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
