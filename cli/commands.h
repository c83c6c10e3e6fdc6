#pragma once
// The commands of the korvane tool. Each one adds itself to the application
// and runs from its callback; failures are thrown (korvane::Error for the
// network, CLI::ParseError for usage) and reported by main.

namespace CLI {
class App;
}

namespace korvane::cli {

void add_topic_command(CLI::App& app);
void add_sub_command(CLI::App& app);
void add_pub_command(CLI::App& app);
void add_bench_command(CLI::App& app);
void add_record_command(CLI::App& app);
void add_play_command(CLI::App& app);

}  // namespace korvane::cli
