/*
 * Cuts the client key out of an authorization value and matches it against the configured
 * profiles; a value in another scheme counts as no key.
 */
#include "proxy/credentials.hpp"

#include <string_view>

namespace qf {
namespace {

// Exactly these two spellings of the scheme word are accepted.
constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kBearerLower = "bearer ";

}  // namespace

std::optional<std::string> client_key(const std::optional<std::string>& authorization_value) {
  if (!authorization_value) return std::nullopt;
  const std::string_view value = *authorization_value;
  if (value.size() < kBearer.size()) return std::nullopt;
  const std::string_view scheme = value.substr(0, kBearer.size());
  if (scheme != kBearer && scheme != kBearerLower) return std::nullopt;
  // "Bearer abc" gives "abc"; "Bearer " with nothing after it gives an empty key, not nullopt.
  return std::string(value.substr(kBearer.size()));
}

const ApiKeyProfile* find_profile(const Config& config, const std::optional<std::string>& key) {
  if (!key) return nullptr;
  for (const auto& profile : config.api_key_profiles) {
    // Points into `config`, so it must not outlive it.
    if (profile.key == *key) return &profile;
  }
  return nullptr;
}

}  // namespace qf
