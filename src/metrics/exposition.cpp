/*
 * Renders metrics as Prometheus text, appending to a string the caller owns. write_registry()
 * walks the recorded families and write_family() takes samples computed by the caller; both put
 * out a header and then pass every sample through write_line(), which keeps name, labels and value
 * in one layout. Totals are summed while the text is built, so recording can go on during a
 * scrape.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qf::metrics {
namespace {

constexpr std::string_view kBucketSuffix = "_bucket";
constexpr std::string_view kSumSuffix = "_sum";
constexpr std::string_view kCountSuffix = "_count";
constexpr std::string_view kLe = "le";
constexpr std::string_view kPlusInf = "+Inf";

std::string_view type_name(Kind kind) {
  switch (kind) {
    case Kind::Counter: return "counter";
    case Kind::Gauge: return "gauge";
    case Kind::Histogram: break;
  }
  return "histogram";
}

// Help text escapes only \ and line feed.
std::string escape_help(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void write_header(std::string_view name, std::string_view help, std::string_view type, std::string& out) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, escape_help(help), name, type);
}

// {a="x",b="y"[,le="..."]}; nothing when there are no labels at all.
void write_labels(const std::vector<std::string>& names, const std::vector<std::string>& values, std::string_view le,
                  std::string& out) {
  if (names.empty() && le.empty()) return;
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!first) out += ',';
    first = false;
    fmt::format_to(std::back_inserter(out), "{}=\"{}\"", names[i], escape_label_value(values[i]));
  }
  if (!le.empty()) {
    if (!first) out += ',';
    fmt::format_to(std::back_inserter(out), "{}=\"{}\"", kLe, le);
  }
  out += '}';
}

void write_line(std::string_view name, std::string_view suffix, const std::vector<std::string>& names,
                const std::vector<std::string>& values, std::string_view le, std::string_view value, std::string& out) {
  out += name;
  out += suffix;
  write_labels(names, values, le, out);
  out += ' ';
  out += value;
  out += '\n';
}

// Cells hold separate counts per bucket, while the format wants running totals, and the cell after
// the +Inf bucket holds the sum. With bounds 10 and 50, divisor 1000, counts 2, 3, 1 and sum 130,
// the buckets read le="0.01" 2, le="0.05" 5 and le="+Inf" 6, followed by _sum 0.13 and _count 6.
void write_histogram(const FamilySpec& spec, const Series& series, std::string& out) {
  const auto& cells = series.cells();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= spec.bounds.size(); ++i) {
    cumulative += cells.total(i);
    const std::string le = i < spec.bounds.size() ? format_value(static_cast<double>(spec.bounds[i]) / spec.divisor)
                                                  : std::string(kPlusInf);
    write_line(spec.name, kBucketSuffix, spec.labels, series.values(), le, std::to_string(cumulative), out);
  }
  const double sum = static_cast<double>(cells.total(spec.bounds.size() + 1)) / spec.divisor;
  write_line(spec.name, kSumSuffix, spec.labels, series.values(), {}, format_value(sum), out);
  // Taken from the running total rather than summed again, so _count equals the +Inf bucket even
  // if observations arrive meanwhile.
  write_line(spec.name, kCountSuffix, spec.labels, series.values(), {}, std::to_string(cumulative), out);
}

std::string series_value(const FamilySpec& spec, const Series& series) {
  if (spec.kind == Kind::Gauge) {
    // A recorded last value wins over the summed cells.
    if (series.has_last()) return std::to_string(series.last());
    // Shards add up modulo 2^64, so the signed cast recovers a negative result: shards of 2 and
    // 2^64-3 total 2^64-1, which is written as -1.
    return std::to_string(static_cast<std::int64_t>(series.cells().total(0)));
  }
  // A counter kept in a smaller unit (picodollars) is exposed in its own.
  if (spec.divisor != 1.0) return format_value(static_cast<double>(series.cells().total(0)) / spec.divisor);
  // Printed as an integer, so large counts lose no digits through a double.
  return std::to_string(series.cells().total(0));
}

}  // namespace

// One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b. Bytes
// other than the three escaped ones are copied unchanged.
std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string format_value(double value) {
  // NaN and the infinities are handled first because to_chars spells them differently from the
  // format.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  // Without a precision to_chars gives the shortest text that reads back to the same double: 3.0
  // becomes 3 and 0.25 stays 0.25. The 64 bytes are more than any double needs in this form.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

void write_registry(const Registry& registry, std::string& out) {
  for (const auto& family : registry.families()) {
    const auto& spec = family->spec();
    write_header(spec.name, spec.help, type_name(spec.kind), out);
    auto series = family->snapshot();
    // Ordered by label values, so the output does not depend on which series was recorded first.
    // The snapshot holds pointers, and sorting it leaves the family untouched.
    std::sort(series.begin(), series.end(), [](const Series* a, const Series* b) { return a->values() < b->values(); });
    for (const Series* s : series) {
      if (spec.kind == Kind::Histogram) {
        write_histogram(spec, *s, out);
      } else {
        write_line(spec.name, {}, spec.labels, s->values(), {}, series_value(spec, *s), out);
      }
    }
  }
}

// The header is written even when there are no samples.
void write_family(std::string_view name, std::string_view help, std::string_view type,
                  const std::vector<Sample>& samples, std::string& out) {
  write_header(name, help, type, out);
  for (const auto& sample : samples) {
    // write_line() takes names and values as parallel lists, so the pairs are split here.
    std::vector<std::string> names;
    std::vector<std::string> values;
    for (const auto& [n, v] : sample.labels) {
      names.push_back(n);
      values.push_back(v);
    }
    write_line(name, {}, names, values, {}, format_value(sample.value), out);
  }
}

}  // namespace qf::metrics
