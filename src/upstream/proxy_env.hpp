#pragma once
// Whether the environment names a proxy for a cleartext upstream. Such
// requests stay on curl; the rest of cleartext traffic goes through the
// plain engine. Read once: the environment does not change under a server.

#include <string>
#include <string_view>

namespace qf::client {

struct ProxyEnvironment {
  std::string proxy;     // http_proxy, HTTP_PROXY, all_proxy or ALL_PROXY: the first one set
  std::string no_proxy;  // no_proxy or NO_PROXY

  static const ProxyEnvironment& current();
};

// True when a request to `host` (as in the URL, IPv6 without brackets) would
// go through the named proxy: one is named and `no_proxy` does not exclude
// the host ("*", the host itself, or a domain it belongs to; a leading dot
// is ignored, names compare without regard to case).
bool proxy_applies(const ProxyEnvironment& environment, std::string_view host);

}  // namespace qf::client
