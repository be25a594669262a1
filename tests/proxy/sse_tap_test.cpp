// The event-stream tap fed directly: bytes relayed unchanged over any chunk
// split, usage counted once per complete data line, the tail limit, and the
// two ways a stream ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stats/stats.hpp"
#include "proxy/sse_tap.hpp"
#include "support/io_thread.hpp"
#include "support/log_capture.hpp"

namespace qf::test {
namespace {

// An upstream body that yields scripted chunks, then its end or a failure.
class ScriptedBody : public client::Response {
 public:
  // With no failure given the script ends cleanly. A given failure is delivered after the last
  // chunk, in place of the normal end, which is how a test makes a body break off midway.
  explicit ScriptedBody(std::vector<std::string> chunks, std::optional<client::Failure> failure = {},
                        net::Headers headers = {})
      : chunks_(std::move(chunks)), failure_(std::move(failure)), headers_(std::move(headers)) {}

  unsigned status() const override { return 200; }
  const net::Headers& headers() const override { return headers_; }
  void drop_headers() override { headers_ = {}; }
  boost::asio::awaitable<Expected<std::optional<std::string>, client::Failure>> next_chunk() override {
    // The order of the three answers is the script: remaining chunks first, then the failure if
    // there is one, then an empty optional that means end of body. Once the chunks are used up,
    // next_ stays put, so further calls repeat the same ending.
    if (next_ < chunks_.size()) co_return std::optional<std::string>(chunks_[next_++]);
    if (failure_) co_return unexpected(*failure_);
    co_return std::optional<std::string>();
  }
  boost::asio::awaitable<Expected<std::string, client::Failure>> read_all() override {
    // Continues from the same position as next_chunk, so chunks already taken are not returned
    // again, and it leaves the body at its end.
    std::string all;
    while (next_ < chunks_.size()) all += chunks_[next_++];
    co_return all;
  }

