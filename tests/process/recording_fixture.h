#pragma once
// What the tests of `korvane record` and `korvane play` share: the tool's
// fixture with a scratch directory for recordings, recorders started and
// waited for, and clients of the SDK that publish and receive numbered
// messages.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <korvane/client.h>

#include "support/cli_fixture.h"
#include "support/clients.h"
#include "support/recording_file.h"
#include "support/temp_dir.h"

namespace korvane::test {

class RecordTest : public CliTest {
 protected:
  // Starts `korvane record ARGS` at the test's server and returns once it
  // says it records each of its `topics` topics.
  std::unique_ptr<ToolProcess> start_record(std::vector<std::string> args, std::size_t topics) {
    args.insert(args.begin(), "record");
    auto record = std::make_unique<ToolProcess>(at_server(std::move(args)));
    EXPECT_TRUE(record->wait_for_err("korvane: recording ", deadline, topics)) << record->err();
    return record;
  }

  // Waits until the recording's committed rows number at least `count`;
  // false once `timeout` passes, or once `recorder` (when given) has ended.
  bool wait_for_rows(const std::string& path, long long count, ToolProcess* recorder = nullptr,
                     std::chrono::milliseconds timeout = deadline) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
      if (recorder != nullptr && !recorder->running()) return false;
      const auto rows = recording_value(path, "SELECT count(*) FROM messages");
      if (rows && std::stoll(*rows) >= count) return true;
      // Polling a file for its rows: nothing can be waited on instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  TempDir dir_;
};

// The payload of message `n` on `topic`: its number, and a length that
// varies so that a message cut short or run together shows.
inline std::string numbered_payload(const std::string& topic, std::size_t n) {
  std::string payload = topic + " " + std::to_string(n) + " ";
  payload.append(n % 61, static_cast<char>('a' + n % 26));
  return payload;
}

// Publishes `payloads[i]` on `topics[i]` in order from one connection, with
// a round trip now and then so that ENet's backlog stays small.
inline void publish_all(std::uint16_t port, const std::vector<std::string>& topics,
                        const std::vector<std::string>& payloads) {
  Connection publisher = connect_to(port);
  std::map<std::string, TopicKey> keys;
  for (const auto& topic : topics) keys.try_emplace(topic, publisher.topic_key(topic, deadline));
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    publisher.publish(keys.at(topics[i]), payloads[i]);
    if (i % 1000 == 999) publisher.sync(deadline);
  }
  publisher.sync(deadline);
  publisher.disconnect(deadline);
}

inline std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace korvane::test
