#pragma once
// The bridge's log: one line per event on standard error, each written
// whole by one write(), starting "korvane-bridge: ". Under systemd the
// journal adds the time; standard output stays unused.

#include <string>
#include <string_view>

namespace korvane::bridge {

// Writes "korvane-bridge: MESSAGE\n". A write that fails is not retried:
// there is nowhere else to say so.
void log_event(std::string_view message);

// Bytes as a log line can hold them: printable ASCII as it is (a backslash
// doubled as \x5c), anything else as \xHH, so one event stays one line.
std::string printable(std::string_view bytes);

}  // namespace korvane::bridge
