/*
 * Filters one header list into another, keeping only rate-limit and back-off fields. Names match
 * without regard to case, and a header whose value fails is_visible_ascii is left out.
 */
#include "http/relayed_headers.hpp"

namespace qf::net {
namespace {

constexpr std::string_view kRateLimitPrefix = "x-ratelimit-";
constexpr std::string_view kRequestLimitPrefix = "x-request-limit";
constexpr std::string_view kRetryAfter = "retry-after";
constexpr std::string_view kRetryAfterMs = "retry-after-ms";

bool starts_with_ignoring_case(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && iequals(name.substr(0, prefix.size()), prefix);
}

}  // namespace

bool is_rate_limit_header(std::string_view name, std::string_view value) {
  return (starts_with_ignoring_case(name, kRateLimitPrefix) || starts_with_ignoring_case(name, kRequestLimitPrefix)) &&
         is_visible_ascii(value);
}

// `from` and `to` must be different lists: appending to the list being walked would invalidate the
// loop's iterators.
void copy_rate_limit_headers(const Headers& from, Headers& to) {
  for (const auto& header : from) {
    if (is_rate_limit_header(header.name, header.value)) to.push_back(header);
  }
}

void copy_retry_headers(const Headers& from, Headers& to) {
  for (const auto& header : from) {
    const bool retry = iequals(header.name, kRetryAfter) || iequals(header.name, kRetryAfterMs);
    if (retry && is_visible_ascii(header.value)) to.push_back(header);
  }
}

// Rate-limit headers come first, then the retry ones; headers already in `to` stay, so duplicates
// are possible.
void copy_relayed_headers(const Headers& from, Headers& to) {
  copy_rate_limit_headers(from, to);
  copy_retry_headers(from, to);
}

}  // namespace qf::net
