// The streamed route through the real server: remote relay, stream_options,
// error statuses, connection failures with the probe, the local cases and
// both fallbacks to remote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat_test_support.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// The line breaks are a separate ordinary literal because a raw string would keep the backslashes
// as characters.
const std::string kUsageEvent = R"(data: {"id":"c","usage":{"prompt_tokens":12,"completion_tokens":34}})"
                                "\n\n";
const std::string kDoneEvent = "data: [DONE]\n\n";
// Starts with a comma because it is spliced into the request object after the fields that
// chat_body writes.
const std::string kStreamFlag = R"(,"stream":true)";

// A loopback upstream that answers every request with a chunked event stream.
class EventStreamServer {
 public:
  // The handler captures by value: it runs for each request, long after the constructor's
  // parameters are gone.
  explicit EventStreamServer(unsigned status = 200, net::Headers extra = {})
      : server_([status, extra](const RecordedRequest&, Connection& c) {
          respond_event_stream(c, {kUsageEvent, kDoneEvent}, 0ms, status, extra);
        }) {}
  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  FakeServer server_;
};

// A port with no listener, so that connecting fails at once instead of reaching some other server.
std::string down_url() { return "http://127.0.0.1:" + std::to_string(unused_port()); }

// Turns a missing header into an empty string, so a comparison fails with a readable message
// instead of following a null pointer.
std::string header_or_empty(const HttpResult& result, std::string_view name) {
  const auto* value = result.header(name);
  return value ? *value : std::string();
}

// These three headers are expected on relayed streams whatever the status, so error answers are
// checked with it too.
void expect_event_stream(const HttpResult& result, unsigned status) {
  EXPECT_EQ(result.status, status);
  EXPECT_EQ(header_or_empty(result, "content-type"), "text/event-stream");
  EXPECT_EQ(header_or_empty(result, "cache-control"), "no-cache");
  EXPECT_EQ(header_or_empty(result, "x-accel-buffering"), "no");
}

