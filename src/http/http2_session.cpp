// Cleartext HTTP/2 connections with nghttp2: one reader feeding the session,
// one writer draining it, and one coroutine per request stream. Everything of
// a connection runs on the one thread of its worker, so nothing is locked.
// A watchdog ends what a client leaves unfinished: frames and header blocks,
// request bodies, answers it does not read, and connections with nothing
// open. Flow-control credit for request bodies is given by hand, so that the
// bodies a connection holds unfinished stay within a budget.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>

#include "log/logging.hpp"
#include "http/connection.hpp"
#include "http/http2_limits.hpp"
#include "http/worker_state.hpp"

namespace qf::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kMaxConcurrentStreams = 100;
constexpr std::size_t kWriteBatch = 64 * 1024;
// The connection-level window. Its credit is given back as bytes arrive:
// the body budget is kept with the stream windows, which can tell the
// oldest unfinished body from the others.
constexpr std::int32_t kConnectionWindow = 1024 * 1024;
// A stream's window before any credit (RFC 9113's initial window size, which
// this side's SETTINGS leave as it is).
constexpr std::size_t kFirstWindow = 65535;
// How long a connection being ended may take to send its GOAWAY.
constexpr auto kCloseGrace = 1s;
// What a connection ended for abuse still reads (and drops) before closing.
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::string_view kStatus = ":status";
constexpr std::string_view kMethod = ":method";
constexpr std::string_view kPath = ":path";
constexpr std::string_view kAuthority = ":authority";
constexpr std::string_view kHost = "host";
constexpr std::string_view kHead = "HEAD";
constexpr std::string_view kContentLength = "content-length";
constexpr std::string_view kHeadersRefused = "HTTP/2 stream {}: request header list over the limit, answered 431";
constexpr std::string_view kBodyTimedOut = "HTTP/2 stream {}: request body not complete in time, stream reset";
constexpr std::string_view kFrameTimedOut = "HTTP/2 connection ended: a frame or header block left unfinished";
constexpr std::string_view kHeadersReset =
    "HTTP/2 stream {}: request header list far over the limit, stream reset without decoding the rest";
constexpr std::string_view kTooManyRefusals =
    "HTTP/2 connection ended (ENHANCE_YOUR_CALM): {} request header lists over the limit";
constexpr std::string_view kWriteTimedOut = "HTTP/2 connection ended: a write made no progress in time";
constexpr std::string_view kAnswerNotRead = "HTTP/2 stream {}: answer not taken by the client in time, stream reset";

using Clock = std::chrono::steady_clock;

// Answers whose status forbids a body: the head ends the stream.
bool is_bodiless(unsigned status) { return status == 204 || status == 304; }

struct Stream {
  explicit Stream(asio::any_io_executor ex, std::int32_t stream_id)
      : id(stream_id), body_memory(ex), consumed(std::move(ex)) {}

  std::int32_t id;
  Request request;
  BodyMemory body_memory;
  std::size_t body_held = 0;     // body memory counted in the connection's budget
  std::size_t body_unacked = 0;  // body bytes whose stream window was not given back yet
  std::size_t header_bytes = 0;  // as RFC 7541 counts them
  std::size_t header_fields = 0;
  bool refused = false;  // header list over a limit: its fields are dropped, 431 follows
  bool headers_done = false;
  Clock::time_point body_deadline = Clock::time_point::max();
  bool dispatched = false;
  bool request_done = false;   // END_STREAM from the client
  bool closed = false;         // nghttp2 closed the stream
  bool response_done = false;  // our END_STREAM went out
  asio::cancellation_signal cancel;

  // Outgoing body: bytes waiting for the data provider, and whether more follow.
  std::string out;
  std::size_t out_offset = 0;
  bool out_eof = false;
  Clock::time_point out_since = Clock::time_point::max();  // `out` waiting for the client since
  asio::steady_timer consumed;  // wakes the body pump once `out` was taken
};

