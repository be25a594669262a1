#include "http/forwarded_headers.hpp"

#include <array>

namespace qf::net {
namespace {

constexpr std::array<std::string_view, 18> kDenied = {
    // hop-by-hop (RFC 9110 section 7.6.1, and the older keep-alive family)
    "connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade",
    // set by the service for its own request, or meaningless upstream
    "host", "content-length", "content-type", "expect", "accept-encoding",
    // the caller's secrets: the upstream gets the service's credentials
    "cookie", "authorization", "x-api-key",
    // what a proxy in front of the service said about the connection
    "forwarded", "x-real-ip", "via"};
constexpr std::array<std::string_view, 3> kDeniedPrefixes = {"x-quillfen-", "x-forwarded-", "proxy-"};
constexpr std::string_view kConnection = "connection";

bool has_prefix(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && iequals(name.substr(0, prefix.size()), prefix);
}

// A name listed in any Connection header is hop-by-hop too.
bool named_by_connection(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals(header.name, kConnection) && lists_token(header.value, name)) return true;
  }
  return false;
}

bool denied(const Headers& headers, std::string_view name) {
  if (name.empty() || name.front() == ':') return true;
  for (const auto denied_name : kDenied) {
    if (iequals(name, denied_name)) return true;
  }
  for (const auto prefix : kDeniedPrefixes) {
    if (has_prefix(name, prefix)) return true;
  }
  return named_by_connection(headers, name);
}

}  // namespace

Headers end_to_end_headers(const Headers& headers) {
  Headers kept;
  for (const auto& header : headers) {
    if (!is_visible_ascii(header.value) || denied(headers, header.name)) continue;
    kept.push_back(header);
  }
  return kept;
}

}  // namespace qf::net
