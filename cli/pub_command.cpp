#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/options.h"
#include "protocol/wire.h"

namespace korvane::cli {

namespace {

// How long to wait for standard input before servicing the connection
// again. ENet answers the server's pings only while serviced, so a pause in
// the input must not starve it, or the server would drop the connection.
constexpr int input_slice_ms = 100;

// ENet sends at once only what fits its window; the rest of a backlog waits
// in memory until the connection is serviced. Input that arrives faster
// than the network takes it is held back here, one round trip per this many
// bytes, so the backlog stays small and the last wait before exiting short.
constexpr std::size_t sync_every_bytes = 1 << 20;

struct PubOptions {
  ServerOptions server;
  std::string topic;
  std::string message;
  TopicKey key = 0;
  std::string file;
  CLI::Option* topic_option = nullptr;
  CLI::Option* message_option = nullptr;
  CLI::Option* key_option = nullptr;
  CLI::Option* file_option = nullptr;
};

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

std::string too_long(const std::string& what) {
  return what + " is longer than " + std::to_string(max_payload_size) +
         " bytes, the most one message can carry (32 MiB with its 16-byte header)";
}

std::string read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  const FileCloser closer{fd};
  // A regular file is measured before it is read: one too large to send is
  // not worth holding. A pipe (--file <(…)) is read up to the limit.
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::uint64_t>(status.st_size) > max_payload_size) {
    throw std::runtime_error(too_long(path + " (" + std::to_string(status.st_size) + " bytes)"));
  }
  std::string bytes;
  std::string buffer(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), max_payload_size + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) return bytes;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
    if (bytes.size() > max_payload_size) throw std::runtime_error(too_long(path));
  }
}

// Publishes each line of standard input as one message, without its line
// feed; a last line without a line feed is a message too. `probe` is a name
// to ask for to wait until the server has caught up. Ctrl-C ends the input:
// every complete line read so far is published, the last part of a line
// without its line feed is not.
void publish_lines(Connection& connection, TopicKey key, std::string_view probe, Timeout timeout) {
  std::string pending;
  std::size_t unsynced = 0;
  const auto publish = [&](std::string_view line) {
    connection.publish(key, line, timeout);
    unsynced += header_size + line.size();
    if (unsynced >= sync_every_bytes) {
      connection.sync(probe, timeout);
      unsynced = 0;
    }
  };
  std::string buffer(65536, '\0');
  while (!interrupted()) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, input_slice_ms);
    if (ready < 0 && errno != EINTR) {
      throw std::runtime_error(std::string("cannot read standard input: ") + std::strerror(errno));
    }
    if (ready > 0 && !interrupted()) {
      // Never more than one byte past the longest line that can be sent,
      // so a stream without line feeds is refused without being held.
      const std::size_t room = max_payload_size + 1 - pending.size();
      const ssize_t n = ::read(STDIN_FILENO, buffer.data(), std::min(buffer.size(), room));
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        throw std::runtime_error(std::string("cannot read standard input: ") + std::strerror(errno));
      }
      if (n == 0) {
        if (!pending.empty()) publish(pending);
        return;
      }
      if (n > 0) {
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
          publish(std::string_view(pending).substr(start, end - start));
        }
        pending.erase(0, start);
        if (pending.size() > max_payload_size) throw std::runtime_error(too_long("a line of standard input"));
      }
    }
    // A publisher is sent nothing; this only lets ENet do its bookkeeping.
    connection.process();
  }
}

void run_pub(const PubOptions& options) {
  std::optional<std::string> topic;
  std::optional<std::string> message;
  if (options.topic_option->count() > 0) topic = options.topic;
  if (options.message_option->count() > 0) message = options.message;
  const bool by_key = options.key_option->count() > 0;
  if (by_key) {
    if (topic && message) throw CLI::ValidationError("give either TOPIC or --key, not both");
    // With --key the one positional given is the message, not a topic.
    message = std::exchange(topic, std::nullopt);
  } else if (!topic) {
    throw CLI::ValidationError("TOPIC or --key is required");
  }
  if (message && options.file_option->count() > 0) {
    throw CLI::ValidationError("give either MESSAGE or --file, not both");
  }

  // Read before connecting: a file that cannot be read is not worth a connection.
  if (options.file_option->count() > 0) message = read_file(options.file);
  // The first Ctrl-C ends the input; what was read is still delivered.
  catch_interrupts();

  auto connection = options.server.connect();
  const TopicKey key = by_key ? options.key : connection.topic_key(*topic, options.server.timeout());
  const std::string_view probe = topic ? std::string_view(*topic) : sync_probe;
  if (message) {
    connection.publish(key, *message, options.server.timeout());
  } else {
    publish_lines(connection, key, probe, options.server.timeout());
  }
  // The reply comes only after the server has handled every message sent
  // before it, so exiting after it loses nothing. A graceful disconnect
  // alone would not prove that: the server acknowledges a message before
  // it handles it. The wait is the library's close rule, counted from
  // --timeout: what is still unacknowledged (a large message, say) gets a
  // second per MiB on top.
  connection.sync(probe, close_wait(connection.unacknowledged(), options.server.timeout()));
  connection.disconnect(options.server.timeout());
}

}  // namespace

void add_pub_command(CLI::App& app) {
  auto options = std::make_shared<PubOptions>();
  auto* command = app.add_subcommand("pub", "Publish a message, a file or each line of standard input");
  options->topic_option = command->add_option("TOPIC", options->topic, "Topic name to publish on");
  options->message_option =
      command->add_option("MESSAGE", options->message, "The message (default: each line of standard input)");
  options->key_option = command->add_option("--key", options->key, "Publish on a raw topic key instead of a TOPIC");
  options->file_option =
      command->add_option("--file", options->file, "Send the bytes of FILE as one message")->check(CLI::ExistingFile);
  add_server_options(*command, options->server);
  command->footer(
      "Without MESSAGE or --file, each line of standard input is sent as one\n"
      "message, without its line feed. The command returns once the server\n"
      "has handled everything (bounded by --timeout).\n\n"
      "Examples:\n"
      "  korvane pub news hello\n"
      "  tail -f app.log | korvane pub logs\n"
      "  korvane pub images --file picture.png\n"
      "  korvane pub --key 3 hello");
  command->callback([options] { run_pub(*options); });
}

}  // namespace korvane::cli
