#pragma once
// The client key behind a bearer authorization value, and the key profile
// it names.

#include <optional>
#include <string>

#include "config/config.hpp"

namespace qf {

// The rest of the value after "Bearer " or "bearer ", taken as is.
std::optional<std::string> client_key(const std::optional<std::string>& authorization_value);

// First profile in configuration order whose key equals `key` byte for byte.
const ApiKeyProfile* find_profile(const Config& config, const std::optional<std::string>& key);

}  // namespace qf
