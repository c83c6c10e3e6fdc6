#include "bench/bench_command.h"

#include <CLI/CLI.hpp>

namespace korvane::bench {

void add_bench_command(CLI::App& app) {
  // Placeholder until the load generator lands.
  (void)app;
}

}  // namespace korvane::bench
