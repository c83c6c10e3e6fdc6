// `korvane play` keeps a recording's timing: the spacing of messages
// recorded 10 ms apart (5 s of them), played at --rate 1 and 4.
//
// Where the test may capture packets (root, or CAP_NET_RAW), the times
// judged are the player's sends, as the loopback interface carries them to
// the server; a subscriber's receive times are reported beside them. They
// are not judged: on a host whose cores are all taken, the busy-polling
// server and the subscriber are themselves run milliseconds late now and
// then, which says nothing of the player. Without capture, the receive
// times are judged.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "recording_fixture.h"

namespace korvane::test {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr std::size_t timed_messages = 501;
constexpr auto spacing = std::chrono::milliseconds(10);
// How far from its due time a message may be, at the 99th percentile.
constexpr double tolerance_ns = 1e6;

double p99(std::vector<double> errors) {
  std::sort(errors.begin(), errors.end());
  return errors[static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(errors.size()))) - 1];
}

// The payload of tick `i`: distinctive enough to be found in a datagram.
std::string tick(std::size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "tick-%06zu.", i);
  return text;
}

// The first time each tick is seen in a UDP datagram to `port` on the
// loopback interface, by the kernel's clock, while it runs.
class LoopbackCapture {
 public:
  explicit LoopbackCapture(std::uint16_t port) : port_(port) {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd_ < 0) {
      error_ = std::strerror(errno);
      return;
    }
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_IP);
    where.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    const int on = 1;
    const int buffer = 8 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    // Other tests and benchmarks on the host share the loopback interface:
    // the kernel keeps only UDP datagrams to the port, or a burst of theirs
    // could crowd the ticks out of the buffer.
    sock_filter code[] = {
        {0x30, 0, 0, 9},              // A = the IP protocol
        {0x15, 0, 6, IPPROTO_UDP},    // not UDP: drop
        {0x28, 0, 0, 6},              // A = flags and fragment offset
        {0x45, 4, 0, 0x1fff},         // a later fragment: drop
        {0xb1, 0, 0, 0},              // X = the IP header's length
        {0x48, 0, 0, 2},              // A = the UDP destination port
        {0x15, 0, 1, port},           // not the port: drop
        {0x06, 0, 0, 0xffff},         // keep
        {0x06, 0, 0, 0},              // drop
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    if (::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
      error_ = std::strerror(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackCapture() { stop(); }

  bool capturing() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

  // Ends the capture; the times of the ticks seen, by number.
  std::map<std::size_t, double> stop() {
    if (thread_.joinable()) {
      stopping_ = true;
      thread_.join();
      ::close(fd_);
    }
    return seen_;
  }

 private:
  void run() {
    std::vector<char> packet(65536);
    alignas(cmsghdr) char control[256];
    while (!stopping_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      iovec io{packet.data(), packet.size()};
      msghdr message{};
      message.msg_name = &from;
      message.msg_namelen = sizeof from;
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &message, 0);
      // Loopback shows each datagram twice, leaving and arriving: once is enough.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      const auto* ip = reinterpret_cast<const iphdr*>(packet.data());
      if (ip->protocol != IPPROTO_UDP) continue;
      const auto* udp = reinterpret_cast<const udphdr*>(packet.data() + ip->ihl * 4);
      if (ntohs(udp->dest) != port_) continue;
      double at = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          at = static_cast<double>(stamp.tv_sec) * 1e9 + static_cast<double>(stamp.tv_nsec);
        }
      }
      const std::string_view bytes(packet.data(), static_cast<std::size_t>(n));
      for (std::size_t i = bytes.find("tick-"); i != std::string_view::npos; i = bytes.find("tick-", i + 1)) {
        if (i + 12 > bytes.size() || bytes[i + 11] != '.') continue;
        // A datagram sent again (ENet's retransmission) is not the send.
        seen_.try_emplace(std::stoul(std::string(bytes.substr(i + 5, 6))), at);
      }
    }
  }

  std::uint16_t port_;
  int fd_ = -1;
  std::string error_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::map<std::size_t, double> seen_;
};

struct Timing {
  double interval_p99_ns;
  double offset_p99_ns;
};

std::string describe(const Timing& t) {
  return "p99 interval error " + std::to_string(t.interval_p99_ns / 1e6) + " ms, p99 offset error " +
         std::to_string(t.offset_p99_ns / 1e6) + " ms";
}

