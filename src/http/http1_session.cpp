// HTTP/1.1 connections: a loop of read request, dispatch, write answer, with
// keep-alive and pipelining (requests are read and answered one at a time, so
// pipelined answers leave in order).

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/optional/optional.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <memory>
#include <optional>

#include "http/connection.hpp"
#include "http/peer_watch.hpp"
#include "http/worker_state.hpp"
#include "http/write_at_once.hpp"
#include "log/logging.hpp"

namespace qf::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// The answer's framing, written as bytes (see head_bytes).
constexpr std::string_view kStatusLinePrefix = "HTTP/1.1 ";
constexpr std::string_view kFieldSeparator = ": ";
constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kContentLengthField = "content-length: ";
constexpr std::string_view kChunkedField = "transfer-encoding: chunked\r\n";
constexpr std::string_view kCloseField = "connection: close\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// What one write of a streamed answer gathers at most from pieces already
// at hand; beyond it the producer waits for the client like any other.
constexpr std::size_t kGatherLimit = 64 * 1024;
constexpr std::string_view kHead = "HEAD";
constexpr std::string_view kChunked = "chunked";
// A chunk-size line with its extensions, and the trailer section after the
// last chunk: the parser holds each until it is whole, so each is bounded.
constexpr std::size_t kChunkLineLimit = 4 * 1024;
constexpr std::size_t kTrailerLimit = kHeaderLimit;

constexpr std::string_view kRequestRefused = "Refused a request: {}";
constexpr std::string_view kNoHost = "HTTP/1.1 request without Host";
constexpr std::string_view kSeveralHosts = "more than one Host field";
constexpr std::string_view kNotChunkedLast = "Transfer-Encoding does not end in chunked";
constexpr std::string_view kOldWithCoding = "HTTP/1.0 request with Transfer-Encoding";
constexpr std::string_view kTooManyFields = "more than 100 header fields";
constexpr std::string_view kChunkLineTooLong = "chunk size line longer than 4096 bytes";
constexpr std::string_view kTrailerTooLong = "trailer section longer than 65536 bytes";
// After a refused or unread body, the client may still be sending: read and
// drop a bounded amount so that closing does not reset the connection before
// the client has read the answer.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;
constexpr auto kDrainTimeout = 2s;

// Room past a request body for the JSON parser's look-ahead, so that decoding
// can read the body where it lies instead of reallocating and copying it.
constexpr std::size_t kBodyTailRoom = 64;
// A body's first room; it then doubles as bytes arrive. An announced length
// is only a ceiling: a client may announce 2 MiB and send one byte.
constexpr std::size_t kFirstBodyRoom = 16 * 1024;

// The room a body grows to when it is full: double what it had, at least
// the first room, never past `ceiling` (its whole length or the limit, plus
// the tail room).
std::size_t next_room(const std::string& body, std::size_t ceiling) {
  return std::min(ceiling, std::max(2 * body.capacity(), kFirstBodyRoom));
}

// Moves `body` into exactly `room` bytes: a plain reserve would round a last
// step up to twice the room.
void set_room(std::string& body, std::size_t room) {
  std::string grown;
  grown.reserve(room);
  grown.append(body);
  body.swap(grown);
}

// A string body that appends what arrives, its room growing with it: Beast's
// string body zero-fills each piece before copying it in, which costs a
// second pass over large bodies.
struct AppendStringBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        if (body_.size() + b.size() > body_.capacity()) {
          set_room(body_, std::max(body_.size() + b.size(), next_room(body_, kMaxRequestBody + kBodyTailRoom)));
        }
        body_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<AppendStringBody>;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

