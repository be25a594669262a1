// /metrics through the real server after a mix of chat requests against
// loopback fakes: token sums by route, fallbacks, mid-stream errors, request
// counts by route and the format's fixed parts.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "chat_test_support.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// Each stream that carries this event adds 12 input and 34 output tokens, numbers that differ from
// the plain answers' 100/7 and 20/5, so a sum shows which answers went into it.
const std::string kUsageEvent =
    R"(data: {"id":"c","usage":{"prompt_tokens":12,"completion_tokens":34}})"
    "\n\n";
const std::string kDoneEvent = "data: [DONE]\n\n";
// Spliced into a chat body as an extra member. It has no blank after the colon because
// serve_remote looks for exactly that spelling.
const std::string kStreamFlag = R"(,"stream":true)";

// The value of the one sample line that starts with `series` followed by a blank.
std::optional<double> sample(const std::string& text, const std::string& series) {
  // The blank keeps a series from matching a longer name that begins the same way. Since the
  // prefix must stand at the start of a line, "# TYPE" lines are passed over too. Labels have to
  // be given in the order the server writes them.
  const std::string prefix = series + " ";
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    // A last line without a newline is still read. pos then becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    // The first match wins. A value that is not a number makes std::stod throw, which fails the
    // test.
    if (line.starts_with(prefix)) return std::stod(std::string(line.substr(prefix.size())));
    pos = end + 1;
  }
  // An empty optional compares unequal to every number, 0.0 included, so an EXPECT_EQ on a series
  // that is absent fails rather than passing as zero.
  return std::nullopt;
}

// Remote: plain JSON with usage, or an event stream (usage then done) for
// streamed requests. Local: scripted per test.
void serve_remote(const RecordedRequest& request, Connection& c) {
  if (request.body.find(R"("stream":true)") != std::string::npos) {
    respond_event_stream(c, {kUsageEvent, kDoneEvent}, 0ms);
  } else {
    // The rate limit header is here to be seen again: the first test expects its 4500 back as a
    // gauge labelled with the model and the header name.
    respond(c, 200, {{"content-type", "application/json"}, {"x-ratelimit-remaining-tokens", "4500"}},
            usage_body("100", "7"));
  }
}

