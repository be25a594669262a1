/*
 * Decides whether a request's bearer token matches a configured API key profile. Both public
 * checks run the same decide step, log a rejection with a shortened key and the reason, and give
 * the client one message whatever the reason was. The chat check also hands on the matched
 * profile's name and its classification setting. With no profiles configured, requests are
 * accepted without reading the header.
 */
#include "proxy/auth.hpp"

#include <fmt/format.h>

#include "log/logging.hpp"

namespace qf {
namespace {

constexpr std::string_view kBearer = "Bearer ";
constexpr std::string_view kBearerLower = "bearer ";

constexpr std::string_view kMissingOrMalformed = "missing-or-malformed-bearer";
constexpr std::string_view kUnknownKey = "key-not-in-api_key_profiles";

constexpr std::string_view kNoKeyFingerprint = "<missing-or-malformed>";
constexpr std::string_view kShortKeyFingerprint = "\u2026(short)";
constexpr std::size_t kFingerprintBytes = 8;

// An empty `reason` is what marks acceptance, not a set `profile`, which stays null when no
// profiles are configured. The profile points into the configuration, so both it and the headers
// must outlive the decision.
struct Decision {
  const ApiKeyProfile* profile = nullptr;
  std::optional<std::string_view> token;  // points into the request headers
  std::string_view reason;                // empty when accepted
};

// Length is not hidden (it is no secret worth the trouble); the content is
// compared without an early exit.
bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differing bits gather in `diff`, so one mismatch anywhere leaves it nonzero whatever
    // follows.
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::optional<std::string_view> bearer_token(const net::Headers& headers) {
  const auto* value = net::find_header(headers, "authorization");
  if (value == nullptr || !net::is_visible_ascii(*value)) return std::nullopt;
  const std::string_view text = *value;
  if (text.size() < kBearer.size()) return std::nullopt;
  const auto scheme = text.substr(0, kBearer.size());
  // Two spellings of the scheme are taken, so "BEARER abc" counts as malformed. "Bearer abc" gives
  // "abc", and nothing after the prefix gives an empty token rather than none.
  if (scheme != kBearer && scheme != kBearerLower) return std::nullopt;
  return text.substr(kBearer.size());
}

Decision decide(const net::Headers& headers, const Config& config) {
  Decision decision;
  if (config.api_key_profiles.empty()) return decision;
  decision.token = bearer_token(headers);
  if (!decision.token) {
    decision.reason = kMissingOrMalformed;
    return decision;
  }
  // Every profile is compared so the time taken does not tell which one matched.
  for (const auto& profile : config.api_key_profiles) {
    // The comparison has to stay the left operand: with the null test first, && would skip the
    // remaining comparisons after a match. If two profiles share a key, the first one wins.
    if (equal_constant_time(profile.key, *decision.token) && decision.profile == nullptr) {
      decision.profile = &profile;
    }
  }
  if (decision.profile == nullptr) decision.reason = kUnknownKey;
  return decision;
}

}  // namespace

std::string key_fingerprint(const std::optional<std::string_view>& key) {
  if (!key) return std::string(kNoKeyFingerprint);
  if (key->size() <= kFingerprintBytes) return std::string(kShortKeyFingerprint);
  return fmt::format("{}\u2026", key->substr(0, kFingerprintBytes));
}

Expected<std::monostate, Error> check_auth(const net::Headers& headers, const Config& config) {
  const auto decision = decide(headers, config);
  if (decision.reason.empty()) return std::monostate{};
  log::warn(log::kServer, "Auth rejected (check_auth): key={} reason={} configured_profiles={}",
            key_fingerprint(decision.token), decision.reason, config.api_key_profiles.size());
  return unexpected(Error::unauthorized(std::string(kInvalidApiKey)));
}

Expected<AuthAccepted, Error> check_chat_auth(const net::Headers& headers, const Config& config,
                                              std::string_view requested_model) {
  const auto decision = decide(headers, config);
  if (!decision.reason.empty()) {
    log::warn(log::kServer,
              "Auth rejected (chat_completions): key={} reason={} configured_profiles={} "
              "requested_model={}",
              key_fingerprint(decision.token), decision.reason, config.api_key_profiles.size(),
              requested_model);
    return unexpected(Error::unauthorized(std::string(kInvalidApiKey)));
  }
  AuthAccepted accepted;
  // Null here means no profiles are configured, and the defaults of AuthAccepted stand. Otherwise
  // the name is copied, so the result does not depend on the configuration's lifetime.
  if (decision.profile != nullptr) {
    accepted.profile_name = decision.profile->name;
    accepted.skip_intent_classification = decision.profile->skip_intent_classification;
  }
  return accepted;
}

}  // namespace qf