TEST(StreamRoute, RemoteRelayCountsUsageAndSetsStreamOptions) {
  struct Case {
    const char* name;
    std::string extra;
    std::string sent_options;
  };
  // A request without stream_options gets include_usage added so that the upstream reports its
  // tokens. Options the client did send go through unchanged, even when they say false. The fake
  // upstream reports usage in both cases, so 12 and 34 are expected each time.
  const Case cases[] = {
      {"injected", kStreamFlag, R"("stream_options":{"include_usage":true})"},
      {"kept as sent", kStreamFlag + R"(,"stream_options":{"include_usage":false})",
       R"("stream_options":{"include_usage":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One header that should reach the client and one that should not.
    EventStreamServer remote(200, {{"x-ratelimit-remaining-requests", "7"}, {"x-other", "no"}});
    RunningServer server(chat_config(remote.url(), down_url()));
    LogCapture logs;
    auto result = post_chat(server, chat_body("gpt-4o", "hello", c.extra));
    expect_event_stream(result, 200);
    EXPECT_EQ(header_or_empty(result, "x-ratelimit-remaining-requests"), "7");
    EXPECT_EQ(result.header("x-other"), nullptr);
    EXPECT_EQ(result.body, kUsageEvent + kDoneEvent);

    // Stops the test here if the count is wrong, because the next line takes the first element.
    ASSERT_EQ(remote.requests().size(), 1u);
    const auto sent = remote.requests()[0];
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_NE(sent.body.find(c.sent_options), std::string::npos) << sent.body;
    EXPECT_NE(sent.body.find(R"("stream":true)"), std::string::npos);

    // The client can have the full body before the server has finished with the stream, so the
    // counters are read only after its closing log line.
    EXPECT_TRUE(logs.wait_for("Stream complete (model=gpt-4o elapsed="));
    const auto stats = stats_of(server);
    EXPECT_EQ(stats.remote_stream_requests, 1u);
    EXPECT_EQ(stats.llm_stream_requests, 0u);
    EXPECT_EQ(stats.remote_stream_input_tokens, 12u);
    EXPECT_EQ(stats.remote_stream_output_tokens, 34u);
    EXPECT_EQ(stats.per_model.at("gpt-4o").stream_requests, 1u);
    // The limit is also remembered for the model, besides being passed to the client.
    EXPECT_EQ(stats.per_model.at("gpt-4o").rate_limits.at("x-ratelimit-remaining-requests"), "7");
    EXPECT_EQ(count_containing(logs, "ERROR"), 0u);
  }
}

TEST(StreamRoute, RemoteErrorStatusIsRelayedAsEventStream) {
  ScriptedServer remote;
  const std::string error_body = R"({"error":{"message":"slow down"}})";
  // The upstream answers in plain JSON. The client still gets the event-stream content type, with
  // status 429, the body and both retry headers kept.
  remote.script({429,
                 {{"content-type", "application/json"},
                  {"x-ratelimit-reset-requests", "1s"},
                  {"retry-after", "1"},
                  {"retry-after-ms", "800"}},
                 error_body});
  RunningServer server(chat_config(remote.url(), down_url()));
  LogCapture logs;
  auto result = post_chat(server, chat_body("gpt-4o", "hello", kStreamFlag));
  expect_event_stream(result, 429);
  EXPECT_EQ(header_or_empty(result, "x-ratelimit-reset-requests"), "1s");
  EXPECT_EQ(header_or_empty(result, "retry-after"), "1");
  EXPECT_EQ(header_or_empty(result, "retry-after-ms"), "800");
  EXPECT_EQ(result.body, error_body);
  // Compares the whole list, so a second ERROR line would fail the test as well.
  EXPECT_EQ(lines_containing(logs, "ERROR"),
            std::vector<std::string>{
                "ERROR quillfen::server: Stream upstream returned non-2xx: 429 Too Many Requests (model=gpt-4o "
                "local=false)"});
  // An error status does not make it a broken stream: the body reached its normal end, so
  // completion is logged too.
  EXPECT_TRUE(logs.wait_for("Stream complete (model=gpt-4o"));
  const auto stats = stats_of(server);
  EXPECT_EQ(stats.remote_stream_requests, 1u);
  // The body has no data line, so no tokens are counted, although the request is.
  EXPECT_EQ(stats.remote_stream_input_tokens, 0u);
}

TEST(StreamRoute, UnreachableRemoteAnswers502AndStartsProbe) {
  // The .invalid domain is reserved and does not resolve, so the call fails before any connection
  // exists.
  auto config = chat_config("http://unreachable-upstream.invalid", down_url());
  RunningServer server(config);
  LogCapture logs;
  auto result = post_chat(server, chat_body("gpt-4o", "hello", kStreamFlag));
  EXPECT_EQ(result.status, 502u);
  EXPECT_NE(result.body.find(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: )"),
            std::string::npos)
      << result.body;
  const auto failed = lines_containing(logs, "Stream connect failed (model=gpt-4o elapsed=");
  ASSERT_EQ(failed.size(), 1u);
  // The 5 matches the length of the text hello, not that of the whole JSON request.
  EXPECT_NE(failed[0].find("s body_bytes=~5 connect="), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(" | debug: "), std::string::npos);
  // Port 443 even for an "http://" upstream.
  EXPECT_TRUE(logs.wait_for("ERROR quillfen::server: TCP probe unreachable-upstream.invalid:443 \u2192 unreachable: ",
                            10s));
  // The request counts even though no upstream was reached.
  EXPECT_EQ(stats_of(server).remote_stream_requests, 1u);
}

// The local cases: which server answers, how, and what is logged.
struct LocalCase {
  const char* name;
  std::string model;
  std::string text;
  // When false, the server is given an address nobody listens on and the local reply is not used.
  bool local_up;
  Reply local;      // when up
  Reply remote;     // JSON reply, or an event stream when status is 0
  unsigned status;  // expected answer
  // Chooses the expected content type: text/event-stream when true, application/json when false.
  bool event_stream;
  // Either 0 or 1. A 1 also tells the checks below that the request fell back to the remote
  // upstream.
  std::size_t remote_requests;
  std::vector<std::string> errors;  // expected ERROR messages (prefixes), in order
};

// Both bodies go out with status 400. This one speaks of the context window and allows a fallback;
// the other does not, and its 400 goes back to the client.
const std::string kOverflowBody = R"({"error":"prompt exceeds the context window"})";
const std::string kBadBody = R"({"error":"bad temperature"})";
const std::string kFastModel = "gpt-4o";
// Together with the model above this text is classified as a shell request and goes to the local
// server, whereas hello for the same model goes to the remote one.
const std::string kFastText = "list the files";

TEST(StreamRoute, LocalOutcomesAndFallbacks) {
  // A request that names the local model itself does not fall back; one moved there by fast
  // routing does, on a failed connection or a context overflow. The two fallbacks treat a remote
  // 401 differently: after a connection failure it is relayed as an event stream, after an
  // overflow it is answered as JSON. A local 500 is relayed as it is, without a fallback.
  const std::vector<LocalCase> cases = {
      {"explicit local, server down", kLocalModel, "hello", false, {}, {}, 502, false, 0,
       {"Local LLM stream failed (model=local-model elapsed="}},
      {"fast-routed, server down: connection fallback", kFastModel, kFastText, false, {}, {0, {}, {}}, 200, true, 1,
       {"Local LLM stream failed (model=gpt-4o elapsed="}},
      {"connection fallback relays an error status as event stream", kFastModel, kFastText, false, {},
       {401, {{"content-type", "application/json"}}, R"({"error":"no key"})"}, 401, true, 1,
       {"Local LLM stream failed (model=gpt-4o elapsed="}},
      {"fast-routed overflow: fallback succeeds", kFastModel, kFastText, true, {400, {}, kOverflowBody},
       {0, {}, {}}, 200, true, 1,
       {"Local LLM 400 (model=gpt-4o): " + kOverflowBody,
        "Context overflow \u2014 falling back to remote for model=gpt-4o", "Fallback request: url=",
        "Fallback to remote succeeded: status=200 OK"}},
      {"fast-routed overflow: fallback answers 401 as JSON", kFastModel, kFastText, true,
       {400, {}, kOverflowBody}, {401, {{"content-type", "application/json"}}, R"({"error":"no key"})"}, 401,
       false, 1,
       {"Local LLM 400 (model=gpt-4o): ", "Context overflow \u2014 falling back",
        "Fallback request: url=", R"(Fallback to remote failed: status=401 Unauthorized body={"error":"no key"})"}},
      {"explicit overflow: no fallback", kLocalModel, "hello", true, {400, {}, kOverflowBody}, {}, 400, false, 0,
       {"Local LLM 400 (model=local-model): ",
        "Context overflow on explicit local request (model=local-model) \u2014 not falling back"}},
      {"400 without the words", kFastModel, kFastText, true, {400, {}, kBadBody}, {}, 400, false, 0,
       {"Local LLM 400 (model=gpt-4o): " + kBadBody}},
      {"local 500 as event stream", kFastModel, kFastText, true, {500, {}, R"({"error":"boom"})"}, {}, 500, true, 0,
       {"Stream upstream returned non-2xx: 500 Internal Server Error (model=gpt-4o local=true)"}},
      {"local 200", kLocalModel, "hello", true, {0, {}, {}}, {}, 200, true, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Status 0 is not a real HTTP status, so the table uses it to ask for the event stream.
    auto event_stream = [](const Reply& reply) { return reply.status == 0; };
    auto serve = [event_stream](const Reply& reply) {
      // The handler keeps its own copy of the reply, so it does not depend on the argument that
      // serve was called with.
      return [reply, event_stream](const RecordedRequest&, Connection& conn) {
        if (event_stream(reply)) {
          respond_event_stream(conn, {kUsageEvent, kDoneEvent}, 0ms);
        } else {
          respond(conn, reply.status, reply.headers, reply.body);
        }
      };
    };
    FakeServer remote(serve(c.remote));
    FakeServer local(serve(c.local));
    // The local fake is started in any case; a case with the server down is made by configuring
    // another address.
    RunningServer server(chat_config(remote.url(), c.local_up ? local.url() : down_url()));
    LogCapture logs;
    auto result = post_chat(server, chat_body(c.model, c.text, kStreamFlag));
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(header_or_empty(result, "content-type"), c.event_stream ? "text/event-stream" : "application/json");
    // The local server's own error body has to come back unchanged, so the client sees the
    // original reason.
    if (c.status == 400) {
      EXPECT_EQ(result.body, c.local.body);
    }

    const auto errors = lines_containing(logs, "ERROR quillfen::server: ");
    // The number of messages is checked before the loop indexes both lists, and it also catches an
    // unexpected extra error.
    ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
    for (std::size_t i = 0; i < errors.size(); ++i) {
      // A match at position 0 makes this a prefix check, since the tails hold elapsed times and
      // addresses that change from run to run.
      EXPECT_EQ(errors[i].find("ERROR quillfen::server: " + c.errors[i]), 0u) << errors[i];
    }
    ASSERT_EQ(remote.requests().size(), c.remote_requests);
    const auto stats = stats_of(server);
    // The request is counted once, as local, because that is where it was first sent. A fallback
    // does not add a remote request.
    EXPECT_EQ(stats.llm_stream_requests, 1u);
    EXPECT_EQ(stats.remote_stream_requests, 0u);
    if (c.remote_requests == 1) {
      // The client's own model and messages, stream_options as sent locally.
      const auto sent = remote.requests()[0];
      EXPECT_EQ(sent.target, "/v1/chat/completions");
      // Compares the whole body, so a local model name left in by the routing would be noticed,
      // for instance local-model where the client asked for gpt-4o.
      EXPECT_EQ(sent.body, R"({"model":")" + c.model + R"(","messages":[{"role":"user","content":")" + c.text +
                               R"("}],"stream":true,"stream_options":{"include_usage":true}})");
      // The client sent no credentials and none are configured, so none may appear.
      EXPECT_EQ(sent.header("authorization"), nullptr);
    }
    if (c.status == 200) {
      // Both fakes send the same two events, so this holds whichever of them answered.
      EXPECT_EQ(result.body, kUsageEvent + kDoneEvent);
      EXPECT_TRUE(logs.wait_for("Stream complete"));
      // A fresh snapshot, because the one above may have been taken before the usage line was
      // counted.
      const auto after = stats_of(server);
      // Tokens of a fallback stream count as remote, under the client's model.
      const bool fell_back = c.remote_requests == 1;
      EXPECT_EQ(fell_back ? after.remote_stream_input_tokens : after.llm_stream_input_tokens, 12u);
      // Without a fallback the tokens belong to the local model, with one to the model the client
      // named.
      EXPECT_EQ(after.per_model.at(fell_back ? c.model : std::string(kLocalModel)).input_tokens, 12u);
    }
  }
}

