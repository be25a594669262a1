// The response cache through the real listener: hit, miss and bypass on
// the x-quillfen-cache header, plain and streamed requests served from each
// other's answers (chat and Messages), what is never kept, the time to live,
// a store that cannot work, and the figures on /metrics.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cache/answer_streams.hpp"
#include "cache/disk_store.hpp"
#include "proxy/chat_test_support.hpp"
#include "support/temp_dir.hpp"
#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// Drives the response cache through a running server and tells hit, miss and bypass apart by the
// response header, confirmed by how often the fake upstream was asked. Upstream always answers
// with this one completion, as plain JSON or as the equivalent events, so a plain and a streamed
// answer can be compared by content. Entries are written after the answer has gone out, so a test
// that expects a hit must first call wait_for_stores. Each test has its own temporary directory
// and its own server, so entries and counters start empty.
constexpr const char* kCompletion =
    R"({"id":"c1","object":"chat.completion","created":7,"model":"gpt-x","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Hello from upstream"},"logprobs":null,"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":11,"completion_tokens":5,"total_tokens":16}})";
constexpr const char* kMessagesPath = "/v1/messages";

// extra is raw JSON for further members and has to bring its own leading comma, as in ,"n":2.
std::string body(std::string_view text, std::string_view extra = "") { return chat_body("gpt-x", text, extra); }

// Answers plain requests with kCompletion (or `status`), streamed ones with
// its chunk events split in three pieces; counts what it was asked.
class Upstream {
 public:
  Upstream()
      : server_([this](const RecordedRequest& request, Connection& c) {
          // Read anew for each request, so answer_with takes effect from the next one on.
          const unsigned status = status_.load();
          // Looks for the exact text, without a blank after the colon, in the request as it
          // reaches the upstream.
          if (request.body.find(R"("stream":true)") != std::string::npos) {
            const auto events = *cache::chat_completion_events(kCompletion);
            // Cut by length and not at event boundaries, so the reader has to join events that
            // arrive in parts. The last piece takes the remainder: 100 bytes would go out as 33,
            // 33 and 34.
            const auto third = events.size() / 3;
            respond_event_stream(c, {events.substr(0, third), events.substr(third, third), events.substr(2 * third)},
                                 0ms, status);
          } else {
            respond(c, status, {{"content-type", "application/json"}}, kCompletion);
          }
        }) {}
  std::string url() const { return server_.url(); }
  std::size_t asked() const { return server_.requests().size(); }
  void answer_with(unsigned status) { status_ = status; }

 private:
  // Atomic because the test sets it while the server's handler reads it. Declared before server_
  // so that it exists before the handler can run and outlives the server on destruction.
  std::atomic<unsigned> status_{200};
  FakeServer server_;
};

// Configuration with the exact cache on, storing under dir. Nothing is started here for the local
// address, so the tests depend on requests going to the remote.
Config cached(const std::string& remote, const std::filesystem::path& dir) {
  Config config = chat_config(remote, "http://127.0.0.1:9");
  // An empty list leaves no intent to be sent to the local address; a request that went there
  // would be missing from the upstream's count.
  config.routing.fast_local_intents.clear();
  config.cache.mode = CacheMode::Exact;
  config.cache.cache_dir = dir.string();
  return config;
}

// Gives an absent header a readable name, so a failed comparison prints it and no null pointer is
// dereferenced.
std::string cache_header(const HttpResult& result) {
  const auto* value = result.header("x-quillfen-cache");
  return value ? *value : "(none)";
}

