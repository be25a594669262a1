// Client authentication on the chat endpoint, the fingerprints in the
// rejection lines, and the body checks that come before it.
#include <gtest/gtest.h>

#include "chat_test_support.hpp"
#include "proxy/auth.hpp"

namespace qf::test {
namespace {

// Checks how a chat caller is matched to an API key profile and what a refusal looks like, both on
// the decision functions directly and through whole requests to a running server. The server tests
// put scripted servers behind the proxy, so a refusal shows in the status, the log, the counters
// and the absence of upstream traffic. The order of checks matters throughout: body first, then
// credentials, then forwarding. Profiles are tried in list order, and the configurations repeat
// one key under two names to make that order visible.
TEST(Auth, KeyFingerprints) {
  struct Case {
    std::optional<std::string_view> key;
    std::string expected;
  };
  // The boundary lies between eight and nine characters: eight give only the short marker, nine
  // show the first eight. An absent key and an empty one stay distinct, and a leading blank counts
  // as a character, so " alpha-key-0001" shows " alpha-k".
  const Case cases[] = {
      {std::nullopt, "<missing-or-malformed>"},
      {"", "\u2026(short)"},
      {"12345678", "\u2026(short)"},
      {"123456789", "12345678\u2026"},
      {" alpha-key-0001", " alpha-k\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_fingerprint(c.key), c.expected);
}

// Header values that cannot cross HTTP/1.1 as they are (trailing blanks are
// trimmed by the parser), checked on the decision itself.
TEST(Auth, DecisionOnHeaders) {
  struct Case {
    const char* name;
    std::string authorization;
    bool empty_key_profile;
    const char* profile;  // nullptr: rejected
    bool skip;
  };
  // "Bearer " with nothing after it is a present but empty token, so it is looked up like other
  // keys and matches only where a profile's key is empty too.
  const Case cases[] = {
      {"empty token rejected", "Bearer ", false, nullptr, false},
      {"empty token matches an empty key", "Bearer ", true, "open", false},
      {"first of two profiles sharing a key", "Bearer alpha-key-0001", false, "alpha", false},
      {"skip flag of the matching profile", "Bearer quiet-key-0001", false, "quiet", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.api_key_profiles.push_back({"alpha", "alpha-key-0001", {}, false});
    // Same key as "alpha" but with the opposite skip flag, so picking the later profile would
    // change both the name and the flag checked below.
    config.api_key_profiles.push_back({"shadow", "alpha-key-0001", {}, true});
    config.api_key_profiles.push_back({"quiet", "quiet-key-0001", {}, true});
    // Added for its own case only; the rejected case therefore still logs configured_profiles=3.
    if (c.empty_key_profile) config.api_key_profiles.push_back({"open", "", {}, false});
    LogCapture log;
    const net::Headers headers = {{"authorization", c.authorization}};
    auto accepted = check_chat_auth(headers, config, "m");
    // The plain check has to agree with the chat check on accept or reject; it runs while the log
    // is still being captured.
    EXPECT_EQ(check_auth(headers, config).has_value(), c.profile != nullptr);
    if (c.profile == nullptr) {
      ASSERT_FALSE(accepted);
      EXPECT_EQ(accepted.error().kind(), ErrorKind::Unauthorized);
      EXPECT_EQ(accepted.error().message(), "Unauthorized: Invalid or missing API key");
      // Two lines for one set of headers, since both checks above ran under the same capture. The
      // empty token is reported as short, not as missing.
      EXPECT_EQ(lines_containing(log, "key=\u2026(short) reason=key-not-in-api_key_profiles configured_profiles=3")
                    .size(),
                2u);
      // The rejected case ends here because the checks below read the accepted value, which exists
      // only on success.
      continue;
    }
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->profile_name, std::optional<std::string>(c.profile));
    EXPECT_EQ(accepted->skip_intent_classification, c.skip);
    EXPECT_EQ(count_containing(log, "Auth rejected"), 0u);
  }
}

// The three profiles behind configured_profiles=3. "shadow" repeats alpha's key further down the
// list, and beta's five-character key shows that a short key is still accepted.
Config profiles_config(const std::string& remote_url, const std::string& local_url) {
  auto config = chat_config(remote_url, local_url);
  config.api_key_profiles.push_back({"alpha", "alpha-key-0001", {}, false});
  config.api_key_profiles.push_back({"beta", "short", {}, false});
  config.api_key_profiles.push_back({"shadow", "alpha-key-0001", {}, true});
  return config;
}

TEST(Auth, ChatAcceptAndRejectTable) {
  constexpr const char* kMalformed = "missing-or-malformed-bearer";
  constexpr const char* kUnknown = "key-not-in-api_key_profiles";
  struct Case {
    std::optional<std::string> authorization;
    const char* profile;  // nullptr: rejected
    std::string fingerprint;
    const char* reason;
  };
  // The scheme is taken as "Bearer" or "bearer" but not "BEARER". Only one blank after it is
  // dropped: with two, the second becomes part of the token, which is then unknown rather than
  // malformed. A non-ASCII byte makes the whole header malformed.
  const Case cases[] = {
      {"Bearer alpha-key-0001", "alpha", "", ""},
      {"bearer alpha-key-0001", "alpha", "", ""},
      {"Bearer short", "beta", "", ""},
      {std::nullopt, nullptr, "<missing-or-malformed>", kMalformed},
      {"BEARER alpha-key-0001", nullptr, "<missing-or-malformed>", kMalformed},
      {"Bearer", nullptr, "<missing-or-malformed>", kMalformed},
      {"Bearer alpha-k\xc3\xa9y", nullptr, "<missing-or-malformed>", kMalformed},
      {"Bearer  alpha-key-0001", nullptr, " alpha-k\u2026", kUnknown},
      {"Bearer wrong", nullptr, "\u2026(short)", kUnknown},
      {"Bearer wrong-but-long-key", nullptr, "wrong-bu\u2026", kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.authorization.value_or("<absent>"));
    // New servers and a new capture for each case, so the counts below belong to one request.
    ScriptedServer remote;
    ScriptedServer local;
    LogCapture log;
    RunningServer server(profiles_config(remote.url(), local.url()));

    net::Headers headers;
    if (c.authorization) headers.push_back({"authorization", *c.authorization});
    auto result = post_chat(server, chat_body("gpt-4o", "hello"), headers);
    if (c.profile != nullptr) {
      EXPECT_EQ(result.status, 200u);
      EXPECT_EQ(server.requests_processed(), 1u);
      EXPECT_EQ(count_containing(log, "Auth rejected"), 0u);
      const auto stats = stats_of(server);
      // Exactly one profile may be charged; a match on "shadow" would appear here under the wrong
      // name.
      ASSERT_EQ(stats.per_profile.size(), 1u);
      EXPECT_EQ(stats.per_profile.count(c.profile), 1u);
      continue;
    }
    EXPECT_EQ(result.status, 401u);
    EXPECT_EQ(result.body,
              R"({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})");
    // A refused request is neither counted as processed nor sent on to the remote.
    EXPECT_EQ(server.requests_processed(), 0u);
    EXPECT_EQ(remote.requests().size(), 0u);
    const auto lines = lines_containing(log, "Auth rejected");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    // The whole line is compared, so the key can appear only as its fingerprint. The model name
    // comes from the request body, which has therefore been parsed by the time of the refusal.
    EXPECT_EQ(lines[0], "WARN quillfen::server: Auth rejected (chat_completions): key=" + c.fingerprint +
                            " reason=" + c.reason + " configured_profiles=3 requested_model=gpt-4o");
  }
}

// With no profiles configured the authorization header has no effect, whether absent, garbage or
// well formed. One server takes all three requests, hence the total of 3, and no per-profile entry
// is made.
TEST(Auth, OpenWithoutProfiles) {
  const std::optional<std::string> values[] = {std::nullopt, "garbage", "Bearer anything"};
  ScriptedServer remote;
  ScriptedServer local;
  RunningServer server(chat_config(remote.url(), local.url()));
  for (const auto& value : values) {
    net::Headers headers;
    if (value) headers.push_back({"authorization", *value});
    EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "hello"), headers).status, 200u);
  }
  EXPECT_EQ(server.requests_processed(), 3u);
  EXPECT_EQ(stats_of(server).per_profile.size(), 0u);
}

// A malformed body is refused before the credentials are looked at.
TEST(Auth, BodyChecksComeFirst) {
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string text_prefix;
  };
  // The first two bodies are valid, so only the content type can cause the 415. Text that is not
  // JSON gives 400, while JSON of the wrong shape gives 422.
  const Case cases[] = {
      {"no content type", std::nullopt, chat_body("gpt-4o", "hello"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", "text/plain", chat_body("gpt-4o", "hello"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"not JSON", "application/json", "{\"model\":", 400, "Failed to parse the request body as JSON: "},
      {"missing model", "application/json", R"({"messages":[]})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"unknown role", "application/json", R"({"model":"m","messages":[{"role":"robot","content":"x"}]})",
       422, "Failed to deserialize the JSON body into the target type: "},
  };
  ScriptedServer remote;
  ScriptedServer local;
  LogCapture log;
  RunningServer server(profiles_config(remote.url(), local.url()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No authorization header is sent although profiles are configured; if credentials were
    // checked first, each row would end in 401.
    net::Headers headers;
    if (c.content_type) headers.push_back({"content-type", *c.content_type});
    auto result = http_request(server.port(), "POST", kChatPath, headers, c.body);
    EXPECT_EQ(result.status, c.status);
    // A search anchored at position 0 is a prefix test; what follows the prefix is left open.
    EXPECT_EQ(result.body.rfind(c.text_prefix, 0), 0u) << result.body;
    ASSERT_NE(result.header("content-type"), nullptr);
    EXPECT_EQ(*result.header("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(server.requests_processed(), 0u);
  EXPECT_EQ(count_containing(log, "Auth rejected"), 0u);
  EXPECT_EQ(remote.requests().size(), 0u);
}

}  // namespace
}  // namespace qf::test
