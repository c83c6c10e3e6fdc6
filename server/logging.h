#pragma once

#include <string>

#include "server/logger_fwd.h"

namespace korvane {

// Starts the logging backend thread. At process exit the library writes out
// every queued line before stopping it.
void start_logging();

// The logger of that name, writing to standard output in the default line
// format; created on first use.
quill::Logger* create_logger(const std::string& name);

}  // namespace korvane
