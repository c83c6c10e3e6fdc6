#include "bridge/loop_guard.h"

#include <cstdio>
#include <random>

namespace korvane::bridge {

namespace {

constexpr std::string_view magic = "korvane-bridge ";
constexpr std::string_view hello_word = "hello";
constexpr std::string_view here_word = "here";
constexpr std::size_t instance_size = 16;

bool is_instance(std::string_view text) {
  if (text.size() != instance_size) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Announcement {
  std::string_view kind;
  std::string_view instance;
  std::string_view who;
};

// "korvane-bridge KIND INSTANCE WHO…"; anything else is not an announcement.
bool parse(std::string_view payload, Announcement& out) {
  if (!payload.starts_with(magic)) return false;
  payload.remove_prefix(magic.size());
  const std::size_t kind_end = payload.find(' ');
  if (kind_end == std::string_view::npos) return false;
  out.kind = payload.substr(0, kind_end);
  payload.remove_prefix(kind_end + 1);
  const std::size_t instance_end = payload.find(' ');
  out.instance = payload.substr(0, instance_end);
  out.who = instance_end == std::string_view::npos ? std::string_view() : payload.substr(instance_end + 1);
  return (out.kind == hello_word || out.kind == here_word) && is_instance(out.instance);
}

std::string describe(const Announcement& a) {
  std::string text = "instance " + std::string(a.instance);
  if (!a.who.empty()) {
    // The text came over the network: only printable ASCII goes into a line.
    text += ", ";
    for (const char c : a.who) text += (c >= ' ' && c < 0x7F) ? c : '?';
  }
  return text;
}

}  // namespace

LoopGuard::LoopGuard(std::string instance, std::string who) : instance_(std::move(instance)), who_(std::move(who)) {}

std::string LoopGuard::random_instance() {
  std::random_device device;
  const std::uint64_t value = (std::uint64_t{device()} << 32) ^ device();
  char text[instance_size + 1];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string LoopGuard::hello() const { return std::string(magic) + std::string(hello_word) + " " + instance_ + " " + who_; }

std::string LoopGuard::here() const { return std::string(magic) + std::string(here_word) + " " + instance_ + " " + who_; }

LoopGuard::Verdict LoopGuard::on_announcement(std::string_view payload) {
  Announcement a;
  if (!parse(payload, a) || a.instance == instance_) return {};
  const std::string other(a.instance);
  if (a.kind == hello_word) {
    answered_.insert(other);
    return {Verdict::Action::answer, describe(a)};
  }
  // "here": the other was running when it heard a hello of ours. If we
  // answered its hello too, both came at once, and the larger id yields.
  if (answered_.contains(other) && instance_ < other) return {};
  return {Verdict::Action::stop, describe(a)};
}

}  // namespace korvane::bridge