// Answers are kept after they were sent, on the store's writer thread:
// wait (bounded) for the count and for the entries in the database.
bool wait_for_stores(const RunningServer& server, std::uint64_t count, std::uint64_t entries = 0) {
  const auto dir = server.state().config.cache.cache_dir;
  // A second store opened on the same directory, to see what has really reached the database and
  // not only what the server counted.
  cache::DiskStore probe({dir, 1 << 20});
  // 500 rounds of 10 ms, so it gives up after about five seconds.
  for (int i = 0; i < 500; ++i) {
    // At least count entries are required even if entries is left at 0. That suits stores under
    // different keys only: refreshing an entry raises the store counter but adds no entry, so
    // waiting here for such a second store would time out.
    if (server.state().response_cache->figures().stores >= count && probe.entries() >= std::max(entries, count)) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Text of the first choice's message. A body that does not parse or has no choices comes back with
// a label, so the failed comparison shows it. Where choices are present, the first one must hold a
// message with text content.
std::string content_of(const std::string& completion) {
  auto parsed = types::parse_json(completion);
  if (!parsed) return "unparsed: " + completion;
  const auto* choices = types::member(*parsed, "choices");
  if (choices == nullptr) return "no choices: " + completion;
  const auto& message = *types::member(std::get<types::JsonArray>(choices->v).at(0), "message");
  return *types::string_member(message, "content");
}

TEST(CacheRoute, MissThenHitThenBypassOnRequest) {
  Upstream upstream;
  TempDir dir("qf-cache");
  RunningServer server(cached(upstream.url(), dir.path()));
  const auto first = post_chat(server, body("hello"));
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(cache_header(first), "miss");
  // Without this wait the next request could arrive before the entry is written and miss.
  ASSERT_TRUE(wait_for_stores(server, 1));

  // Field order and blanks do not matter.
  const auto second = post_chat(server, R"({ "messages":[{"content":"hello","role":"user"}], "model":"gpt-x" })");
  EXPECT_EQ(cache_header(second), "hit");
  EXPECT_EQ(content_of(second.body), "Hello from upstream");
  // Still one after two requests: the hit was answered without the upstream.
  EXPECT_EQ(upstream.asked(), 1u);

  struct Case {
    const char* control;
    std::size_t asked_after;
  };
  // The counts are cumulative. Both controls skip the kept answer and ask the upstream, taking the
  // count from 1 to 2 and then to 3.
  for (const auto& [control, asked_after] : {Case{"no-cache", 2}, Case{"no-store", 3}}) {
    const auto answer = post_chat(server, body("hello"), {{"cache-control", control}});
    EXPECT_EQ(cache_header(answer), "bypass") << control;
    EXPECT_EQ(upstream.asked(), asked_after) << control;
  }
  // no-store kept nothing new; no-cache refreshed the entry.
  for (int i = 0; i < 500 && server.state().response_cache->figures().stores < 2; ++i) std::this_thread::sleep_for(10ms);
  // One store from the first miss and one from no-cache; the no-store request in between adds
  // none.
  EXPECT_EQ(server.state().response_cache->figures().stores, 2u);
  EXPECT_EQ(cache_header(post_chat(server, body("hello"))), "hit");
  // The proxy's own bypass header wins although a matching answer was just served from the cache,
  // for plain and streamed requests alike.
  for (const char* stream : {"", R"(,"stream":true)"}) {
    EXPECT_EQ(cache_header(post_chat(server, body("hello", stream), {{"x-quillfen-bypass", "true"}})), "bypass");
  }
}

// Switched off, the header is absent altogether instead of saying "bypass", the cache object is
// null and no database file is created. Code that reads figures() must therefore have the cache
// enabled.
TEST(CacheRoute, CacheOffAddsNothing) {
  Upstream upstream;
  TempDir dir("qf-cache");
  auto config = cached(upstream.url(), dir.path());
  config.cache.enabled = false;
  RunningServer server(config);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post_chat(server, body("hello")).header("x-quillfen-cache"), nullptr);
  EXPECT_EQ(upstream.asked(), 2u);
  EXPECT_EQ(server.state().response_cache, nullptr);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CacheRoute, PlainAnswerServesAStreamAndAStreamServesAPlainAnswer) {
  Upstream upstream;
  TempDir dir("qf-cache");
  RunningServer server(cached(upstream.url(), dir.path()));
  // The same question as the plain request apart from these members, so the hits below show that
  // neither keeps a stream and a plain request from sharing an entry.
  const std::string stream = R"(,"stream":true,"stream_options":{"include_usage":true})";

  EXPECT_EQ(cache_header(post_chat(server, body("plain first"))), "miss");
  ASSERT_TRUE(wait_for_stores(server, 1));
  const auto streamed = post_chat(server, body("plain first", stream));
  EXPECT_EQ(cache_header(streamed), "hit");
  EXPECT_EQ(*streamed.header("content-type"), "text/event-stream");
  // Folds the events back into one completion, so the streamed answer can be compared like a plain
  // one.
  const auto collected = cache::collect_chat_events(streamed.body);
  ASSERT_TRUE(collected.has_value()) << streamed.body;
  EXPECT_EQ(content_of(*collected), "Hello from upstream");
  EXPECT_NE(streamed.body.find(R"("usage":{"completion_tokens":5)"), std::string::npos) << streamed.body;

  EXPECT_EQ(cache_header(post_chat(server, body("stream first", stream))), "miss");
  // Two stores and two entries, because the two texts make different keys.
  ASSERT_TRUE(wait_for_stores(server, 2));
  const auto plain = post_chat(server, body("stream first"));
  EXPECT_EQ(cache_header(plain), "hit");
  EXPECT_EQ(content_of(plain.body), "Hello from upstream");
  EXPECT_NE(plain.body.find(R"("prompt_tokens":11)"), std::string::npos) << plain.body;
  // Four requests but two upstream calls, one for each text.
  EXPECT_EQ(upstream.asked(), 2u);
}

// The client speaks the Messages format while the fake upstream still answers with a chat
// completion. The kept answer must come back as Messages events that fold into the same document
// the plain request received.
TEST(CacheRoute, MessagesPlainAnswerServesItsStream) {
  Upstream upstream;
  TempDir dir("qf-cache");
  RunningServer server(cached(upstream.url(), dir.path()));
  const std::string request = R"({"model":"gpt-x","max_tokens":50,"messages":[{"role":"user","content":"hi"}]})";
  const auto first = post_json(server.port(), kMessagesPath, request);
  EXPECT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(cache_header(first), "miss");
  ASSERT_TRUE(wait_for_stores(server, 1));
  const auto streamed = post_json(server.port(), kMessagesPath,
                                  R"({"model":"gpt-x","max_tokens":50,"stream":true,"messages":[{"role":"user","content":"hi"}]})");
  EXPECT_EQ(cache_header(streamed), "hit");
  const auto collected = cache::collect_messages_events(streamed.body);
  ASSERT_TRUE(collected.has_value()) << streamed.body;
  auto expected = types::parse_json(first.body);
  auto got = types::parse_json(*collected);
  ASSERT_TRUE(expected && got);
  // Both sides are parsed and written again, so blanks and other differences of formatting do not
  // count, only content.
  EXPECT_EQ(types::to_json(*got), types::to_json(*expected));
  EXPECT_EQ(upstream.asked(), 1u);
}

TEST(CacheRoute, NeverKeptErrorsSeveralAnswersAndProfilesWithoutCache) {
  Upstream upstream;
  TempDir dir("qf-cache");
  auto config = cached(upstream.url(), dir.path());
  // The last flag says whether answers for the profile may be kept; the two profiles differ in it.
  // The flag before it is the skip flag.
  config.api_key_profiles.push_back({"kept", "key-kept-0001", {}, false, true});
  config.api_key_profiles.push_back({"private", "key-private-01", {}, false, false});
  RunningServer server(config);
  const net::Headers kept{{"authorization", "Bearer key-kept-0001"}};

  upstream.answer_with(500);
  // An error is looked up like other requests but not kept, so the second try is a miss again and
  // not a hit on the 500.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(cache_header(post_chat(server, body("err"), kept)), "miss");
  upstream.answer_with(200);
  // Asking for several answers takes the request out of the cache altogether, hence bypass and not
  // miss, even for a profile that keeps answers.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(cache_header(post_chat(server, body("many", R"(,"n":2)"), kept)), "bypass");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(cache_header(post_chat(server, body("mine"), {{"authorization", "Bearer key-private-01"}})), "bypass");
  }
  // Three kinds of request, sent twice each, and each one reached the upstream.
  EXPECT_EQ(upstream.asked(), 6u);
  EXPECT_EQ(server.state().response_cache->figures().stores, 0u);

  // A profile that keeps answers has this one kept and served.
  EXPECT_EQ(cache_header(post_chat(server, body("shared"), kept)), "miss");
  // A store now succeeds on the same server, so the zero above was not due to a cache unable to
  // write.
  ASSERT_TRUE(wait_for_stores(server, 1));
  EXPECT_EQ(cache_header(post_chat(server, body("shared"), kept)), "hit");
}

