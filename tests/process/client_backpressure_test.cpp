// Back-pressure: what a connection holds unacknowledged is bounded,
// whatever the application publishes, and a publish that finds no room in
// time says so.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "client_api_fixture.h"
#include "support/memory.h"

namespace korvane::test::api {
namespace {

// Count held bytes after every publish, but sample resident memory only once in 5000, starting
// with the first.
TEST(ClientBackPressure, AFloodByKeyStaysWithinItsMemory) {
  if (address_sanitizer || thread_sanitizer) GTEST_SKIP() << "the sanitizer's own memory would be measured";
  LiveServer server;
  auto connection = server.connect();
  const TopicKey key = connection.topic_key("flood");
  const std::string payload(1000, 'f');
  long peak = 0;
  std::size_t most_held = 0;
  for (int i = 0; i < 200'000; ++i) {
    // The long timeout lets a publish wait for room when the limit is reached; a failure would
    // throw and end the test.
    connection.publish(key, payload, 60s);
    most_held = std::max(most_held, connection.unacknowledged());
    if (i % 5000 == 0) peak = std::max(peak, rss_kib(::getpid()));
  }
  // The last sample in the loop is at 195,000, so this one covers the publishes after it.
  peak = std::max(peak, rss_kib(::getpid()));
  EXPECT_LE(most_held, korvane::default_max_unacknowledged);
  // The payloads total 200 MB, so keeping them all would far exceed these 64 MiB.
  EXPECT_LT(peak, 64 * 1024) << "KiB resident";
  connection.disconnect();
}

TEST(ClientBackPressure, APublishThatFindsNoRoomInTimeFailsWithoutSending) {
  LiveServer server;
  korvane::ConnectOptions options;
  options.port = server.process().port();
  // Each publish counts 1016 bytes, a 16-byte header and the payload: 64 make 65,024, and a 65th
  // would pass 65,536.
  options.max_unacknowledged = 64 * 1024;
  auto connection = Connection::connect(options);
  const TopicKey key = connection.topic_key("news");
  // Frozen only after the key is fetched, which needs the server's answer.
  ASSERT_TRUE(server.process().freeze());
  const std::string payload(1000, 'x');
  std::optional<Failure> failure;
  int sent = 0;
  for (; sent < 1000 && !failure; ++sent) failure = failure_of([&] { connection.publish(key, payload, 100ms); });
  // Read before the thaw, so no acknowledgement can change the number the message must quote.
  const std::size_t held = connection.unacknowledged();
  server.process().thaw();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, korvane::ErrorKind::timed_out);
  EXPECT_EQ(failure->message, "cannot publish 1016 bytes to " + server.address() + " within 100 ms: " +
                                  std::to_string(held) +
                                  " bytes sent before are still not acknowledged (at most 65536 bytes may be)");
  EXPECT_LE(held, options.max_unacknowledged);
  // A message of any size fits once nothing is held.
  connection.flush(reply_deadline);
  // Twice the limit, accepted because the flush left nothing held.
  EXPECT_NO_THROW(connection.publish(key, Bytes(128 * 1024, 1)));
  connection.disconnect();
}

}  // namespace
}  // namespace korvane::test::api
