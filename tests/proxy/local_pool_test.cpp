// Several local servers behind the real listener: how requests spread over
// loopback fakes, the retry on the next member before any answer byte, a
// member killed and restarted under load, and what /metrics shows of it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "chat_test_support.hpp"
#include "pool/local_pool.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

const std::string kUsageEvent =
    R"(data: {"id":"c","usage":{"prompt_tokens":1,"completion_tokens":2}})"
    "\n\n";
const std::string kDoneEvent = "data: [DONE]\n\n";
const std::string kStreamFlag = R"(,"stream":true)";
constexpr const char* kChatsPath = "/v1/chat/completions";

// A local server that takes `delay` over each chat answer; the probe's GET is answered at once.
Handler answering_after(std::chrono::milliseconds delay) {
  return [delay](const RecordedRequest& request, Connection& c) {
    if (request.method == "POST") {
      // When the sleep reports false the handler leaves without answering.
      if (!c.sleep(delay)) return;
      // The flag is looked for in the raw text, so it must be written just as in kStreamFlag,
      // without a space after the colon.
      if (request.body.find(R"("stream":true)") != std::string::npos) {
        respond_event_stream(c, {kUsageEvent, kDoneEvent}, 0ms);
        return;
      }
    }
    respond(c, 200, {{"content-type", "application/json"}}, usage_body("1", "2"));
  };
}

// Needs at least one origin, since the first also serves as the plain local URL. Each endpoint
// starts with weight 1 and an empty model list, which leaves it open to the local model; tests
// narrow it afterwards.
Config pool_config(const std::vector<std::string>& origins) {
  Config config = chat_config("http://127.0.0.1:9", origins.front());
  for (const auto& origin : origins) config.llm.endpoints.push_back({origin + kChatsPath, 1, {}});
  return config;
}

// Counts chat requests only. The pool's probes arrive as GET and would otherwise blur the shares.
std::size_t posts(const FakeServer& server) {
  std::size_t count = 0;
  for (const auto& request : server.requests()) count += request.method == "POST" ? 1 : 0;
  return count;
}

// `total` chat requests for the local model from `clients` threads; the statuses
// other than 200 (or a failed exchange, as 0) are counted.
std::size_t failed_requests(const RunningServer& server, std::size_t total, std::size_t clients,
                            const std::string& body) {
  // A shared ticket counter: fetch_add gives each number out once, so exactly `total` requests are
  // sent however the threads interleave. Each thread takes one ticket too many before it stops, so
  // with 3000 requests and 16 clients the counter ends at 3016.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> failed{0};
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        // An exception that left the thread function would end the whole test program, so a broken
        // exchange is caught and counted here.
        try {
          if (post_chat(server, body).status != 200) ++failed;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  // The threads use this function's locals by reference, so they must be joined before it returns.
  for (auto& thread : threads) thread.join();
  return failed.load();
}

// Finds the value of one series in the metrics text, or nullopt. The series must be given with its
// full label set: the space added to the prefix keeps "a_total" from matching "a_total_more 3" or
// "a_total{x=\"y\"} 3".
std::optional<double> sample(const std::string& text, const std::string& series) {
  const std::string prefix = series + " ";
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    // The last line may lack a newline; it then runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    if (line.starts_with(prefix)) return std::stod(std::string(line.substr(prefix.size())));
    pos = end + 1;
  }
  return std::nullopt;
}

TEST(LocalPool, IdenticalServersShareEvenly) {
  FakeServer a(answering_after(1ms)), b(answering_after(1ms)), c(answering_after(1ms));
  RunningServer server(pool_config({a.url(), b.url(), c.url()}));
  ASSERT_EQ(failed_requests(server, 3000, 16, chat_body(kLocalModel, "hi")), 0u);
  for (const auto* fake : {&a, &b, &c}) {
    // An even share is 3000 / 3 = 1000 requests; 15 percent either way is allowed, since the
    // clients' timing varies from run to run.
    EXPECT_GE(posts(*fake), 850u);
    EXPECT_LE(posts(*fake), 1150u);
    // Nothing is probed while all is well.
    EXPECT_EQ(fake->requests().size(), posts(*fake));
  }
  // The sum equals the number sent, so no request reached two members.
  EXPECT_EQ(posts(a) + posts(b) + posts(c), 3000u);
}