TEST(StreamRoute, ExplicitLocalFailureMessage) {
  // With both upstreams down, the wording of the answer shows which of them was tried: the message
  // names the local LLM.
  RunningServer server(chat_config(down_url(), down_url()));
  auto result = post_chat(server, chat_body(kLocalModel, "hello", kStreamFlag));
  EXPECT_EQ(result.status, 502u);
  EXPECT_EQ(result.body.find(R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Local LLM unavailable: )"),
            0u)
      << result.body;
}

TEST(StreamRoute, FastRoutingSendsCutConversationToLocalModel) {
  FakeServer local([](const RecordedRequest&, Connection& c) { respond_event_stream(c, {kDoneEvent}, 0ms); });
  // The remote address is dead, so the 200 below can only have come from the local server.
  RunningServer server(chat_config(down_url(), local.url()));
  LogCapture logs;
  auto result = post_chat(server, chat_body(kFastModel, kFastText, kStreamFlag));
  expect_event_stream(result, 200);
  ASSERT_EQ(local.requests().size(), 1u);
  EXPECT_EQ(local.requests()[0].target, "/v1/chat/completions");
  // The client asked for gpt-4o; the model is replaced before the request goes to the local
  // server.
  EXPECT_EQ(local.requests()[0].body.find(R"({"model":"local-model",)"), 0u);
  EXPECT_TRUE(logs.contains(
      "INFO quillfen::server: Fast routing: intent=SHELL conf=0.80 model=local-model \u2192 local LLM, messages 1/1"));
  // The request is booked under the model that served it, not under the one the client named.
  EXPECT_EQ(stats_of(server).per_model.at(kLocalModel).stream_requests, 1u);
}

