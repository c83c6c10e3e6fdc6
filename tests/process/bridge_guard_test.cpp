// What a bridge refuses at start, and how it proves who it talks to: a
// second bridge on the same Korvane server, NATS credentials, TLS.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <crypt.h>
#include <signal.h>

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/bridge_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/nats_client.h"
#include "support/nats_cluster.h"
#include "support/log_line.h"
#include "support/ports.h"
#include "support/server_process.h"

namespace korvane::test {
namespace {

using ::testing::HasSubstr;

// The environment a process started with, as /proc shows it to others.
std::string environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BridgeGuard, ASecondBridgeOnTheSameServerStopsWithItsError) {
  NatsCluster nats;
  ServerProcess server;
  auto first = start_bridge(server.port(), nats.url(0), {"--topic", "news"});
  ASSERT_TRUE(wait_ready(*first)) << first->err();

  auto second = start_bridge(server.port(), nats.url(0), {"--topic", "news"});
  const ExitStatus status = second->wait_exit(bridge_deadline);
  // A status of its own, which the unit does not restart.
  EXPECT_EQ(status.code, 3) << second->err();
  EXPECT_THAT(second->err(), HasSubstr("already bridges Korvane at 127.0.0.1:" + std::to_string(server.port()) +
                                       ": two bridges on one server would forward each other's messages forever"));
  EXPECT_THAT(second->err_lines().back(), HasSubstr("final status:"));

  // The first goes on, and says what it saw.
  EXPECT_TRUE(first->wait_for_err("announced itself on Korvane at", bridge_deadline)) << first->err();
  EXPECT_TRUE(first->running());
  EXPECT_EQ(stop_bridge(*first, SIGTERM).code, 0) << first->err();
}

// While A streams to B, a second bridge started on server B (three times,
// as a service manager would restart it) is turned away before it takes
// anything from either side: neither end sees a duplicate.
TEST(BridgeGuard, ASecondBridgeTurnedAwayForwardsNothing) {
  NatsCluster nats;
  ServerProcess server_a;
  ServerProcess server_b;
  auto bridge_a = start_bridge(server_a.port(), nats.url(0), {"--topic", "stream"});
  auto bridge_b = start_bridge(server_b.port(), nats.url(0), {"--topic", "stream"});
  ASSERT_TRUE(wait_ready(*bridge_a)) << bridge_a->err();
  ASSERT_TRUE(wait_ready(*bridge_b)) << bridge_b->err();
  Connection publisher = connect_to(server_a.port());
  Connection watcher_a = connect_to(server_a.port());
  Connection watcher_b = connect_to(server_b.port());
  for (Connection* watcher : {&watcher_a, &watcher_b}) {
    watcher->subscribe("stream", bridge_deadline);
    watcher->sync(bridge_deadline);
  }
  ASSERT_TRUE(wait_until_through(publisher, watcher_b, "stream"));
  const TopicKey key = publisher.topic_key("stream", bridge_deadline);

  // Every payload exactly once and in order at both ends: at A, the
  // publisher's own server, a second copy could only be an echo.
  std::uint64_t sent = 0;
  std::uint64_t next_at_a = 0;
  std::uint64_t next_at_b = 0;
  std::uint64_t delivered_at_b = 1;  // the probe that came through
  const auto take = [](Connection& watcher, std::uint64_t& next, std::uint64_t* delivered) {
    auto wait = std::chrono::milliseconds{5};
    while (auto delivery = watcher.receive(wait)) {
      wait = std::chrono::milliseconds{0};
      if (delivered != nullptr) ++*delivered;
      const std::string payload = text_of(delivery->payload);
      if (payload == "probe") continue;
      ASSERT_EQ(payload, "m " + std::to_string(next)) << "duplicated or reordered";
      ++next;
    }
  };
  const auto drain = [&] {
    take(watcher_b, next_at_b, &delivered_at_b);
    take(watcher_a, next_at_a, nullptr);
    publisher.process();
  };
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto second = start_bridge(server_b.port(), nats.url(0), {"--topic", "stream"});
    while (second->running()) {
      for (int i = 0; i < 20; ++i) publisher.publish(key, "m " + std::to_string(sent++));
      drain();
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(second->wait_exit(bridge_deadline).code, 3) << second->err();
    EXPECT_THAT(second->err(), ::testing::Not(HasSubstr("ready:")));
  }
  publisher.publish(key, "m " + std::to_string(sent++));
  const auto deadline = std::chrono::steady_clock::now() + bridge_deadline;
  while ((next_at_a < sent || next_at_b < sent) && std::chrono::steady_clock::now() < deadline) {
    drain();
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(next_at_b, sent) << bridge_b->err();
  EXPECT_EQ(next_at_a, sent);
  // Nothing more, however long one waits: a marker after the stream.
  publisher.publish(key, "marker");
  for (Connection* watcher : {&watcher_a, &watcher_b}) {
    const auto marker = watcher->receive(bridge_deadline);
    ASSERT_TRUE(marker);
    EXPECT_EQ(text_of(marker->payload), "marker");
  }
  ++delivered_at_b;
  EXPECT_EQ(stop_bridge(*bridge_b, SIGTERM).code, 0) << bridge_b->err();
  EXPECT_EQ(final_counters(*bridge_b).at("imported"), delivered_at_b) << bridge_b->err();
}

// Anyone may publish on the announcement topic: replies that answer no
// announcement of the running bridge's, and a flood of hellos, neither stop
// it nor fill its log.
TEST(BridgeGuard, ASpoofedAnnouncementDoesNotStopARunningBridge) {
  NatsCluster nats;
  ServerProcess server;
  auto bridge = start_bridge(server.port(), nats.url(0), {"--topic", "news"});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  Connection spoofer = connect_to(server.port());
  const TopicKey announcements = spoofer.topic_key("korvane.bridge", bridge_deadline);
  for (const std::string& payload :
       {std::string("korvane-bridge here 0000000000000000 x"),
        std::string("korvane-bridge here 0000000000000000 0000000000000000 running x"),
        std::string("korvane-bridge here 0000000000000000 0000000000000000 starting x")}) {
    spoofer.publish(announcements, payload);
  }
  constexpr int flood = 5000;
  for (int i = 0; i < flood; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i + 1);
    spoofer.publish(announcements, "korvane-bridge hello " + std::string(id) + " 0000000000000001 spoof");
    if (i % 100 == 0) spoofer.sync(bridge_deadline);
  }
  spoofer.sync(bridge_deadline);

  // Still forwarding, after every spoof has reached it.
  NatsClient watcher(nats.url(0));
  watcher.subscribe("korvane.news");
  spoofer.publish("news", "still here", bridge_deadline);
  const auto message = watcher.next(bridge_deadline);
  ASSERT_TRUE(message) << bridge->err();
  EXPECT_EQ(message->payload, "still here");
  EXPECT_TRUE(bridge->running());
  EXPECT_EQ(stop_bridge(*bridge, SIGTERM).code, 0) << bridge->err();
  // A line a second at most for each kind, with the count.
  const auto lines = bridge->err_lines();
  EXPECT_LT(lines.size(), 30u) << bridge->err();
  std::uint64_t answered = 0;
  for (const auto& line : lines) {
    if (line.find("announced itself on Korvane") != std::string::npos) ++answered;
    std::uint64_t more = 0;
    if (std::sscanf(line.c_str(), "korvane-bridge: answered %llu more", reinterpret_cast<unsigned long long*>(&more)) == 1) {
      answered += more;
    }
  }
  EXPECT_EQ(answered, static_cast<std::uint64_t>(flood)) << bridge->err();
  EXPECT_THAT(bridge->err(), HasSubstr("ignored a publication on korvane.bridge"));
}

struct CredentialCase {
  std::string name;
  std::string server_config;
  // Secrets as a variable value, or as a file's contents when the name
  // ends in _FILE.
  std::map<std::string, std::string> secrets;
  bool accepted;
};

void PrintTo(const CredentialCase& c, std::ostream* out) { *out << c.name; }

class BridgeCredentials : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(BridgeCredentials, AreTakenOrRefusedClearly) {
  const auto& c = GetParam();
  TempDir dir;
  NatsCluster nats(1, c.server_config);
  ServerProcess server;
  ChildProcess::Environment env;
  for (const auto& [name, value] : c.secrets) {
    if (name.ends_with("_FILE")) {
      env[name] = dir.write("secret", value + "\n");
      std::filesystem::permissions(*env[name], std::filesystem::perms::owner_read);
    } else {
      env[name] = value;
    }
  }
  auto bridge = start_bridge(server.port(), nats.url(0), {"--topic", "news"}, env);
  if (c.accepted) {
    ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
    // Nor in its environment, where any process of its user (or a core
    // dump) could read it.
    const std::string environment = environment_of(bridge->pid());
    for (const auto& [name, value] : c.secrets) {
      if (name.ends_with("_FILE") || name.find("USER") != std::string::npos) {
        EXPECT_THAT(environment, HasSubstr(name + "=")) << "the environment was not read";
      } else {
        EXPECT_THAT(environment, ::testing::Not(HasSubstr(value))) << name;
      }
    }
    EXPECT_EQ(stop_bridge(*bridge, SIGTERM).code, 0) << bridge->err();
  } else {
    EXPECT_EQ(bridge->wait_exit(bridge_deadline).code, 1) << bridge->err();
    // One line naming what failed and where, in the library's words.
    EXPECT_THAT(bridge->err(), HasSubstr("korvane-bridge: cannot connect to NATS at " + nats.url(0) + ": "));
    EXPECT_THAT(bridge->err(), HasSubstr("Authorization Violation"));
    EXPECT_THAT(bridge->err(), ::testing::Not(HasSubstr("ready:")));
  }
  // A secret never shows in what the bridge says.
  for (const auto& [name, value] : c.secrets) {
    if (name.find("USER") == std::string::npos) {
      EXPECT_THAT(bridge->err(), ::testing::Not(HasSubstr(value)));
    }
  }
}

const std::string password_server = "authorization { user: bridge, password: \"r1ght-pass\" }";
const std::string token_server = "authorization { token: \"r1ght-token\" }";

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeCredentials,
    ::testing::Values(
        CredentialCase{"PasswordFromVariable", password_server,
                       {{"KORVANE_BRIDGE_NATS_USER", "bridge"}, {"KORVANE_BRIDGE_NATS_PASSWORD", "r1ght-pass"}}, true},
        CredentialCase{"WrongPasswordFromFile", password_server,
                       {{"KORVANE_BRIDGE_NATS_USER", "bridge"}, {"KORVANE_BRIDGE_NATS_PASSWORD_FILE", "wr0ng-pass"}},
                       false},
        CredentialCase{"NoPassword", password_server, {}, false},
        CredentialCase{"TokenFromFile", token_server, {{"KORVANE_BRIDGE_NATS_TOKEN_FILE", "r1ght-token"}}, true},
        CredentialCase{"WrongTokenFromVariable", token_server, {{"KORVANE_BRIDGE_NATS_TOKEN", "wr0ng-token"}}, false}),
    [](const auto& info) { return info.param.name; });

