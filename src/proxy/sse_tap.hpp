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

class SseTapStream final : public net::BodyStream {
 public:
  // The unfinished tail of event text kept between chunks; a longer one is dropped.
  static constexpr std::size_t kMaxPending = 65536;

  SseTapStream(std::unique_ptr<client::Response> inner, std::shared_ptr<SharedStats> stats, std::string model,
               bool local, std::optional<std::string> profile, RequestTrace trace = {});

  // Pulls the upstream only when the connection pulls us, so a slow client
  // slows the upstream instead of filling memory. Cancellation of the pull
  // propagates (the upstream's next_chunk throws operation_aborted).
  boost::asio::awaitable<net::BodyPiece> next() override;
  bool ready() const override { return finished_ || inner_->ready(); }

  std::uint64_t bytes() const { return bytes_; }

 private:
  void scan(std::string_view chunk);
  void on_line(std::string_view line);

  std::unique_ptr<client::Response> inner_;
  std::shared_ptr<SharedStats> stats_;
  std::string model_;
  bool local_;
  std::optional<std::string> profile_;
  std::chrono::steady_clock::time_point start_;
  std::string pending_;
  std::uint64_t bytes_ = 0;
  bool finished_ = false;
  RequestTrace trace_;
};

// Status as the upstream sent it, the event-stream headers, the upstream's
// qualifying rate-limit headers, and the upstream body through a tap.
net::Response relay_response(unsigned status, std::unique_ptr<client::Response> upstream, std::string tap_model,
                             std::optional<std::string> profile, bool local, std::shared_ptr<SharedStats> stats,
                             RequestTrace trace = {});

}  // namespace qf