std::string_view view(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<const RouterSlot> routes, const Http2Limits& limits)
      : socket_(std::move(socket)),
        routes_(std::move(routes)),
        limits_(limits),
        write_wake_(socket_.get_executor()),
        watch_timer_(socket_.get_executor()),
        last_progress_(Clock::now()) {}

  ~Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(ReadBuffer buffer) {
    if (!create()) co_return;
    co_await ((read_loop(std::move(buffer)) && write_loop()) || watch());
    shut_down();
  }

 private:
  bool create() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Session::on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Session::on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Session::on_stream_close);
    nghttp2_option* option = nullptr;
    int rv = nghttp2_option_new(&option);
    if (rv == 0) {
      nghttp2_option_set_no_auto_window_update(option, 1);
      rv = nghttp2_session_server_new2(&session_, cbs, this, option);
      nghttp2_option_del(option);
    }
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    const auto header_list_size = static_cast<std::uint32_t>(limits_.header_list_size);
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
                                               {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, header_list_size}};
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
  }

  // ---- socket side ------------------------------------------------------

  asio::awaitable<void> read_loop(ReadBuffer initial) {
    if (feed(static_cast<const std::uint8_t*>(initial.data().data()), initial.size())) {
      std::array<std::uint8_t, kReadChunk> buf;
      while (!dead_ && !stop_reading_) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kUseTuple);
        if (ec || !feed(buf.data(), n)) break;
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      }
    }
    // A connection ended for abuse is read no more; the writer closes it
    // once its GOAWAY is out.
    if (!stop_reading_) shut_down();
  }

  bool feed(const std::uint8_t* data, std::size_t size) {
    const bool was_unfinished = frames_.unfinished();
    const bool ended = frames_.feed(data, size);
    if (frames_.unfinished() && (!was_unfinished || ended)) {
      unfinished_since_ = Clock::now();
      deadline_hint(unfinished_since_ + limits_.header_timeout);
    }
    const auto rv = nghttp2_session_mem_recv(session_, data, size);
    wake_writer();
    return rv >= 0 && !stop_reading_;
  }

  asio::awaitable<void> write_loop() {
    std::string out;
    while (!dead_) {
      out.clear();
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          shut_down();
          co_return;
        }
        if (n == 0) break;
        out.append(view(data, static_cast<std::size_t>(n)));
      }
      if (!out.empty()) {
        writing_since_ = Clock::now();
        deadline_hint(writing_since_ + limits_.write_timeout);
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(out), kUseTuple);
        writing_since_ = Clock::time_point::max();
        if (ec) break;
        continue;
      }
      if (closing_) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      write_wake_.expires_at(asio::steady_timer::time_point::max());
      co_await write_wake_.async_wait(kUseTuple);
    }
    if (stop_reading_ && !dead_) co_await discard_input();
    shut_down();
  }

  // Closing a socket with unread bytes resets the connection, and a reset
  // can make the client's system drop what it had not read yet, the GOAWAY
  // among it. So the sending side ends first and what still arrives is read
  // and dropped, for a bounded amount or until the close grace time ends it.
  asio::awaitable<void> discard_input() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    std::array<std::uint8_t, kReadChunk> buf;
    for (std::size_t dropped = 0; dropped < kLingerBytes && !dead_;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), kUseTuple);
      if (ec) break;
      dropped += n;
    }
  }

  void wake_writer() { write_wake_.cancel(); }

  // ---- time-outs ----------------------------------------------------------

  // Nothing being answered and nothing awaited from the client (a request
  // still arriving has time-outs of its own). An answer held back by the
  // client's flow control counts as idle: no frame of it goes out.
  bool idle() const {
    return busy_ == 0 &&
           std::all_of(streams_.begin(), streams_.end(), [](const auto& entry) { return entry.second->dispatched; });
  }

  static bool awaiting_body(const Stream& stream) {
    return stream.headers_done && !stream.request_done && !stream.dispatched;
  }

  // Something happened that may end the connection's idle time.
  void progress() {
    last_progress_ = Clock::now();
    if (idle()) deadline_hint(last_progress_ + limits_.idle_timeout);
  }

  // The watchdog sleeps until the earliest deadline it knows of; a new
  // deadline before that one wakes it to look again.
  void deadline_hint(Clock::time_point when) {
    if (when >= armed_ || dead_) return;
    armed_ = when;
    watch_timer_.expires_at(when);
  }

  Clock::time_point next_deadline() const {
    auto next = Clock::time_point::max();
    if (closing_) return close_at_;
    if (writing_since_ != Clock::time_point::max()) next = writing_since_ + limits_.write_timeout;
    if (frames_.unfinished()) next = std::min(next, unfinished_since_ + limits_.header_timeout);
    if (idle()) next = std::min(next, last_progress_ + limits_.idle_timeout);
    for (const auto& [id, stream] : streams_) {
      if (awaiting_body(*stream)) next = std::min(next, stream->body_deadline);
      if (stream->out_since != Clock::time_point::max()) next = std::min(next, stream->out_since + limits_.write_timeout);
    }
    return next;
  }

  asio::awaitable<void> watch() {
    for (;;) {
      armed_ = next_deadline();
      watch_timer_.expires_at(armed_);
      co_await watch_timer_.async_wait(kUseTuple);
      const auto state = co_await asio::this_coro::cancellation_state;
      if (dead_ || state.cancelled() != asio::cancellation_type::none) co_return;
      const auto now = Clock::now();
      if (closing_) {
        if (now >= close_at_) break;
        continue;
      }
      // A client that reads nothing any more holds the writer: the
      // connection is over.
      if (writing_since_ != Clock::time_point::max() && now >= writing_since_ + limits_.write_timeout) {
        log::debug(log::kServer, kWriteTimedOut);
        break;
      }
      // A client in the middle of a header block can send nothing else
      // (RFC 9113, section 6.10), so the stream and the connection end.
      if (frames_.unfinished() && now >= unfinished_since_ + limits_.header_timeout) {
        log::debug(log::kServer, kFrameTimedOut);
        for (const auto& [id, stream] : streams_) {
          if (!stream->headers_done) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        }
        begin_close(now);
        continue;
      }
      if (idle() && now >= last_progress_ + limits_.idle_timeout) {
        begin_close(now);
        continue;
      }
      for (auto& [id, stream] : streams_) {
        // An answer the client's flow control holds back for good (it
        // stopped reading the stream, or the connection) frees its stream.
        if (stream->out_since != Clock::time_point::max() && now >= stream->out_since + limits_.write_timeout) {
          log::debug(log::kServer, kAnswerNotRead, id);
          stream->out_since = Clock::time_point::max();
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
          wake_writer();
        }
        if (!awaiting_body(*stream) || now < stream->body_deadline) continue;
        log::debug(log::kServer, kBodyTimedOut, id);
        stream->body_deadline = Clock::time_point::max();
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        wake_writer();
      }
    }
    shut_down();
  }

  // GOAWAY, then the socket closes once the writer sent it and what was
  // queued before it (terminating the session instead would drop queued
  // RST_STREAM frames), or after a grace time.
  void begin_close(Clock::time_point now) {
    closing_ = true;
    close_at_ = now + kCloseGrace;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake_writer();
  }

  // Too many refused header lists: the client is taken for an attacker. The
  // GOAWAY says so, nothing more it sent is read, and the socket closes once
  // the GOAWAY is out (or after the grace time).
  void calm_down() {
    if (closing_) return;
    log::warn(log::kServer, kTooManyRefusals, violations_);
    closing_ = true;
    stop_reading_ = true;
    close_at_ = Clock::now() + kCloseGrace;
    deadline_hint(close_at_);
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    wake_writer();
  }

  // While the service drains: a GOAWAY tells the client to open no more
  // streams here; those already open are answered, then the session ends.
  void refuse_new_streams() {
    if (goaway_sent_ || closing_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wake_writer();
  }

  // The connection is gone: every request still running is cancelled.
  void shut_down() {
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    wake_writer();
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, stream] : streams) abandon(*stream);
  }

  void abandon(Stream& stream) {
    stream.closed = true;
    stream.cancel.emit(asio::cancellation_type::terminal);
    stream.consumed.cancel();
  }

  // ---- requests ---------------------------------------------------------

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  // ---- request bodies and their flow-control credit ---------------------

  // The first stream (lowest id) still receiving its body.
  const Stream* oldest_receiving() const {
    for (const auto& [id, stream] : streams_) {
      if (awaiting_body(*stream)) return stream.get();
    }
    return nullptr;
  }

  // Gives a stream's received body bytes back as window while the
  // connection's unfinished bodies are within the budget. Over it, only the
  // oldest stream gets credit: its body can always complete (it is bounded
  // by the body limit), so streams waiting for credit are never all stuck.
  void credit(Stream& stream) {
    if (stream.body_unacked == 0 || dead_) return;
    if (body_held_ > limits_.body_budget && &stream != oldest_receiving()) return;
    nghttp2_session_consume_stream(session_, stream.id, stream.body_unacked);
    stream.body_unacked = 0;
    wake_writer();
  }

  // The stream's body left the budget: taken by its handler, refused or
  // dropped. Streams held back may get their credit now.
  void release_body(Stream& stream) {
    if (stream.body_held == 0 && stream.body_unacked == 0) return;
    body_held_ -= stream.body_held;
    stream.body_held = 0;
    stream.body_unacked = 0;
    for (auto& [id, other] : streams_) credit(*other);
  }

  void dispatch(const std::shared_ptr<Stream>& stream) {
    if (stream->dispatched) return;
    release_body(*stream);
    stream->dispatched = true;
    stream->request.path = std::string(path_of(stream->request.target));
    // The completion handler keeps the stream, and so the signal behind the
    // slot, alive until the coroutine machinery has let go of the slot.
    asio::co_spawn(socket_.get_executor(), serve_stream(shared_from_this(), stream),
                   asio::bind_cancellation_slot(stream->cancel.slot(), [stream](std::exception_ptr) {}));
  }

  struct BusyGuard {
    explicit BusyGuard(Session& s) : session(s) { ++session.busy_; }
    ~BusyGuard() {
      --session.busy_;
      session.progress();
    }
    Session& session;
  };

  static asio::awaitable<void> serve_stream(std::shared_ptr<Session> self, std::shared_ptr<Stream> stream) {
    BusyGuard busy(*self);
    InFlight in_flight;
    try {
      // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
      Response response;
      // Kept until the answer is out: it holds the handlers' state.
      std::shared_ptr<const Router> router;
      router = self->routes_->load();
      if (stream->refused) {
        response = connection_error(431, *router, nullptr);
      } else {
        response = co_await dispatch_guarded(*router, stream->request);
      }
      if (stream->closed || self->dead_) co_return;
      if (worker_draining()) self->refuse_new_streams();
      const bool head_only = stream->request.method == kHead;
      auto body = std::move(response.stream);
      // A producer already attached is dropped: nothing of it may be sent.
      if (is_bodiless(response.status)) body.reset();
      if (!self->submit(*stream, response, body != nullptr && !head_only)) co_return;
      if (body && !head_only) co_await self->pump_until_cut(*stream, *body);
    } catch (...) {
      // Cancelled while the client left, or a failure of the stream itself:
      // either way the stream is over.
    }
  }

  bool submit(Stream& stream, const Response& response, bool streamed) {
    const std::string status = std::to_string(response.status);
    const std::string status_name(kStatus);
    std::vector<std::string> names;
    names.reserve(response.headers.size());
    std::vector<nghttp2_nv> nva;
    nva.reserve(response.headers.size() + 2);
    nva.push_back(make_nv(status_name, status));
    for (const auto& h : response.headers) {
      if (is_connection_header(h.name)) continue;
      names.push_back(to_lower(h.name));
      nva.push_back(make_nv(names.back(), h.value));
    }
    const bool bodiless = is_bodiless(response.status);
    const std::string length_name(kContentLength);
    const std::string length = std::to_string(response.body.size());
    if (!streamed && !bodiless) nva.push_back(make_nv(length_name, length));

    nghttp2_data_provider provider{};
    provider.read_callback = &Session::read_body;
    const bool has_body = streamed || (!bodiless && !response.body.empty() && stream.request.method != kHead);
    if (!streamed && has_body) {
      stream.out = response.body;
      stream.out_eof = true;
      waiting_for_client(stream);
    }
    const int rv =
        nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), has_body ? &provider : nullptr);
    if (!has_body) stream.response_done = true;
    wake_writer();
    return rv == 0;
  }

  // A shutdown's cut stops the pump through the stream's signal (no
  // coroutine waits on the cut per stream) and ends the stream like a
  // failure of its producer.
  asio::awaitable<void> pump_until_cut(Stream& stream, BodyStream& body) {
    CutHook cut(stream.cancel);
    if (!cut.cut()) co_await pump(stream, body, cut);
    if (!cut.cut()) co_return;
    body.cut();
    if (stream.closed || dead_) co_return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    wake_writer();
  }

  // Feeds a streamed body to the data provider one piece at a time: the next
  // piece is pulled once nghttp2 took the previous one, which it does only as
  // flow control and the socket allow. Once cut, it stops without touching
  // the stream: what a cancelled pull returns is the cut's, not the producer's.
  asio::awaitable<void> pump(Stream& stream, BodyStream& body, const CutHook& cut) {
    for (;;) {
      while (!stream.out.empty() && !stream.closed && !dead_ && !cut.cut()) {
        stream.consumed.expires_at(asio::steady_timer::time_point::max());
        co_await stream.consumed.async_wait(kUseTuple);
      }
      if (stream.closed || dead_ || cut.cut()) co_return;
      auto piece = co_await next_guarded(body);
      if (stream.closed || dead_ || cut.cut()) co_return;
      switch (piece.kind) {
        case BodyPiece::Kind::Data:
          if (piece.data.empty()) continue;
          stream.out = std::move(piece.data);
          stream.out_offset = 0;
          waiting_for_client(stream);
          break;
        case BodyPiece::Kind::End:
          stream.out_eof = true;
          break;
        case BodyPiece::Kind::Failure:
          nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
          wake_writer();
          co_return;
      }
      nghttp2_session_resume_data(session_, stream.id);
      wake_writer();
      if (stream.out_eof) co_return;
    }
  }

  // Bytes of the stream's answer wait for the client from now on.
  void waiting_for_client(Stream& stream) {
    stream.out_since = Clock::now();
    deadline_hint(stream.out_since + limits_.write_timeout);
  }

  // Room for a body's first bytes: what a stream's first window lets the
  // client send, or the announced length when smaller. Growing by doubling
  // from a first chunk instead would leave most bodies, and every stream an
  // attacker holds at its first window, with twice the memory they use.
  static std::size_t first_reserve(const Request& request) {
    std::size_t room = kFirstWindow;
    if (const auto* length = find_header(request.headers, kContentLength)) {
      std::size_t announced = 0;
      const auto* end = length->data() + length->size();
      if (std::from_chars(length->data(), end, announced).ptr == end) room = std::min(room, announced);
    }
    return room;
  }

  // ---- nghttp2 callbacks --------------------------------------------------

  static Session& of(void* user_data) { return *static_cast<Session*>(user_data); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& self = of(user_data);
    // After the GOAWAY nothing new is taken up; the client retries elsewhere.
    if (self.closing_) return 0;
    auto stream = std::make_shared<Stream>(self.socket_.get_executor(), frame->hd.stream_id);
    stream->request.version = 20;
    self.streams_[frame->hd.stream_id] = std::move(stream);
    self.progress();
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    auto& self = of(user_data);
    auto* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr || stream->dispatched) return 0;
    stream->header_bytes += namelen + valuelen + kHeaderFieldOverhead;
    ++stream->header_fields;
    if (stream->refused) {
      if (stream->header_bytes <= kRefusedListSlack * self.limits_.header_list_size) return 0;
      // nghttp2 resets the stream and only decompresses the rest of the
      // block, without checking or handing over its fields.
      log::debug(log::kServer, kHeadersReset, stream->id);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (stream->header_bytes > self.limits_.header_list_size || stream->header_fields > self.limits_.header_fields) {
      // The rest of the block is still decoded (the compression state is
      // the connection's) but nothing of it is kept.
      log::debug(log::kServer, kHeadersRefused, stream->id);
      stream->refused = true;
      Headers().swap(stream->request.headers);
      if (++self.violations_ >= self.limits_.header_violations) {
        self.calm_down();
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      return 0;
    }
    const auto n = view(name, namelen);
    const auto v = view(value, valuelen);
    auto& request = stream->request;
    if (n == kMethod) {
      request.method = std::string(v);
    } else if (n == kPath) {
      request.target = std::string(v);
    } else if (n == kAuthority) {
      if (find_header(request.headers, kHost) == nullptr) request.headers.push_back({std::string(kHost), std::string(v)});
    } else if (!n.empty() && n.front() != ':') {
      request.headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    auto& self = of(user_data);
    nghttp2_session_consume_connection(self.session_, len);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) {
      // A stream taken up by nobody (opened after the GOAWAY): dropped.
      nghttp2_session_consume_stream(self.session_, stream_id, len);
      return 0;
    }
    auto& stream = *it->second;
    auto& request = stream.request;
    if (stream.dispatched || request.body_status != BodyStatus::Complete) {
      // Dropped as it comes: the client may go on until it sees the answer.
      nghttp2_session_consume_stream(self.session_, stream_id, len);
      return 0;
    }
    self.progress();
    if (request.body.size() + len > kMaxRequestBody) {
      // Answered at once; the rest of the body is dropped as it comes.
      request.body_status = BodyStatus::TooLarge;
      request.body.clear();
      request.body.shrink_to_fit();
      stream.body_memory.release();
      nghttp2_session_consume_stream(self.session_, stream_id, len);
      self.dispatch(it->second);
      return 0;
    }
    if (request.body.empty()) request.body.reserve(first_reserve(request));
    request.body.append(view(data, len));
    // The budget counts what the bodies occupy, growth room included.
    const auto held = request.body.capacity();
    stream.body_memory.hold(held);
    self.body_held_ += held - stream.body_held;
    stream.body_held = held;
    stream.body_unacked += len;
    self.credit(stream);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto& self = of(user_data);
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    auto& stream = it->second;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !stream->headers_done) {
      stream->headers_done = true;
      if (!end_stream) {
        stream->body_deadline = Clock::now() + self.limits_.body_timeout;
        self.deadline_hint(stream->body_deadline);
      }
    }
    if (end_stream) stream->request_done = true;
    // A refused header list is answered at once, whether a body follows or not.
    if (end_stream || stream->refused) self.dispatch(stream);
    return 0;
  }

  // Every frame of an answer is progress. An answer that went out before the
  // client finished its request (body too large, header list refused) ends
  // the stream for the client as well.
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto& self = of(user_data);
    self.progress();
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
    auto* stream = self.find(frame->hd.stream_id);
    if (stream == nullptr) return 0;
    stream->response_done = true;
    if (!stream->request_done) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    auto& self = of(user_data);
    auto it = self.streams_.find(stream_id);
    if (it == self.streams_.end()) return 0;
    auto stream = std::move(it->second);
    self.streams_.erase(it);
    self.release_body(*stream);
    if (!stream->response_done) self.abandon(*stream);
    stream->closed = true;
    self.progress();
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    auto* stream = of(user_data).find(stream_id);
    if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const auto available = stream->out.size() - stream->out_offset;
    const auto n = std::min(length, available);
    if (n > 0) {
      std::memcpy(buf, stream->out.data() + stream->out_offset, n);
      stream->out_offset += n;
      if (stream->out_offset == stream->out.size()) {
        stream->out.clear();
        stream->out_offset = 0;
        stream->out_since = Clock::time_point::max();
        stream->consumed.cancel();
      } else {
        stream->out_since = Clock::now();
      }
    }
    if (stream->out.empty() && stream->out_eof) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  tcp::socket socket_;
  std::shared_ptr<const RouterSlot> routes_;
  const Http2Limits limits_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  asio::steady_timer write_wake_;
  asio::steady_timer watch_timer_;
  Clock::time_point armed_ = Clock::time_point::max();  // what the watchdog sleeps until
  FrameBoundaries frames_;
  Clock::time_point unfinished_since_;  // start of the frame or header block not yet complete
  Clock::time_point last_progress_;     // a stream opened, advanced (either way) or ended
  bool closing_ = false;                // GOAWAY queued, the socket closes soon
  bool goaway_sent_ = false;            // GOAWAY queued while draining; open streams go on
  Clock::time_point close_at_;
  std::size_t busy_ = 0;  // requests being handled or answered
  std::size_t body_held_ = 0;   // unfinished request bodies, for the budget
  std::size_t violations_ = 0;  // header lists refused so far
  bool stop_reading_ = false;   // ended for abuse: nothing more is read
  Clock::time_point writing_since_ = Clock::time_point::max();  // a socket write pending since
  bool dead_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, ReadBuffer buffer, std::shared_ptr<const RouterSlot> routes,
                                  Http2Limits limits) {
  auto session = std::make_shared<Session>(std::move(socket), std::move(routes), limits);
  co_await session->run(std::move(buffer));
}

asio::awaitable<void> serve_http2(tcp::socket socket, ReadBuffer buffer, std::shared_ptr<const Router> router,
                                  Http2Limits limits) {
  co_await serve_http2(std::move(socket), std::move(buffer), std::make_shared<RouterSlot>(std::move(router)), limits);
}

asio::awaitable<void> serve_http2(tcp::socket socket, ReadBuffer buffer, std::shared_ptr<const RouterSlot> routes,
                                  std::size_t body_budget) {
  Http2Limits limits;
  limits.body_budget = body_budget;
  co_await serve_http2(std::move(socket), std::move(buffer), std::move(routes), limits);
}

}  // namespace qf::net::detail
