#pragma once
// The body of a streamed answer in a dialect's protocol: the relayed chat
// completion event stream read line by line, each chunk handed to the
// dialect's writer, and what the writer wrote is what the client reads.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "dialect/sse_lines.hpp"
#include "http/http_message.hpp"
#include "types/json_parse.hpp"

namespace qf::dialect {

inline constexpr std::string_view kStreamDone = "[DONE]";

// `Writer` takes a chunk (`on_chunk(const types::JsonValue&, std::string&
// out)`), the upstream's end (`finish(out)`) and a transfer that broke after
// the head (`broken(out)`), and says whether it wrote its end (`finished()`)
// and whether the upstream sent an error inside its stream
// (`upstream_error()`). A broken transfer becomes the writer's error and a
// normal end: it is counted by the relay below; `on_upstream_error` is told
// of an error the upstream sent.
template <class Writer>
class ChunkStream final : public net::BodyStream {
 public:
  ChunkStream(std::unique_ptr<net::BodyStream> inner, Writer writer, std::function<void()> on_upstream_error = {})
      : inner_(std::move(inner)), writer_(std::move(writer)), on_upstream_error_(std::move(on_upstream_error)) {}

  boost::asio::awaitable<net::BodyPiece> next() override {
    // Chunks that give nothing to write (role-only deltas, keep-alives) are read past.
    while (out_.empty()) {
      if (done_) co_return net::BodyPiece::end();
      auto piece = co_await inner_->next();
      if (piece.kind == net::BodyPiece::Kind::Data) {
        lines_.feed(piece.data, [this](std::string_view payload) { on_data(payload); });
        continue;
      }
      done_ = true;
      if (piece.kind == net::BodyPiece::Kind::Failure) {
        writer_.broken(out_);
      } else {
        writer_.finish(out_);
      }
    }
    co_return net::BodyPiece::chunk(std::exchange(out_, {}));
  }

  bool ready() const override { return !out_.empty() || done_ || inner_->ready(); }
  // A stream cut by the service shutting down is logged and counted by the relay below.
  void cut() override { inner_->cut(); }

 private:
  void on_data(std::string_view payload) {
    if (writer_.finished()) return;
    if (payload == kStreamDone) {
      writer_.finish(out_);
      return;
    }
    auto chunk = types::parse_json(payload);
    if (!chunk) return;
    writer_.on_chunk(*chunk, out_);
    if (writer_.upstream_error() && on_upstream_error_) on_upstream_error_();
  }

  std::unique_ptr<net::BodyStream> inner_;
  Writer writer_;
  std::function<void()> on_upstream_error_;
  SseLines lines_;
  std::string out_;
  bool done_ = false;
};

}  // namespace qf::dialect