// How far each interval, and each message's offset from the first (which
// shows a drift that intervals alone would hide), is from the recorded
// one divided by the rate.
Timing timing_of(const std::vector<double>& times, const std::vector<double>& recorded, double rate) {
  std::vector<double> interval_errors;
  std::vector<double> offset_errors;
  for (std::size_t i = 1; i < times.size(); ++i) {
    interval_errors.push_back(std::abs((times[i] - times[i - 1]) - (recorded[i] - recorded[i - 1]) / rate));
    offset_errors.push_back(std::abs((times[i] - times[0]) - (recorded[i] - recorded[0]) / rate));
  }
  return {p99(interval_errors), p99(offset_errors)};
}

class PlayTimingTest : public RecordTest {
 protected:
  // Records `timed_messages` ticks published `spacing` apart and returns
  // their recorded monotonic times.
  std::vector<double> record_ticks(const std::string& path) {
    auto record = start_record({"-o", path, "tick", "--count", std::to_string(timed_messages)}, 1);
    Connection publisher = connect_to(server_.port());
    const TopicKey key = publisher.topic_key("tick", deadline);
    // The publisher's own pace is the workload: what it sends is what the
    // recording holds, whatever the scheduler made of the 10 ms.
    const auto start = Clock::now();
    for (std::size_t i = 0; i < timed_messages; ++i) {
      std::this_thread::sleep_until(start + i * spacing);
      publisher.publish(key, tick(i));
      publisher.process();
    }
    publisher.sync(deadline);
    EXPECT_EQ(record->wait_exit().code, 0) << record->err();
    std::vector<double> times;
    for (const auto& row : query_recording(path, "SELECT monotonic_ns FROM messages ORDER BY seq")) {
      times.push_back(std::stod(row.at(0)));
    }
    return times;
  }
};

TEST_F(PlayTimingTest, IntervalsAndOffsetsWithinAMillisecondAtTheNinetyNinthPercentile) {
  const std::string path = dir_.file("ticks.db");
  const std::vector<double> recorded = record_ticks(path);
  ASSERT_EQ(recorded.size(), timed_messages);

  // One playing at `rate`: the timing judged, and what was measured.
  const auto play_once = [&](double rate, std::string& measured) -> std::optional<Timing> {
    Connection subscriber = connect_to(server_.port());
    subscriber.subscribe("tick", deadline);
    subscriber.sync(deadline);
    LoopbackCapture capture(server_.port());
    ToolProcess play(at_server({"play", path, "--rate", std::to_string(rate)}));
    std::vector<double> arrived;
    while (arrived.size() < timed_messages) {
      auto delivery = subscriber.receive(deadline);
      const auto now = Clock::now();
      if (!delivery) {
        ADD_FAILURE() << "tick " << arrived.size() << " did not come";
        return std::nullopt;
      }
      EXPECT_EQ(text_of(delivery->payload), tick(arrived.size()));
      arrived.push_back(
          static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
    }
    EXPECT_EQ(play.wait_exit().code, 0) << play.err();
    EXPECT_THAT(play.err(), HasSubstr("korvane: played 501 messages"));
    const auto seen = capture.stop();
    const Timing received = timing_of(arrived, recorded, rate);
    if (!capture.capturing()) {
      measured = "received (no packet capture: " + capture.error() + "): " + describe(received);
      return received;
    }
    if (seen.size() != timed_messages) {
      ADD_FAILURE() << seen.size() << " ticks seen on the loopback interface";
      return std::nullopt;
    }
    std::vector<double> sent;
    for (const auto& [n, at] : seen) sent.push_back(at);
    const Timing played = timing_of(sent, recorded, rate);
    measured = "sent: " + describe(played) + "; received: " + describe(received);
    return played;
  };

  for (const double rate : {1.0, 4.0}) {
    SCOPED_TRACE("--rate " + std::to_string(rate));
    // Even the player's sends are late by milliseconds now and then when
    // every core of the host is taken, whatever the player does: a playing
    // that misses the bound is measured again, up to three times in all,
    // and every measure is reported. A player that keeps a wrong schedule
    // (a drift, a wrong rate, waits counted from the previous message)
    // misses every time.
    std::string report;
    bool held = false;
    for (int attempt = 1; attempt <= 3 && !held; ++attempt) {
      std::string measured;
      const auto timing = play_once(rate, measured);
      if (!timing) return;
      held = timing->interval_p99_ns < tolerance_ns && timing->offset_p99_ns < tolerance_ns;
      report += "attempt " + std::to_string(attempt) + ": " + measured + "\n";
    }
    std::cerr << "[ timing   ] --rate " << rate << "\n" << report;
    EXPECT_TRUE(held) << report;
  }
}

}  // namespace
}  // namespace korvane::test
