/*
 * Builds and reads the text announcements bridges exchange, and turns each one received into a
 * verdict. announce() opens a decision by storing a nonce and emptying the list of instances
 * heard; on_announcement() fills that list from hellos and consults it when a reply comes;
 * decided() closes the decision. Parsing copies nothing, so parsed fields are valid only as long
 * as the payload.
 */
#include "bridge/loop_guard.h"

#include <algorithm>
#include <cstdio>
#include <random>

namespace korvane::bridge {

namespace {

constexpr std::string_view magic = "korvane-bridge ";
constexpr std::string_view hello_word = "hello";
constexpr std::string_view here_word = "here";
constexpr std::string_view running_word = "running";
constexpr std::string_view starting_word = "starting";
constexpr std::size_t instance_size = 16;

bool is_instance(std::string_view text) {
  if (text.size() != instance_size) return false;
  // Upper-case digits are refused, so an id has one spelling and ids can be compared as plain
  // strings.
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "korvane-bridge hello INSTANCE NONCE WHO…" or
// "korvane-bridge here INSTANCE NONCE running|starting WHO…".
struct Announcement {
  std::string_view kind;
  std::string_view instance;
  std::string_view nonce;
  std::string_view state;  // here only
  std::string_view who;
};

std::string_view next_word(std::string_view& text) {
  const std::size_t end = text.find(' ');
  const std::string_view word = text.substr(0, end);
  // With no space left the rest becomes empty, so a missing field reads as an empty word, which
  // the checks in parse() refuse.
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return word;
}

bool parse(std::string_view payload, Announcement& out) {
  if (!payload.starts_with(magic)) return false;
  payload.remove_prefix(magic.size());
  out.kind = next_word(payload);
  out.instance = next_word(payload);
  out.nonce = next_word(payload);
  if (!is_instance(out.instance) || !is_instance(out.nonce)) return false;
  if (out.kind == here_word) {
    out.state = next_word(payload);
    if (out.state != running_word && out.state != starting_word) return false;
  } else if (out.kind != hello_word) {
    return false;
  }
  // Whatever remains is taken whole, since this text may contain spaces, as in "pid 4242 on
  // host-a".
  out.who = payload;
  return true;
}

std::string describe(const Announcement& a) {
  std::string text = "instance " + std::string(a.instance);
  if (!a.who.empty()) {
    // The text came over the network: only printable ASCII goes into a
    // line, and not much of it.
    text += ", ";
    for (const char c : a.who.substr(0, 80)) text += (c >= ' ' && c < 0x7F) ? c : '?';
  }
  return text;
}

}  // namespace

LoopGuard::LoopGuard(std::string instance, std::string who) : instance_(std::move(instance)), who_(std::move(who)) {}

std::string LoopGuard::random_instance() {
  std::random_device device;
  const std::uint64_t value = (std::uint64_t{device()} << 32) ^ device();
  char text[instance_size + 1];
  // Zero padding keeps a small value at 16 digits: 255 gives 00000000000000ff, which is_instance()
  // accepts.
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string LoopGuard::announce(std::string nonce) {
  nonce_ = std::move(nonce);
  deciding_ = true;
  heard_.clear();
  return std::string(magic) + std::string(hello_word) + " " + instance_ + " " + nonce_ + " " + who_;
}

void LoopGuard::decided() {
  deciding_ = false;
  heard_.clear();
  heard_.shrink_to_fit();
}

LoopGuard::Verdict LoopGuard::on_announcement(std::string_view payload) {
  Announcement a;
  if (!parse(payload, a)) return {Verdict::Action::ignore, {}, {}, true};
  if (a.instance == instance_) return {};
  const std::string other(a.instance);
  if (a.kind == hello_word) {
    // A repeated hello is stored once. Past the limit a hello is still answered but not
    // remembered, so a "starting" reply from that instance stops this bridge whatever the ids.
    if (deciding_ && heard_.size() < max_heard && std::find(heard_.begin(), heard_.end(), other) == heard_.end()) {
      heard_.push_back(other);
    }
    std::string reply = std::string(magic) + std::string(here_word) + " " + instance_ + " " + std::string(a.nonce) +
                        " " + std::string(deciding_ ? starting_word : running_word) + " " + who_;
    return {Verdict::Action::answer, std::move(reply), describe(a), false};
  }
  // A reply: honoured only while deciding, and only when it echoes this
  // decision's nonce.
  if (!deciding_ || a.nonce != nonce_) return {Verdict::Action::ignore, {}, describe(a), true};
  // Ids have equal length and digits sort before a-f, so string order is numeric order: of ids
  // ending in 9 and a, otherwise alike, the one ending in 9 goes on.
  if (a.state == starting_word && std::find(heard_.begin(), heard_.end(), other) != heard_.end() &&
      instance_ < other) {
    return {};
  }
  return {Verdict::Action::stop, {}, describe(a), false};
}

}  // namespace korvane::bridge
