#pragma once
// The level filter: comma-separated directives, each a level for every
// target or a level for one target and the targets below it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logging.hpp"

namespace qf::log {

// The least severe level an event needs to pass; Off lets nothing through.
enum class Threshold : std::uint8_t { Trace = 0, Debug, Info, Warn, Error, Off };

// trace/debug/info/warn/error/off in any letter case, or a digit 0 (off) to 5 (trace).
std::optional<Threshold> parse_threshold(std::string_view text);

class Filter {
 public:
  // nullopt when the text cannot be parsed.
  static std::optional<Filter> try_parse(std::string_view text);
  // Unparsable text falls back to "info"; empty text lets nothing through.
  static Filter parse(std::string_view text);

  bool enabled(Level level, std::string_view target) const {
    if (static_cast<std::uint8_t>(level) < static_cast<std::uint8_t>(most_verbose_)) return false;
    for (const auto& d : targets_) {
      if (covers(d.target, target)) return passes(level, d.threshold);
    }
    return passes(level, global_);
  }

 private:
  struct Directive {
    std::string target;
    Threshold threshold;
  };

  static bool passes(Level level, Threshold t) {
    return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(t);
  }
  // A target covers itself and its `target::...` children.
  static bool covers(std::string_view directive, std::string_view target) {
    if (!target.starts_with(directive)) return false;
    auto rest = target.substr(directive.size());
    return rest.empty() || rest.starts_with("::");
  }

  void add_target(std::string target, Threshold t);
  void finish();

  std::vector<Directive> targets_;  // longest (most specific) first
  Threshold global_ = Threshold::Off;
  Threshold most_verbose_ = Threshold::Off;
};

}  // namespace qf::log