TEST(LocalPool, SlowServerGetsLess) {
  // Five times slower, and slow enough that the service's own time per
  // request (large in sanitizer builds) does not hide the difference.
  FakeServer a(answering_after(10ms)), b(answering_after(10ms)), slow(answering_after(50ms));
  RunningServer server(pool_config({a.url(), b.url(), slow.url()}));
  ASSERT_EQ(failed_requests(server, 900, 16, chat_body(kLocalModel, "hi")), 0u);
  // The slow member must get less than half of what each fast one gets: with 100 requests there, a
  // fast one needs more than 200.
  EXPECT_LT(posts(slow) * 2, posts(a)) << posts(slow) << " vs " << posts(a);
  EXPECT_LT(posts(slow) * 2, posts(b)) << posts(slow) << " vs " << posts(b);
}

TEST(LocalPool, WeightsAndModelsNarrowTheChoice) {
  // The member for another model answers without delay, so it would be an attractive choice by
  // speed. Just its model list keeps it at zero requests.
  FakeServer heavy(answering_after(2ms)), light(answering_after(2ms)), other(answering_after(0ms));
  Config config = pool_config({heavy.url(), light.url(), other.url()});
  config.llm.endpoints[0].weight = 3;
  config.llm.endpoints[2].models = {"another-model"};
  RunningServer server(config);
  ASSERT_EQ(failed_requests(server, 800, 16, chat_body(kLocalModel, "hi")), 0u);
  EXPECT_EQ(posts(other), 0u);
  // Weights of 3 to 1 would ideally split 800 requests into 600 and 200. The check asks for more
  // than one and a half times as many, so for 200 on the light member more than 300 on the heavy
  // one.
  EXPECT_GT(posts(heavy), posts(light) * 3 / 2) << posts(heavy) << " vs " << posts(light);
}

struct RetryCase {
  const char* name;
  // How the first member fails; nullopt: nothing listens there.
  std::optional<Handler> first;
  bool stream;
};

TEST(LocalPool, FailureBeforeAnyAnswerByteGoesToTheNextMember) {
  const Handler reset = [](const RecordedRequest& r, Connection& c) {
    if (r.method == "POST") c.reset();
  };
  // This answers 503 to probes as well as chats, so the member has no way to look healthy again
  // during the case.
  const Handler unavailable = [](const RecordedRequest&, Connection& c) {
    respond(c, 503, {{"content-type", "application/json"}}, R"({"error":"loading"})");
  };
  const std::vector<RetryCase> cases{
      {"refused", std::nullopt, false}, {"refused, streamed", std::nullopt, true},
      {"reset", reset, false},          {"reset, streamed", reset, true},
      {"503", unavailable, false},      {"503, streamed", unavailable, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeServer> first;
    if (c.first) first = std::make_unique<FakeServer>(*c.first);
    const std::string first_url = first ? first->url() : "http://127.0.0.1:" + std::to_string(unused_port());
    FakeServer good(answering_after(0ms));
    LogCapture logs;
    // A new server for each case starts with no member marked down and with counters at zero,
    // which the exact figures below rely on.
    RunningServer server(pool_config({first_url, good.url()}));
    const auto body = chat_body(kLocalModel, "hi", c.stream ? kStreamFlag : "");

    // The first request goes to the first member (ties start there), fails, and is sent on.
    const auto answer = post_chat(server, body);
    EXPECT_EQ(answer.status, 200u);
    if (c.stream) {
      EXPECT_NE(answer.body.find("[DONE]"), std::string::npos);
    }
    EXPECT_TRUE(logs.contains("retrying on another member"));
    // The log and the metrics name a member by its origin, without the path that pool_config
    // appends.
    EXPECT_TRUE(logs.contains("Local pool: " + pool::url_origin(first_url) + " marked down for 5s"));
    // The failed member is set aside: the next requests skip it.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(post_chat(server, body).status, 200u);
    // In the refused cases there is no fake, so there is nothing to count.
    if (first) {
      EXPECT_EQ(posts(*first), 1u);
    }
    // The good member gets the first request on its retry and then the four that follow: 1 + 4 =
    // 5.
    EXPECT_EQ(posts(good), 5u);

    const auto text = http_request(server.port(), "GET", "/metrics").body;
    // A single retry for five requests shows that the later four went straight to the good member.
    EXPECT_EQ(sample(text, R"(quillfen_fallbacks_total{reason="local_retry"})"), 1.0) << text;
    const std::string first_label = R"({upstream=")" + pool::url_origin(first_url) + R"("})";
    EXPECT_EQ(sample(text, "quillfen_upstream_up" + first_label), 0.0) << text;
    // The cooldown starts at 5 s and little of it should have run by now, so more than 3 s must be
    // left. A missing series becomes 0 and fails the check.
    EXPECT_GT(sample(text, "quillfen_upstream_cooldown_seconds" + first_label).value_or(0), 3.0) << text;
    EXPECT_EQ(sample(text, R"(quillfen_upstream_in_flight{upstream=")" + good.url() + R"("})"), 0.0) << text;
  }
}

TEST(LocalPool, StreamIsNotRetriedAfterItsFirstByte) {
  FakeServer cut([](const RecordedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n" +
           chunk(kUsageEvent));
    c.reset();
  });
  FakeServer good(answering_after(0ms));
  RunningServer server(pool_config({cut.url(), good.url()}));
  // The client has already received the head and an event, so a second member's answer could not
  // be joined on cleanly. The broken transfer reaches the client as an exception.
  EXPECT_ANY_THROW(post_chat(server, chat_body(kLocalModel, "hi", kStreamFlag)));
  EXPECT_EQ(posts(good), 0u);
}

