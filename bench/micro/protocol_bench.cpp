// The wire protocol's hot operations: encoding a message, reading a header
// in place, and the text form the debug log builds.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/alloc_count.h"
#include "protocol/encode.h"
#include "protocol/text.h"
#include "protocol/wire.h"

namespace {

using namespace korvane;

void set_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}

// A fanout as the server encodes it; the buffer has held the message once
// before the timing starts, as it has in a running server.
void BM_encode_message(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> body(size, 0x5A);
  std::vector<std::uint8_t> buffer;
  const Header header = server_header(MessageType::fanout, TopicKey{42});
  encode_message(buffer, header, body);

  const std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    auto view = encode_message(buffer, header, body);
    benchmark::DoNotOptimize(view.data());
    benchmark::ClobberMemory();
  }
  set_allocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (header_size + size)));
}
BENCHMARK(BM_encode_message)->Arg(16)->Arg(1024)->Arg(64 * 1024);

// What "memory-copy speed" means on this machine, for the 64 KiB encoding.
void BM_memcpy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::vector<std::uint8_t> from(size, 0x5A);
  std::vector<std::uint8_t> to(size);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_memcpy)->Arg(64 * 1024);

std::vector<std::uint8_t> publish_bytes(std::size_t payload, TopicKey key) {
  const Header header = make_header(Origin::client, MessageType::publish, key);
  std::vector<std::uint8_t> bytes(header_size + payload);
  std::memcpy(bytes.data(), &header, header_size);
  for (std::size_t i = 0; i < payload; ++i) bytes[header_size + i] = static_cast<std::uint8_t>(i * 7);
  return bytes;
}

// Bytes per second of payload rendered.
void BM_to_string_message(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto bytes = publish_bytes(size, 7);
  const Message message = view_message(bytes.data(), bytes.size());
  for (auto _ : state) {
    std::string text = to_string(message);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_to_string_message)->Arg(1024);

// What dispatch reads of every packet: the view, the type and the key. The
// packets differ so that nothing can be hoisted out of the loop.
void BM_header_decode(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> packets;
  for (TopicKey key = 1; key <= 64; ++key) packets.push_back(publish_bytes(32, key * 0x0101010101ULL));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& packet = packets[i++ & 63];
    const Message message = view_message(packet.data(), packet.size());
    const MessageType type = message.header.type;
    const TopicKey key = topic_key_of(message.header);
    benchmark::DoNotOptimize(type);
    benchmark::DoNotOptimize(key);
    benchmark::DoNotOptimize(message.payload.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_header_decode);

}  // namespace
