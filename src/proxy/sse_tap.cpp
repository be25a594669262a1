/*
 * Relays an upstream event stream to the client unchanged while reading token usage from a view of
 * the same bytes. Each pull by the connection fetches one upstream chunk, scans it for complete
 * lines and hands it on. Lines go to a reader chosen by the usage form, which writes to the shared
 * statistics and the request trace. A single finished flag covers normal end, upstream failure and
 * shutdown, so the ending is logged and the trace closed once.
 */
#include "proxy/sse_tap.hpp"

#include <fmt/format.h>

#include "http/relayed_headers.hpp"
#include "log/logging.hpp"
#include "stats/stats.hpp"
#include "stats/usage.hpp"
#include "proxy/outgoing.hpp"
#include "types/json_parse.hpp"

namespace qf {

namespace {

constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kNo = "no";
constexpr std::string_view kContentType = "content-type";
constexpr std::string_view kCacheControl = "cache-control";
constexpr std::string_view kAccelBuffering = "x-accel-buffering";

constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kDone = "[DONE]";

constexpr std::string_view kMidStreamDisconnect =
    "Stream mid-response disconnect (model={} elapsed={:.1f}s bytes={} connect={} timeout={}): {}";
constexpr std::string_view kStreamComplete = "Stream complete (model={} elapsed={:.1f}s bytes={})";
constexpr std::string_view kShutdownCause = "cut by the service shutting down";

}  // namespace

// The clock starts here, so the elapsed times in the log count from the creation of the relay, not
// from the arrival of the request.
SseTapStream::SseTapStream(std::unique_ptr<client::Response> inner, std::shared_ptr<SharedStats> stats,
                           std::string model, bool local, std::optional<std::string> profile, UsageForm form,
                           RequestTrace trace)
    : inner_(std::move(inner)),
      stats_(std::move(stats)),
      model_(std::move(model)),
      local_(local),
      profile_(std::move(profile)),
      start_(std::chrono::steady_clock::now()),
      form_(form),
      trace_(std::move(trace)) {
  trace_.stream_opened();
}

boost::asio::awaitable<net::BodyPiece> SseTapStream::next() {
  // Once the stream has ended or been cut, further pulls report the end without touching the
  // upstream again.
  if (finished_) co_return net::BodyPiece::end();
  // The proxy's own time: this call less its wait on the upstream.
  struct Segment {
    RequestTrace& trace;
    // Tying the segment to scope closes it on every way out, including the exception thrown when
    // the pull is cancelled.
    explicit Segment(RequestTrace& t) : trace(t) { trace.segment_begin(); }
    ~Segment() { trace.segment_end(); }
  } segment{trace_};
  const auto wait_start = TraceClock::now();
  auto item = co_await inner_->next_chunk();
  trace_.waited(wait_start);
  // An error here means the upstream broke off after the response had begun. The status has
  // already been chosen, so the client is told through a failure piece.
  if (!item) {
    finished_ = true;
    const auto& failure = item.error();
    log::error_with(trace_.log_fields(), log::kServer, kMidStreamDisconnect, model_, seconds_since(start_), bytes_,
                    failure.connect, failure.timeout, client::failure_chain(failure));
    stats_->write([](Stats& stats) { stats.record_stream_error(); });
    trace_.stream_mid_error();
    end_trace(true);
    co_return net::BodyPiece::failure();
  }
  // A successful read without a chunk is the regular end of the upstream body.
  if (!*item) {
    finished_ = true;
    log::info_with(trace_.log_fields(), log::kServer, kStreamComplete, model_, seconds_since(start_), bytes_);
    end_trace(false);
    co_return net::BodyPiece::end();
  }
  trace_.first_chunk();
  std::string data = std::move(**item);
  bytes_ += data.size();
  // Must run before the move below, since it reads the chunk through a view.
  scan(data);
  co_return net::BodyPiece::chunk(std::move(data));
}

void SseTapStream::cut() {
  // A stream that already ended keeps its first outcome and is not counted as an error as well.
  if (finished_) return;
  finished_ = true;
  log::error_with(trace_.log_fields(), log::kServer, kMidStreamDisconnect, model_, seconds_since(start_), bytes_, false,
                  false, kShutdownCause);
  stats_->write([](Stats& stats) { stats.record_stream_error(); });
  trace_.stream_mid_error();
  end_trace(true);
}

// Lines are cut straight out of the chunk; only a line that spans chunks is
// copied into the pending buffer.
void SseTapStream::scan(std::string_view chunk) {
  std::size_t pos = 0;
  // Completes a line begun in an earlier chunk: with "data: {" pending and "}\ndata" arriving,
  // on_line gets "data: {}" and "data" becomes the new tail.
  if (!pending_.empty()) {
    const auto lf = chunk.find('\n');
    if (lf == std::string_view::npos) {
      pending_.append(chunk);
      // Bounds the memory a line without an end can take. Only the usage reading is affected; the
      // client still receives the bytes.
      if (pending_.size() > kMaxPending) pending_.clear();
      return;
    }
    pending_.append(chunk.substr(0, lf));
    on_line(pending_);
    pending_.clear();
    pos = lf + 1;
  }
  for (auto lf = chunk.find('\n', pos); lf != std::string_view::npos; lf = chunk.find('\n', pos)) {
    on_line(chunk.substr(pos, lf - pos));
    pos = lf + 1;
  }
  const auto tail = chunk.substr(pos);
  // `pending_` is empty by now, so skipping an oversized tail leaves no stale text to be joined to
  // the next chunk.
  if (tail.size() <= kMaxPending) pending_.assign(tail);
}

void SseTapStream::on_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Ollama lines are bare JSON without a "data:" prefix, so they must branch off before the prefix
  // test, which would drop them.
  if (form_ == UsageForm::OllamaLines) {
    on_ollama_line(line);
    return;
  }
  if (!line.starts_with(kDataPrefix)) return;
  auto payload = line.substr(kDataPrefix.size());
  // One space after the colon belongs to the event-stream format and not to the payload.
  if (payload.starts_with(' ')) payload.remove_prefix(1);
  if (payload == kDone) return;
  if (form_ == UsageForm::Tokens) {
    on_token_usage(payload);
    return;
  }
  const auto usage = event_usage(payload);
  if (!usage) return;
  stats_->write([&](Stats& stats) {
    stats.record_stream_usage(model_, profile_, local_, usage->first, usage->second);
  });
  trace_.tokens(usage->first, usage->second);
}

