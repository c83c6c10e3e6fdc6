// The server's topic registry holding 10,000 names: what a topic_request
// for a name it knows costs, and what a new name costs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "server/limits.h"
#include "server/topic_registry.h"

namespace {

using korvane::TopicRegistry;

constexpr std::size_t registry_size = 10'000;

// Names as applications tend to pick them: a few levels, long enough not to
// fit in std::string's inline buffer.
std::vector<std::string> topic_names(std::string_view prefix) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < registry_size; ++i) {
    names.push_back(std::string(prefix) + std::to_string(i % 17) + "/line-" + std::to_string(i) + "/temperature");
  }
  return names;
}

TopicRegistry filled_registry() {
  TopicRegistry registry(korvane::Limits{}.max_topic_registry_bytes);
  for (const auto& name : topic_names("plant-")) registry.key_of(name);
  return registry;
}

// A name the registry knows, looked up straight from the request's bytes.
void BM_topic_request_known(benchmark::State& state) {
  TopicRegistry registry = filled_registry();
  auto lookups = topic_names("plant-");
  std::shuffle(lookups.begin(), lookups.end(), std::mt19937_64{42});
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& wire = lookups[i++ % registry_size];
    benchmark::DoNotOptimize(registry.key_of(std::string_view(wire.data(), wire.size())));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_topic_request_known);

// New names: the copy into the registry and the table's growth.
void BM_topic_request_new(benchmark::State& state) {
  const auto names = topic_names("site-");
  TopicRegistry registry = filled_registry();
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == names.size()) {
      state.PauseTiming();
      registry = filled_registry();
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(registry.key_of(names[i++]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_topic_request_new);

}  // namespace
