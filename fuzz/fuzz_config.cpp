// Any YAML text gives a configuration or a ConfigError; nothing escapes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = qf::Config::from_yaml(text);
  if (config) {
    // Resolution is run on every request with client-chosen inputs.
    (void)config->resolve_upstream(std::string(text.substr(0, 16)), std::nullopt);
  } else {
    (void)config.error();
  }
  return 0;
}
