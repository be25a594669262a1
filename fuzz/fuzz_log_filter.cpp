// Any filter text parses or is refused; a parsed filter answers every query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "log/log_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qf::log::parse_threshold(text);
  const auto filter = qf::log::Filter::parse(text);
  const auto tried = qf::log::Filter::try_parse(text);
  constexpr std::string_view kTargets[] = {"quillfen", "quillfen::server", "quillfen::config", "other", ""};
  for (auto target : kTargets) {
    for (int level = 0; level < 5; ++level) {
      const bool on = filter.enabled(static_cast<qf::log::Level>(level), target);
      // A filter that parsed is the one parse() keeps.
      if (tried && tried->enabled(static_cast<qf::log::Level>(level), target) != on) std::abort();
    }
  }
  return 0;
}
