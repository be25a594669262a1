// Money and the dashboard through the real server and loopback fakes: the
// cost and saved counters of /metrics, the data document, the page and its
// protections.
#include <gtest/gtest.h>

#include <string>

#include "chat_test_support.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// The value of the one sample line that starts with `series` followed by a blank.
std::optional<double> sample(const std::string& text, const std::string& series) {
  // The blank that separates name and value is part of the prefix, so a series whose name merely
  // begins the same way does not match.
  const std::string prefix = series + " ";
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    // Handles a last line without a newline: the line then runs to the end of the text, and the
    // next position lies past it, which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    if (line.starts_with(prefix)) return std::stod(std::string(line.substr(prefix.size())));
    pos = end + 1;
  }
  return std::nullopt;
}

// gpt-4o at 2 and 8 USD per million tokens; it is also the reference.
Config priced_config(const std::string& remote, const std::string& local) {
  auto config = chat_config(remote, local);
  // Prices apply per model name, and a name missing here has none. The reference model's price is
  // used for answers given under the local model's name.
  config.pricing.models["gpt-4o"] = {2.0, 8.0, std::nullopt};
  config.pricing.reference_model = "gpt-4o";
  return config;
}

// GoogleTest builds a new fixture for each test, so both fakes start fresh. Being members, they
// also outlive the proxy that a test creates in its body.
class Dashboard : public ::testing::Test {
 protected:
  // The request text chooses the answer: anywhere "fail" occurs in the body, the fake returns a
  // 500 without usage. Other requests cost 100 input and 7 output tokens.
  FakeServer remote_{[](const RecordedRequest& request, Connection& c) {
    if (request.body.find("fail") != std::string::npos) {
      respond(c, 500, {{"content-type", "application/json"}}, R"({"error":"boom"})");
    } else {
      respond(c, 200, {{"content-type", "application/json"}}, usage_body("100", "7"));
    }
  }};
  // Its token numbers differ from the remote's, so a sum booked under the wrong route would show.
  FakeServer local_{[](const RecordedRequest&, Connection& c) {
    respond(c, 200, {{"content-type", "application/json"}}, usage_body("20", "5"));
  }};
};

TEST_F(Dashboard, CostAndSavedReachMetricsAndTheDocument) {
  RunningServer server(priced_config(remote_.url(), local_.url()));
  // Local under the local model's name (reference price), local under a
  // priced remote name (its own price), remote priced, remote unpriced, an
  // upstream error.
  EXPECT_EQ(post_chat(server, chat_body(kLocalModel, "hello")).status, 200u);
  // This text is fast-routed, so the local server answers although the client named a remote
  // model.
  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "list the files")).status, 200u);
  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "write a poem")).status, 200u);
  EXPECT_EQ(post_chat(server, chat_body("mystery-model", "write a poem")).status, 200u);
  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "write a fail")).status, 500u);

  const auto metrics = http_request(server.port(), "GET", "/metrics").body;
  // 100 × 2 µ$ + 7 × 8 µ$; the failed answer had no usage.
  EXPECT_DOUBLE_EQ(*sample(metrics, R"(quillfen_cost_usd_total{route="remote",gen_ai_request_model="gpt-4o"})"),
                   0.000256);
  // 20 × 2 µ$ + 5 × 8 µ$ each.
  EXPECT_DOUBLE_EQ(*sample(metrics, R"(quillfen_saved_usd_total{gen_ai_request_model="local-model"})"), 0.00008);
  // The saving is booked under the model the client asked for, not the one that answered, so both
  // local requests appear as separate series of 0.00008.
  EXPECT_DOUBLE_EQ(*sample(metrics, R"(quillfen_saved_usd_total{gen_ai_request_model="gpt-4o"})"), 0.00008);
  // A model without a price gets no sample at all, rather than one with the value zero that would
  // look like a free request.
  EXPECT_EQ(metrics.find(R"(gen_ai_request_model="mystery-model"} )"), std::string::npos);
  EXPECT_NE(metrics.find("# TYPE quillfen_cost_usd_total counter\n"), std::string::npos);

  const auto data = http_request(server.port(), "GET", "/dashboard/data");
  ASSERT_EQ(data.status, 200u);
  ASSERT_NE(data.header("content-type"), nullptr);
  EXPECT_EQ(*data.header("content-type"), "application/json");
  const auto& doc = data.body;
  // Local tokens are 2 × (20 + 5) = 50 and remote tokens 2 × (100 + 7) = 214. The failed request
  // is one of the three remote ones but adds no tokens, and the two savings of 0.00008 make
  // 0.00016.
  EXPECT_NE(doc.find(R"("since_start":{"cost_usd":0.000256,"errors":1,"local":2,"local_tokens":50,"refused":0,)"
                     R"("remote":3,"remote_tokens":214,"saved_usd":0.00016})"),
            std::string::npos)
      << doc;
  // Two of the five requests were answered locally, and the failed one is part of the five.
  EXPECT_NE(doc.find(R"("local_share":{"requests":0.4,)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("unpriced":["mystery-model"])"), std::string::npos) << doc;
  // An unknown price shows as null and not as 0, and the model is listed as unpriced.
  EXPECT_NE(doc.find(R"("model":"mystery-model","output_tokens":7,"route":"remote","saved_usd":null,"status":200)"),
            std::string::npos)
      << doc;
  // Both servers answered.
  EXPECT_NE(doc.find(R"("kind":"remote","name":"default","up":true,"url":")" + remote_.url() + R"(/v1"})"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(R"("kind":"local","name":")" + local_.url() + R"(","up":true,)"), std::string::npos) << doc;
  // No message text reaches the page.
  EXPECT_EQ(doc.find("poem"), std::string::npos);
}

