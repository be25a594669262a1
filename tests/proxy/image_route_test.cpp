// Images in chat and Messages requests through the real listener: a fake
// upstream receives them shrunk when image_pipeline.rewrite is on, as sent
// otherwise; the second sending comes from the cache; /metrics counts them.
#include <gtest/gtest.h>

#include <string>

#include "chat_test_support.hpp"
#include "image/data_url.hpp"
#include "image/fixtures.hpp"
#include "types/json_parse.hpp"

namespace qf::test {
namespace {

namespace fx = qf::test::images;

// A plain link carries no image bytes to shrink, so it has to arrive unchanged. It is counted
// under the reason "not_data".
constexpr const char* kElsewhere = "https://images.invalid/cat.png";

Config rewriting(Config config) {
  config.image_pipeline.rewrite = true;
  return config;
}

// Two images go into one message: the first inline as a data URL, the second as a link. The
// "detail" field on the first lets a test check that its neighbours survive the rewrite. The URL
// is inserted without escaping, which base64 text does not need.
std::string chat_with_images(const std::string& data_url) {
  return std::string(R"({"model":"gpt-x","messages":[{"role":"user","content":[{"type":"text","text":"what is this?"},)") +
         R"({"type":"image_url","image_url":{"url":")" + data_url + R"(","detail":"high"}},)" +
         R"({"type":"image_url","image_url":{"url":")" + kElsewhere + R"("}}]}]})";
}

// The helpers return references into the parsed tree, so the root value must outlive them. A value
// of another kind makes std::get throw, which ends the test as a failure.
const types::JsonValue& at(const types::JsonValue& value, std::string_view key) {
  return std::get<types::JsonObject>(value.v).at(std::string(key));
}
const types::JsonValue& at(const types::JsonValue& value, std::size_t index) {
  return std::get<types::JsonArray>(value.v).at(index);
}
const std::string& text(const types::JsonValue& value) { return std::get<std::string>(value.v); }

// The image URLs of the first message as the upstream received them.
std::vector<std::string> received_urls(const RecordedRequest& request) {
  // EXPECT is used because ASSERT needs a function that returns void. Hence the separate early
  // return, which keeps the parse result from being read when there is none.
  auto body = types::parse_json(request.body);
  EXPECT_TRUE(body.has_value());
  std::vector<std::string> urls;
  if (!body) return urls;
  const auto& parts = std::get<types::JsonArray>(at(at(at(*body, "messages"), 0), "content").v);
  for (const auto& part : parts) {
    if (text(at(part, "type")) == "image_url") urls.push_back(text(at(at(part, "image_url"), "url")));
  }
  return urls;
}

// A URL that does not parse or decode gives a default Probe, so no empty optional is read and the
// comparison is left to the caller.
fx::Probe probe_url(const std::string& url) {
  const auto parsed = qf::images::parse_data_url(url);
  if (!parsed) return {};
  const auto bytes = qf::images::decode_base64(parsed->data);
  return bytes ? fx::probe(*bytes) : fx::Probe{};
}

void expect_lines(const std::string& metrics, std::initializer_list<const char*> lines) {
  for (const char* line : lines) EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
}

TEST(ImageRoute, ChatImagesReachTheRemoteShrunkAndTheSecondTimeFromTheCache) {
  ScriptedServer remote;
  RunningServer server(rewriting(chat_config(remote.url(), "http://127.0.0.1:9")));
  const auto original = qf::images::make_data_url("image/png", qf::images::encode_base64(fx::screenshot_png()));
  const auto body = chat_with_images(original);
  // The same body goes twice through the same server, so the second round can be answered from the
  // cache that the first one filled.
  for (int round = 0; round < 2; ++round) {
    const auto answer = post_chat(server, body);
    EXPECT_EQ(answer.status, 200u);
  }
  ASSERT_EQ(remote.requests().size(), 2u);
  const auto first = received_urls(remote.requests()[0]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].starts_with("data:image/png;base64,"));
  EXPECT_LT(first[0].size(), original.size());
  const auto seen = probe_url(first[0]);
  // The shape is kept at 16:9: 1024 * 9 / 16 = 576.
  EXPECT_EQ(seen.width, 1024);
  EXPECT_EQ(seen.height, 576);
  EXPECT_EQ(first[1], kElsewhere);
  // The cached image must be the same, byte for byte, as the one made in the first round.
  EXPECT_EQ(received_urls(remote.requests()[1]), first);
  // The rest of the request as it came.
  EXPECT_NE(remote.requests()[0].body.find(R"("detail":"high")"), std::string::npos);

