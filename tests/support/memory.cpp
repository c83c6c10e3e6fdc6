/*
 * Reads a process's memory figures from /proc by scanning its status file for a named field, and
 * adjusts the sanitizer options a child is started with.
 */
#include "support/memory.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace korvane::test {

namespace {

long status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon makes the whole field name match; atol skips the blanks before the number and
    // stops at the unit after it.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  throw std::runtime_error("no " + field + " for process " + std::to_string(pid));
}

}  // namespace

ChildProcess::Environment with_small_sanitizer_hold(ChildProcess::Environment env) {
  if (address_sanitizer) {
    const char* options = std::getenv("ASAN_OPTIONS");
    // Added after the test's own options, which are kept.
    env["ASAN_OPTIONS"] = std::string(options != nullptr ? options : "") + ":quarantine_size_mb=4";
  }
  return env;
}

long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS"); }

long peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM"); }

}  // namespace korvane::test
