/*
 * Walks the authority once, up to the first '/', '?' or '#', and copies into `scratch` only when
 * that walk met an '@'.
 */
#include "upstream/url_origin.hpp"

namespace qf {

std::string_view url_origin(std::string_view url, std::string& scratch) {
  const auto scheme_end = url.find("://");
  const std::size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t end = host_start;
  std::size_t at = std::string_view::npos;
  for (; end < url.size(); ++end) {
    const char c = url[end];
    if (c == '/' || c == '?' || c == '#') break;
    // The last '@' wins: user information holding one is still cut whole.
    if (c == '@') at = end;
  }
  if (at == std::string_view::npos) return url.substr(0, end);
  scratch.assign(url.substr(0, host_start));
  scratch.append(url.substr(at + 1, end - at - 1));
  return scratch;
}

}  // namespace qf
