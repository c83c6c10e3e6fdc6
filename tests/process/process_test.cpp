// korvane-server as a whole process: the port setting, start-up failures
// and signals.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "support/clients.h"
#include "support/log_line.h"
#include "support/process_sockets.h"
#include "support/server_process.h"
#include "client/raw_access.h"

namespace korvane::test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

// --- The port setting ------------------------------------------------------

// Texts that never reach the server: the conversion refuses them.
TEST(PortSetting, TextsWithoutAPortOrOutsideThirtyTwoBitsAreRefused) {
  // The texts fall into two groups: those with no number to read at the start, and those whose
  // number does not fit. 2147483648 is one above the largest 32-bit int, -2147483649 one below the
  // smallest, and the last would not fit in 64 bits either.
  for (const std::string text : {"", " \t\n\v\f\r", "+", "-", "abc", "x7000", "2147483648", "-2147483649",
                                 "99999999999999999999"}) {
    SCOPED_TRACE("KORVANE_PORT=\"" + text + "\"");
    ServerProcess server(ServerProcess::Environment{{"KORVANE_PORT", text}});
    const ExitStatus exit = server.wait_exit(deadline);
    EXPECT_EQ(exit.code, 1);
    // Contains compares whole lines, so the line must be exactly this. In libstdc++ std::stoi
    // throws with the text "stoi" both when there is no number and when it is out of range, so one
    // expectation serves both groups.
    EXPECT_THAT(server.err_lines(), Contains("korvane-server: stoi"));
    EXPECT_EQ(server.out(), "");
  }
}

// Thirty-two-bit numbers that are no port: the server refuses them before
// it writes anything.
TEST(PortSetting, NumbersOutsideThePortRangeAreRefused) {
  // The outer two are the limits of a 32-bit int, so the conversion accepts them; 65536 and -1 lie
  // just past either end of the port range. Without a range check, narrowing to 16 bits would turn
  // 65536 into 0 and -1 into 65535, and the server would start.
  for (const std::string text : {"2147483647", "65536", "-1", "-2147483648"}) {
    SCOPED_TRACE("KORVANE_PORT=\"" + text + "\"");
    ServerProcess server(ServerProcess::Environment{{"KORVANE_PORT", text}});
    const ExitStatus exit = server.wait_exit(deadline);
    EXPECT_EQ(exit.code, 1);
    EXPECT_THAT(server.err_lines(), Contains("korvane-server: Server port must be between 0 and 65535: " + text));
    EXPECT_EQ(server.out(), "");
  }
}

// The conversion skips leading white space, takes a sign and stops at the
// first character that is not a digit.
TEST(PortSetting, TheLeadingDecimalNumberIsThePort) {
  struct Case {
    std::string before;
    std::string after;
  };
  // With port 40000, the case {"00", ""} gives "0040000", which must be read as decimal and not as
  // octal, and {"", ".5"} gives "40000.5".
  const Case cases[] = {{" ", ""}, {"\t\n ", ""}, {"+", ""}, {"00", ""}, {"", "abc"}, {"", " "}, {"", ".5"}};
  for (const Case& c : cases) {
    const std::uint16_t port = free_udp_port();
    const std::string text = c.before + std::to_string(port) + c.after;
    SCOPED_TRACE("KORVANE_PORT=\"" + text + "\"");
    ServerProcess server(ServerProcess::Environment{{"KORVANE_PORT", text}});
    ASSERT_TRUE(server.wait_until_serving(deadline)) << server.err();
    // The message is expected to hold the bare number, whatever surrounded it in the setting.
    EXPECT_THAT(server.messages(), Contains("Server started on port " + std::to_string(port)));
    EXPECT_NO_THROW(connect_to(port));
  }
}

// "0x1F" is 0 followed by ignored text: the system picks the port.
TEST(PortSetting, ZeroLetsTheSystemChooseThePort) {
  ServerProcess server(ServerProcess::Environment{{"KORVANE_PORT", "0x1F"}});
  ASSERT_TRUE(server.wait_until_serving(deadline)) << server.err();
  // The message repeats the setting, 0 and not 31, so it does not tell which port the system
  // chose. That one is looked up among the process's own sockets below.
  EXPECT_THAT(server.messages(), Contains("Server started on port 0"));

  const std::vector<std::uint16_t> ports = udp_ports_of(server.pid());
  // Exactly one socket must be found, both for ports[0] to exist and for it to be the server's
  // port without doubt.
  ASSERT_EQ(ports.size(), 1u);
  ASSERT_NE(ports[0], 0);
  EXPECT_NO_THROW(connect_to(ports[0]));
}

