/*
 * Reads the proxy variables and matches a host against the exclusion list. proxy_applies walks the
 * comma-separated list entry by entry and stops at the first one that covers the host.
 */
#include "upstream/proxy_env.hpp"

#include <strings.h>

#include <cstdlib>

namespace qf::client {

namespace {

constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
constexpr const char* kNoProxyVariables[] = {"no_proxy", "NO_PROXY"};

template <std::size_t N>
std::string first_set(const char* const (&names)[N]) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, and the next name is tried.
    if (value && *value) return value;
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool excluded(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  // The host comes without brackets, so "[::1]" must lose its own to match "::1".
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  // Empty entries, as in "a,,b", and a lone "." match nothing.
  if (entry.empty()) return false;
  if (iequal(entry, host)) return true;
  // A domain covers its subdomains: "example.com" covers "api.example.com".
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         iequal(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

const ProxyEnvironment& ProxyEnvironment::current() {
  // Initialised on the first call, once even when several threads call together; later changes to
  // the environment aren't seen.
  static const ProxyEnvironment environment{first_set(kProxyVariables), first_set(kNoProxyVariables)};
  return environment;
}

bool proxy_applies(const ProxyEnvironment& environment, std::string_view host) {
  if (trim(environment.proxy).empty()) return false;
  std::string_view rest = environment.no_proxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto entry = trim(rest.substr(0, comma));
    if (excluded(entry, host)) return false;
    // Without this stop, npos + 1 would wrap to 0, remove nothing and repeat the last entry for
    // ever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace qf::client
