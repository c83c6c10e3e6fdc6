/*
 * Turns the options and result of a finished run into text: a table, a JSON object or a one-line
 * account of what failed. The table and the JSON take their rates and latencies from the same
 * figures_of(), so they differ only in rounding and in how they show absent values. Nothing here
 * changes the result or prints it; the caller gets a string.
 */
#include "cli/load/load_report.h"

#include <cstdio>
#include <string_view>

#include "protocol/json.h"

namespace korvane::load {

namespace {

// Figures derived from a LoadResult, kept as unrounded doubles so that each report picks its own
// number of decimals.
struct Figures {
  double deliveries_per_second = 0;
  double payload_mb_per_second = 0;
  double p50 = 0, p90 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
};

Figures figures_of(const LoadOptions& options, const LoadResult& result) {
  Figures f;
  // Without elapsed time both rates stay 0, which avoids a division by zero whose infinity or NaN
  // could not be written as a JSON number.
  if (result.elapsed > 0) {
    const auto delivered = static_cast<double>(result.deliveries.delivered);
    f.deliveries_per_second = delivered / result.elapsed;
    // Counts payload bytes once per delivery, in units of 10^6 bytes and without protocol
    // overhead: 100000 deliveries of 256 B in 2 s make 50000 deliveries/s and 12.8 MB/s.
    f.payload_mb_per_second = delivered * static_cast<double>(options.size) / result.elapsed / 1e6;
  }
  // The histogram holds nanoseconds: 1500 ns becomes 1.5 us.
  const auto us = [](std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
  f.p50 = us(result.latency.percentile(50));
  f.p90 = us(result.latency.percentile(90));
  f.p99 = us(result.latency.percentile(99));
  f.p999 = us(result.latency.percentile(99.9));
  f.max = us(result.latency.max());
  return f;
}

// `pattern` must hold exactly one conversion, for a double. Text beyond 63 characters is cut off,
// so this suits single figures and short phrases, not whole lines.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Adds a plain s for every number but 1, so 0 gives "0 publishers"; words with an irregular plural
// do not fit.
std::string plural(std::uint64_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

std::string format_table(const LoadOptions& options, const LoadResult& result, std::string_view program) {
  const Figures f = figures_of(options, result);
  const DeliveryCounts& d = result.deliveries;
  std::string out;
  const auto row = [&out](std::string_view name, const std::string& value) {
    out += "  ";
    out += name;
    // Pads names to 20 columns so that the values line up: "clients" gets 13 spaces. A name of 20
    // characters or more still gets one space, which keeps it apart from its value.
    out.append(name.size() < 20 ? 20 - name.size() : 1, ' ');
    out += value;
    out += '\n';
  };
  // The topic is written as a quoted JSON string, so its beginning and end stay visible even if it
  // contains spaces.
  out += std::string(program) + " against " + options.host + ":" + std::to_string(options.port) + ", topic " +
         json_string(options.topic) + "\n";
  row("clients", plural(static_cast<std::uint64_t>(options.publishers), "publisher") + ", " +
                     plural(static_cast<std::uint64_t>(options.subscribers), "subscriber"));
  row("payload", std::to_string(options.size) + " B");
  row("window", std::to_string(options.window));
  row("rate", options.rate > 0 ? format("%g/s per publisher", options.rate) : "unlimited");
  row("published", std::to_string(result.published));
  row("delivered", std::to_string(d.delivered) + " of " + std::to_string(d.expected));
  row("lost", std::to_string(d.lost));
  row("duplicated", std::to_string(d.duplicated));
  row("reordered", std::to_string(d.reordered));
  row("unexpected", std::to_string(result.unexpected));
  // This row appears only for a stalled run, whereas the JSON object has its stalled field in
  // every case.
  if (result.stalled) row("stalled", "yes: deliveries stopped coming");
  row("elapsed", format("%.3f s", result.elapsed));
  row("deliveries/s", format("%.0f", f.deliveries_per_second));
  row("payload MB/s", format("%.2f", f.payload_mb_per_second));
  row("latency p50", format("%.1f us", f.p50));
  row("latency p90", format("%.1f us", f.p90));
  row("latency p99", format("%.1f us", f.p99));
  row("latency p99.9", format("%.1f us", f.p999));
  row("latency max", format("%.1f us", f.max));
  row("UDP rcvbuf errors",
      result.receive_buffer_errors ? std::to_string(*result.receive_buffer_errors) : std::string("unknown"));
  // Allocation rows are left out when the engine did not count them, so their absence does not
  // read as zero allocations.
  if (result.allocations_per_publish) row("allocs/publish", format("%.3f", *result.allocations_per_publish));
  if (result.allocations_per_delivery) row("allocs/delivery", format("%.3f", *result.allocations_per_delivery));
  return out;
}

std::string format_json(const LoadOptions& options, const LoadResult& result) {
  const Figures f = figures_of(options, result);
  const DeliveryCounts& d = result.deliveries;
  // Three decimals for every figure passed through here; a rate of 0, which the table calls
  // unlimited, appears as 0.000.
  const auto number = [](double value) { return format("%.3f", value); };
  std::string out = "{";
  // Appends one member. `value` goes in as it stands, so it must already be valid JSON: strings
  // have to pass through json_string() first. Names are not escaped either.
  const auto field = [&out](std::string_view name, const std::string& value) {
    // `out` starts as the opening brace alone, so a size above 1 means a member is already there
    // and a comma is needed.
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
    out += value;
  };
  field("host", json_string(options.host));
  field("port", std::to_string(options.port));
  field("topic", json_string(options.topic));
  field("publishers", std::to_string(options.publishers));
  field("subscribers", std::to_string(options.subscribers));
  field("payload_bytes", std::to_string(options.size));
  field("window", std::to_string(options.window));
  field("rate", number(options.rate));
  // The key stays in place with null when the option was not given, so scripts can tell "not set"
  // from 0.
  field("count", options.count ? std::to_string(*options.count) : "null");
  field("duration_s", options.duration ? number(*options.duration) : "null");
  field("published", std::to_string(result.published));
  field("expected", std::to_string(d.expected));
  field("delivered", std::to_string(d.delivered));
  field("lost", std::to_string(d.lost));
  field("duplicated", std::to_string(d.duplicated));
  field("reordered", std::to_string(d.reordered));
  field("unexpected", std::to_string(result.unexpected));
  field("stalled", result.stalled ? "true" : "false");
  // Six decimals, because a short run would lose its length at three: 0.0004 s would read 0.000.
  field("elapsed_s", format("%.6f", result.elapsed));
  field("deliveries_per_s", number(f.deliveries_per_second));
  field("payload_mb_per_s", number(f.payload_mb_per_second));
  // The value is a nested object, assembled by hand because field() writes only into the outer
  // one.
  field("latency_us", "{\"p50\":" + number(f.p50) + ",\"p90\":" + number(f.p90) + ",\"p99\":" + number(f.p99) +
                          ",\"p99_9\":" + number(f.p999) + ",\"max\":" + number(f.max) + "}");
  field("udp_rcvbuf_errors",
        result.receive_buffer_errors ? std::to_string(*result.receive_buffer_errors) : std::string("null"));
  if (result.allocations_per_publish) field("allocations_per_publish", number(*result.allocations_per_publish));
  if (result.allocations_per_delivery) field("allocations_per_delivery", number(*result.allocations_per_delivery));
  // Also false for a stalled run or one with unexpected messages, even if the ledger's own counts
  // show no fault.
  field("ok", result.clean() ? "true" : "false");
  return out + "}\n";
}

std::string fault_summary(const LoadOptions& options, const LoadResult& result) {
  const DeliveryCounts& d = result.deliveries;
  std::string out = "delivery check failed: " + std::to_string(d.lost) + " lost, " + std::to_string(d.duplicated) +
                    " duplicated, " + std::to_string(d.reordered) + " reordered, " +
                    std::to_string(result.unexpected) + " unexpected";
  // Names the timeout as the length of the silence, since drive() declares a stall once nothing
  // has moved for longer than that: with a timeout of 5 it reads "(no delivery for 5 s)".
  if (result.stalled) out += format(" (no delivery for %g s)", options.timeout);
  return out;
}

}  // namespace korvane::load
