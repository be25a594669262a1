#pragma once
// Mapping of one YAML document onto the configuration records (no validation).

#include <string>
#include <string_view>

#include "config/config.hpp"
#include "error/expected.hpp"

namespace qf {

// The records of the document, or the YAML reader's error text: the problem,
// the key path where it is known ("server.bind: ...") and the position
// ("at line L column C", 1-based).
Expected<Config, std::string> parse_config_yaml(std::string_view text);

// The `models` map of a price list file (`as_of` and `models` at the top),
// with the same error texts.
Expected<std::map<std::string, ModelPricing, std::less<>>, std::string> parse_price_list_yaml(std::string_view text);

}  // namespace qf
