// The exact-match key: every field that can change an answer changes it,
// the transport fields and the spelling of the JSON do not.
#include <gtest/gtest.h>

#include <string>

#include "cache/cache_key.hpp"

namespace qf::cache {
namespace {

// Must end in its closing brace, because with() cuts off the last character to add a field.
constexpr const char* kBase =
    R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}],"temperature":0.2,"max_tokens":64})";

// Takes the same two steps for each body: canonical text first, then the key over profile, target
// and that text. A body that is refused records a failure and gives an empty key.
std::string key_of(const std::string& body, std::string_view profile = "dev", std::string_view target = "up") {
  const auto canonical = canonical_request(body);
  EXPECT_TRUE(canonical.has_value()) << body;
  return canonical ? cache_key(profile, target, canonical->text) : std::string();
}

// The base request with one more field.
std::string with(std::string_view field) {
  // Swaps the closing brace for a comma, the field and a new brace: {"a":1} with "n":2 becomes
  // {"a":1,"n":2}. The field must be a complete name and value.
  std::string body = kBase;
  body.pop_back();
  body += ",";
  body += field;
  body += "}";
  return body;
}

// A changed request and the label printed when its key fails to differ, since the keys themselves
// would not tell which field was missed.
struct Change {
  const char* what;
  std::string body;
};

// Each body differs from the base in one respect and is compared with the base only, not with the
// others. The unknown field matters most for later changes: a field the code has no knowledge of
// must still separate requests.
TEST(CacheKey, EveryFieldThatCanChangeTheAnswerChangesTheKey) {
  const Change changes[] = {
      {"model", R"({"model":"gpt-y","messages":[{"role":"user","content":"hi"}],"temperature":0.2,"max_tokens":64})"},
      {"message text", R"({"model":"gpt-x","messages":[{"role":"user","content":"ho"}],"temperature":0.2,"max_tokens":64})"},
      {"message role", R"({"model":"gpt-x","messages":[{"role":"system","content":"hi"}],"temperature":0.2,"max_tokens":64})"},
      {"content parts",
       R"({"model":"gpt-x","messages":[{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]}],"temperature":0.2,"max_tokens":64})"},
      {"temperature", R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}],"temperature":0.3,"max_tokens":64})"},
      {"max_tokens", R"({"model":"gpt-x","messages":[{"role":"user","content":"hi"}],"temperature":0.2,"max_tokens":65})"},
      {"tools", with(R"("tools":[{"type":"function","function":{"name":"ls","description":"list","parameters":{}}}])")},
      {"tool_choice", with(R"("tool_choice":"required")")},
      {"response_format", with(R"("response_format":{"type":"json_object"})")},
      {"top_p", with(R"("top_p":0.9)")},
      {"seed", with(R"("seed":7)")},
      {"stop", with(R"("stop":["\n"])")},
      {"max_completion_tokens", with(R"("max_completion_tokens":10)")},
      {"reasoning_effort", with(R"("reasoning_effort":"high")")},
      {"thinking", with(R"("thinking":{"type":"enabled","budget_tokens":1024})")},
      {"unknown field", with(R"("x_new_knob":true)")},
  };
  const auto base = key_of(kBase);
  for (const auto& change : changes) {
    EXPECT_NE(key_of(change.body), base) << change.what;
  }
  // The body alone does not decide the key: the same request under another profile or for another
  // target gets its own entry.
  EXPECT_NE(key_of(kBase, "other"), base) << "profile";
  EXPECT_NE(key_of(kBase, "dev", "local"), base) << "target";
  // Two seeds beyond what a double holds exactly stay apart.
  EXPECT_NE(key_of(with(R"("seed":9007199254740993)")), key_of(with(R"("seed":9007199254740992)")));
}

TEST(CacheKey, TransportFieldsOrderAndNumberSpellingDoNotChangeTheKey) {
  const auto base = key_of(kBase);
  // The last body is the base again with its members reordered and spaced, 64 written as 64.0 and
  // 0.2 as 2e-1. The first two show that streamed and plain requests share one key.
  const std::string same[] = {
      with(R"("stream":true)"),
      with(R"("stream":true,"stream_options":{"include_usage":true})"),
      R"({ "max_tokens" : 64.0, "temperature":2e-1, "messages":[{"content":"hi","role":"user"}], "model":"gpt-x" })",
  };
  for (const auto& body : same) EXPECT_EQ(key_of(body), base) << body;
  // Only the top level's stream fields are transport.
  EXPECT_NE(key_of(R"({"model":"gpt-x","messages":[],"metadata":{"stream":true}})"),
            key_of(R"({"model":"gpt-x","messages":[],"metadata":{}})"));
}

TEST(CacheKey, PartsCannotBeShiftedIntoEachOther) {
  const auto canonical = canonical_request(kBase)->text;
  // Both pairs join to "abc", so a key made by plain concatenation would be the same for the two.
  EXPECT_NE(cache_key("ab", "c", canonical), cache_key("a", "bc", canonical));
  EXPECT_EQ(cache_key("a", "b", canonical).size(), 64u);
}

TEST(CacheKey, SeveralAnswersAndNonObjectsAreTold) {
  // Only n above 1 asks for several answers; n = 1 and a missing n both mean one.
  EXPECT_TRUE(canonical_request(with(R"("n":2)"))->several_answers);
  EXPECT_FALSE(canonical_request(with(R"("n":1)"))->several_answers);
  EXPECT_FALSE(canonical_request(kBase)->several_answers);
  // Valid JSON that is not an object is refused just like text that breaks off.
  EXPECT_FALSE(canonical_request("[1,2]").has_value());
  EXPECT_FALSE(canonical_request("{").has_value());
}

}  // namespace
}  // namespace qf::cache