TEST(LocalPool, A500IsAnsweredAndSetsTheMemberAside) {
  FakeServer broken([](const RecordedRequest&, Connection& c) {
    respond(c, 500, {{"content-type", "application/json"}}, R"({"error":"boom"})");
  });
  FakeServer good(answering_after(0ms));
  RunningServer server(pool_config({broken.url(), good.url()}));
  // Unlike a 503, a 500 is handed to the client and not retried. The member is still set aside, so
  // the next two requests go to the good one.
  EXPECT_EQ(post_chat(server, chat_body(kLocalModel, "hi")).status, 500u);
  EXPECT_EQ(post_chat(server, chat_body(kLocalModel, "hi")).status, 200u);
  EXPECT_EQ(post_chat(server, chat_body(kLocalModel, "hi")).status, 200u);
  EXPECT_EQ(posts(broken), 1u);
}

// With every member refusing, the answer is what one refusing server gives.
TEST(LocalPool, NoMemberLeftAnswersAsOneUnreachableServer) {
  const auto refused = [] { return "http://127.0.0.1:" + std::to_string(unused_port()); };
  RunningServer single(chat_config("http://127.0.0.1:9", refused()));
  RunningServer pooled(pool_config({refused(), refused()}));
  // No fixed status is expected: the pool is compared with a single unreachable server, and the
  // last check rules out that both answer 200.
  for (const std::string extra : {"", R"(,"stream":true)"}) {
    const auto body = chat_body(kLocalModel, "hi", extra);
    const auto one = post_chat(single, body);
    const auto two = post_chat(pooled, body);
    EXPECT_EQ(two.status, one.status) << extra;
    EXPECT_NE(one.status, 200u);
  }
}