// Eight requests are sent first and a single scrape then checks their sums. The counters add up
// over the whole test, so a request added, dropped or sent to another route changes several of the
// expected numbers below.
TEST(MetricsRoute, CountsAMixOfRequests) {
  FakeServer remote(serve_remote);
  // The local server: a context overflow for "overflow", a stream cut after
  // its first event for "cut", else a plain answer with usage.
  FakeServer local([](const RecordedRequest& request, Connection& c) {
    // The match is on the whole request body, so the word in the prompt picks the answer.
    if (request.body.find("overflow") != std::string::npos) {
      respond(c, 400, {{"content-type", "application/json"}}, R"({"error":"context length exceeded"})");
    } else if (request.body.find("cut") != std::string::npos) {
      // Written by hand because the answer must stay unfinished: the head promises chunked data,
      // one chunk follows and the closing zero-length chunk is left out. The usage event is
      // complete, so its tokens can still be counted.
      c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n" +
             chunk(kUsageEvent));
      c.reset();
    } else {
      respond(c, 200, {{"content-type", "application/json"}}, usage_body("20", "5"));
    }
  });
  // Declared after both fakes, so it is destroyed before them and they outlive the server that
  // calls them.
  RunningServer server(chat_config(remote.url(), local.url()));

  EXPECT_EQ(post_chat(server, chat_body(kLocalModel, "hello")).status, 200u);
  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "write a poem")).status, 200u);
  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "write a story", kStreamFlag)).status, 200u);
  // The client named the local model, so the overflow comes back as the local server's 400 instead
  // of being retried remotely.
  EXPECT_EQ(post_chat(server, chat_body(kLocalModel, "overflow", kStreamFlag)).status, 400u);
  // The same overflow under a remote model name: the local server is tried first and refuses, then
  // the remote stream answers, so the client sees 200.
  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "list the files overflow", kStreamFlag)).status, 200u);
  // The answer is aborted after its first event: the client sees a partial message.
  EXPECT_ANY_THROW(post_chat(server, chat_body(kLocalModel, "cut", kStreamFlag)));
  EXPECT_EQ(post_chat(server, "{not json").status, 400u);
  EXPECT_EQ(http_request(server.port(), "GET", "/health").status, 200u);

  const auto result = http_request(server.port(), "GET", "/metrics");
  ASSERT_EQ(result.status, 200u);
  ASSERT_NE(result.header("content-type"), nullptr);
  EXPECT_EQ(*result.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto& text = result.body;

  // Tokens: local 20+12 in, remote 100 + 12 (stream) + 12 (fallback stream) in.
  const std::string local_in =
      R"(gen_ai_client_token_usage_sum{gen_ai_token_type="input",gen_ai_request_model="local-model",route="local",profile="none"})";
  // 20 comes from "hello" and 12 from the usage event that "cut" delivered before it broke off.
  // The overflow answers carry no usage and add nothing.
  EXPECT_EQ(sample(text, local_in), 32.0) << text;
  const std::string remote_in =
      R"(gen_ai_client_token_usage_sum{gen_ai_token_type="input",gen_ai_request_model="gpt-4o",route="remote",profile="none"})";
  EXPECT_EQ(sample(text, remote_in), 124.0) << text;
  // Two requests overflowed, but only the one for gpt-4o was moved to the remote.
  EXPECT_EQ(sample(text, R"(quillfen_fallbacks_total{reason="context_overflow"})"), 1.0);
  EXPECT_EQ(sample(text, "quillfen_stream_mid_errors_total"), 1.0);
  // "hello" and "cut": the broken stream counts as 2xx because its status had gone out before the
  // break.
  EXPECT_EQ(sample(text, R"(quillfen_requests_total{route="chat_local",status_class="2xx"})"), 2.0);
  EXPECT_EQ(sample(text, R"(quillfen_requests_total{route="chat_local",status_class="4xx"})"), 1.0);
  // The poem, the story and the overflow that fell back. That last one is counted under the route
  // that answered it, which is why chat_local has a single 4xx.
  EXPECT_EQ(sample(text, R"(quillfen_requests_total{route="chat_remote",status_class="2xx"})"), 3.0);
  EXPECT_EQ(sample(text, R"(quillfen_requests_total{route="chat_rejected",status_class="4xx"})"), 1.0);
  EXPECT_EQ(sample(text, R"(quillfen_requests_total{route="health",status_class="2xx"})"), 1.0);
  // Back at zero although one stream was aborted, so the interrupted path has to lower the gauge
  // as well.
  EXPECT_EQ(sample(text, "quillfen_streams_active"), 0.0);
  EXPECT_EQ(sample(text, "quillfen_requests_in_flight"), 1.0);  // this scrape
  EXPECT_EQ(sample(text, R"(quillfen_upstream_up{upstream=")" + remote.url() + R"("})"), 1.0);
  EXPECT_EQ(
      sample(text,
             R"(quillfen_upstream_ratelimit_remaining{gen_ai_request_model="gpt-4o",header="x-ratelimit-remaining-tokens"})"),
      4500.0);
  // The same "cut" request that counts as 2xx above is an upstream_error here: the status class
  // follows the status line, the outcome follows how the answer ended.
  EXPECT_EQ(sample(text,
                   R"(gen_ai_client_operation_duration_seconds_count{route="local",gen_ai_request_model="local-model",outcome="upstream_error",error_type="stream_interrupted"})"),
            1.0);
  EXPECT_TRUE(sample(text, R"(quillfen_overhead_seconds_count{route="remote"})").has_value());
  // Only presence is checked, as the size differs from run to run.
  EXPECT_TRUE(sample(text, "process_resident_memory_bytes").has_value());
  // Every family announces itself once.
  for (const char* name : {"gen_ai_client_token_usage", "gen_ai_client_operation_duration_seconds",
                           "gen_ai_client_time_to_first_chunk_seconds", "quillfen_requests_total",
                           "quillfen_overhead_seconds", "quillfen_upstream_up", "process_cpu_seconds_total"}) {
    // The blank after the name stops a longer family name from satisfying the check.
    EXPECT_NE(text.find(std::string("# TYPE ") + name + " "), std::string::npos) << name;
  }
  // /metrics, like /stats, is not a processed chat request.
  EXPECT_EQ(server.requests_processed(), 6u);
}