// The default port is fixed, so this test cannot move to a free one when another program holds it,
// and skips instead.
TEST(PortSetting, UnsetMeansPort6767) {
  if (!udp_port_free(6767)) GTEST_SKIP() << "UDP port 6767 is in use on this machine";
  ServerProcess server(ServerProcess::Environment{{"KORVANE_PORT", std::nullopt}});
  // Another process can take the port between the check above and the server's bind. Only that
  // failure skips the test; with any other the start message is missing and the expectations below
  // fail.
  if (!server.wait_until_serving(deadline) && server.err().find("Failed to create ENet server") != std::string::npos) {
    GTEST_SKIP() << "UDP port 6767 was taken by someone else meanwhile";
  }
  EXPECT_THAT(server.messages(), Contains("Server started on port 6767"));
  EXPECT_THAT(udp_ports_of(server.pid()), Contains(6767));
  EXPECT_NO_THROW(connect_to(6767));
}

// 65535 is the last valid port; 65536 is refused in the test of the port range above.
TEST(PortSetting, HighestPortIsAccepted) {
  if (!udp_port_free(65535)) GTEST_SKIP() << "UDP port 65535 is in use on this machine";
  ServerProcess server(ServerProcess::Environment{{"KORVANE_PORT", "65535"}});
  if (!server.wait_until_serving(deadline) && server.err().find("Failed to create ENet server") != std::string::npos) {
    GTEST_SKIP() << "UDP port 65535 was taken by someone else meanwhile";
  }
  EXPECT_THAT(server.messages(), Contains("Server started on port 65535"));
  EXPECT_NO_THROW(connect_to(65535));
}

TEST(PortSetting, PortHeldByAnotherSocketStopsTheStart) {
  const std::uint16_t port = free_udp_port();
  // Declared before the server, the holder is destroyed after it, so the port stays taken for the
  // server's whole life.
  const UdpPortHolder holder(port);
  ServerProcess server(ServerProcess::Environment{{"KORVANE_PORT", std::to_string(port)}});
  const ExitStatus exit = server.wait_exit(deadline);
  EXPECT_EQ(exit.code, 1);
  EXPECT_THAT(server.err_lines(), Contains("korvane-server: Failed to create ENet server"));
  EXPECT_EQ(server.out(), "");
}

// --- Signals ---------------------------------------------------------------

// The shutdown leaves connected clients alone: no disconnect lines, and
// nothing sent to them.
TEST(ServerSignals, InterruptShutsDownInOrder) {
  struct Case {
    int interrupts;
    std::size_t clients;
  };
  // One SIGINT with two clients, then two SIGINTs with one client: a repeated signal must neither
  // kill the process nor log a second shutdown.
  for (const Case c : {Case{1, 2}, Case{2, 1}}) {
    SCOPED_TRACE(std::to_string(c.interrupts) + " SIGINT, " + std::to_string(c.clients) + " clients");
    ServerProcess server(ServerProcess::Environment{{"QUILL_LOG_LEVEL", std::nullopt}});
    std::vector<Connection> clients;
    for (std::size_t i = 0; i < c.clients; ++i) {
      clients.push_back(connect_to(server.port()));
      clients.back().sync("probe", deadline);
    }
    // Waiting for the last client's line, "Client 2 connected" in the first case, keeps the signal
    // from overtaking the connections that the test is about.
    ASSERT_TRUE(server.wait_for_line("Client " + std::to_string(c.clients) + " connected", deadline));

    // The kernel merges a second SIGINT into the first while that one is still pending, so the
    // server may see one or two. The expectations hold for both.
    for (int i = 0; i < c.interrupts; ++i) server.signal(SIGINT);
    const ExitStatus exit = server.wait_exit(deadline);
    EXPECT_EQ(exit.code, 0) << server.err();

    const std::vector<std::string> said = server.messages();
    // Calling back() on an empty vector is undefined, so an empty log has to end the test here.
    ASSERT_THAT(said, Not(IsEmpty()));
    EXPECT_EQ(said.back(), "Server shutting down");
    EXPECT_FALSE(any_line_contains(said, "disconnected"));
    EXPECT_EQ(std::count(said.begin(), said.end(), "Server shutting down"), 1);
    // The server has exited: anything it sent is already in the clients'
    // sockets, so a short look finds it.
    for (Connection& client : clients) EXPECT_NO_THROW(receive_raw(client, 200ms)) << "the server disconnected us";
  }
}

TEST(ServerSignals, TerminateEndsTheProcessWithoutShutdown) {
  ServerProcess server(ServerProcess::Environment{{"QUILL_LOG_LEVEL", std::nullopt}});
  Connection client = connect_to(server.port());
  client.sync("probe", deadline);
  ASSERT_TRUE(server.wait_for_line("Client 1 connected", deadline));

  server.signal(SIGTERM);
  const ExitStatus exit = server.wait_exit(deadline);
  // SIGTERM itself must end the process, so the status carries a signal and no exit code, unlike
  // the code 0 after SIGINT.
  EXPECT_EQ(exit.signal, SIGTERM);
  EXPECT_FALSE(exit.code.has_value());
  EXPECT_FALSE(any_line_contains(server.lines(), "Server shutting down"));
}

}  // namespace
}  // namespace korvane::test
