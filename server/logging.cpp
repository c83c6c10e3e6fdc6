#include "server/logging.h"

#include "quill/Backend.h"
#include "quill/Frontend.h"
#include "quill/Logger.h"
#include "quill/sinks/ConsoleSink.h"

namespace korvane {

void start_logging() {
  quill::BackendOptions options;
  // Clients choose topic names, and names reach the log. Only printable
  // ASCII is written as it is; every other byte, line feed, carriage return
  // and tab included, is written as \xHH, so a client can neither start a
  // line that looks like one of the server's own nor hide text on a terminal.
  options.check_printable_char = [](char c) { return c >= ' ' && c <= '~'; };
  quill::Backend::start(options);
}

quill::Logger* create_logger(const std::string& name) {
  auto sink = quill::Frontend::create_or_get_sink<quill::ConsoleSink>("default");
  return quill::Frontend::create_or_get_logger(name, std::move(sink));
}

}  // namespace korvane
