#pragma once
// The body of a streamed Ollama answer: the relayed chat completion event
// stream read line by line and written as NDJSON.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "dialect/sse_lines.hpp"
#include "http/http_message.hpp"
#include "ollama/answer.hpp"

namespace qf::ollama {

inline constexpr std::string_view kNdjsonType = "application/x-ndjson";

// An upstream failure becomes an error line and a normal end: a broken
// transfer is counted by the relay below; `on_upstream_error` is told of an
// error the upstream sent inside its stream.
class NdjsonStream final : public net::BodyStream {
 public:
  NdjsonStream(std::unique_ptr<net::BodyStream> inner, LineWriter writer,
               std::function<void()> on_upstream_error = {});

  boost::asio::awaitable<net::BodyPiece> next() override;
  bool ready() const override { return !out_.empty() || done_ || inner_->ready(); }
  void cut() override { inner_->cut(); }

 private:
  void on_data(std::string_view payload);

  std::unique_ptr<net::BodyStream> inner_;
  LineWriter writer_;
  std::function<void()> on_upstream_error_;
  dialect::SseLines lines_;
  std::string out_;
  bool done_ = false;
};

}  // namespace qf::ollama