TEST(CacheRoute, ShorterTimeToLiveOnRequest) {
  Upstream upstream;
  TempDir dir("qf-cache");
  RunningServer server(cached(upstream.url(), dir.path()));
  // In seconds. Only the request that fills the entry sends it; the later ones do not, so the
  // lifetime belongs to the entry and not to the reader.
  const net::Headers short_lived{{"x-quillfen-cache-ttl", "1"}};
  EXPECT_EQ(cache_header(post_chat(server, body("brief"), short_lived)), "miss");
  ASSERT_TRUE(wait_for_stores(server, 1));
  EXPECT_EQ(cache_header(post_chat(server, body("brief"))), "hit");
  // Just over the one second granted, so the entry has expired and the last request goes upstream
  // as the second call.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(cache_header(post_chat(server, body("brief"))), "miss");
  EXPECT_EQ(upstream.asked(), 2u);
}

TEST(CacheRoute, UnusableStoreFailsOpenAndIsCounted) {
  Upstream upstream;
  TempDir dir("qf-cache");
  // A regular file where the path needs a directory: creating anything below it fails whatever the
  // user's permissions. The temporary stream is closed at the end of the statement, so the file
  // exists before the server starts.
  std::ofstream(dir.path() / "file") << "not a directory";
  RunningServer server(cached(upstream.url(), dir.path() / "file" / "cache"));
  // A broken store must not harm the client: both requests get a complete answer from the upstream
  // and are reported as plain misses.
  for (int i = 0; i < 2; ++i) {
    const auto answer = post_chat(server, body("hello"));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(cache_header(answer), "miss");
    EXPECT_EQ(content_of(answer.body), "Hello from upstream");
  }
  EXPECT_EQ(upstream.asked(), 2u);
  // Two errors for each of the two requests make four. Polled because the answer can arrive before
  // the last of them is counted.
  for (int i = 0; i < 500 && server.state().response_cache->figures().store_errors < 4; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  const auto metrics = http_request(server.port(), "GET", "/metrics");
  EXPECT_NE(metrics.body.find("quillfen_cache_store_errors_total{backend=\"disk\"} 4"), std::string::npos)
      << metrics.body;
}

TEST(CacheRoute, MetricsCountLookupsStoresAndWhatHitsSaved) {
  Upstream upstream;
  TempDir dir("qf-cache");
  auto config = cached(upstream.url(), dir.path());
  // Keyed by the model name the requests use; without a price there would be no amount to work out
  // for the hit.
  config.pricing.models["gpt-x"] = {2.0, 10.0, std::nullopt};
  RunningServer server(config);
  post_chat(server, body("hello"));
  // The second request has to be a hit for the figures below, so the first answer must be stored
  // by then.
  ASSERT_TRUE(wait_for_stores(server, 1));
  post_chat(server, body("hello"));
  post_chat(server, body("hello"), {{"cache-control", "no-store"}});
  const auto metrics = http_request(server.port(), "GET", "/metrics").body;
  // One request of each outcome. Only the hit adds to the saved tokens and money, so these equal
  // the usage of a single answer: 11 in and 5 out, 72 millionths of a dollar.
  for (const char* line : {"quillfen_cache_lookups_total{result=\"hit\"} 1",
                           "quillfen_cache_lookups_total{result=\"miss\"} 1",
                           "quillfen_cache_lookups_total{result=\"bypass\"} 1", "quillfen_cache_stores_total 1",
                           "quillfen_cache_store_errors_total{backend=\"disk\"} 0",
                           "quillfen_cache_saved_tokens_total{gen_ai_token_type=\"input\"} 11",
                           "quillfen_cache_saved_tokens_total{gen_ai_token_type=\"output\"} 5",
                           // 11 × 2 + 5 × 10 USD per million tokens.
                           "quillfen_cache_saved_usd_total 7.2e-05"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
  // Nothing of the answers reaches the metrics.
  EXPECT_EQ(metrics.find("Hello from upstream"), std::string::npos);
}

}  // namespace
}  // namespace qf::test
