// The client registry: ids, the connect and disconnect lines, the
// connect-ordered client list and the limit of eight clients.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "enet_support/startup.h"
#include "server/logging.h"
#include "server/server.h"
#include "support/clients.h"
#include "support/server_process.h"

namespace korvane::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Connects and waits for an answer from the server, which it gives only
// after it has registered the client.
Connection join(std::uint16_t port) {
  Connection client = connect_to(port);
  client.sync("probe", deadline);
  return client;
}

// The connect and disconnect lines written so far, in order.
std::vector<std::string> registry_lines(ServerProcess& server) {
  std::vector<std::string> result;
  for (const std::string& message : server.messages()) {
    if (message.starts_with("Client ") &&
        (message.ends_with(" connected") || message.ends_with(" disconnected"))) {
      result.push_back(message);
    }
  }
  return result;
}

// --- As the log shows it ----------------------------------------------------

TEST(ClientIds, CountUpAndAreNotReusedByAReconnect) {
  ServerProcess server(ServerProcess::Environment{{"QUILL_LOG_LEVEL", std::nullopt}});
  Connection first = join(server.port());
  Connection second = join(server.port());
  first.disconnect(deadline);
  first = join(server.port());
  second.disconnect(deadline);
  first.disconnect(deadline);
  ASSERT_TRUE(server.wait_for_line("Client 3 disconnected", deadline));

  EXPECT_THAT(registry_lines(server),
              ElementsAre("Client 1 connected", "Client 2 connected", "Client 1 disconnected", "Client 3 connected",
                          "Client 2 disconnected", "Client 3 disconnected"));
}

// The host has eight peer slots: a ninth connection attempt gets no answer
// at all, is not logged and uses up no id, and the eight go on as before.
TEST(ClientCapacity, NinthClientIsNotAnswered) {
  ServerProcess server(ServerProcess::Environment{{"QUILL_LOG_LEVEL", std::nullopt}});
  std::vector<Connection> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(join(server.port()));
  ASSERT_TRUE(server.wait_for_line("Client 8 connected", deadline));

  EXPECT_THROW(Connection::connect("127.0.0.1", server.port(), 2s), korvane::Error);

  for (Connection& client : clients) EXPECT_NO_THROW(client.sync("still here", deadline));
  EXPECT_THAT(registry_lines(server), Not(Contains("Client 9 connected")));

  for (Connection& client : clients) client.disconnect(deadline);
  ASSERT_TRUE(server.wait_for_line("Client 8 disconnected", deadline));
  Connection later = join(server.port());
  EXPECT_TRUE(server.wait_for_line("Client 9 connected", deadline));
}

// --- As the server holds it -------------------------------------------------

class InProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    start_logging();
    korvane::enet::initialize_once();
  }
};
[[maybe_unused]] const auto* const in_process = ::testing::AddGlobalTestEnvironment(new InProcess);

// A server on a system-chosen port, polled by a thread of its own. The
// server is single-threaded, so its state is read only while that thread is
// stopped; a stop lets the poll under way finish first.
class PolledServer {
 public:
  PolledServer() : port_(server_.bound_port()) { start(); }
  ~PolledServer() { stop(); }

  std::uint16_t port() const { return port_; }

  std::vector<ClientId> client_ids() {
    stop();
    std::vector<ClientId> ids = server_.client_ids();
    start();
    return ids;
  }

 private:
  void start() {
    stopping_ = false;
    thread_ = std::thread([this] {
      while (!stopping_.load()) server_.poll();
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
  }

  Server server_{0};
  std::uint16_t port_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Leaving clients are taken out of the list without disturbing the order of
// those that stay, wherever they stand in it.
TEST(ClientList, KeepsConnectOrderWhenClientsLeave) {
  PolledServer server;
  ASSERT_NE(server.port(), 0);
  Connection one = join(server.port());
  Connection two = join(server.port());
  Connection three = join(server.port());
  Connection four = join(server.port());
  EXPECT_THAT(server.client_ids(), ElementsAre(1, 2, 3, 4));

  two.disconnect(deadline);
  EXPECT_THAT(server.client_ids(), ElementsAre(1, 3, 4));

  Connection five = join(server.port());
  EXPECT_THAT(server.client_ids(), ElementsAre(1, 3, 4, 5));

  one.disconnect(deadline);
  EXPECT_THAT(server.client_ids(), ElementsAre(3, 4, 5));

  for (Connection* client : {&three, &four, &five}) client->disconnect(deadline);
  EXPECT_THAT(server.client_ids(), IsEmpty());

  // Topics belong to the server, not to the clients that named them.
  Connection six = join(server.port());
  EXPECT_EQ(six.topic_key("probe", deadline), 1u);
  EXPECT_THAT(server.client_ids(), ElementsAre(6));
}

}  // namespace
}  // namespace korvane::test
