/*
 * Looks up and compares header text, builds status lines and collects the start of a streamed
 * body. Header lookup and token search both go through iequals, which folds ASCII letters alone,
 * so results do not depend on the locale. The functions keep no state between calls; the reason
 * table is constant.
 */
#include "http/http_message.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qf::net {
namespace {

constexpr std::string_view kUnknownReason = "<unknown status code>";

struct Reason {
  unsigned code;
  std::string_view phrase;
};

// Registered codes only (ordered by code); vendor extensions such as 599 read
// as unknown.
constexpr Reason kReasons[] = {
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
    {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"}, {508, "Loop Detected"}, {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths are what keep b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const std::string* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    // The pointer refers into `headers`, so it lasts only until that vector or the string is
    // changed or destroyed. A repeated header yields its first entry.
    if (iequals(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool lists_token(std::string_view list, std::string_view token) {
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    // The last element has no comma, and npos + 1 would wrap to 0, removing nothing and looping
    // forever. For "keep-alive, Upgrade" the first comma is at 10, so 11 characters go and "
    // Upgrade" is trimmed and compared next.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    // As unsigned char, bytes from 0x80 up exceed 0x7E, so UTF-8 text is refused. An empty value
    // passes.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string status_text(unsigned status) {
  const auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                                   [](const Reason& r, unsigned code) { return r.code < code; });
  // lower_bound gives the first code not below `status`, hence the equality check: 418 finds
  // itself, 419 lands on 421 and reads as unknown, and 599 runs off the end.
  const auto phrase = (it != std::end(kReasons) && it->code == status) ? it->phrase : kUnknownReason;
  return fmt::format("{} {}", status, phrase);
}

boost::asio::awaitable<std::string> read_bounded(BodyStream& stream, std::size_t limit) {
  std::string body;
  for (;;) {
    auto piece = co_await stream.next();
    if (piece.kind != BodyPiece::Kind::Data) break;
    body.append(piece.data);
    // Checked after appending, so pieces are never split and the result can pass the limit: 60000
    // bytes held plus a piece of 10000 returns 70000 for a limit of 65536. End and failure both
    // return what was gathered, so callers cannot tell them apart; an exception from next() passes
    // through.
    if (body.size() >= limit) break;
  }
  co_return body;
}

}  // namespace qf::net