// Records just the growth over the highest counts seen. Events of (25, 1) and then (25, 40) record
// 25 and 1, then 0 and 39, for totals of 25 and 40. A count lower than before adds 0 rather than
// wrapping around, and an event that adds nothing skips the statistics write.
void SseTapStream::on_token_usage(std::string_view payload) {
  const auto usage = token_event_usage(payload);
  if (!usage) return;
  const auto input = usage->first > seen_input_ ? usage->first - seen_input_ : 0;
  const auto output = usage->second > seen_output_ ? usage->second - seen_output_ : 0;
  if (input == 0 && output == 0) return;
  seen_input_ += input;
  seen_output_ += output;
  stats_->write([&](Stats& stats) { stats.record_stream_usage(model_, profile_, local_, input, output); });
}

void SseTapStream::on_ollama_line(std::string_view line) {
  // Only the last line carries counts; the others are read past cheaply.
  if (line.find("\"done\":true") == std::string_view::npos) return;
  auto parsed = types::parse_json(line);
  if (!parsed) return;
  // A count that is absent or not an unsigned integer is taken as 0, so the other one is still
  // recorded.
  const auto count = [&](std::string_view key) -> std::uint64_t {
    const auto* value = types::member(*parsed, key);
    const auto* n = value == nullptr ? nullptr : std::get_if<std::uint64_t>(&value->v);
    return n == nullptr ? 0 : *n;
  };
  const auto input = count("prompt_eval_count");
  const auto output = count("eval_count");
  stats_->write([&](Stats& stats) { stats.record_stream_usage(model_, profile_, local_, input, output); });
  trace_.tokens(input, output);
}

void SseTapStream::end_trace(bool interrupted) {
  // The other forms hand their counts to the trace as they read them. The trace is left without
  // counts when none above zero were seen.
  if (form_ == UsageForm::Tokens && (seen_input_ > 0 || seen_output_ > 0)) trace_.tokens(seen_input_, seen_output_);
  trace_.stream_finished(interrupted);
}

net::Response relay_response(unsigned status, std::unique_ptr<client::Response> upstream, std::string tap_model,
                             std::optional<std::string> profile, bool local, std::shared_ptr<SharedStats> stats,
                             UsageForm form, RequestTrace trace) {
  net::Response response;
  response.status = status;
  response.headers.push_back({std::string(kContentType), std::string(kEventStream)});
  response.headers.push_back({std::string(kCacheControl), std::string(kNoCache)});
  response.headers.push_back({std::string(kAccelBuffering), std::string(kNo)});
  // The order matters from here on: headers are copied before they are dropped, and the status is
  // set and the segment closed before the trace moves into the stream, whose pulls open segments
  // of their own.
  net::copy_relayed_headers(upstream->headers(), response.headers);
  upstream->drop_headers();
  trace.set_status(status);
  trace.segment_end();
  response.stream = std::make_unique<SseTapStream>(std::move(upstream), std::move(stats), std::move(tap_model), local,
                                                   std::move(profile), form, std::move(trace));
  return response;
}

}  // namespace qf
