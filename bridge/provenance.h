#pragma once
// Where an exported message came from, carried in NATS headers: the
// exporting bridge's instance id and a sequence number of its own for each
// topic (1, 2, 3… for the messages it handed to NATS). An importing bridge
// reads them to keep what NATS cannot: a bridge's own exports that come
// back to it (no-echo holds per connection only, so after a failover the
// old node may still deliver them to the new one) are dropped; what is
// older than the last message imported from that origin on that topic (a
// hung node's backlog, delivered late) is dropped; and the messages
// missing between two sequence numbers are counted. Plain NATS messages,
// without the headers, pass as they are.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane::bridge {

inline constexpr const char* origin_header = "Korvane-Bridge-Origin";
inline constexpr const char* sequence_header = "Korvane-Bridge-Sequence";

// What an imported message's headers say; an empty origin when they say
// nothing (a plain NATS publisher, or headers that are not a bridge's).
struct Provenance {
  std::string origin;
  std::uint64_t sequence = 0;
};

// The sequence header's value: decimal digits, 1 or more, no sign; nullopt
// for anything else.
std::optional<std::uint64_t> parse_sequence(std::string_view text);

// Whether the origin header's value is an instance id as a bridge writes
// it (16 lower-case hex digits). Anything else is no bridge's: the filter
// would keep it, up to max_origins of them and each as long as NATS lets
// a header be.
bool is_origin(std::string_view text);

class ProvenanceFilter {
 public:
  // At most this many origins are remembered: a forger cannot grow the
  // table without end. Past it, the one heard from least recently is
  // forgotten, and its next message counts as a first.
  static constexpr std::size_t max_origins = 256;

  enum class Verdict { forward, own, stale };

  // `own` is this bridge's instance id; `topics` the number of topics.
  ProvenanceFilter(std::string own, std::size_t topics);

  // What to do with a message on `topic` that came with `provenance`.
  // `gap` is set to the number of messages of that origin missing just
  // before this one (0 for a first message from an origin: it may have
  // started long before this bridge).
  Verdict check(std::size_t topic, const Provenance& provenance, std::uint64_t& gap);

 private:
  struct Origin {
    std::vector<std::uint64_t> last;  // by topic; 0: nothing yet
    std::uint64_t heard = 0;          // when it was last heard from, in checks
  };

  std::string own_;
  std::size_t topics_;
  std::uint64_t checks_ = 0;
  std::unordered_map<std::string, Origin> origins_;
};

}  // namespace korvane::bridge
