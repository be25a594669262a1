/*
 * Decides whether a request is simple enough for the plain engine, and writes its head.
 * parse_plain_url splits the URL into connection key, Host value and target, or returns nothing as
 * soon as a part has a form it doesn't take; plain_headers makes the same kind of decision for the
 * headers. request_head relies on both having passed: it copies method, target and values without
 * checking them again.
 */
#include "upstream/plain_request.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <strings.h>

namespace qf::client {

namespace {

constexpr std::string_view kScheme = "http://";
constexpr std::string_view kVersion = " HTTP/1.1\r\n";
constexpr std::string_view kHost = "Host: ";
constexpr std::string_view kContentLength = "Content-Length: ";
constexpr std::string_view kCrlf = "\r\n";
constexpr unsigned short kDefaultPort = 80;
// Headers curl handles itself when a caller gives them.
constexpr std::string_view kCurlHandled[] = {"Host", "Content-Length", "Transfer-Encoding", "Expect"};

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_name_char(char c) {
  // Uppercase is left out, so a host name has one spelling in the pool key.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool visible(std::string_view s) {
  for (char c : s) {
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
    // 0x20, as positive ones above 0x7f.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// curl's whitespace (ISSPACE).
bool curl_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The line curl sends for a header given as transfer.cpp gives it ("Name;"
// for an empty value), or nothing when curl leaves it out: no name, or a
// value of blanks only.
std::optional<std::string_view> curl_header_line(std::string_view line, std::string& scratch) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    const auto semicolon = line.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    std::size_t rest = semicolon + 1;
    while (rest < line.size() && curl_space(line[rest])) ++rest;
    // The first semicolon must also be the last character: "X-Empty;" is sent as "X-Empty:", while
    // "X-Empty; " and "X;y;" are left out.
    if (rest < line.size() || line[line.size() - 1] != ';') return std::nullopt;
    scratch.assign(line);
    scratch[line.size() - 1] = ':';
    // The view points into scratch, so it holds until the next call with the same scratch.
    return std::string_view(scratch);
  }
  if (colon == 0) return std::nullopt;
  std::size_t rest = colon + 1;
  while (rest < line.size() && curl_space(line[rest])) ++rest;
  if (rest == line.size()) return std::nullopt;
  return line;
}

}  // namespace

std::optional<PlainUrl> parse_plain_url(std::string_view url) {
  if (url.size() < kScheme.size() || !iequal(url.substr(0, kScheme.size()), kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  const auto authority_end = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : url.substr(authority_end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;

  PlainUrl out;
  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address_v6(std::string(host), ec);
    // Printing the parsed address back must give the same text: "::1" passes, while
    // "0:0:0:0:0:0:0:1" prints as "::1" and is declined.
    if (ec || address.to_string() != host) return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    bool numeric = true;
    for (char c : host) {
      if (!is_name_char(c)) return std::nullopt;
      if (!((c >= '0' && c <= '9') || c == '.')) numeric = false;
    }
    // curl rewrites short forms of addresses ("127.1"): only the canonical one stays here.
    if (numeric) {
      boost::system::error_code ec;
      auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
      if (ec || address.to_string() != host) return std::nullopt;
    }
  }
  if (!port.empty()) {
    // "08080" stops here at the leading zero; "65536" has five digits and stops at the range check
    // below.
    if (port.front() == '0' || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<unsigned short>(value);
  }

  if (target.find('#') != std::string_view::npos || !visible(target)) return std::nullopt;
  // A query straight after the host, as in "host?x=1", is declined.
  if (!target.empty() && target.front() == '?') return std::nullopt;
  // The dot check looks at the path alone, so "/a?b=/.c" passes; "/.hidden" is declined too,
  // though it isn't a dot segment.
  const auto path = target.substr(0, target.find('?'));
  // curl removes dot segments; leave such paths to it.
  if (path.find("/.") != std::string_view::npos) return std::nullopt;

  out.host.assign(host);
  const bool v6 = authority.front() == '[';
  out.host_header = v6 ? "[" + out.host + "]" : out.host;
  // Built before the port is added to host_header, since the origin names the port even when it is
  // 80: "example.com" gives Host "example.com" and origin "example.com:80", while port 8080 gives
  // "example.com:8080" for both.
  out.origin = out.host_header + ":" + std::to_string(out.port);
  if (out.port != kDefaultPort) out.host_header += ":" + std::to_string(out.port);
  out.target = target.empty() ? std::string("/") : std::string(target);
  return out;
}

bool plain_headers(const Request& request) {
  if (request.method == "HEAD" && request.body) return false;
  for (const auto& h : request.headers) {
    for (auto name : kCurlHandled) {
      if (iequal(h.name, name)) return false;
    }
  }
  return true;
}

bool sends_body(const Request& request) {
  // A POST without a body still counts, and request_head then writes "Content-Length: 0".
  return request.method != "HEAD" && (request.body || request.method == "POST");
}

std::string request_head(const Request& request, const PlainUrl& url) {
  std::string head;
  head.reserve(128 + url.target.size());
  head += request.method;
  head += ' ';
  head += url.target;
  head += kVersion;
  head += kHost;
  head += url.host_header;
  head += kCrlf;
  std::string line;
  std::string scratch;
  for (const auto& h : request.headers) {
    line.assign(h.name);
    // The semicolon marks an empty value; "Name: " would look like a value of blanks and be
    // dropped by curl_header_line.
    if (h.value.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += h.value;
    }
    if (auto sent = curl_header_line(line, scratch)) {
      head += *sent;
      head += kCrlf;
    }
  }
  if (sends_body(request)) {
    head += kContentLength;
    head += std::to_string(request.body ? request.body->size() : 0);
    head += kCrlf;
  }
  head += kCrlf;
  return head;
}

}  // namespace qf::client