Request make_request(const http::request<AppendStringBody>& m) {
  Request r;
  r.method = std::string(sv(m.method_string()));
  r.target = std::string(sv(m.target()));
  r.path = std::string(path_of(r.target));
  for (const auto& f : m) r.headers.push_back({std::string(sv(f.name_string())), std::string(sv(f.value()))});
  r.version = 11;
  return r;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the last transfer coding, over every Transfer-Encoding field, is
// chunked. Anything else leaves the body's end unknown: its bytes would be
// read as the next request.
bool ends_in_chunked(const http::fields& fields) {
  std::string_view last;
  for (auto [it, end] = fields.equal_range(http::field::transfer_encoding); it != end; ++it) {
    std::string_view codings = sv(it->value());
    for (;;) {
      const auto comma = codings.find(',');
      if (const auto coding = trim_blanks(codings.substr(0, comma)); !coding.empty()) last = coding;
      if (comma == std::string_view::npos) break;
      codings.remove_prefix(comma + 1);
    }
  }
  return iequals(last, kChunked);
}

// Why a parsed head cannot be served, or nothing. Each case makes the
// request's extent or target ambiguous, so the connection ends with it.
std::optional<std::string_view> head_refusal(const Parser& parser) {
  const auto& head = parser.get();
  const auto hosts = head.count(http::field::host);
  if (hosts > 1) return kSeveralHosts;
  if (hosts == 0 && head.version() >= 11) return kNoHost;
  // RFC 9112, section 6.1: an HTTP/1.0 peer may have meant the body to end
  // with the connection, so its framing cannot be trusted.
  if (head.version() < 11 && head.count(http::field::transfer_encoding) > 0) return kOldWithCoding;
  if (head.count(http::field::transfer_encoding) > 0 && (!ends_in_chunked(head) || !parser.chunked())) {
    return kNotChunkedLast;
  }
  return std::nullopt;
}

// What the parser leaves unconsumed of a chunked body is framing it waits to
// see whole: a chunk-size line (after the end of the previous chunk's data),
// or the last chunk and its trailer section. Why it is too long, or nothing.
std::optional<std::string_view> pending_framing_refusal(std::string_view pending) {
  if (pending.starts_with(kCrlf)) pending.remove_prefix(kCrlf.size());
  const auto line_end = pending.find(kCrlf);
  if (line_end == std::string_view::npos) {
    if (pending.size() > kChunkLineLimit) return kChunkLineTooLong;
    return std::nullopt;
  }
  if (line_end > kChunkLineLimit) return kChunkLineTooLong;
  if (pending.size() - line_end - kCrlf.size() > kTrailerLimit) return kTrailerTooLong;
  return std::nullopt;
}

std::size_t hex_digits(std::uint64_t n) {
  std::size_t digits = 1;
  while (n >>= 4) ++digits;
  return digits;
}

// RFC 9110: these answers carry no content, so no body and no framing.
bool carries_content(unsigned status) { return status != 204 && status != 304; }

// The answer's head, serialized directly: Beast's serializer walks nested
// buffer sequences and cost more than the rest of writing a small answer.
// Handler header names go out in lower case; framing and connection headers
// are the connection's own.
std::string head_bytes(const Response& response, bool close) {
  std::string out;
  out.reserve(256);
  out.append(kStatusLinePrefix).append(status_text(response.status)).append(kCrlf);
  for (const auto& h : response.headers) {
    if (is_connection_header(h.name)) continue;
    append_lower(out, h.name);
    out.append(kFieldSeparator).append(h.value).append(kCrlf);
  }
  if (!carries_content(response.status)) {
    // No framing: the head is the whole answer.
  } else if (response.stream) {
    out.append(kChunkedField);
  } else {
    out.append(kContentLengthField).append(std::to_string(response.body.size())).append(kCrlf);
  }
  if (close) out.append(kCloseField);
  out.append(kCrlf);
  return out;
}

// "<size in hex>\r\n": what precedes a chunk's data (a CRLF follows it).
std::string_view chunk_size_line(std::size_t size, std::array<char, 24>& room) {
  auto [end, ec] = std::to_chars(room.data(), room.data() + room.size() - 2, size, 16);
  *end++ = '\r';
  *end++ = '\n';
  return {room.data(), static_cast<std::size_t>(end - room.data())};
}

class Session {
 public:
  Session(TimedSocket stream, ReadBuffer buffer, std::shared_ptr<const RouterSlot> routes)
      : stream_(std::move(stream)),
        buffer_(std::move(buffer)),
        routes_(std::move(routes)),
        body_memory_(stream_.get_executor()) {
    // Writes try the socket at once (write_at_once).
    boost::system::error_code ignored;
    stream_.socket().non_blocking(true, ignored);
  }

  ~Session() {
    if (watch_) watch_->finish();
  }

  // Stops the connection's work in progress (the handler, or the relay of
  // a streamed answer): run() is spawned with this bound as its slot.
  asio::cancellation_slot stop_slot() { return stop_.slot(); }
  auto executor() { return stream_.get_executor(); }

  asio::awaitable<void> run() {
    for (;;) {
      if (!co_await wait_for_request()) co_return;
      const bool more = co_await serve_request();
      body_memory_.release();
      if (!more) co_return;
    }
  }

 private:
  // Reads, handles and answers one request. False when the connection ends.
  asio::awaitable<bool> serve_request() {
    // The parser (and the fields it allocated) is gone before the handler
    // runs: a streamed answer may keep this frame for minutes.
    std::optional<Parser> parser(std::in_place);
    parser->header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser->body_limit(boost::none);
    stream_.expires_after(kHeaderTimeout);
    // A head already in the buffer (the usual case: it came with the read
    // that woke the connection) is parsed without a trip through the event
    // loop; only a partial one waits for more.
    boost::system::error_code ec;
    http::read_header(stream_.socket(), buffer_, *parser, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec, std::ignore) = co_await http::async_read_header(stream_, buffer_, *parser, kUseTuple);
    }
    if (ec) {
      co_await refuse(ec);
      co_return false;
    }
    if (const auto refusal = head_refusal(*parser)) {
      co_await reject(*refusal);
      co_return false;
    }
    const auto& fields = parser->get();
    if (static_cast<std::size_t>(std::distance(fields.begin(), fields.end())) > kMaxHeaderFields) {
      log::debug(log::kServer, kRequestRefused, kTooManyFields);
      co_await write_response(connection_error(431, *routes_->load(), nullptr), true, false);
      co_await close_gracefully();
      co_return false;
    }
    Request request = make_request(parser->get());
    bool close = !parser->get().keep_alive();
    if (!co_await read_body(*parser, request, close)) co_return false;
    parser.reset();

    stream_.expires_never();
    // The handler may wait long on an upstream: the block goes back to
    // the thread's pool meanwhile (cheap, see read_buffer.hpp).
    if (buffer_.size() == 0) buffer_.shrink_to_fit();
    if (!co_await answer(request, close)) co_return false;
    if (close) {
      co_await close_gracefully();
      co_return false;
    }
    co_return true;
  }

  // Handles and answers one request, counted in flight meanwhile. The router
  // it went through (holding the handlers' state) is kept until the answer
  // is out. While the service drains, the answer closes the connection.
  // The client's leaving is watched once for the whole exchange, from the
  // handler's first wait to the answer's end.
  asio::awaitable<bool> answer(Request& request, bool& close) {
    InFlight in_flight;
    const auto router = routes_->load();
    watch_ = std::make_shared<PeerWatch>(stream_.socket(), stop_, done_sending_);
    watch_->arm_later();
    auto response = co_await dispatch_guarded(*router, request);
    // The client left first: the handler was cancelled, nobody reads its answer.
    bool written = false;
    if (!watch_->gone()) {
      close = close || worker_draining();
      written = co_await write_response(std::move(response), close, request.method == kHead);
    }
    end_watch();
    co_return written;
  }

  void end_watch() {
    watch_->finish();
    done_sending_ = watch_->done_sending();
    watch_.reset();
  }

  // Keep-alive: nothing arrives within the idle time-out, or the client
  // closes, and the connection ends quietly. The next request has rarely
  // come by the time the answer is out, so one asynchronous read waits for
  // it: a receive that finds nothing, then the one that finds the request
  // (a readiness wait would also change the socket's epoll registration).
  asio::awaitable<bool> wait_for_request() {
    if (buffer_.size() > 0) co_return true;
    stream_.expires_after(kIdleTimeout);
    auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kHeadRead), kUseTuple);
    if (ec) co_return false;
    buffer_.commit(n);
    co_return true;
  }

  // A request that cannot be parsed is answered when the client can still
  // read the answer; the connection ends in every case.
  asio::awaitable<void> refuse(boost::system::error_code ec) {
    if (stream_.timed_out() || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == http::error::partial_message) {
      co_return;
    }
    const unsigned status = ec == http::error::header_limit ? 431 : 400;
    co_await write_response(connection_error(status, *routes_->load(), nullptr), true, false);
    co_await close_gracefully();
  }

  // A request whose framing cannot be trusted is answered like a head that
  // cannot be parsed, and nothing after it on the connection is read.
  asio::awaitable<void> reject(std::string_view reason) {
    log::debug(log::kServer, kRequestRefused, reason);
    co_await write_response(connection_error(400, *routes_->load(), nullptr), true, false);
    co_await close_gracefully();
  }

  // Reads the body into the request, or records why it is not there. False
  // when the connection is lost and nothing more can be answered.
  asio::awaitable<bool> read_body(Parser& parser, Request& request, bool& close) {
    if (parser.is_done()) co_return true;
    const auto length = parser.content_length();
    if (length && *length > kMaxRequestBody) {
      request.body_status = BodyStatus::TooLarge;
      close = true;
      co_return true;
    }
    if (parser.get()[http::field::expect] == "100-continue") {
      stream_.expires_after(kWriteTimeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kUseTuple);
      if (ec) co_return false;
    }
    if (length && !parser.chunked()) co_return co_await read_sized_body(request, static_cast<std::size_t>(*length));
    const auto ec = co_await read_chunked_body(parser);
    if (!ec) co_return false;
    if (*ec == http::error::body_limit) {
      request.body_status = BodyStatus::TooLarge;
      close = true;
    } else if (*ec) {
      request.body_status = BodyStatus::Failed;
      request.body_error = ec->message();
      close = true;
    } else {
      request.body = std::move(parser.get().body());
    }
    co_return true;
  }

  // A chunked body, through the connection's buffer. The parser keeps a
  // framing line until it is whole, so what it leaves in the buffer is
  // bounded here (a line that never ends would otherwise be buffered
  // whole). The parser's outcome, or nothing when the connection is over:
  // lost, or the request refused.
  asio::awaitable<std::optional<boost::system::error_code>> read_chunked_body(Parser& parser) {
    std::optional<std::string_view> refusal;
    auto on_chunk_header = [&](std::uint64_t size, beast::string_view extensions, boost::system::error_code& ec) {
      if (hex_digits(size) + extensions.size() > kChunkLineLimit) {
        refusal = kChunkLineTooLong;
        ec = http::error::bad_chunk_extension;
      }
    };
    parser.on_chunk_header(on_chunk_header);
    parser.body_limit(kMaxRequestBody);
    parser.eager(true);
    stream_.expires_after(kBodyTimeout);
    for (;;) {
      if (buffer_.size() > 0) {
        boost::system::error_code ec;
        buffer_.consume(parser.put(buffer_.data(), ec));
        body_memory_.hold(parser.get().body().capacity());
        if (ec == http::error::need_more) ec = {};
        if (!refusal && !ec && !parser.is_done()) {
          refusal = pending_framing_refusal({static_cast<const char*>(buffer_.data().data()), buffer_.size()});
        }
        if (refusal) {
          co_await reject(*refusal);
          co_return std::nullopt;
        }
        if (ec || parser.is_done()) co_return ec;
      }
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kUseTuple);
      // Closed, reset or timed out before the body's end: nobody to answer.
      if (ec) co_return std::nullopt;
      buffer_.commit(n);
    }
  }

  // A body of announced length goes straight from the socket into the
  // request's string: no second copy through the connection's buffer, few
  // large reads, and the buffer itself stays small (thousands of connections
  // may be waiting on their answers at once). Its room grows with the bytes
  // that came, the announced length being only the ceiling.
  asio::awaitable<bool> read_sized_body(Request& request, std::size_t length) {
    const auto ceiling = length + kBodyTailRoom;
    std::size_t received = std::min(length, buffer_.size());
    std::string body;
    set_room(body, received == length ? ceiling : std::min(ceiling, std::max(received, kFirstBodyRoom)));
    body.append(static_cast<const char*>(buffer_.data().data()), received);
    buffer_.consume(received);
    body_memory_.hold(body.capacity());
    stream_.expires_after(kBodyTimeout);
    while (received < length) {
      if (body.size() == received) {
        // Full: grow, and zero-fill the new room once for the reads below.
        if (body.size() == body.capacity()) {
          const auto room = next_room(body, ceiling);
          set_room(body, room >= length ? ceiling : room);
          body_memory_.hold(body.capacity());
        }
        body.resize(std::min(body.capacity(), length));
      }
      auto [ec, n] = co_await stream_.async_read_some(
          asio::buffer(body.data() + received, body.size() - received), kUseTuple);
      // Only the connection can fail here (closed, reset, timed out): there
      // is nobody left to answer.
      if (ec) co_return false;
      received += n;
    }
    request.body = std::move(body);
    co_return true;
  }

  asio::awaitable<bool> write_response(Response response, bool close, bool head_only) {
    if (!carries_content(response.status)) {
      response.stream.reset();
      std::string().swap(response.body);
    }
    auto head = head_bytes(response, close);
    Headers().swap(response.headers);
    stream_.expires_after(kWriteTimeout);
    if (!response.stream || head_only) {
      // Head and body leave in one gathered write: one system call and one
      // segment for the client to wake up for.
      const std::array<asio::const_buffer, 2> message{asio::buffer(head),
                                                      asio::buffer(head_only ? std::string_view() : response.body)};
      auto [ec, n] = co_await write_at_once(stream_, stream_.socket(), message);
      co_return !ec;
    }
    co_return co_await write_stream(std::move(head), std::move(response.stream));
  }

  // The client leaving (the exchange's watch) and a shutdown's cut both
  // stop the relay through the connection's signal: no coroutine waits on
  // either per stream. A cut ends the stream like a failure of its producer.
  asio::awaitable<bool> write_stream(std::string head, std::unique_ptr<BodyStream> body) {
    CutHook cut(stop_);
    bool ended = false;
    if (!cut.cut()) {
      try {
        ended = co_await relay(std::move(head), *body);
      } catch (...) {
        // Stopped: the operations of a cancelled connection throw once it
        // goes on past the one that was cancelled.
      }
    }
    if (cut.cut() && !ended) body->cut();
    co_return ended;
  }

  // The next pieces are pulled only once the previous ones are in the
  // socket. What the producer already holds goes out with them in one write
  // (the head with the first piece, the last piece with the end): each write
  // wakes the client, which costs more than the bytes. When the client
  // leaves, the pull or the write in progress is cancelled and the producer
  // dropped with the session's answer.
  asio::awaitable<bool> relay(std::string out, BodyStream& body) {
    bool ended = false;
    bool watched = false;
    for (;;) {
      bool failed = false;
      while (!ended && (out.empty() || (body.ready() && out.size() < kGatherLimit))) {
        stream_.expires_never();
        BodyPiece piece;
        try {
          piece = co_await body.next();
        } catch (...) {
          piece = BodyPiece::failure();
        }
        if (piece.kind == BodyPiece::Kind::Failure) {
          failed = true;
          break;
        }
        if (piece.kind == BodyPiece::Kind::End) {
          out.append(kLastChunk);
          ended = true;
        } else if (!piece.data.empty()) {
          std::array<char, 24> room;
          const auto size_line = chunk_size_line(piece.data.size(), room);
          // Room for the last chunk too: an answer that ends with this
          // piece would otherwise grow the buffer, a copy of all of it,
          // for five bytes.
          out.reserve(out.size() + size_line.size() + piece.data.size() + kCrlf.size() + kLastChunk.size());
          out.append(size_line).append(piece.data).append(kCrlf);
        }
      }
      // The watch learns that the answer streams before its first bytes
      // go out, unless they are the whole answer: one that the producer
      // already holds whole never needs the watch.
      if (!watched && !ended) {
        watch_->streaming();
        watched = true;
      }
      // Pieces before a failure still go out; the missing last chunk tells
      // the client the answer broke off.
      if (!out.empty()) {
        stream_.expires_after(kWriteTimeout);
        auto [ec, n] = co_await write_at_once(stream_, stream_.socket(), asio::buffer(out));
        if (ec) co_return false;
      }
      if (failed) co_return false;
      if (ended) co_return true;
      // A stream may wait minutes for its next event: it holds no buffer meanwhile.
      if (body.ready()) {
        out.clear();
      } else {
        std::string().swap(out);
      }
    }
  }

  asio::awaitable<void> close_gracefully() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kDrainTimeout);
    std::size_t drained = 0;
    while (drained < kDrainLimit) {
      buffer_.clear();
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadChunk), kUseTuple);
      if (ec) break;
      drained += n;
    }
    stream_.close();
  }

  TimedSocket stream_;
  ReadBuffer buffer_;
  std::shared_ptr<const RouterSlot> routes_;
  BodyMemory body_memory_;
  // The end of the client's data has arrived; it still reads its answers.
  bool done_sending_ = false;
  asio::cancellation_signal stop_;
  std::shared_ptr<PeerWatch> watch_;
};

// The spawned session's completion handler, and its owner: the session (and
// the signal bound as the coroutine's cancellation slot) outlives every use
// Asio makes of them, up to the call that ends the coroutine.
struct SessionEnd {
  std::unique_ptr<Session> session;
  void operator()(std::exception_ptr failure) const {
    if (failure) log_connection_failure(failure);
  }
};

}  // namespace

void start_http1(TimedSocket stream, ReadBuffer buffer, std::shared_ptr<const RouterSlot> routes) {
  auto session = std::make_unique<Session>(std::move(stream), std::move(buffer), std::move(routes));
  auto& served = *session;
  asio::co_spawn(served.executor(), served.run(),
                 asio::bind_cancellation_slot(served.stop_slot(), SessionEnd{std::move(session)}));
}

}  // namespace qf::net::detail