TEST(StreamRoute, EverythingCutAwayKeepsRequestAndMayFallBack) {
  EventStreamServer remote;
  auto config = chat_config(remote.url(), down_url());
  // The text is 14 bytes long, so its message costs 200 + 14 = 214 against an allowance of 150.
  // Nothing is left to send, and the request stays uncut. The value has to be set before the
  // server is built from the config.
  config.llm.max_context = 100;  // allowance 150 bytes: one message costs 200 + its text
  RunningServer server(config);
  LogCapture logs;
  // Names the local model and still counts as routed rather than explicit, because the classifier
  // picked it up first. That is what permits the fallback.
  auto result = post_chat(server, chat_body(kLocalModel, kFastText, kStreamFlag));
  expect_event_stream(result, 200);
  EXPECT_TRUE(logs.contains("INFO quillfen::server: Fast routing: intent=SHELL conf=0.80 \u2014 all 1 messages "
                            "exceed local budget, falling back to remote"));
  // Not an explicit local request: the failed local call falls back.
  EXPECT_TRUE(logs.contains("\u2014 falling back to remote"));
  // The conversation goes to the remote upstream as it was received.
  ASSERT_EQ(remote.requests().size(), 1u);
  // Even the model name is still the one the client sent, although it is the local one.
  EXPECT_EQ(remote.requests()[0].body.find(
                R"({"model":"local-model","messages":[{"role":"user","content":"list the files"}],)"),
            0u);
}