  // Two rounds of two images make 4 seen. The link is left alone in both rounds, 2 "not_data". The
  // inline image is rewritten twice although the second copy comes from the cache, so a cache hit
  // counts as a rewrite as well.
  expect_lines(http_request(server.port(), "GET", "/metrics").body,
               {"quillfen_images_seen_total 4", "quillfen_images_rewritten_total 2",
                "quillfen_images_unchanged_total{reason=\"not_data\"} 2", "quillfen_image_cache_hits_total 1",
                "quillfen_image_tokens_saved_total{target=\"openai_tiled\"} 680",
                "quillfen_image_tokens_saved_total{target=\"anthropic_pixels\"} 1608"});
}

// One fake upstream serves three servers in turn and keeps recording, so the later checks look at
// the last request. The servers differ in their settings: rewrite not set, the whole pipeline
// disabled, and rewrite on with images that cannot be used.
TEST(ImageRoute, AsSentWhenRewriteIsOffOrTheImageIsBad) {
  ScriptedServer remote;
  const auto screenshot = qf::images::make_data_url("image/png", qf::images::encode_base64(fx::screenshot_png()));
  {
    RunningServer server(chat_config(remote.url(), "http://127.0.0.1:9"));
    EXPECT_EQ(post_chat(server, chat_with_images(screenshot)).status, 200u);
    ASSERT_EQ(remote.requests().size(), 1u);
    EXPECT_EQ(received_urls(remote.requests()[0])[0], screenshot);
    // With rewriting off the series is missing altogether, not shown as 0.
    EXPECT_EQ(http_request(server.port(), "GET", "/metrics").body.find("quillfen_images_seen_total"),
              std::string::npos);
  }
  auto disabled = rewriting(chat_config(remote.url(), "http://127.0.0.1:9"));
  // Rewrite is still on here, which shows that "enabled" overrules it.
  disabled.image_pipeline.enabled = false;
  {
    RunningServer server(disabled);
    EXPECT_EQ(post_chat(server, chat_with_images(screenshot)).status, 200u);
    EXPECT_EQ(received_urls(remote.requests().back())[0], screenshot);
  }
  RunningServer server(rewriting(chat_config(remote.url(), "http://127.0.0.1:9")));
  // All three are labelled image/png, even the GIF, so the reason "animated" has to come from the
  // bytes and not from the label. A bad image does not fail the request: it is passed on as sent
  // with status 200.
  for (const auto& bad : {fx::truncated(fx::screenshot_png()), fx::png_bomb(), fx::animated_gif()}) {
    const auto url = qf::images::make_data_url("image/png", qf::images::encode_base64(bad));
    EXPECT_EQ(post_chat(server, chat_with_images(url)).status, 200u);
    EXPECT_EQ(received_urls(remote.requests().back())[0], url);
  }
  // This server has seen just the three bad images, so each reason stands at 1 and nothing was
  // rewritten.
  expect_lines(http_request(server.port(), "GET", "/metrics").body,
               {"quillfen_images_unchanged_total{reason=\"not_decodable\"} 1",
                "quillfen_images_unchanged_total{reason=\"too_many_pixels\"} 1",
                "quillfen_images_unchanged_total{reason=\"animated\"} 1", "quillfen_images_rewritten_total 0"});
}

TEST(ImageRoute, TheLocalServerGetsThemShrunkOnlyWithApplyLocal) {
  ScriptedServer local;
  local.script({200, {{"content-type", "application/json"}}, usage_body("5", "2")});
  const auto original = qf::images::make_data_url("image/png", qf::images::encode_base64(fx::screenshot_png()));
  std::string body = chat_with_images(original);
  // The 5 is the length of "gpt-x". The first match is the model field, which opens the body.
  body.replace(body.find("gpt-x"), 5, kLocalModel);
  for (const bool apply_local : {false, true}) {
    // The addresses are the other way round from the tests above: the fake is the local server and
    // the remote one is a port that is not meant to be used.
    auto config = rewriting(chat_config("http://127.0.0.1:9", local.url()));
    config.image_pipeline.apply_local = apply_local;
    RunningServer server(config);
    EXPECT_EQ(post_chat(server, body).status, 200u);
    const auto urls = received_urls(local.requests().back());
    ASSERT_EQ(urls.size(), 2u);
    // Without apply_local the picture keeps its own width of 1920; with it the width is 1024, as
    // for a remote upstream.
    EXPECT_EQ(probe_url(urls[0]).width, apply_local ? 1024 : 1920) << apply_local;
    EXPECT_EQ(urls[1], kElsewhere);
  }
}

TEST(ImageRoute, MessagesImageBlocksReachAnAnthropicUpstreamShrunk) {
  const std::string answer =
      R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-x","content":[{"type":"text","text":"a cat"}],)"
      R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":21,"output_tokens":4}})";
  ScriptedServer remote;
  remote.script({200, {{"content-type", "application/json"}}, answer});
  auto config = rewriting(chat_config(remote.url(), "http://127.0.0.1:9"));
  UpstreamConfig upstream;
  upstream.name = "anthropic";
  upstream.url = remote.url() + "/v1";
  upstream.models = {"claude-x"};
  // This makes the upstream one that takes Messages requests in their own form, so the image is
  // checked in a "source" block and not in an image_url.
  upstream.api = UpstreamApi::Anthropic;
  config.upstreams.push_back(upstream);
  RunningServer server(config);
  const auto photo = qf::images::encode_base64(fx::photo_jpeg());
  const auto body = std::string(R"({"model":"claude-x","max_tokens":50,"messages":[{"role":"user","content":[)") +
                    R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":")" + photo +
                    R"("}},{"type":"text","text":"where was this taken?"}]}]})";
  const auto result = post_json(server.port(), "/v1/messages", body, {{"x-api-key", "sk-client"}});
  EXPECT_EQ(result.status, 200u);
  EXPECT_EQ(result.body, answer);
  ASSERT_EQ(remote.requests().size(), 1u);
  const auto sent = types::parse_json(remote.requests()[0].body);
  ASSERT_TRUE(sent.has_value());
  // The reference points into the parsed request, which stays alive to the end of the test. The
  // path is messages[0].content[0].source.
  const auto& source = at(at(at(at(at(*sent, "messages"), 0), "content"), 0), "source");
  EXPECT_EQ(text(at(source, "media_type")), "image/jpeg");
  const auto bytes = qf::images::decode_base64(text(at(source, "data")));
  ASSERT_TRUE(bytes.has_value());
  // The photo is held as base64 text, where 4 characters stand for 3 bytes: 400 characters are 300
  // bytes, less any padding. The sizes are therefore compared in bytes on both sides.
  EXPECT_LT(bytes->size(), photo.size() / 4 * 3);
  // The location marker in the photo's metadata must not reach the upstream once the image has
  // been rewritten.
  EXPECT_EQ(bytes->find(fx::kGpsMarker), std::string::npos);
  const auto seen = fx::probe(*bytes);
  EXPECT_EQ(seen.width, 1024);
  // A 4:3 photo keeps its shape: 1024 * 3 / 4 = 768.
  EXPECT_EQ(seen.height, 768);
  EXPECT_EQ(text(at(at(at(at(at(*sent, "messages"), 0), "content"), 1), "text")), "where was this taken?");
}

}  // namespace
}  // namespace qf::test
