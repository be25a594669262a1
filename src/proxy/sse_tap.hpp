#pragma once
// The event-stream relay: an upstream's streamed answer passed to the client
// chunk by chunk, while SseTapStream reads the "data:" events on the side for
// token usage and logs how the stream ended.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/app_state.hpp"
#include "proxy/request_trace.hpp"
#include "upstream/http_client.hpp"
#include "http/http_message.hpp"

namespace qf {

// Where an event stream reports its token usage: the chat form's `usage`
// (prompt/completion, one event), or the Messages and Responses forms
// (input/output, counts repeated or growing over several events), or the
// NDJSON lines of an Ollama server (counts on its last line, "done":true).
enum class UsageForm { Chat, Tokens, OllamaLines };

class SseTapStream final : public net::BodyStream {
 public:
  // The unfinished tail of event text kept between chunks; a longer one is dropped.
  static constexpr std::size_t kMaxPending = 65536;

  SseTapStream(std::unique_ptr<client::Response> inner, std::shared_ptr<SharedStats> stats, std::string model,
               bool local, std::optional<std::string> profile, UsageForm form = UsageForm::Chat,
               RequestTrace trace = {});

  // Pulls the upstream only when the connection pulls us, so a slow client
  // slows the upstream instead of filling memory. Cancellation of the pull
  // propagates (the upstream's next_chunk throws operation_aborted).
  boost::asio::awaitable<net::BodyPiece> next() override;
  bool ready() const override { return finished_ || inner_->ready(); }
  // Logged and counted as a stream broken mid-answer.
  void cut() override;

  std::uint64_t bytes() const { return bytes_; }

 private:
  void scan(std::string_view chunk);
  void on_line(std::string_view line);
  void on_token_usage(std::string_view payload);
  void on_ollama_line(std::string_view line);
  // Ends the request's trace. The token form reports usage in pieces
  // (input first, output later): the totals go to the trace once, here.
  void end_trace(bool interrupted);

  std::unique_ptr<client::Response> inner_;
  std::shared_ptr<SharedStats> stats_;
  std::string model_;
  bool local_;
  std::optional<std::string> profile_;
  std::chrono::steady_clock::time_point start_;
  std::string pending_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
  UsageForm form_;
  // Tokens form: the highest counts seen, so repeated or cumulative counts are recorded once.
  std::uint64_t seen_input_ = 0;
  std::uint64_t seen_output_ = 0;
  RequestTrace trace_;
};

// Status as the upstream sent it, the event-stream headers, the upstream's
// qualifying rate-limit headers, and the upstream body through a tap.
net::Response relay_response(unsigned status, std::unique_ptr<client::Response> upstream, std::string tap_model,
                             std::optional<std::string> profile, bool local, std::shared_ptr<SharedStats> stats,
                             UsageForm form = UsageForm::Chat, RequestTrace trace = {});

}  // namespace qf
