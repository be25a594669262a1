/*
 * Turns the event stream read from inner_ into NDJSON: next() pulls pieces, lines_ splits them
 * into payloads, on_data() hands the parsed chunks to writer_, and the lines gathered in out_ go
 * back as one piece.
 */
#include "ollama/ndjson_stream.hpp"

#include "types/json_parse.hpp"

namespace qf::ollama {
namespace {
constexpr std::string_view kDone = "[DONE]";
constexpr std::string_view kStreamFailed = "the upstream stream failed before it was complete";
}  // namespace

NdjsonStream::NdjsonStream(std::unique_ptr<net::BodyStream> inner, LineWriter writer,
                           std::function<void()> on_upstream_error)
    : inner_(std::move(inner)), writer_(std::move(writer)), on_upstream_error_(std::move(on_upstream_error)) {}

boost::asio::awaitable<net::BodyPiece> NdjsonStream::next() {
  // Chunks that give no line (role-only deltas, keep-alives) are read past.
  while (out_.empty()) {
    // Checked only while out_ is empty, so the closing lines go out before the end is reported.
    if (done_) co_return net::BodyPiece::end();
    auto piece = co_await inner_->next();
    if (piece.kind == net::BodyPiece::Kind::Data) {
      lines_.feed(piece.data, [this](std::string_view payload) { on_data(payload); });
      continue;
    }
    done_ = true;
    if (piece.kind == net::BodyPiece::Kind::Failure) {
      writer_.fail(kStreamFailed, out_);
    } else {
      // Reached also when the stream ended without [DONE].
      writer_.finish(out_);
    }
  }
  co_return net::BodyPiece::chunk(std::exchange(out_, {}));
}

void NdjsonStream::on_data(std::string_view payload) {
  if (writer_.finished()) return;
  if (payload == kDone) {
    writer_.finish(out_);
    return;
  }
  auto chunk = types::parse_json(payload);
  // A payload that does not parse as JSON is skipped and the stream goes on.
  if (!chunk) return;
  writer_.on_chunk(*chunk, out_);
  if (writer_.upstream_error() && on_upstream_error_) on_upstream_error_();
}

}  // namespace qf::ollama
