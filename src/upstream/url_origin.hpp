#pragma once
// The origin of an upstream URL, as metric labels and log lines name an
// upstream: never its user information (which may hold a key).

#include <string>
#include <string_view>

namespace qf {

// scheme://host[:port] of a URL, without user information or path. A view of
// the URL, or of `scratch` when user information has to be left out.
std::string_view url_origin(std::string_view url, std::string& scratch);

}  // namespace qf