// Messages requests go through the chat routing: their tokens and durations
// are in the chat families, and requests_total counts them once, as messages.
TEST(MetricsRoute, MessagesRequestsAreInTheChatFamilies) {
  FakeServer remote(serve_remote);
  FakeServer local([](const RecordedRequest&, Connection& c) {
    respond(c, 200, {{"content-type", "application/json"}},
            R"({"id":"c9","choices":[{"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":20,"completion_tokens":5}})");
  });
  RunningServer server(chat_config(remote.url(), local.url()));
  // extra goes in after the messages array and before the closing brace, so it must begin with a
  // comma or be empty.
  const auto messages = [&](const std::string& model, const std::string& extra) {
    return post_json(server.port(), "/v1/messages",
                     R"({"model":")" + model +
                         R"(","max_tokens":50,"messages":[{"role":"user","content":"write a poem"}])" + extra + "}",
                     {});
  };
  EXPECT_EQ(messages(kLocalModel, "").status, 200u);
  EXPECT_EQ(messages("claude-x", R"(,"stream":true)").status, 200u);
  // The body now holds "messages" twice, the second time as a number, and is refused. It still has
  // to show up as a messages 4xx below.
  EXPECT_EQ(messages("claude-x", R"(,"messages":7)").status, 400u);

  const auto text = http_request(server.port(), "GET", "/metrics").body;
  EXPECT_EQ(sample(text,
                   R"(gen_ai_client_token_usage_sum{gen_ai_token_type="input",gen_ai_request_model="local-model",route="local",profile="none"})"),
            20.0)
      << text;
  // 34 is the completion count of the streamed usage event; the refused claude-x request adds no
  // tokens.
  EXPECT_EQ(sample(text,
                   R"(gen_ai_client_token_usage_sum{gen_ai_token_type="output",gen_ai_request_model="claude-x",route="remote",profile="none"})"),
            34.0);
  EXPECT_EQ(sample(text,
                   R"(gen_ai_client_operation_duration_seconds_count{route="remote",gen_ai_request_model="claude-x",outcome="ok",error_type=""})"),
            1.0);
  EXPECT_TRUE(sample(text,
                     R"(gen_ai_client_time_to_first_chunk_seconds_count{route="remote",gen_ai_request_model="claude-x",outcome="ok",error_type=""})")
                  .has_value());
  EXPECT_EQ(sample(text, R"(quillfen_requests_total{route="messages",status_class="2xx"})"), 2.0);
  EXPECT_EQ(sample(text, R"(quillfen_requests_total{route="messages",status_class="4xx"})"), 1.0);
  // No chat_local, chat_remote or chat_rejected label may appear, which would mean a request was
  // counted under a second route.
  EXPECT_EQ(text.find("chat_"), std::string::npos);
}

// With room for two values and five models, m1 and m2 keep their own labels while m3, m4 and the
// name with a quote share "other". The _count series counts observations and not tokens, hence 3.
// The last name is escaped twice, once for C++ and once for JSON, so the server reads a plain
// quote inside it.
TEST(MetricsRoute, ModelLabelsAreCappedAndCleaned) {
  FakeServer remote(serve_remote);
  auto config = chat_config(remote.url(), remote.url());
  config.server.metrics_max_label_values = 2;
  RunningServer server(config);
  for (const char* model : {"m1", "m2", "m3", "m4", "bad\\\"quote"}) {
    EXPECT_EQ(post_chat(server, chat_body(model, "write a poem")).status, 200u);
  }
  const auto text = http_request(server.port(), "GET", "/metrics").body;
  const std::string other =
      R"(gen_ai_client_token_usage_count{gen_ai_token_type="input",gen_ai_request_model="other",route="remote",profile="none"})";
  EXPECT_EQ(sample(text, other), 3.0) << text;
  EXPECT_EQ(text.find("m3"), std::string::npos);
}

}  // namespace
}  // namespace qf::test
