/*
 * Parses a Redis URL by cutting it up from the outside in: scheme, then database after the first
 * '/', then user and password before the last '@', then host and port. Each step works on views
 * into the caller's text, and the first part that does not fit ends the parse with a fixed
 * message. Parts that are absent leave the defaults of RedisOptions in place.
 */
#include "cache/redis_url.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "error/config_error.hpp"

namespace qf::cache {
namespace {

// The URL itself is never quoted back: it may carry the password.
constexpr std::string_view kTlsRefused =
    "Redis URL: rediss:// (TLS) is not supported; use redis:// to a server on a trusted network";
constexpr std::string_view kUnixRefused = "Redis URL: unix sockets are not supported; use redis://host:port";
constexpr std::string_view kWrongScheme = "Redis URL must start with redis://";
constexpr std::string_view kNoHost = "Redis URL has no host";
constexpr std::string_view kBadHost = "Redis URL has an unclosed '[' in its host";
constexpr std::string_view kBadPort = "Redis URL has an invalid port (expected 1 to 65535)";
constexpr std::string_view kBadDb = "Redis URL has an invalid database number after '/' (expected 0 or more)";
constexpr std::string_view kExtraParts = "Redis URL has a query or fragment, which is not supported";
constexpr std::string_view kBadEscape = "Redis URL has an invalid percent escape in its user or password";
constexpr std::string_view kUserWithoutPassword = "Redis URL names a user without a password";

constexpr std::string_view kScheme = "redis://";
constexpr std::string_view kTlsScheme = "rediss://";
constexpr std::string_view kUnixSchemes[] = {"unix://", "redis+unix://", "redis-socket://"};

Unexpected<Error> refuse(std::string_view message) {
  return unexpected(Error::config(ConfigError(ConfigError::Kind::Validation, std::string(message))));
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes user and password, where one bad escape voids the whole text. "p%40ss" becomes "p@ss" (4
// * 16 + 0 = 64, the '@'); '+' stays a plus sign.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4" i is 0 and the size 2, so it is refused
    // before anything past the end is read.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Accepts text only if all of it is one number that fits T. from_chars stops at the first
// character it cannot use, so "6379x" is caught by the end check and an overflowing value by ec.
// An unsigned T refuses a minus sign; a signed one lets it through.
template <typename T>
std::optional<T> number(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

Expected<RedisOptions, Error> parse_redis_url(std::string_view url) {
  if (starts_with_nocase(url, kTlsScheme)) return refuse(kTlsRefused);
  for (auto scheme : kUnixSchemes) {
    if (starts_with_nocase(url, scheme)) return refuse(kUnixRefused);
  }
  if (!starts_with_nocase(url, kScheme)) return refuse(kWrongScheme);
  std::string_view rest = url.substr(kScheme.size());
  // This looks at everything after the scheme, user and password included, so a '?' or '#' in a
  // password has to be written as %3F or %23.
  if (rest.find_first_of("?#") != std::string_view::npos) return refuse(kExtraParts);

  RedisOptions options;
  // The first '/' ends the authority, even inside a password: there it must be written as %2F, or
  // the rest is read as the database number.
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty()) {
      auto n = number<int>(db);
      if (!n || *n < 0) return refuse(kBadDb);
      options.db = *n;
    }
  }

  // The password may itself contain '@' when not encoded: the host starts after the last one.
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The first colon splits user from password, so "app:a:b" is user "app" with password "a:b".
    // Splitting before decoding lets a user name hold a colon as %3A.
    const auto colon = userinfo.find(':');
    auto user = percent_decode(userinfo.substr(0, colon));
    if (!user) return refuse(kBadEscape);
    if (colon == std::string_view::npos) {
      if (!user->empty()) return refuse(kUserWithoutPassword);
    } else {
      auto password = percent_decode(userinfo.substr(colon + 1));
      if (!password) return refuse(kBadEscape);
      // An empty user leaves username unset, so ":pw@host" gives a password alone, and ":@host"
      // gives neither.
      if (!user->empty()) options.username = std::move(*user);
      if (!password->empty()) {
        options.password = std::move(*password);
      } else if (options.username) {
        return refuse(kUserWithoutPassword);
      }
    }
  }

  std::string_view host = authority;
  std::string_view port;
  // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:6380"
  // gives host "::1" and port "6380", while "[::1]6380" is refused.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refuse(kBadHost);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return refuse(kBadPort);
      port = after.substr(1);
      if (port.empty()) return refuse(kBadPort);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return refuse(kBadPort);
  }
  if (host.empty()) return refuse(kNoHost);
  options.host = std::string(host);
  if (!port.empty()) {
    auto n = number<unsigned>(port);
    // The range is checked on the wider type before the cast; 65537 cast first would turn into
    // port 1.
    if (!n || *n == 0 || *n > 65535) return refuse(kBadPort);
    options.port = static_cast<std::uint16_t>(*n);
  }
  return options;
}

}  // namespace qf::cache
