#pragma once
// A plain NATS client for whole-process tests, on libnats: sees what a
// bridge publishes to NATS, subject and payload, and publishes for it to
// import.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nats/nats.h>

namespace korvane::test {

class NatsClient {
 public:
  // Connects to `url`, verifying the server with `ca_file` when one is
  // given (TLS). Throws std::runtime_error with libnats's text.
  explicit NatsClient(const std::string& url, const std::string& ca_file = {});
  ~NatsClient();
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  // Subscribes to `subject` (wildcards allowed) and waits until the server
  // has the subscription. One subscription per client.
  void subscribe(const std::string& subject);
  // Publishes, with `headers` when given, and waits until the server has
  // the message.
  void publish(const std::string& subject, std::string_view payload,
               const std::map<std::string, std::string>& headers = {});

  struct Message {
    std::string subject;
    std::string payload;
    std::map<std::string, std::string> headers;
  };
  // The next message of the subscription, waiting at most `timeout`.
  std::optional<Message> next(std::chrono::milliseconds timeout);

 private:
  natsConnection* connection_ = nullptr;
  natsSubscription* subscription_ = nullptr;
};

}  // namespace korvane::test
