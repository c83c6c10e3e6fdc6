#pragma once
// Keeps two bridges off one Korvane server. Two bridges there would
// forward each other's messages forever: what one imports, the other
// exports, and NATS hands it back to the first.
//
// Each bridge subscribes to a reserved topic and announces itself there
// ("hello") once subscribed, after every (re)connection. A bridge that
// hears another's hello answers "here" and keeps running; a bridge that
// hears "here" stops, since someone was bridging the server before it. Two
// bridges that announce at the same moment hear each other's hello and
// both answer; of the two, the one with the larger instance id stops, so
// exactly one goes on. The server never returns a publication to its
// publisher, so a bridge never hears itself.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace korvane::bridge {

// The reserved topic; the bridge refuses to bridge it.
inline constexpr std::string_view announcement_topic = "korvane.bridge";

class LoopGuard {
 public:
  // `instance` tells this bridge from any other (a random number, as 16
  // hex digits); `who` says where it runs, for the other's messages
  // ("pid 4242 on host-a").
  LoopGuard(std::string instance, std::string who);

  // A fresh random instance id.
  static std::string random_instance();

  const std::string& instance() const { return instance_; }
  // The payloads to publish on the announcement topic.
  std::string hello() const;
  std::string here() const;

  struct Verdict {
    enum class Action {
      ignore,  // nothing to do (not an announcement, or ours, or the other stops)
      answer,  // publish here() and go on: another bridge has just come
      stop,    // another bridge was there first: stop
    };
    Action action = Action::ignore;
    // The other bridge, as "instance 0123456789abcdef, pid 4242 on host-a".
    std::string other;
  };

  // What to do about a payload received on the announcement topic.
  Verdict on_announcement(std::string_view payload);

 private:
  std::string instance_;
  std::string who_;
  // Bridges whose hello this one answered.
  std::set<std::string> answered_;
};

}  // namespace korvane::bridge
