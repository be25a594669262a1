/*
 * Small helpers for HTTP messages: case-blind comparison of names, header lookup built on it, a
 * check for printable text, and a status code rendered with its reason. None of them keeps state
 * between calls.
 */
#include "server/net/http_message.hpp"

#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

namespace qf::net {
namespace {

constexpr std::string_view kUnknownReason = "<unknown status code>";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first match in list order wins, and the pointer refers into `headers`, so it must not
// outlive that element.
const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// For example, 200 gives "200 OK", while 299 has no registered name and gives "299 <unknown status
// code>".
std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  // Beast names every registered code and answers "<unknown-status>" for the rest.
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (status < 100 || status > 999 || reason == "<unknown-status>") {
    return fmt::format("{} {}", status, kUnknownReason);
  }
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace qf::net