TEST_F(Dashboard, WithoutPricesNothingIsCounted) {
  RunningServer server(chat_config(remote_.url(), local_.url()));
  EXPECT_EQ(post_chat(server, chat_body("gpt-4o", "write a poem")).status, 200u);
  const auto metrics = http_request(server.port(), "GET", "/metrics").body;
  // The opening brace limits the search to samples, so the metric's description lines may still be
  // present.
  EXPECT_EQ(metrics.find("quillfen_cost_usd_total{"), std::string::npos);
  EXPECT_EQ(metrics.find("quillfen_saved_usd_total{"), std::string::npos);
}

TEST_F(Dashboard, ThePageComesFromTheBinaryAndLoadsNothingElse) {
  RunningServer server(chat_config(remote_.url(), local_.url()));
  const auto root = http_request(server.port(), "GET", "/");
  EXPECT_EQ(root.status, 302u);
  ASSERT_NE(root.header("location"), nullptr);
  EXPECT_EQ(*root.header("location"), "/dashboard");

  const auto page = http_request(server.port(), "GET", "/dashboard");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(*page.header("content-type"), "text/html; charset=utf-8");
  ASSERT_NE(page.header("content-security-policy"), nullptr);
  // The policy allows scripts from the same origin only, which is why the page loads its script
  // from its own address.
  EXPECT_TRUE(page.header("content-security-policy")->starts_with("default-src 'none'; script-src 'self';"));
  EXPECT_NE(page.body.find(R"(<script src="/dashboard/dashboard.js"></script>)"), std::string::npos);
  const auto script = http_request(server.port(), "GET", "/dashboard/dashboard.js");
  ASSERT_EQ(script.status, 200u);
  EXPECT_EQ(*script.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.body.find(R"(fetch("/dashboard/data")"), std::string::npos);
  // Within the budget, and no address of another host anywhere.
  EXPECT_LT(page.body.size() + script.body.size(), 300u * 1024);
  for (const auto* body : {&page.body, &script.body}) {
    EXPECT_EQ(body->find("https://"), std::string::npos);
    // The SVG namespace is a name and not something the browser loads, so it may appear. When a
    // body contains neither text, both searches return npos and are equal.
    EXPECT_EQ(body->find("http://"), body->find("http://www.w3.org/2000/svg"));
  }
}

TEST_F(Dashboard, DataAsksForAProfileKeyWhenProfilesAreConfigured) {
  auto config = chat_config(remote_.url(), local_.url());
  config.api_key_profiles.push_back({"dev", "qf-dev-key", {}, false});
  RunningServer server(config);
  // The page itself opens without a key, even with profiles configured; only the data behind it
  // asks for one.
  EXPECT_EQ(http_request(server.port(), "GET", "/dashboard").status, 200u);
  EXPECT_EQ(http_request(server.port(), "GET", "/dashboard/data").status, 401u);
  // A key that matches no profile is refused with the same status as a missing one.
  EXPECT_EQ(http_request(server.port(), "GET", "/dashboard/data", {{"authorization", "Bearer wrong"}}).status, 401u);
  // Never in the URL: a key there is not looked at.
  EXPECT_EQ(http_request(server.port(), "GET", "/dashboard/data?key=qf-dev-key").status, 401u);
  EXPECT_EQ(http_request(server.port(), "GET", "/dashboard/data", {{"authorization", "Bearer qf-dev-key"}}).status,
            200u);
}

}  // namespace
}  // namespace qf::test
