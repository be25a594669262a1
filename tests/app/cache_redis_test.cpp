// Two instances of the binary sharing one real redis-server: an answer one of
// them kept is served by the other. Redis stopped under them: requests are
// still answered, through the upstream, and the failures counted.
#include <gtest/gtest.h>

#include <string>

#include "cache/redis_server.hpp"
#include "service_support.hpp"

namespace qf::testing {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::FakeServer;
using test::RecordedRequest;

// Tail of the JSON that answer_for builds, which ask() waits for; change the two together.
constexpr const char* kAnswerEnd = R"("completion_tokens":1}})";

// The question is pasted in without escaping, so it must not contain quotes or backslashes.
std::string request_for(const std::string& question) {
  return R"({"model":"m","messages":[{"role":"user","content":")" + question + R"("}]})";
}

// Any request containing "first" is answered "one", any other "two", so the body shows which
// question the upstream was answering.
std::string answer_for(const RecordedRequest& request) {
  const bool first = request.body.find("first") != std::string::npos;
  return R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         std::string(first ? "one" : "two") + R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})";
}

// Both fields stay empty when sending fails or the answer's end does not arrive within 5 s, so the
// test's comparisons fail on such an exchange.
struct Answer {
  std::string cache;
  std::string body;
};

Answer ask(unsigned short port, const std::string& question) {
  RawConnection client(port);
  Answer answer;
  if (!client.send(post_json_request("/v1/chat/completions", request_for(question))) ||
      !client.read_until(kAnswerEnd, 5s)) {
    return answer;
  }
  const auto& text = client.received();
  const auto head_end = text.find(kHeadEnd);
  answer.body = text.substr(head_end + 4);
  const auto header = text.find("x-quillfen-cache: ");
  // Looks for the cache header in the head only; 18 is the length of "x-quillfen-cache: ", and the
  // value runs to the end of that line.
  if (header != std::string::npos && header < head_end) {
    answer.cache = text.substr(header + 18, text.find("\r\n", header) - header - 18);
  }
  return answer;
}

std::string metrics(unsigned short port) {
  RawConnection client(port);
  client.send(get_request("/metrics"));
  client.read_until("quillfen_cache_store_errors_total", 5s);
  // The name can arrive before the rest of its line. Searching for the newline from the name
  // onwards keeps the line breaks of the head and of earlier metrics from ending the read too
  // soon.
  client.read_until("\n", 1s, client.received().find("quillfen_cache_store_errors_total"));
  return client.received();
}

// Both instances are given the same redis_port, which makes the store shared; their own ports and
// workspaces differ.
std::string redis_config(unsigned short port, const std::string& upstream, std::uint16_t redis_port) {
  return service_config(port, upstream, 30,
                        "cache:\n  mode: \"exact\"\n  backend: \"redis\"\n  redis_url: \"redis://127.0.0.1:" +
                            std::to_string(redis_port) + "\"\n");
}

TEST(CacheRedis, TwoInstancesServeEachOthersEntriesAndFailOpenWhenRedisStops) {
  RedisServer redis;
  ASSERT_TRUE(redis.running()) << redis.error();
  FakeServer upstream([](const RecordedRequest& request, Connection& c) {
    test::respond(c, 200, {{"content-type", "application/json"}}, answer_for(request));
  });
  Workspace first_ws;
  Workspace second_ws;
  const auto first_port = test::unused_port();
  first_ws.write("quillfen.yaml", redis_config(first_port, upstream.url(), redis.port()));
  Service first(first_ws, first_port);
  ASSERT_TRUE(first.started()) << first.process().out() << first.process().err();
  // Picked once the first instance has started and holds its own port, so the two do not end up
  // with the same one.
  const auto second_port = test::unused_port();
  second_ws.write("quillfen.yaml", redis_config(second_port, upstream.url(), redis.port()));
  Service second(second_ws, second_port);
  ASSERT_TRUE(second.started()) << second.process().out() << second.process().err();

  // The first request has to be a miss that reaches the upstream; its body is what the second
  // instance must repeat.
  const auto fresh = ask(first_port, "first question");
  EXPECT_EQ(fresh.cache, "miss");
  ASSERT_NE(fresh.body.find("\"one\""), std::string::npos) << fresh.body;
  // The answer is kept once it has been sent: wait for it in Redis.
  RedisProbe probe(redis.port());
  // Polls for at most 250 times 20 ms, about 5 s. Asking the second instance before the entry is
  // stored could give a miss and a second upstream request.
  for (int i = 0; i < 250 && probe.command({"DBSIZE"}).integer == 0; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(probe.command({"DBSIZE"}).integer, 1);

  const auto shared = ask(second_port, "first question");
  EXPECT_EQ(shared.cache, "hit");
  EXPECT_EQ(shared.body, fresh.body);
  // Still one request in total: the second instance answered from the shared entry and did not
  // call the upstream.
  EXPECT_EQ(upstream.requests().size(), 1u);

  // From here the store is gone while both instances keep running.
  redis.kill();
  // A question not asked before, so no earlier entry could answer it. Getting "two" and a second
  // upstream request shows that the failed lookup did not fail the request.
  const auto without_redis = ask(second_port, "second question");
  EXPECT_NE(without_redis.body.find("\"two\""), std::string::npos) << without_redis.body;
  EXPECT_EQ(upstream.requests().size(), 2u);
  const auto figures = metrics(second_port);
  // The two checks belong together: the series must be present and its value must not begin with
  // 0. The second alone would also pass if the series were missing.
  EXPECT_NE(figures.find("quillfen_cache_store_errors_total{backend=\"redis\"} "), std::string::npos) << figures;
  EXPECT_EQ(figures.find("quillfen_cache_store_errors_total{backend=\"redis\"} 0"), std::string::npos) << figures;
}

}  // namespace
}  // namespace qf::testing