// A throwaway CA and a server certificate it signs, made by openssl: by
// default for the address 127.0.0.1, the host of the test's NATS URLs,
// which the bridge checks against the certificate's IP address entry.
class Certificates {
 public:
  explicit Certificates(const std::string& common_name = "127.0.0.1",
                        const std::string& alternative_names = "IP:127.0.0.1") {
    const std::string openssl = OPENSSL_PATH;
    const std::string ec = "ec";
    run(openssl, {"req", "-x509", "-newkey", ec, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                  "-subj", "/CN=korvane-test-ca", "-keyout", dir_.file("ca.key"), "-out", ca()});
    run(openssl, {"req", "-newkey", ec, "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                  "/CN=" + common_name, "-keyout", key(), "-out", dir_.file("server.csr")});
    dir_.write("san.cnf", "subjectAltName=" + alternative_names + "\n");
    run(openssl, {"x509", "-req", "-in", dir_.file("server.csr"), "-CA", ca(), "-CAkey", dir_.file("ca.key"),
                  "-CAcreateserial", "-days", "1", "-extfile", dir_.file("san.cnf"), "-out", certificate()});
  }

  std::string ca() const { return dir_.file("ca.pem"); }
  std::string certificate() const { return dir_.file("server.pem"); }
  std::string key() const { return dir_.file("server.key"); }
  // The tls block of a NATS server's configuration that uses them.
  std::string server_config() const {
    return "tls { cert_file: \"" + certificate() + "\"\n key_file: \"" + key() + "\" }";
  }

 private:
  void run(const std::string& binary, const std::vector<std::string>& args) {
    std::string err;
    const ExitStatus status = run_to_end(binary, args, std::chrono::seconds{30}, &err);
    if (status.code != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + err);
  }

  TempDir dir_;
};

TEST(BridgeTls, CarriesBothWaysOverTlsVerifiedByTheCa) {
  const Certificates certificates;
  NatsCluster nats(1, certificates.server_config());
  ServerProcess server;
  const std::string topic = "secure line.1";

  // Without the CA the server cannot be verified.
  auto refused = start_bridge(server.port(), nats.url(0, "tls"), {"--topic", topic});
  EXPECT_EQ(refused->wait_exit(bridge_deadline).code, 1) << refused->err();
  EXPECT_THAT(refused->err(), HasSubstr("korvane-bridge: cannot connect to NATS at " + nats.url(0, "tls") + ": "));

  auto bridge = start_bridge(server.port(), nats.url(0, "tls"), {"--topic", topic, "--nats-ca", certificates.ca()});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  EXPECT_THAT(bridge->err(), HasSubstr("connected to NATS at " + nats.url(0, "tls")));

  // A nats:// URL with a CA is TLS too, and the log says so.
  auto implied = start_bridge(server.port(), nats.url(0), {"--topic", "other", "--nats-ca", certificates.ca()});
  ASSERT_TRUE(implied->wait_for_err("connected to NATS at ", bridge_deadline)) << implied->err();
  EXPECT_THAT(implied->err(), HasSubstr("connected to NATS at " + nats.url(0, "tls") + " "));
  implied->signal(SIGKILL);
  implied->wait_exit();

  // Export: the subject on the wire is the mapped name.
  NatsClient watcher(nats.url(0, "tls"), certificates.ca());
  watcher.subscribe("korvane.>");
  Connection client = connect_to(server.port());
  client.subscribe(topic, bridge_deadline);
  client.sync(bridge_deadline);
  client.publish(topic, "over tls", bridge_deadline);
  client.sync(bridge_deadline);
  const auto exported = watcher.next(bridge_deadline);
  ASSERT_TRUE(exported) << bridge->err();
  EXPECT_EQ(exported->subject, "korvane.secure%20line%2E1");
  EXPECT_EQ(exported->payload, "over tls");

  // Import: a NATS message on that subject reaches the Korvane client.
  watcher.publish("korvane.secure%20line%2E1", "back over tls");
  const auto imported = client.receive(bridge_deadline);
  ASSERT_TRUE(imported) << bridge->err();
  EXPECT_EQ(text_of(imported->payload), "back over tls");
  EXPECT_EQ(imported->topic, topic);

  EXPECT_EQ(stop_bridge(*bridge, SIGTERM).code, 0) << bridge->err();
}

// A CA the bridge trusts signs certificates for any host: the one shown
// must also carry the name of the host the bridge meant to reach.
TEST(BridgeTls, RefusesACertificateForAnotherName) {
  const Certificates certificates("nats.korvane.test", "DNS:nats.korvane.test");
  NatsCluster nats(1, certificates.server_config());
  ServerProcess server;

  auto refused = start_bridge(server.port(), nats.url(0, "tls"), {"--topic", "news", "--nats-ca", certificates.ca()});
  EXPECT_EQ(refused->wait_exit(bridge_deadline).code, 1) << refused->err();
  // One line, in the library's words.
  EXPECT_THAT(refused->err(), HasSubstr("korvane-bridge: cannot connect to NATS at " + nats.url(0, "tls") + ": "));
  EXPECT_THAT(refused->err(), HasSubstr("address mismatch"));
  EXPECT_THAT(refused->err(), ::testing::Not(HasSubstr("ready:")));

  // The name the certificate carries, given for a server reached by its
  // address (or for nodes that share one certificate).
  auto bridge = start_bridge(server.port(), nats.url(0, "tls"),
                             {"--topic", "news", "--nats-ca", certificates.ca()},
                             {{"KORVANE_BRIDGE_NATS_TLS_HOSTNAME", "nats.korvane.test"}});
  ASSERT_TRUE(wait_ready(*bridge)) << bridge->err();
  EXPECT_EQ(stop_bridge(*bridge, SIGTERM).code, 0) << bridge->err();
}

// A bcrypt hash of `password`, as `mkpasswd --method=bcrypt` makes one.
std::string bcrypt_hash(const std::string& password) {
  char* salt = crypt_gensalt_ra("$2b$", 10, nullptr, 0);
  if (salt == nullptr) throw std::runtime_error("no bcrypt salt");
  void* data = nullptr;
  int size = 0;
  const char* hash = crypt_ra(password.c_str(), salt, &data, &size);
  std::string result = hash != nullptr ? hash : "";
  std::free(salt);
  std::free(data);
  if (result.empty() || result[0] == '*') throw std::runtime_error("cannot hash with bcrypt");
  return result;
}

// The secure deployment of docs/bridge.md, on loopback: two NATS nodes
// whose routes need a password and TLS with certificates the CA signed;
// the bridges' user, with a hashed password in a file of mode 0640, may
// publish and subscribe only under the prefix. The bridges carry a
// message across the route, and a NATS server that has neither the
// route's password nor a certificate is refused as a node.
TEST(BridgeDeployment, TheSecureReferenceDeploymentCarriesAndKeepsOutARogueNode) {
  const Certificates certificates;
  TempDir dir;
  const std::string users = dir.write(
      "bridge-users.conf", "authorization {\n  users: [\n    { user: bridge, password: \"" + bcrypt_hash("r1ght-pass") +
                               "\",\n      permissions: { publish: [\"korvane.>\"], subscribe: [\"korvane.>\"] } }\n  ]\n}\n");
  std::filesystem::permissions(users, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read);
  const std::string route_tls = "tls { cert_file: \"" + certificates.certificate() + "\"\n key_file: \"" +
                                certificates.key() + "\"\n ca_file: \"" + certificates.ca() + "\"\n verify: true }";
  // nats-server reads an include relative to the including file's
  // directory: enough ../ lead from any temporary directory to the root.
  const std::string include = "../../../../../../../.." + users;
  NatsCluster nats(2, certificates.server_config() + "\ninclude \"" + include + "\"",
                   RouteSecurity{"route:r0ute-pass@", "authorization { user: route, password: \"r0ute-pass\" }\n" + route_tls});
  ServerProcess server_a;
  ServerProcess server_b;
  const std::string password_file = dir.write("nats-password", "r1ght-pass\n");
  std::filesystem::permissions(password_file, std::filesystem::perms::owner_read);
  const ChildProcess::Environment credentials{{"KORVANE_BRIDGE_NATS_USER", "bridge"},
                                              {"KORVANE_BRIDGE_NATS_PASSWORD_FILE", password_file}};
  auto bridge_a = start_bridge(server_a.port(), nats.url(0, "tls"), {"--topic", "news", "--nats-ca", certificates.ca()},
                               credentials);
  auto bridge_b = start_bridge(server_b.port(), nats.url(1, "tls"), {"--topic", "news", "--nats-ca", certificates.ca()},
                               credentials);
  ASSERT_TRUE(wait_ready(*bridge_a)) << bridge_a->err();
  ASSERT_TRUE(wait_ready(*bridge_b)) << bridge_b->err();
  Connection a = connect_to(server_a.port());
  Connection b = connect_to(server_b.port());
  b.subscribe("news", bridge_deadline);
  b.sync(bridge_deadline);
  EXPECT_TRUE(wait_until_through(a, b, "news", "across the route")) << bridge_a->err() << bridge_b->err();

  // A rogue node that knows where the routes are, and nothing else: node 0
  // turns it away at the TLS handshake, and has no more routes than before.
  const std::size_t routes_before = lines_containing(nats.process(0).err_lines(), "Route connection created");
  const std::string rogue_config =
      dir.write("rogue.conf", "listen: 127.0.0.1:" + std::to_string(free_tcp_port()) +
                                  "\nserver_name: rogue\ncluster {\n  name: korvane-test\n  listen: 127.0.0.1:" +
                                  std::to_string(free_tcp_port()) + "\n  routes: [ nats-route://127.0.0.1:" +
                                  std::to_string(nats.route_port(0)) + " ]\n}\n");
  ChildProcess rogue(nats_server_binary(), {"-c", rogue_config});
  EXPECT_TRUE(nats.process(0).wait_for_err("Router connection closed: TLS Handshake Failure", bridge_deadline))
      << nats.process(0).err() << rogue.err();
  EXPECT_EQ(lines_containing(nats.process(0).err_lines(), "Route connection created"), routes_before);

  EXPECT_EQ(stop_bridge(*bridge_a, SIGTERM).code, 0) << bridge_a->err();
  EXPECT_EQ(stop_bridge(*bridge_b, SIGTERM).code, 0) << bridge_b->err();
}

TEST(BridgeTls, UrlsOfDifferentHostsNeedTheNameToCheck) {
  // Refused before anything connects: no server is needed.
  const std::string urls = "tls://127.0.0.1:4222,tls://localhost:4222";
  auto bridge = start_bridge(1, urls, {"--topic", "news"});
  EXPECT_EQ(bridge->wait_exit(bridge_deadline).code, 2) << bridge->err();
  EXPECT_THAT(bridge->err(), HasSubstr("korvane-bridge: the NATS URLs name different hosts (127.0.0.1, localhost)"));
  EXPECT_THAT(bridge->err(), HasSubstr("set --nats-tls-hostname (KORVANE_BRIDGE_NATS_TLS_HOSTNAME)"));
}

}  // namespace
}  // namespace korvane::test
