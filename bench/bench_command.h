#pragma once

namespace CLI {
class App;
}

namespace korvane::bench {

// Adds the `bench` command (load against a running server) to the tool.
void add_bench_command(CLI::App& app);

}  // namespace korvane::bench
