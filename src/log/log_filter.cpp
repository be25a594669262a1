/*
 * Turns a text of comma-separated directives into a Filter. Each piece sets either the global
 * threshold or the threshold of one target. A last step then sorts the targets and works out the
 * most verbose threshold, and the filter's enabled check relies on both.
 */
#include "log/log_filter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace qf::log {
namespace {

constexpr std::string_view kFallbackFilter = "info";
constexpr std::array<std::pair<std::string_view, Threshold>, 6> kLevelNames{{
    {"trace", Threshold::Trace},
    {"debug", Threshold::Debug},
    {"info", Threshold::Info},
    {"warn", Threshold::Warn},
    {"error", Threshold::Error},
    {"off", Threshold::Off},
}};
// Digits count up in verbosity: 0 is off, 5 is trace.
constexpr std::array<Threshold, 6> kLevelDigits{Threshold::Off,  Threshold::Error, Threshold::Warn,
                                                Threshold::Info, Threshold::Debug, Threshold::Trace};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<Threshold> parse_threshold(std::string_view text) {
  // Only a single digit counts, used as an index: "3" gives Info. "6" is no level, so as a bare
  // directive it becomes a target name.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return kLevelDigits[text[0] - '0'];
  for (const auto& [name, threshold] : kLevelNames) {
    if (equals_ignore_case(text, name)) return threshold;
  }
  return std::nullopt;
}

std::optional<Filter> Filter::try_parse(std::string_view text) {
  Filter filter;
  while (true) {
    auto comma = text.find(',');
    auto directive = trim(text.substr(0, comma));
    // Empty pieces are skipped, so "info,,net=warn" parses, and an empty text leaves the global
    // threshold at Off.
    if (!directive.empty()) {
      auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is a level when it names one, otherwise a target with every level.
        if (auto t = parse_threshold(directive)) {
          // The last bare level wins: "info,warn" ends at Warn.
          filter.global_ = *t;
        } else {
          filter.add_target(std::string(directive), Threshold::Trace);
        }
      } else {
        auto target = trim(directive.substr(0, eq));
        auto level = parse_threshold(trim(directive.substr(eq + 1)));
        // One bad directive rejects the whole text: "warn,net=loud" gives nullopt, and parse then
        // uses the fallback.
        if (target.empty() || !level) return std::nullopt;
        filter.add_target(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  filter.finish();
  return filter;
}

Filter Filter::parse(std::string_view text) {
  if (auto f = try_parse(text)) return std::move(*f);
  // Dereferenced without a test because the fallback constant is a level name, which parses.
  return *try_parse(kFallbackFilter);
}

void Filter::add_target(std::string target, Threshold t) {
  // A later directive for the same target replaces the earlier one.
  auto same = std::find_if(targets_.begin(), targets_.end(), [&](const Directive& d) { return d.target == target; });
  if (same != targets_.end()) {
    same->threshold = t;
  } else {
    targets_.push_back({std::move(target), t});
  }
}

void Filter::finish() {
  // The lookup stops at the first target that covers the event, so longer names must come first.
  // With "net=warn,net::http=debug", net::http is tried before net and keeps its Debug level.
  std::stable_sort(targets_.begin(), targets_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  most_verbose_ = global_;
  // Lower values are more verbose, so the minimum is a bound below which no event can pass. In the
  // example above it is Debug, and a Trace event is refused without a look at the targets.
  for (const auto& d : targets_) most_verbose_ = std::min(most_verbose_, d.threshold);
}

}  // namespace qf::log
