// Choice of the remote upstream by model and key profile.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace qf {
namespace {

// Builds a configuration in code, without YAML, and checks which upstream resolve_upstream picks
// for a model and an optional key. Upstreams a, b and c list one model each, and the server's
// default URL stands behind them. A key that matches a profile limits the search to that profile's
// chain; otherwise the search covers all upstreams.
Config sample() {
  Config c;
  c.server.upstream_url = "https://default.example/v1";
  c.upstreams = {
      {"a", "https://a.example/v1", "key-a", "agent-a", {"m-a"}},
      {"b", "https://b.example/v1", std::nullopt, std::nullopt, {"m-b"}},
      {"c", "https://c.example/v1", "key-c", std::nullopt, {"m-c"}},
  };
  // Two profiles share k1 and the first one counts: m-c with k1 gives a, although the later
  // profile names c. The last chain holds an unknown name and a duplicate.
  c.api_key_profiles = {
      {"p1", "k1", {"a", "b"}, false},
      {"ghosts", "k2", {"ghost", "phantom"}, false},
      {"p1-again", "k1", {"c"}, false},
      {"skipper", "k5", {"ghost", "c", "c"}, false},
  };
  return c;
}

TEST(UpstreamResolution, Table) {
  struct Case {
    std::string name;
    std::string model;
    std::optional<std::string> key;
    std::string url;
  };
  const std::string a = "https://a.example/v1", b = "https://b.example/v1", c = "https://c.example/v1";
  const std::string fallback = "https://default.example/v1";
  // With k1 and m-b the chain [a, b] yields b, which lists the model. When no member lists it, the
  // first known member is used: k5 with m-x skips ghost and gives c. A chain with no known member
  // goes straight to the default.
  const std::vector<Case> cases = {
      {"no key: the upstream listing the model", "m-c", std::nullopt, c},
      {"no key, unknown model: default", "m-x", std::nullopt, fallback},
      {"chain [a, b], model of b: b", "m-b", "k1", b},
      {"chain [a, b], model of neither: a, although c lists it", "m-c", "k1", a},
      {"chain of unknown names: default, although c lists the model", "m-c", "k2", fallback},
      {"unknown key: search all upstreams", "m-b", "nobody", b},
      {"unknown key, unknown model: default", "m-x", "nobody", fallback},
      {"model names compare case-sensitively", "M-B", std::nullopt, fallback},
      {"keys compare case-sensitively", "m-b", "K1", b},
      {"unknown chain names are skipped", "m-x", "k5", c},
  };
  const Config config = sample();
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(config.resolve_upstream(t.model, t.key).url, t.url);
  }
}

TEST(UpstreamResolution, SelectionCopiesTheUpstreamsCredentials) {
  const Config config = sample();
  EXPECT_EQ(config.resolve_upstream("m-a", std::nullopt),
            (UpstreamSelection{"https://a.example/v1", "key-a", "agent-a"}));
  // Empty credentials stay empty and are not borrowed from another upstream.
  EXPECT_EQ(config.resolve_upstream("m-b", std::nullopt), (UpstreamSelection{"https://b.example/v1", {}, {}}));
  EXPECT_EQ(config.resolve_upstream("m-x", std::nullopt), (UpstreamSelection{"https://default.example/v1", {}, {}}));
}

TEST(UpstreamResolution, EmptyListsAlwaysGiveTheDefault) {
  const Config config;
  for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("k")}) {
    EXPECT_EQ(config.resolve_upstream("gpt-4o", key), (UpstreamSelection{default_upstream_url(), {}, {}}));
  }
}

}  // namespace
}  // namespace qf
