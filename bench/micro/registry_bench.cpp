// Topic lookup in a registry shaped like the server's (a hash map from name
// to key) holding 10,000 names.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/wire.h"

namespace {

using korvane::TopicKey;

constexpr std::size_t registry_size = 10'000;

// Names as applications tend to pick them: a few levels, long enough not to
// fit in std::string's inline buffer.
std::vector<std::string> topic_names() {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < registry_size; ++i) {
    names.push_back("plant-" + std::to_string(i % 17) + "/line-" + std::to_string(i) + "/temperature");
  }
  return names;
}

struct Registry {
  std::unordered_map<std::string, TopicKey> topics;
  std::vector<std::string> lookups;  // every name once, in random order

  Registry() {
    const auto names = topic_names();
    TopicKey next = 1;
    for (const auto& name : names) topics.try_emplace(name, next++);
    lookups = names;
    std::shuffle(lookups.begin(), lookups.end(), std::mt19937_64{42});
  }
};

const Registry& registry() {
  static const Registry instance;
  return instance;
}

// The lookup alone, with the name already a string.
void BM_topic_lookup(benchmark::State& state) {
  const Registry& r = registry();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto it = r.topics.find(r.lookups[i++ % registry_size]);
    benchmark::DoNotOptimize(it->second);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_topic_lookup);

// What a topic_request for a known name costs the server's registry: the
// name copied out of the packet into a string, then try_emplace.
void BM_topic_request_known(benchmark::State& state) {
  Registry r = registry();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& wire = r.lookups[i++ % registry_size];
    std::string name(wire.data(), wire.size());
    const auto [it, inserted] = r.topics.try_emplace(std::move(name), TopicKey{0});
    benchmark::DoNotOptimize(it->second);
    benchmark::DoNotOptimize(inserted);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_topic_request_known);

}  // namespace