TEST(StreamRoute, DeveloperMessagesReachTheLocalServerAsSystem) {
  FakeServer local([](const RecordedRequest&, Connection& c) { respond_event_stream(c, {kDoneEvent}, 0ms); });
  EventStreamServer remote;
  RunningServer server(chat_config(remote.url(), local.url()));
  // The %s is only a marker that the replace calls below fill in with a model name; nothing here
  // is formatted by printf.
  const std::string body = R"({"model":"%s","messages":[{"role":"developer","content":"be brief"},)"
                           R"({"role":"user","content":"list the files"}],"stream":true})";
  auto fast = body;
  fast.replace(fast.find("%s"), 2, kFastModel);
  expect_event_stream(post_chat(server, fast), 200);
  ASSERT_EQ(local.requests().size(), 1u);
  // The local server gets the developer role rewritten to system, with the content untouched.
  EXPECT_NE(local.requests()[0].body.find(R"("messages":[{"role":"system","content":"be brief"},)"),
            std::string::npos);

  auto remote_bound = body;
  remote_bound.replace(remote_bound.find("%s"), 2, "gpt-5");
  // Replaces all 14 characters of the text, so the classifier finds nothing to route and the
  // request goes to the remote upstream.
  remote_bound.replace(remote_bound.find("list the files"), 14, "hello");
  expect_event_stream(post_chat(server, remote_bound), 200);
  ASSERT_EQ(remote.requests().size(), 1u);
  // For the remote upstream the role has to stay developer; the rewrite is for local requests
  // only.
  EXPECT_NE(remote.requests()[0].body.find(R"("messages":[{"role":"developer","content":"be brief"},)"),
            std::string::npos);
}