// One member is killed under load and comes back on its port: only requests
// whose answer had started there may fail (these answers start and end in one
// write, so none), and the member is readmitted within 3 s of coming back.
TEST(LocalPool, KilledMemberIsRoutedAroundAndReadmitted) {
  FakeServer steady(answering_after(2ms));
  // Held by pointer so that it can be destroyed and built again in mid-test. The port is saved
  // first, because the pool knows the member by that address.
  auto victim = std::make_unique<FakeServer>(answering_after(2ms));
  const unsigned short victim_port = victim->port();
  const std::string victim_url = victim->url();
  RunningServer server(pool_config({victim_url, steady.url()}));

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> failed{0};
  std::vector<std::thread> clients;
  // From here to the joins no ASSERT may be used: it would return early and destroy running
  // threads, which ends the program. The deadline in the loop makes the clients stop by themselves
  // if the load stalls.
  for (int t = 0; t < 16; ++t) {
    clients.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        try {
          if (post_chat(server, chat_body(kLocalModel, "hi")).status != 200) ++failed;
        } catch (const std::exception&) {
          ++failed;
        }
        ++done;
      }
    });
  }
  // Gives up silently after 15 s; the check on the final count catches a shortfall.
  const auto wait_done = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (done.load() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  };
  wait_done(300);
  // The member disappears after about 300 requests, and some 400 more run while it is gone.
  victim.reset();
  wait_done(700);
  const auto back = std::chrono::steady_clock::now();
  // The new fake starts with an empty record, so any chat request seen there was sent after the
  // member came back.
  victim = std::make_unique<FakeServer>(answering_after(2ms), victim_port);
  // Called on the spot: the result is the time from the restart to the first chat. The search goes
  // on for 5 s, past the 3 s limit, so a late return is measured; none at all gives the largest
  // duration, which fails the check.
  const auto readmitted = [&] {
    const auto deadline = back + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (posts(*victim) > 0) return std::chrono::steady_clock::now() - back;
      std::this_thread::sleep_for(5ms);
    }
    return std::chrono::steady_clock::duration::max();
  }();
  wait_done(2000);
  stop = true;
  for (auto& client : clients) client.join();

  EXPECT_GE(done.load(), 2000u);
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_LE(readmitted, std::chrono::steady_clock::duration(3s));
}

// Returns what the command writes to its standard output, or an empty string if it cannot be
// started. The exit status is dropped, so callers judge by the text. The pipe is closed by the
// pointer's deleter.
std::string run_command(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  std::array<char, 4096> buffer{};
  while (auto n = fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), n);
  return output;
}

// The same retry and failover for a client speaking h2c (curl with prior knowledge).
TEST(LocalPool, RetryAndFailoverOverHttp2) {
  FakeServer good(answering_after(0ms));
  FakeServer unavailable([](const RecordedRequest&, Connection& c) {
    respond(c, 503, {{"content-type", "application/json"}}, R"({"error":"down"})");
  });
  const std::string refused = "http://127.0.0.1:" + std::to_string(unused_port());
  Config config = pool_config({refused, good.url()});
  config.upstreams.push_back(UpstreamConfig{"primary", unavailable.url() + "/v1", {}, {}, {"gpt-x"},
                                            UpstreamApi::OpenAi, kDefaultCooldownSecs});
  config.upstreams.push_back(
      UpstreamConfig{"second", good.url() + "/v1", {}, {}, {"claude-y"}, UpstreamApi::OpenAi, kDefaultCooldownSecs});
  config.fallbacks.push_back({"gpt-x", {"claude-y"}});
  RunningServer server(config);
  // The body stands between single quotes for the shell, so it must not contain one itself. The -i
  // option puts the status line and headers into the output, where the checks look for them, and
  // 2>&1 makes errors show up in a failure message.
  const auto curl = [&](const std::string& body) {
    return run_command("timeout 20 curl -s -i --max-time 10 --http2-prior-knowledge -H 'content-type: application/json' "
                       "-d '" + body + "' " + server.url(kChatsPath) + " 2>&1");
  };
  for (const std::string extra : {"", R"(,"stream":true)"}) {
    const auto local = curl(chat_body(kLocalModel, "hi", extra));
    EXPECT_NE(local.find("HTTP/2 200"), std::string::npos) << local;
    const auto remote = curl(chat_body("gpt-x", "hi", extra));
    EXPECT_NE(remote.find("HTTP/2 200"), std::string::npos) << remote;
    EXPECT_NE(remote.find("x-quillfen-fallback: gpt-x->claude-y"), std::string::npos) << remote;
  }
  // Each round brings the good server one local retry and one model fallback, so two rounds make
  // 4. The other upstream gets 2, so its first 503 did not keep it from being tried again in the
  // second round.
  EXPECT_EQ(posts(good), 4u);
  EXPECT_EQ(posts(unavailable), 2u);
}

}  // namespace
}  // namespace qf::test
