/*
 * Turns the bytes received so far into a status, headers and body framing, or an error with its
 * curl code. parse_response_head goes line by line: status_line takes the first line, header_line
 * the following ones, and framing works out body length and connection reuse once the blank line
 * is reached. Nothing is kept between calls, so after NeedMore the caller passes the buffer again
 * from the start of the head.
 */
#include "upstream/response_head.hpp"

#include <fmt/format.h>

#include <charconv>
#include <strings.h>

namespace qf::client {

namespace {

constexpr std::string_view kHttpPrefix = "HTTP/";
constexpr auto kHttp09 = "Received HTTP/0.9 when not allowed";
constexpr auto kBadVersion = "Unsupported HTTP version ({}.{}) in response";
constexpr auto kBadVersionPlain = "Unsupported HTTP version in response";
constexpr auto kBadCode = "Unsupported response code in HTTP response";
constexpr auto kNulByte = "Nul byte in header";
constexpr auto kBadLength = "Invalid Content-Length: value";
constexpr auto kTooLarge = "Too large response headers: {} > {}";
constexpr auto kNoColon = "Header without colon";
constexpr std::string_view kContentLength = "Content-Length";
constexpr std::string_view kTransferEncoding = "Transfer-Encoding";
constexpr std::string_view kConnection = "Connection";

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated list holds `token`.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (iequal(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

HeadParse failed(CURLcode code, std::string detail) {
  HeadParse out;
  out.state = HeadParse::State::Failed;
  out.code = code;
  out.detail = std::move(detail);
  return out;
}

// The status line as curl reads it (" HTTP/%1d.%1d%c%3d%c"); a failure when
// curl would refuse it.
std::optional<HeadParse> status_line(std::string_view line, ResponseHead& head) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // The caller has matched "HTTP/", so indexes 5 to 7 hold the version, as in "1.1". "HTTP/2 200"
  // fails here for want of a dot.
  if (line.size() < 8 || !is_digit(line[5]) || line[6] != '.' || !is_digit(line[7])) {
    return failed(CURLE_UNSUPPORTED_PROTOCOL, kBadVersionPlain);
  }
  const int major = line[5] - '0';
  const int minor = line[7] - '0';
  std::string_view rest = line.substr(8);
  if (rest.size() < 4 || rest[0] != ' ' || !is_digit(rest[1]) || !is_digit(rest[2]) || !is_digit(rest[3])) {
    return failed(CURLE_UNSUPPORTED_PROTOCOL, kBadVersionPlain);
  }
  unsigned status = 0;
  std::from_chars(rest.data() + 1, rest.data() + 4, status);
  // Three digits are read, so "2000" is caught by the digit that follows and "099" by its value.
  if ((rest.size() > 4 && is_digit(rest[4])) || status < 100) return failed(CURLE_UNSUPPORTED_PROTOCOL, kBadCode);
  const int version = major * 10 + minor;
  if (version != 10 && version != 11) {
    return failed(CURLE_UNSUPPORTED_PROTOCOL, fmt::format(kBadVersion, major, minor));
  }
  head.status = status;
  head.version = version;
  return std::nullopt;
}

// One header line, as the curl engine keeps it; false for a line curl refuses.
bool header_line(std::string_view line, net::Headers& headers) {
  std::string_view content = trim(line);
  // A folded line continues the last header: "X: a" followed by "  b" gives the value "a b". With
  // no header before it, it is read as a header of its own.
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().value += ' ';
    headers.back().value += content;
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return true;
}

std::optional<HeadParse> framing(ResponseHead& head) {
  // Version 1.1 keeps the connection unless told otherwise, 1.0 the reverse; a Connection header
  // changes this default.
  head.keep_alive = head.version == 11;
  for (const auto& h : head.headers) {
    if (iequal(h.name, kContentLength)) {
      std::uint64_t length = 0;
      const auto& v = h.value;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
      // The whole value must be a number that fits 64 bits: "12x", "-1" and "5, 5" are refused.
      if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return failed(CURLE_WEIRD_SERVER_REPLY, kBadLength);
      head.content_length = length;
    } else if (iequal(h.name, kTransferEncoding)) {
      if (has_token(h.value, "chunked")) head.chunked = true;
    } else if (iequal(h.name, kConnection)) {
      if (has_token(h.value, "close")) head.keep_alive = false;
      if (has_token(h.value, "keep-alive")) head.keep_alive = true;
    }
  }
  // Done after the loop, as the two headers may come in either order; chunked framing wins over a
  // length.
  if (head.chunked) head.content_length.reset();
  return std::nullopt;
}

}  // namespace

HeadParse parse_response_head(std::string_view bytes, std::size_t max_bytes) {
  std::size_t start = 0;  // of the head being read (after interim ones)
  for (;;) {
    // Made anew for each head, so the headers of an interim one don't reach the final one.
    HeadParse out;
    ResponseHead& head = out.head;
    std::size_t pos = start;
    bool first = true;
    bool collecting = true;
    for (;;) {
      const auto rest = bytes.substr(pos);
      if (first && !rest.empty()) {
        // Anything not starting like a status line is HTTP/0.9 to curl.
        auto lead = rest;
        while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
        // Compares what has arrived: "HT" may still become a status line and waits for more, "<h"
        // fails without waiting for a line end.
        const auto n = std::min(lead.size(), kHttpPrefix.size());
        if (lead.substr(0, n) != kHttpPrefix.substr(0, n)) return failed(CURLE_UNSUPPORTED_PROTOCOL, kHttp09);
      }
      const auto eol = rest.find('\n');
      if (eol == std::string_view::npos) {
        // curl counts whole lines; a line that never ends is cut off a little later.
        if (bytes.size() - start > max_bytes + max_bytes / 4) {
          // With a limit of 1000, a head whose last line is unfinished fails from 1251 bytes on,
          // one made of whole lines from 1001.
          return failed(CURLE_RECV_ERROR, fmt::format(kTooLarge, bytes.size() - start, max_bytes));
        }
        return out;
      }
      const auto line = rest.substr(0, eol + 1);
      pos += eol + 1;
      if (pos - start > max_bytes) return failed(CURLE_RECV_ERROR, fmt::format(kTooLarge, pos - start, max_bytes));
      if (line.find('\0') != std::string_view::npos) return failed(CURLE_WEIRD_SERVER_REPLY, kNulByte);
      if (first) {
        first = false;
        if (auto failure = status_line(line, head)) return std::move(*failure);
        continue;
      }
      // A line holds at least its LF, so front() is valid here and in header_line.
      if (line.front() == '\r' || line.front() == '\n') break;
      if (!collecting) continue;
      // The curl engine takes the head as ended at a line of blanks.
      if (trim(line).empty()) {
        // Reading goes on to the real blank line, so that consumed covers the whole head; the
        // lines between still count towards the limit and are checked for NUL, but aren't kept.
        collecting = false;
        continue;
      }
      if (!header_line(line, head.headers)) return failed(CURLE_WEIRD_SERVER_REPLY, kNoColon);
    }
    if (head.status < 200 && head.status != 101) {
      // The limit counts from start, so each interim head has its own allowance.
      start = pos;
      continue;
    }
    if (auto failure = framing(head)) return std::move(*failure);
    out.state = HeadParse::State::Done;
    // The body begins at this offset in the caller's buffer.
    out.consumed = pos;
    return out;
  }
}

}  // namespace qf::client
