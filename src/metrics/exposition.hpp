#pragma once
// The Prometheus text exposition format 0.0.4.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/registry.hpp"

namespace qf::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value with \, " and line feed escaped.
std::string escape_label_value(std::string_view value);
// A sample value: shortest round-trip text, integers without a fraction,
// +Inf / -Inf / NaN as the format spells them.
std::string format_value(double value);

// Every family of the registry (HELP, TYPE, then its series in label order),
// shards summed now.
void write_registry(const Registry& registry, std::string& out);

// A family computed at scrape time rather than recorded (gauges read from
// another store, process figures).
struct Sample {
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};
void write_family(std::string_view name, std::string_view help, std::string_view type,
                  const std::vector<Sample>& samples, std::string& out);

}  // namespace qf::metrics
