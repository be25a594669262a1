// Authorization header handling with client-chosen bytes: the value the chat
// paths keep and forward, the client key behind it, the profile decision and
// the fingerprint written to log lines. Input: the header value, then after
// the first NUL byte (if any) a configured key.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "proxy/auth.hpp"
#include "proxy/credentials.hpp"
#include "proxy/outgoing.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void check_fingerprint(std::string_view key) {
  const std::string fingerprint = qf::key_fingerprint(key);
  // No key of more than 8 bytes ever reaches a log line whole.
  if (key.size() > 8 && fingerprint.find(key) != std::string::npos) fail("fingerprint holds the key");
  if (key.size() <= 8 && fingerprint != "\u2026(short)") fail("short key shown");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string value(input.substr(0, split));
  const std::string configured = split == std::string_view::npos ? "sk-test-key-0123456789" : std::string(input.substr(split + 1));

  qf::net::Headers headers{{"authorization", value}};
  const auto kept = qf::authorization_value(headers);
  // A kept value is what the remote forward sends as a header: never a line break.
  if (kept && kept->find_first_of("\r\n") != std::string::npos) fail("line break in a forwarded value");
  const auto key = qf::client_key(kept);
  if (key) check_fingerprint(*key);
  (void)qf::key_fingerprint(std::nullopt);

  static qf::Config config = [] {
    qf::Config c;
    c.api_key_profiles.push_back({"a", "placeholder", {}, false});
    return c;
  }();
  config.api_key_profiles.front().key = configured;
  const auto accepted = qf::check_chat_auth(headers, config, "model");
  const bool expected = key.has_value() && *key == configured;
  if (accepted.has_value() != expected) fail("chat auth disagrees with the key comparison");
  if (qf::check_auth(headers, config).has_value() != expected) fail("check_auth disagrees");
  return 0;
}
