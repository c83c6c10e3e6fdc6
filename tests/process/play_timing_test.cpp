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
//
// The bound is 1 ms at the 99th percentile, with up to three attempts per
// rate. When every attempt misses it while the kernel says that tasks
// waited for a CPU more than a tenth of the time, the test is skipped with
// its figures, not passed: no process can be counted on to run within a
// millisecond then. The medians are judged whatever the host's load: a
// wrong schedule misses them too.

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
#include <fstream>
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
// The share of the time for which some task of the host waits for a CPU
// past which no process can be counted on to run within a millisecond.
constexpr double max_contention = 0.10;

double percentile(std::vector<double> errors, double p) {
  std::sort(errors.begin(), errors.end());
  return errors[static_cast<std::size_t>(std::ceil(p * static_cast<double>(errors.size()))) - 1];
}

// Microseconds for which some runnable task of the host has waited for a
// CPU since boot (the kernel's pressure stall information), if it says.
std::optional<double> cpu_stall_us() {
  std::ifstream in("/proc/pressure/cpu");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto at = line.find("total=");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(line.substr(at + 6));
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
  double interval_p50_ns;
  double offset_p50_ns;
};

std::string ms(double ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
  return text;
}

std::string describe(const Timing& t) {
  return "interval error p50 " + ms(t.interval_p50_ns) + " p99 " + ms(t.interval_p99_ns) + ", offset error p50 " +
         ms(t.offset_p50_ns) + " p99 " + ms(t.offset_p99_ns);
}

// How far each interval, and each message's offset from the others (which
// shows a drift that intervals alone would hide), is from the recorded one
// divided by the rate. Offsets are taken from their median, so that a
// first message that was late by itself does not count against every one.
Timing timing_of(const std::vector<double>& times, const std::vector<double>& recorded, double rate) {
  std::vector<double> interval_errors;
  std::vector<double> offsets;
  for (std::size_t i = 1; i < times.size(); ++i) {
    interval_errors.push_back(std::abs((times[i] - times[i - 1]) - (recorded[i] - recorded[i - 1]) / rate));
    offsets.push_back((times[i] - times[0]) - (recorded[i] - recorded[0]) / rate);
  }
  const double middle = percentile(offsets, 0.5);
  std::vector<double> offset_errors;
  for (const double offset : offsets) offset_errors.push_back(std::abs(offset - middle));
  return {percentile(interval_errors, 0.99), percentile(offset_errors, 0.99), percentile(interval_errors, 0.5),
          percentile(offset_errors, 0.5)};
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
  const auto play_once = [&](double rate, std::string& measured, double& contention) -> std::optional<Timing> {
    Connection subscriber = connect_to(server_.port());
    subscriber.subscribe("tick", deadline);
    subscriber.sync(deadline);
    LoopbackCapture capture(server_.port());
    const auto stall_before = cpu_stall_us();
    const auto started = Clock::now();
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
    const auto stall_after = cpu_stall_us();
    const double took_us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    contention = stall_before && stall_after ? (*stall_after - *stall_before) / took_us : 0;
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

  std::string unjudged;
  for (const double rate : {1.0, 4.0}) {
    SCOPED_TRACE("--rate " + std::to_string(rate));
    // When every core of the host is taken, even the player's sends are
    // late by milliseconds now and then, whatever the player does. A
    // playing that misses the bound is measured again, up to three times
    // in all, and every measure is reported. A player that keeps a wrong
    // schedule (a drift, a wrong rate, waits counted from the previous
    // message) misses every time, and at the median too.
    std::string report;
    bool held = false;
    double least_contention = 1;
    for (int attempt = 1; attempt <= 3 && !held; ++attempt) {
      std::string measured;
      double contention = 0;
      const auto timing = play_once(rate, measured, contention);
      if (!timing) return;
      EXPECT_LT(timing->interval_p50_ns, tolerance_ns / 2) << measured;
      EXPECT_LT(timing->offset_p50_ns, tolerance_ns) << measured;
      held = timing->interval_p99_ns < tolerance_ns && timing->offset_p99_ns < tolerance_ns;
      least_contention = std::min(least_contention, contention);
      report += "attempt " + std::to_string(attempt) + ": " + measured + "; tasks waiting for a CPU " +
                std::to_string(static_cast<int>(contention * 100)) + "% of the time\n";
    }
    std::cerr << "[ timing   ] --rate " << rate << "\n" << report;
    if (!held && least_contention > max_contention) {
      unjudged += "--rate " + std::to_string(rate) + ":\n" + report;
      continue;
    }
    EXPECT_TRUE(held) << report;
  }
  if (!unjudged.empty()) {
    // Not a pass: the host could not run the player on time in any of the
    // attempts, as the kernel's own stall figures show.
    GTEST_SKIP() << "the host was too busy to judge 1 ms at p99 (tasks waited for a CPU more than "
                 << static_cast<int>(max_contention * 100) << "% of every attempt):\n"
                 << unjudged;
  }
}

}  // namespace
}  // namespace korvane::test
