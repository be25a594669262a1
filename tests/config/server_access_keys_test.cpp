// The server keys for cross-origin access, Host names and statistics bounds:
// defaults, reading and validation.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace qf {
namespace {

using Strings = std::vector<std::string>;

// Checks three server keys for their defaults and for reading from YAML, then runs a table of
// documents through validation, which also touches the metrics, HTTP/2, logging and image
// settings. Config::from_yaml both parses and validates, so the tests see either a finished
// configuration or one error. Errors of shape carry a line and column, while validation messages
// name the key and the rejected value.
TEST(ServerAccessKeys, Defaults) {
  const auto c = Config::from_yaml("");
  ASSERT_TRUE(c) << c.error().debug();
  EXPECT_EQ(c->server.cors_allowed_origins,
            (Strings{"http://localhost:*", "https://localhost:*", "http://127.0.0.1:*", "https://127.0.0.1:*",
                     "http://[::1]:*", "https://[::1]:*"}));
  EXPECT_TRUE(c->server.allowed_hosts.empty());
  EXPECT_EQ(c->server.stats_max_models, 1000u);
}

TEST(ServerAccessKeys, Read) {
  const auto c = Config::from_yaml(
      "server:\n"
      "  cors_allowed_origins: ['*']\n"
      "  allowed_hosts: [quillfen.lan, 'box.example:9000', '[fd00::1]']\n"
      "  stats_max_models: 20\n");
  ASSERT_TRUE(c) << c.error().debug();
  EXPECT_EQ(c->server.cors_allowed_origins, Strings{"*"});
  EXPECT_EQ(c->server.allowed_hosts, (Strings{"quillfen.lan", "box.example:9000", "[fd00::1]"}));
  EXPECT_EQ(c->server.stats_max_models, 20u);

  // An explicit empty list stays empty and does not fall back to the loopback defaults.
  const auto empty = Config::from_yaml("server: {cors_allowed_origins: []}\n");
  ASSERT_TRUE(empty) << empty.error().debug();
  EXPECT_TRUE(empty->server.cors_allowed_origins.empty());

  // A single string is not taken as a list of one. The value starts at column 18, after two
  // spaces, the 13 letters of the key, the colon and a space.
  const auto wrong = Config::from_yaml("server:\n  allowed_hosts: quillfen.lan\n");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().payload(),
            "server.allowed_hosts: invalid type: string \"quillfen.lan\", expected a sequence at line 2 column 18");
}

TEST(ServerAccessKeys, Validation) {
  // The text opens with the quote that closes the rejected value, so each case appends it to the
  // key, an opening quote and the bad origin. For the empty origin this gives two quotes in a row.
  const std::string origin_message =
      "' is not \"*\" or an origin such as \"https://app.example.com\" or \"http://localhost:*\"";
  struct Case {
    std::string yaml;
    std::optional<std::string> message;  // absent: valid
  };
  // An origin needs a scheme and takes no path, not even a final slash. The star is accepted as
  // the whole entry or as the whole port, but not inside a host name, and a colon needs a port
  // after it. Allowed hosts take a name with an optional port, but no scheme and no star. The last
  // case breaks two rules and expects one message: the image check wins although the server
  // section is written first, so the order of the checks decides.
  const std::vector<Case> cases = {
      {"server: {cors_allowed_origins: ['https://app.example.com', 'http://[::1]:*', 'http://a.lan:8080']}\n",
       std::nullopt},
      {"server: {cors_allowed_origins: ['chrome-extension://abcdef']}\n", std::nullopt},
      {"server: {cors_allowed_origins: ['https://app.example.com/']}\n",
       "server.cors_allowed_origins: 'https://app.example.com/" + origin_message},
      {"server: {cors_allowed_origins: ['app.example.com']}\n",
       "server.cors_allowed_origins: 'app.example.com" + origin_message},
      {"server: {cors_allowed_origins: ['']}\n", "server.cors_allowed_origins: '" + origin_message},
      {"server: {cors_allowed_origins: ['http://*.example.com']}\n",
       "server.cors_allowed_origins: 'http://*.example.com" + origin_message},
      {"server: {cors_allowed_origins: ['http://localhost:']}\n",
       "server.cors_allowed_origins: 'http://localhost:" + origin_message},
      {"server: {cors_allowed_origins: ['null']}\n", "server.cors_allowed_origins: 'null" + origin_message},
      {"server: {allowed_hosts: ['quillfen.lan', 'box:9000', '[::2]:1']}\n", std::nullopt},
      {"server: {allowed_hosts: ['http://quillfen.lan']}\n",
       "server.allowed_hosts: 'http://quillfen.lan' is not a host name or host:port"},
      {"server: {allowed_hosts: ['box:*']}\n", "server.allowed_hosts: 'box:*' is not a host name or host:port"},
      {"server: {allowed_hosts: ['']}\n", "server.allowed_hosts: '' is not a host name or host:port"},
      {"server: {stats_max_models: 0}\n", "server.stats_max_models must be greater than 0"},
      {"server: {stats_max_models: 1}\n", std::nullopt},
      {"server: {metrics_max_label_values: 0}\n", "server.metrics_max_label_values must be greater than 0"},
      {"server: {metrics_max_label_values: 5}\n", std::nullopt},
      {"server: {http2_body_budget_bytes: 0}\n", "server.http2_body_budget_bytes must be greater than 0"},
      {"server: {http2_body_budget_bytes: 65536}\n", std::nullopt},
      {"logging: {format: json}\n", std::nullopt},
      {"logging: {format: compact}\n", "logging.format must be \"pretty\" or \"json\", not 'compact'"},
      // The earlier rules still come first.
      {"server: {stats_max_models: 0}\nimage_pipeline: {jpeg_quality: 0}\n",
       "image_pipeline.jpeg_quality must be between 1 and 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const auto result = Config::from_yaml(c.yaml);
    if (!c.message) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a valid result.
      EXPECT_TRUE(result) << result.error().debug();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ConfigError::Kind::Validation);
    // The payload is compared whole, so a change in wording or in the order of checks shows up
    // here.
    EXPECT_EQ(result.error().payload(), *c.message);
  }
}

}  // namespace
}  // namespace qf