 private:
  std::vector<std::string> chunks_;
  std::optional<client::Failure> failure_;
  net::Headers headers_;
  // Index of the next chunk to hand out; equal to chunks_.size() when none are left.
  std::size_t next_ = 0;
};

// What a consumer of the stream saw. The piece that ended the stream is recorded too, so
// kinds.back() tells a normal end from a failure.
struct Drained {
  std::string bytes;
  std::vector<net::BodyPiece::Kind> kinds;
};

// Runs the reading loop as a coroutine on the I/O thread and hands its result back. The lambda
// holds the stream by reference, so the stream has to outlive the call.
Drained drain(IoThread& io, net::BodyStream& stream) {
  return io.run([&]() -> boost::asio::awaitable<Drained> {
    Drained out;
    for (;;) {
      auto piece = co_await stream.next();
      out.kinds.push_back(piece.kind);
      out.bytes += piece.data;
      // Anything other than Data is the last piece, so next() is not called again after an end or
      // a failure.
      if (piece.kind != net::BodyPiece::Kind::Data) co_return out;
    }
  });
}

// Takes the counts as text so that a case can write values an integer parameter could not carry,
// such as 1.5. An empty completion leaves its key out: "5" and "" give
// {"id":"c","usage":{"prompt_tokens":5}}.
std::string usage_event(std::string_view prompt, std::string_view completion) {
  std::string json = R"({"id":"c","usage":{"prompt_tokens":)";
  json += prompt;
  if (!completion.empty()) {
    json += R"(,"completion_tokens":)";
    json += completion;
  }
  return json + "}}";
}

// The two counts differ, so input and output swapped by mistake would show up.
const std::string kUsage = usage_event("12", "34");

struct Counted {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};

// Relays `chunks` through a remote tap for model "m" and returns what the
// stream counters got.
Counted run_tap(IoThread& io, const std::vector<std::string>& chunks, std::string* relayed = nullptr) {
  auto stats = std::make_shared<SharedStats>();
  // The false and the empty profile make this a remote stream without a profile. The body gets its
  // own copy of the chunks, which leaves the originals for the comparison below.
  SseTapStream tap(std::make_unique<ScriptedBody>(chunks), stats, "m", false, std::nullopt);
  auto drained = drain(io, tap);
  // The tap may cut the pieces as it likes; only the joined bytes have to match the joined input.
  std::string expected;
  for (const auto& c : chunks) expected += c;
  EXPECT_EQ(drained.bytes, expected);
  EXPECT_EQ(drained.kinds.back(), net::BodyPiece::Kind::End);
  if (relayed) *relayed = drained.bytes;
  // Read only after drain has returned, when the whole stream has passed through the tap.
  return {stats->stats.remote_stream_input_tokens, stats->stats.remote_stream_output_tokens};
}

TEST(SseTap, UsageLinesOverEveryChunkSplit) {
  struct Case {
    const char* name;
    std::string text;
    Counted expected;
  };
  // A usage object counts whole or not at all: with prompt 5 and no completion, or with -1 and 3,
  // neither number is added. A line without its newline adds nothing either. The last row sums two
  // events, 1 + 3 = 4 input and 2 + 4 = 6 output tokens.
  const std::vector<Case> cases = {
      {"space after colon", "data: " + kUsage + "\n\n", {12, 34}},
      {"crlf", "data: " + kUsage + "\r\n\r\n", {12, 34}},
      {"no space", "data:" + kUsage + "\n", {12, 34}},
      {"two spaces", "data:  " + kUsage + "\n", {12, 34}},
      {"done", "data: [DONE]\n\n", {0, 0}},
      {"done with trailing space", "data: [DONE] \n", {0, 0}},
      {"zero usage", "data: " + usage_event("0", "0") + "\n", {0, 0}},
      {"missing completion tokens", "data: " + usage_event("5", "") + "\n", {0, 0}},
      {"negative count", "data: " + usage_event("-1", "3") + "\n", {0, 0}},
      {"fractional count", "data: " + usage_event("1.5", "3") + "\n", {0, 0}},
      {"unterminated last line", "data: " + kUsage, {0, 0}},
      {"not json", "data: {oops\n", {0, 0}},
      {"empty payload", "data:\n", {0, 0}},
      {"no colon", "data " + kUsage + "\n", {0, 0}},
      {"event stream with several events",
       "event: chunk\n: keep-alive\nid: 7\ndata: " + usage_event("1", "2") + "\n\ndata: " +
           usage_event("3", "4") + "\r\n\r\ndata: [DONE]\n\n",
       {4, 6}},
  };
  IoThread io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& text = c.text;
    // Each text is sent whole, then cut in two at every inner position, then byte by byte. The six
    // bytes of "data:\n" give 1 + 5 + 1 = 7 runs. This puts a boundary inside the field name, the
    // JSON and between \r and \n.
    std::vector<std::vector<std::string>> splits = {{text}};
    for (std::size_t at = 1; at < text.size(); ++at) splits.push_back({text.substr(0, at), text.substr(at)});
    std::vector<std::string> bytewise;
    for (char ch : text) bytewise.emplace_back(1, ch);
    splits.push_back(bytewise);
    for (const auto& chunks : splits) {
      const auto counted = run_tap(io, chunks);
      // For a two-chunk run the size of the first chunk is the cut position, which identifies the
      // split that failed.
      ASSERT_EQ(counted.input, c.expected.input) << "chunks: " << chunks.size() << " first: " << chunks[0].size();
      ASSERT_EQ(counted.output, c.expected.output);
    }
  }
}

// A data line padded with blanks after its JSON to exactly `length` bytes.
std::string padded_line(std::size_t length) {
  std::string line = "data: " + kUsage;
  // The length must be at least that of the unpadded line, since the unsigned subtraction would
  // wrap otherwise. Blanks after a JSON value are plain whitespace, so the line still counts 12
  // and 34.
  line.append(length - line.size(), ' ');
  return line;
}

TEST(SseTap, UnfinishedTailIsKeptUpTo65536Bytes) {
  IoThread io;
  // One line sits on the limit and the other is a byte past it, which pins the comparison as
  // inclusive.
  const auto kept = padded_line(SseTapStream::kMaxPending);
  const auto dropped = padded_line(SseTapStream::kMaxPending + 1);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Counted expected;
  };
  // Sending the newline as a separate chunk leaves the line as an unfinished tail first. In the
  // grown case neither part exceeds the limit alone: with 65536 they are 40000 and 25537 bytes,
  // together one too many. The 100000-byte line still counts because its newline comes in the same
  // chunk.
  const std::vector<Case> cases = {
      {"tail of exactly the limit", {kept, "\n"}, {12, 34}},
      {"tail one byte over", {dropped, "\n"}, {0, 0}},
      {"tail grown over the limit", {dropped.substr(0, 40000), dropped.substr(40000), "\n"}, {0, 0}},
      {"complete long line in one chunk", {padded_line(100000) + "\n"}, {12, 34}},
      // The fragment after the drop is not a data line; the next line counts again.
      {"recovers at the next line", {dropped, "\ndata: " + kUsage + "\n"}, {12, 34}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto counted = run_tap(io, c.chunks);
    EXPECT_EQ(counted.input, c.expected.input);
    EXPECT_EQ(counted.output, c.expected.output);
  }
}

TEST(SseTap, LocalStreamCreditsModelAndProfile) {
  IoThread io;
  auto stats = std::make_shared<SharedStats>();
  // The true marks the stream as local, which moves its tokens to the llm counters; the model and
  // the profile are credited as well.
  SseTapStream tap(std::make_unique<ScriptedBody>(std::vector<std::string>{"data: " + kUsage + "\n\n"}), stats,
                   "local-model", true, std::string("p"));
  drain(io, tap);
  const auto& s = stats->stats;
  EXPECT_EQ(s.llm_stream_input_tokens, 12u);
  EXPECT_EQ(s.llm_stream_output_tokens, 34u);
  EXPECT_EQ(s.remote_stream_input_tokens, 0u);
  EXPECT_EQ(s.per_model.at("local-model").input_tokens, 12u);
  EXPECT_EQ(s.per_model.at("local-model").output_tokens, 34u);
  // The tap adds tokens only. Crediting a model here does not count a request for it.
  EXPECT_EQ(s.per_model.at("local-model").stream_requests, 0u);
  EXPECT_EQ(s.per_profile.at("p").input_tokens, 12u);
  EXPECT_EQ(s.per_profile.at("p").output_tokens, 34u);
}

TEST(SseTap, EndIsLoggedWithByteCount) {
  IoThread io;
  // Has to exist before the stream is drained, or the closing log line would be missed.
  LogCapture logs;
  auto stats = std::make_shared<SharedStats>();
  SseTapStream tap(std::make_unique<ScriptedBody>(std::vector<std::string>{"abc", "de\n"}), stats, "m", false,
                   std::nullopt);
  auto drained = drain(io, tap);
  EXPECT_EQ(drained.bytes, "abcde\n");
  // 3 + 3 bytes, the newline included.
  EXPECT_EQ(tap.bytes(), 6u);
  // The elapsed time depends on the machine's load.
  EXPECT_TRUE(logs.contains("INFO quillfen::server: Stream complete (model=m elapsed="));
  EXPECT_TRUE(logs.contains("s bytes=6)"));
  EXPECT_EQ(stats->stats.stream_mid_errors, 0u);
}

TEST(SseTap, UpstreamFailureIsLoggedCountedAndPassedOn) {
  IoThread io;
  LogCapture logs;
  auto stats = std::make_shared<SharedStats>();
  // The connect flag is left at its default, which the log line below shows as false.
  client::Failure failure;
  failure.timeout = true;
  failure.body = true;
  failure.message = "body read failed";
  failure.causes = {"timed out"};
  SseTapStream tap(std::make_unique<ScriptedBody>(
                       std::vector<std::string>{std::string(600, 'x'), std::string(400, 'y')}, failure),
                   stats, "m", false, std::nullopt);
  auto drained = drain(io, tap);
  EXPECT_EQ(drained.bytes.size(), 1000u);
  EXPECT_EQ(drained.kinds.back(), net::BodyPiece::Kind::Failure);
  EXPECT_EQ(stats->stats.stream_mid_errors, 1u);
  EXPECT_TRUE(logs.contains("ERROR quillfen::server: Stream mid-response disconnect (model=m elapsed="));
  // The causes follow the message, joined by an arrow. The byte count is what was relayed before
  // the failure, 600 + 400.
  EXPECT_TRUE(logs.contains("s bytes=1000 connect=false timeout=true): body read failed \u2192 timed out"));
  EXPECT_FALSE(logs.contains("Stream complete"));
}

TEST(SseTap, RelayResponseHeadersAndStatus) {
  // Names match in any letter case and keep their spelling, and two that differ only in case both
  // pass. The bare x-ratelimit, the request id and the value with a non-ASCII byte are dropped.
  net::Headers upstream_headers = {
      {"content-type", "application/json"},
      {"X-RateLimit-Remaining-Requests", "99"},
      {"x-request-id", "abc"},
      {"x-request-limit-tokens", "5"},
      {"x-ratelimit", "no trailing hyphen"},
      {"x-ratelimit-reset", "bad\x80value"},
      {"x-ratelimit-remaining-requests", "98"},
  };
  auto stats = std::make_shared<SharedStats>();
  // The body itself reports 200, so the 429 checked below can only come from the argument.
  auto response = relay_response(429, std::make_unique<ScriptedBody>(std::vector<std::string>{}, std::nullopt,
                                                                     upstream_headers),
                                 "m", std::nullopt, false, stats);
  EXPECT_EQ(response.status, 429u);
  ASSERT_NE(response.stream, nullptr);
  const net::Headers expected = {
      {"content-type", "text/event-stream"},
      {"cache-control", "no-cache"},
      {"x-accel-buffering", "no"},
      {"X-RateLimit-Remaining-Requests", "99"},
      {"x-request-limit-tokens", "5"},
      {"x-ratelimit-remaining-requests", "98"},
  };
  ASSERT_EQ(response.headers.size(), expected.size());
  // Order is part of the check: the three fixed headers first, then the kept ones in upstream
  // order. The upstream's JSON content type is replaced.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(response.headers[i].name, expected[i].name);
    EXPECT_EQ(response.headers[i].value, expected[i].value);
  }
}

}  // namespace
}  // namespace qf::test