TEST(StreamRoute, SkipClassificationMakesExplicitLocalRequest) {
  EventStreamServer remote;
  auto config = chat_config(remote.url(), down_url());
  // The last field is the switch under test. It exempts requests made with this key from
  // classification.
  config.api_key_profiles.push_back({"team", "sk-team", {}, true});
  RunningServer server(config);
  LogCapture logs;
  // The same model and text as in the test with everything cut away, but here the request counts
  // as explicit, so the dead local server leads to a 502 and not to a fallback.
  auto result = post_chat(server, chat_body(kLocalModel, kFastText, kStreamFlag),
                          {{"authorization", "Bearer sk-team"}});
  EXPECT_EQ(result.status, 502u);
  EXPECT_FALSE(logs.contains("Fast routing"));
  EXPECT_TRUE(logs.contains("explicit local request, not falling back"));
  // The remote upstream is up and would have answered, so an empty list shows that it was not
  // asked.
  EXPECT_EQ(remote.requests().size(), 0u);
  const auto stats = stats_of(server);
  // Requests are counted for the profile even when they end in an error.
  EXPECT_EQ(stats.per_profile.at("team").stream_requests, 1u);
}

TEST(StreamRoute, OverflowFallbackCredentialsLabel) {
  struct Case {
    const char* name;
    // When set, an upstream entry with this key is configured for the model; when empty, only the
    // default remote address is used.
    std::optional<std::string> upstream_key;
    net::Headers client_headers;
    std::string label;
    std::string authorization;  // as the remote saw it; empty for none
  };
  // A configured upstream key wins over the one the client sent, the client's is passed on when
  // none is configured, and without either the remote call carries no credentials.
  const Case cases[] = {
      {"none", std::nullopt, {}, "none", ""},
      {"client passthrough", std::nullopt, {{"authorization", "Bearer sk-client"}}, "client-passthrough",
       "Bearer sk-client"},
      {"upstream config", std::string("sk-up"), {{"authorization", "Bearer sk-client"}}, "upstream-config",
       "Bearer sk-up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamServer remote;
    // Answers each request with an overflow, so that every case goes through the fallback.
    FakeServer local([](const RecordedRequest&, Connection& conn) { respond(conn, 400, {}, kOverflowBody); });
    auto config = chat_config(remote.url(), local.url());
    if (c.upstream_key) {
      // Points at the same fake as the default address, so only the key changes between the cases.
      // The base address here includes /v1.
      config.upstreams.push_back({"remote", remote.url() + "/v1", c.upstream_key, std::nullopt, {kFastModel}});
    }
    RunningServer server(config);
    LogCapture logs;
    auto result = post_chat(server, chat_body(kFastModel, kFastText, kStreamFlag), c.client_headers);
    expect_event_stream(result, 200);
    // The log names where the credentials came from, and the exact address and model of the second
    // call.
    EXPECT_TRUE(logs.contains("ERROR quillfen::server: Fallback request: url=" + remote.url() +
                              "/v1/chat/completions model=gpt-4o auth_source=" + c.label));
    ASSERT_EQ(remote.requests().size(), 1u);
    const auto sent = remote.requests()[0];
    const auto* seen = sent.header("authorization");
    // A missing header becomes an empty string, matching the empty value in the table.
    EXPECT_EQ(seen ? *seen : std::string(), c.authorization);
    ASSERT_EQ(local.requests().size(), 1u);
    // The client's key is for the remote side and must not reach the local server, not even when
    // the client sent one.
    EXPECT_EQ(local.requests()[0].header("authorization"), nullptr);
  }
}

}  // namespace
}  // namespace qf::test
