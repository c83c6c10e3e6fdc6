#pragma once
// Keeps two bridges off one Korvane server. Two bridges there would
// forward each other's messages forever: what one imports, the other
// exports, and NATS hands it back to the first.
//
// Each bridge subscribes to a reserved topic and, after every
// (re)connection, announces itself there with a hello that carries a
// fresh nonce. Then it waits a moment (the decision) before it forwards
// anything on either side. A bridge that hears another's hello answers
// with a reply that echoes the hello's nonce and says whether the answering
// bridge is running or still deciding itself. A deciding bridge honours
// only replies that echo its own nonce:
//   - "running": someone bridged the server before it; it stops.
//   - "starting": the other decides too. When each heard the other's
//     hello (they announced at the same moment), the one with the larger
//     instance id stops; otherwise the other announced first, before this
//     one listened, and this one stops.
// Once decided, a bridge honours no reply at all: nothing a client
// publishes on the topic can stop a running bridge, and a reply forged
// for a deciding one has to echo a nonce only that bridge's hello showed.
// The server never returns a publication to its publisher, so a bridge
// never hears itself.
//
// Memory stays bounded whatever arrives: a deciding bridge remembers at
// most max_heard hellos, a decided one none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::bridge {

// The reserved topic; the bridge refuses to bridge it.
inline constexpr std::string_view announcement_topic = "korvane.bridge";

class LoopGuard {
 public:
  // How many other bridges' hellos a deciding bridge remembers; more than
  // that many bridges starting at once on one server is no real case.
  static constexpr std::size_t max_heard = 16;

  // `instance` tells this bridge from any other (a random number, as 16
  // hex digits); `who` says where it runs, for the other's messages
  // ("pid 4242 on host-a").
  LoopGuard(std::string instance, std::string who);

  // 16 random hex digits: an instance id or a nonce.
  static std::string random_instance();

  const std::string& instance() const { return instance_; }

  // Begins a decision with `nonce` (16 hex digits, new each time):
  // returns the hello to publish on the announcement topic.
  std::string announce(std::string nonce);
  // The decision went this bridge's way: from now on nothing stops it.
  void decided();
  bool deciding() const { return deciding_; }

  struct Verdict {
    enum class Action {
      ignore,  // nothing to do
      answer,  // publish `reply` and go on: another bridge has just announced itself
      stop,    // another bridge was there first, or wins a tie: stop
    };
    Action action = Action::ignore;
    std::string reply;
    // The other bridge, as "instance 0123456789abcdef, pid 4242 on host-a".
    std::string other;
    // A reply that was not for this bridge's decision (forged, stale or
    // late), or anything else that is not an announcement.
    bool unsolicited = false;
  };

  // What to do about a payload received on the announcement topic.
  Verdict on_announcement(std::string_view payload);

 private:
  std::string instance_;
  std::string who_;
  std::string nonce_;
  bool deciding_ = false;
  // Instances whose hello came while this bridge decided.
  std::vector<std::string> heard_;
};

}  // namespace korvane::bridge
