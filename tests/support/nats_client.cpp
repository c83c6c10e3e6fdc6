#include "support/nats_client.h"

#include <nats/nats.h>

#include <cstdlib>
#include <stdexcept>

namespace korvane::test {

namespace {

void check(natsStatus status, const std::string& what) {
  if (status == NATS_OK) return;
  natsStatus last = NATS_OK;
  // libnats may have no further detail, so null is handled apart from the status text.
  const char* detail = nats_GetLastError(&last);
  throw std::runtime_error(what + ": " + natsStatus_GetText(status) + (detail != nullptr ? std::string(" ") + detail : ""));
}

}  // namespace

NatsClient::NatsClient(const std::string& url, const std::string& ca_file) {
  natsOptions* options = nullptr;
  check(natsOptions_Create(&options), "natsOptions_Create");
  // From here the status is carried along instead of checked at once, so the options are destroyed
  // on failure too; check() throws only after that.
  natsStatus status = natsOptions_SetURL(options, url.c_str());
  if (status == NATS_OK && !ca_file.empty()) {
    status = natsOptions_SetSecure(options, true);
    if (status == NATS_OK) status = natsOptions_LoadCATrustedCertificates(options, ca_file.c_str());
  }
  if (status == NATS_OK) status = natsConnection_Connect(&connection_, options);
  natsOptions_Destroy(options);
  check(status, "cannot connect the test's NATS client to " + url);
}

NatsClient::~NatsClient() {
  // The subscription belongs to the connection, so it is released first.
  if (subscription_ != nullptr) natsSubscription_Destroy(subscription_);
  if (connection_ != nullptr) natsConnection_Destroy(connection_);
}

void NatsClient::subscribe(const std::string& subject) {
  check(natsConnection_SubscribeSync(&subscription_, connection_, subject.c_str()), "cannot subscribe to " + subject);
  // The flush waits for the server's reply, at most 10 seconds.
  check(natsConnection_FlushTimeout(connection_, 10'000), "no flush after subscribing");
}

void NatsClient::publish(const std::string& subject, std::string_view payload,
                         const std::map<std::string, std::string>& headers) {
  natsMsg* message = nullptr;
  check(natsMsg_Create(&message, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size())),
        "cannot make a message for " + subject);
  natsStatus status = NATS_OK;
  for (const auto& [key, value] : headers) {
    if (status == NATS_OK) status = natsMsgHeader_Set(message, key.c_str(), value.c_str());
  }
  if (status == NATS_OK) status = natsConnection_PublishMsg(connection_, message);
  natsMsg_Destroy(message);
  check(status, "cannot publish on " + subject);
  check(natsConnection_FlushTimeout(connection_, 10'000), "no flush after publishing");
}

std::optional<NatsClient::Message> NatsClient::next(std::chrono::milliseconds timeout) {
  natsMsg* message = nullptr;
  const natsStatus status = natsSubscription_NextMsg(&message, subscription_, std::max<std::int64_t>(1, timeout.count()));
  if (status == NATS_TIMEOUT) return std::nullopt;
  check(status, "cannot receive");
  Message result{natsMsg_GetSubject(message),
                 std::string(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message))),
                 {}};
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(message, &keys, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) {
      const char* value = nullptr;
      if (natsMsgHeader_Get(message, keys[i], &value) == NATS_OK) result.headers[keys[i]] = value;
    }
    std::free(keys);
  }
  natsMsg_Destroy(message);
  return result;
}

}  // namespace korvane::test
