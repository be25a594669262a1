// The binary killed (SIGKILL) in the middle of a burst of cache inserts, then
// started again on the same cache directory: every answer it serves from the
// cache is one the upstream gave for that very request, byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service_support.hpp"

namespace qf::testing {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::FakeServer;
using test::RecordedRequest;

// Each client thread takes every fourth number, so 160 requests over 4 clients is 40 apiece, and
// client 1 asks 1, 5, 9 and so on up to 157.
constexpr int kRequests = 160;
constexpr int kClients = 4;
// Tail of the JSON that answer_for builds. ask() reads until it appears, so it has to stay the
// last text of the answer for the body to be whole.
constexpr const char* kAnswerEnd = R"("completion_tokens":1}})";

std::string question(int i) { return "question-" + std::to_string(i); }

std::string request_for(int i) {
  return R"({"model":"m","messages":[{"role":"user","content":")" + question(i) + R"("}]})";
}

// A 2 KB answer naming the question it answers.
std::string answer_for(std::string_view asked) {
  return R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":")" +
         std::string(asked) + ":" + std::string(2000, 'z') +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})";
}

// Runs from "question-" up to the closing quote of the message, so "question-1" and "question-12"
// stay distinct. A body without a question yields "?", which matches no expected answer.
std::string asked_in(const RecordedRequest& request) {
  const auto at = request.body.find("question-");
  if (at == std::string::npos) return "?";
  return request.body.substr(at, request.body.find('"', at) - at);
}

// An empty `cache` only says that no cache header was found; `complete` tells a failed exchange
// from an answer.
struct Answer {
  bool complete = false;
  std::string cache;
  std::string body;
};

Answer ask(unsigned short port, int i) {
  test::RawConnection client(port);
  Answer answer;
  // Once the service is killed, clients still in their loop end up here, and the default Answer is
  // returned rather than failing the test.
  if (!client.send(test::post_json_request("/v1/chat/completions", request_for(i))) ||
      !client.read_until(kAnswerEnd, 5s)) {
    return answer;
  }
  const auto& text = client.received();
  const auto head_end = text.find(kHeadEnd);
  if (head_end == std::string::npos) return answer;
  answer.complete = true;
  answer.body = text.substr(head_end + 4);
  const auto header = text.find("x-quillfen-cache: ");
  // The header counts only when it stands before the end of the head, so the same text inside a
  // body is not taken for it. 18 is the length of "x-quillfen-cache: ".
  if (header != std::string::npos && header < head_end) {
    answer.cache = text.substr(header + 18, text.find("\r\n", header) - header - 18);
  }
  return answer;
}

std::string cached_config(unsigned short port, const std::string& upstream) {
  return service_config(port, upstream, 30, "cache:\n  mode: \"exact\"\n  cache_dir: \"answers\"\n");
}

TEST(CacheCrash, KilledDuringInsertsServesOnlyWholeEntriesAfterRestart) {
  FakeServer upstream([](const RecordedRequest& request, Connection& c) {
    test::respond(c, 200, {{"content-type", "application/json"}}, answer_for(asked_in(request)));
  });
  // Declared outside the inner block so that the cache directory outlives the first service and is
  // found by the second.
  Workspace ws;
  {
    const auto port = test::unused_port();
    ws.write("quillfen.yaml", cached_config(port, upstream.url()));
    Service service(ws, port);
    ASSERT_TRUE(service.started()) << service.process().out() << service.process().err();
    std::atomic<bool> killed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = c; i < kRequests && !killed; i += kClients) ask(port, i);
      });
    }
    // Killed while answers are still arriving and being written.
    const bool halfway = upstream.wait_for_requests(kRequests / 2, 60s);
    // The kill comes before the flag is set, so it lands while clients are still sending; the flag
    // then stops them from going through the rest of their numbers.
    service.process().kill();
    killed = true;
    // Joined before the assertion: a failing ASSERT returns from the test, and destroying a
    // joinable thread would terminate the program.
    for (auto& client : clients) client.join();
    ASSERT_TRUE(halfway) << upstream.requests().size() << " asked\n" << service.process().out()
                         << service.process().err();
  }
  ASSERT_LT(upstream.requests().size(), static_cast<std::size_t>(kRequests)) << "the kill came too late";

  const auto port = test::unused_port();
  ws.write("quillfen.yaml", cached_config(port, upstream.url()));
  Service service(ws, port);
  ASSERT_TRUE(service.started()) << service.process().out() << service.process().err();
  int hits = 0;
  // All 160 questions are asked again. Those that were not kept go to the upstream, which is still
  // running, so the same body is expected for a hit and for a miss.
  for (int i = 0; i < kRequests; ++i) {
    const auto answer = ask(port, i);
    ASSERT_TRUE(answer.complete) << i;
    EXPECT_EQ(answer.body, answer_for(question(i))) << i << " (" << answer.cache << ")";
    hits += answer.cache == "hit";
  }
  // Without at least one hit the loop above would have compared upstream answers only and shown
  // nothing about the entries on disk.
  EXPECT_GT(hits, 0) << "nothing survived the kill";
}

}  // namespace
}  // namespace qf::testing
