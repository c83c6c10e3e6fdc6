#pragma once
// Real nats-server processes for whole-process tests: one node, or a
// cluster of several with routes to each other, each on free ports of
// 127.0.0.1 and configured by a file the test writes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace korvane::test {

// Path of nats-server (set by the build; NATS_SERVER_BINARY overrides it).
std::string nats_server_binary();

// How the nodes of a cluster prove themselves to each other.
struct RouteSecurity {
  // "user:password@" in every route URL, for a cluster whose
  // authorization asks for them.
  std::string credentials;
  // Added inside every node's cluster block (authorization, tls).
  std::string cluster_config;
};

class NatsCluster {
 public:
  // Starts `nodes` servers; `extra` is added to every node's configuration
  // (authorization, tls, max_payload…). With more than one node, each has
  // a route to every other. A node that finds one of its ports taken is
  // started again on others, a few times. Waits until every node serves
  // and, in a cluster, has a route to every other. Throws
  // std::runtime_error, with the servers' output, when that does not
  // happen within 20 s.
  explicit NatsCluster(std::size_t nodes = 1, const std::string& extra = {}, const RouteSecurity& routes = {});
  ~NatsCluster();
  NatsCluster(const NatsCluster&) = delete;
  NatsCluster& operator=(const NatsCluster&) = delete;

  std::size_t size() const { return ports_.size(); }
  std::uint16_t port(std::size_t node) const { return ports_.at(node); }
  // The port a node takes routes from other nodes on (in a cluster).
  std::uint16_t route_port(std::size_t node) const { return route_ports_.at(node); }
  // "nats://127.0.0.1:PORT", or with another scheme.
  std::string url(std::size_t node, const std::string& scheme = "nats") const;
  // The index of the node whose URL ends with ":PORT" as in `url`; size()
  // when none.
  std::size_t node_of(const std::string& url) const;

  // Ends a node at once, as a crash would, and waits for it to be gone.
  void kill(std::size_t node);
  ChildProcess& process(std::size_t node) { return *nodes_.at(node); }

 private:
  TempDir dir_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::uint16_t> route_ports_;
  std::vector<std::unique_ptr<ChildProcess>> nodes_;
};

}  // namespace korvane::test
