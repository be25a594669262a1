/*
 * Compares the statistics document with its exact JSON text, so key order, spacing and escaping
 * are fixed as well as the numbers. The tests fill a Stats object through its record calls, pass
 * it with a request count and a Config to build_stats_document(), and look at the returned string.
 * Counters come from Stats, while addresses, switches and the upstream list come from Config.
 */
#include <gtest/gtest.h>

#include <string>

#include "stats/stats_document.hpp"

namespace qf {
namespace {

// Every value set here shows up in the expected texts, except the local model's name. The two
// switches differ so that swapping them would be noticed.
Config base_config() {
  Config c;
  c.llm.endpoint = "http://127.0.0.1:11434/v1/chat/completions";
  c.llm.model = "local-m";
  c.server.upstream_url = "https://up.example/v1";
  c.image_pipeline.enabled = true;
  c.tool_execution.enabled = false;
  return c;
}

// Members without the outer braces, to be joined into a larger object. Keys are in alphabetical
// order, as in the whole document.
constexpr std::string_view kZeroLlm =
    R"("llm":{"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_output_tokens":0,"stream_requests":0,"total_tokens":0})";
constexpr std::string_view kZeroLocal = R"("local":{"input_tokens_estimated":0,"requests":0})";

TEST(StatsDocument, FreshStart) {
  Config c = base_config();
  // The models are given out of order on purpose: the list must come out as configured, while
  // object keys are sorted.
  c.upstreams.push_back({"openai", "https://api.example/v1", std::string("sk-secret"), std::string("ua/1"), {"b", "a"}});
  c.upstreams.push_back({"plain", "http://p", std::nullopt, std::nullopt, {}});
  // A missing user agent becomes null and not an absent key, and a key is shown just as
  // has_api_key.
  const std::string expected =
      std::string(R"({"image_pipeline_enabled":true,)") + std::string(kZeroLlm) + "," +
      std::string(kZeroLocal) +
      R"(,"local_llm":"http://127.0.0.1:11434/v1/chat/completions","per_model":{},"per_profile":{},)"
      R"("remote":{"bypass_requests":0,"input_tokens":0,"output_tokens":0,"requests":0,"stream_input_tokens":0,"stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":0,"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0},)"
      R"("requests_processed":0,"tool_execution_enabled":false,"upstream":"https://up.example/v1",)"
      R"("upstreams":[{"has_api_key":true,"models":["b","a"],"name":"openai","url":"https://api.example/v1","user_agent":"ua/1"},)"
      R"({"has_api_key":false,"models":[],"name":"plain","url":"http://p","user_agent":null}]})";
  const std::string doc = build_stats_document(Stats{}, 0, c);
  EXPECT_EQ(doc, expected);
  // Kept apart from the full comparison, so an edit to the expected text cannot let the key's
  // value through unnoticed.
  EXPECT_EQ(doc.find("sk-secret"), std::string::npos);
}

// The sums for "zeta" come from three calls: input 10 + 5 + 7 = 22, output 20 + 6 + 8 = 34, total
// 56. Under "remote", input_tokens holds the non-streamed 5 + 7 = 12, and total_input_tokens adds
// the streamed 10.
TEST(StatsDocument, CountersSumsAndOrdering) {
  Config c = base_config();
  Stats s;
  s.record_stream("zeta", std::string("p2"));
  s.record_stream_usage("zeta", std::string("p2"), false, 10, 20);
  // Rate limits alone create an entry, with all counters at zero. Header names come out in lower
  // case, and quote and backslash are escaped.
  s.record_rate_limits("Alpha", {{"x-ratelimit-remaining", "9"}, {"X-RateLimit-Limit", "a\"b\\"}});
  s.record_llm("local-m", std::string("p1"), 1, 2);
  s.record_llm_stream("local-m", std::nullopt);
  s.record_stream_usage("local-m", std::nullopt, true, 3, 4);
  s.record_bypass("zeta", std::nullopt, 5, 6);
  s.record_remote("zeta", std::nullopt, 7, 8);
  s.record_stream_error();
  const std::string expected =
      R"({"image_pipeline_enabled":true,)"
      R"("llm":{"input_tokens":1,"output_tokens":2,"requests":1,"stream_input_tokens":3,"stream_output_tokens":4,"stream_requests":1,"total_tokens":10},)" +
      std::string(kZeroLocal) +
      R"(,"local_llm":"http://127.0.0.1:11434/v1/chat/completions",)"
      R"("per_model":{)"
      R"("Alpha":{"input_tokens":0,"output_tokens":0,"rate_limits":{"x-ratelimit-limit":"a\"b\\","x-ratelimit-remaining":"9"},"requests":0,"stream_requests":0,"total_tokens":0},)"
      R"("local-m":{"input_tokens":4,"output_tokens":6,"rate_limits":{},"requests":1,"stream_requests":1,"total_tokens":10},)"
      R"("zeta":{"input_tokens":22,"output_tokens":34,"rate_limits":{},"requests":2,"stream_requests":1,"total_tokens":56}},)"
      R"("per_profile":{"p1":{"input_tokens":1,"output_tokens":2,"requests":1,"stream_requests":0,"total_tokens":3},)"
      R"("p2":{"input_tokens":10,"output_tokens":20,"requests":0,"stream_requests":1,"total_tokens":30}},)"
      R"("remote":{"bypass_requests":1,"input_tokens":12,"output_tokens":14,"requests":1,"stream_input_tokens":10,"stream_mid_errors":1,"stream_output_tokens":20,"stream_requests":1,"total_input_tokens":22,"total_output_tokens":34,"total_tokens":56},)"
      R"("requests_processed":42,"tool_execution_enabled":false,"upstream":"https://up.example/v1","upstreams":[]})";
  // The 42 is the argument passed through as requests_processed; it is not derived from the
  // counters.
  EXPECT_EQ(build_stats_document(s, 42, c), expected);
}

TEST(StatsDocument, EscapesText) {
  Config c = base_config();
  Stats s;
  s.record_remote(std::string("m\n\x01\xc3\xa9", 5), std::nullopt, 0, 0);
  const std::string doc = build_stats_document(s, 0, c);
  EXPECT_NE(doc.find(R"("per_model":{"m\n\u0001é":)"), std::string::npos) << doc;
}

}  // namespace
}  // namespace qf
