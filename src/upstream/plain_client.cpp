#include "upstream/plain_client.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "http/write_at_once.hpp"
#include "upstream/failure.hpp"
#include "upstream/plain_pool.hpp"
#include "upstream/response_head.hpp"
#include "upstream/transfer.hpp"
#include "upstream/whole_body.hpp"

namespace qf::client {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// curl's texts for the same faults (7.88), so that logs and error bodies do
// not depend on the engine.
constexpr auto kConnectFailed = "Failed to connect to {} port {} after {} ms: {}";
constexpr auto kResolveFailed = "Could not resolve host: {}";
constexpr auto kResolveTimedOut = "Resolving timed out after {} milliseconds";
constexpr auto kConnectTimedOut = "Connection timed out after {} milliseconds";
constexpr auto kTimedOut = "Operation timed out after {} milliseconds with {} bytes received";
constexpr auto kTimedOutOf = "Operation timed out after {} milliseconds with {} out of {} bytes received";
constexpr auto kRecvFailure = "Recv failure: {}";
constexpr auto kSendFailure = "Send failure: {}";
constexpr auto kEmptyReply = "Empty reply from server";
constexpr auto kClosedWithBytes = "transfer closed with {} bytes remaining to read";
constexpr auto kClosedChunked = "transfer closed with outstanding read data remaining";
constexpr auto kBadChunk = "Illegal or missing hexadecimal sequence in chunked-encoding";
constexpr auto kNotOnIoContext = "the HTTP client must be used from a coroutine running on an io_context";
// The body parser is fed a head of our own carrying only the framing.
constexpr std::string_view kFramingHead = "HTTP/1.1 200 OK\r\n";
constexpr std::string_view kChunkedHeader = "Transfer-Encoding: chunked\r\n";
constexpr auto kLengthHeader = "Content-Length: {}\r\n";

// curl's default receive buffer; Request::receive_buffer overrides it.
constexpr std::size_t kDefaultPiece = 16 * 1024;
// What one read takes when a read that filled its room says more is waiting.
// It is taken only while bytes are there to read, so no idle connection
// keeps it.
constexpr std::size_t kBurstRead = 16 * 1024;
// What curl accepts in a response head (its texts name the figure).
constexpr std::size_t kHeaderLimit = 300 * 1024;
constexpr int kKeepAliveIntervalSecs = 15;

bool is_localhost(std::string_view host) {
  constexpr std::string_view kLocal = "localhost";
  constexpr std::string_view kLocalDomain = ".localhost";
  return host == kLocal || (host.size() > kLocalDomain.size() && host.ends_with(kLocalDomain));
}

long millis_since(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class PlainExchange final : public Response {
 public:
  enum class Step { Done, Retry, Failed };

  PlainExchange(std::shared_ptr<PlainPool> pool, const Settings& settings, std::shared_ptr<ReadBudget> budget,
                std::string url, PlainUrl plain, bool head_request, std::size_t receive_buffer)
      : pool_(std::move(pool)),
        budget_(std::move(budget)),
        url_(std::move(url)),
        plain_(std::move(plain)),
        total_timeout_(settings.total_timeout),
        connect_timeout_(settings.connect_timeout),
        idle_timeout_(settings.idle_timeout),
        keepalive_idle_(settings.keepalive_idle),
        max_read_all_bytes_(settings.max_read_all_bytes),
        piece_(receive_buffer ? receive_buffer : kDefaultPiece),
        head_request_(head_request) {}

  ~PlainExchange() override { close_connection(); }

  // `head` and `body` are released once they cannot be sent again.
  asio::awaitable<std::optional<Failure>> run(std::string& head, std::optional<std::string>& body) {
    start_ = Clock::now();
    deadline_ = start_ + total_timeout_;
    conn_ = pool_->take(plain_.origin);
    for (int attempt = 0;; ++attempt) {
      if (!conn_) {
        if (!co_await connect()) co_return std::move(failure_);
      } else {
        connected_ = true;
        PlainConnection::arm(conn_, deadline_);
      }
      const bool reused = conn_->reused;
      const Step step = co_await exchange_head(head, body);
      if (step == Step::Done) co_return std::nullopt;
      // The upstream closed an idle connection we had not seen close yet.
      if (step == Step::Retry && reused && attempt == 0) {
        close_connection();
        conn_.reset();
        failure_.reset();
        continue;
      }
      co_return std::move(failure_);
    }
  }

  unsigned status() const override { return head_.status; }
  const net::Headers& headers() const override { return head_.headers; }
  void drop_headers() override { net::Headers().swap(head_.headers); }
  bool ready() const override { return !pending_.empty() || done_ || failure_.has_value(); }

  asio::awaitable<Expected<std::optional<std::string>, Failure>> next_chunk() override {
    while (pending_.empty() && !done_ && !failure_) co_await fill_body();
    if (!pending_.empty()) co_return std::optional<std::string>(std::exchange(pending_, {}));
    body_ended();
    if (failure_) co_return unexpected(*failure_);
    co_return std::optional<std::string>();
  }

  asio::awaitable<Expected<std::string, Failure>> read_all() override {
    return read_whole([this] { return next_chunk(); },
                      [this] {
                        close_connection();
                        body_ended();
                      },
                      max_read_all_bytes_, *budget_);
  }

 private:
  // A cancelled operation (not one our own deadline ended): the exchange is
  // abandoned the way every cancelled Asio operation ends.
  void rethrow_if_cancelled(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted && !(conn_ && conn_->expired)) {
      close_connection();
      throw boost::system::system_error(ec);
    }
  }

  void fail(CURLcode code, std::string detail, long os_error = 0) {
    close_connection();
    failure_ = make_failure(FailureFacts{
        .code = code,
        .head_done = head_done_,
        .connected = connected_,
        .url = url_,
        .detail = std::move(detail),
        .os_error = os_error,
    });
  }

  void fail_timeout() {
    const long elapsed = millis_since(start_);
    if (!connected_ && !resolving_ && start_ + connect_timeout_ < deadline_) {
      // The connect time-out, not the whole exchange's, ran out.
      fail(CURLE_OPERATION_TIMEDOUT,
           fmt::format(kConnectFailed, plain_.host, plain_.port, elapsed, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)),
           ETIMEDOUT);
    } else if (!connected_) {
      fail(CURLE_OPERATION_TIMEDOUT, resolving_ ? fmt::format(kResolveTimedOut, elapsed)
                                                : fmt::format(kConnectTimedOut, elapsed));
    } else if (head_done_ && head_.content_length) {
      fail(CURLE_OPERATION_TIMEDOUT, fmt::format(kTimedOutOf, elapsed, received_, *head_.content_length));
    } else {
      fail(CURLE_OPERATION_TIMEDOUT, fmt::format(kTimedOut, elapsed, received_));
    }
  }

  void close_connection() {
    if (!conn_) return;
    conn_->disarm();
    conn_->close();
  }

  asio::awaitable<bool> connect() {
    connected_ = false;
    conn_ = std::make_shared<PlainConnection>(pool_->context());
    conn_->origin = plain_.origin;
    PlainConnection::arm(conn_, std::min(deadline_, start_ + connect_timeout_));

    PlainPool::Endpoints endpoints;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(plain_.host, ec);
    if (!ec) {
      endpoints.emplace_back(address, plain_.port);
    } else if (is_localhost(plain_.host)) {
      // As curl: the name is never looked up, and IPv6 is tried first.
      endpoints.emplace_back(asio::ip::address_v6::loopback(), plain_.port);
      endpoints.emplace_back(asio::ip::address_v4::loopback(), plain_.port);
    } else if (const auto* cached = pool_->resolved(plain_.origin)) {
      endpoints = *cached;
    } else {
      resolving_ = true;
      conn_->resolver.emplace(pool_->context());
      auto [rec, results] = co_await conn_->resolver->async_resolve(
          plain_.host, std::to_string(plain_.port), tcp::resolver::flags(), asio::as_tuple(asio::use_awaitable));
      conn_->resolver.reset();
      rethrow_if_cancelled(rec);
      if (conn_->expired) {
        fail_timeout();
        co_return false;
      }
      resolving_ = false;
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
      if (rec || endpoints.empty()) {
        fail(CURLE_COULDNT_RESOLVE_HOST, fmt::format(kResolveFailed, plain_.host));
        co_return false;
      }
      pool_->remember(plain_.origin, endpoints);
    }

    long last_error = 0;
    for (const auto& endpoint : endpoints) {
      boost::system::error_code oec;
      conn_->socket.open(endpoint.protocol(), oec);
      if (oec) {
        last_error = oec.value();
        continue;
      }
      auto [cec] = co_await conn_->socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      if (!cec) {
        connected_ = true;
        break;
      }
      rethrow_if_cancelled(cec);
      if (conn_->expired) {
        fail_timeout();
        co_return false;
      }
      last_error = cec.value();
      conn_->close();
    }
    if (!connected_) {
      fail(CURLE_COULDNT_CONNECT,
           fmt::format(kConnectFailed, plain_.host, plain_.port, millis_since(start_),
                       curl_easy_strerror(CURLE_COULDNT_CONNECT)),
           last_error);
      co_return false;
    }
    boost::system::error_code ignored;
    conn_->socket.set_option(tcp::no_delay(true), ignored);
    conn_->socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // Lets a pull take what already arrived without waiting (see drain).
    conn_->socket.non_blocking(true, ignored);
    const int idle = static_cast<int>(keepalive_idle_.count());
    const int interval = kKeepAliveIntervalSecs;
    ::setsockopt(conn_->socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(conn_->socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    PlainConnection::arm(conn_, deadline_);
    co_return true;
  }

  asio::awaitable<Step> exchange_head(std::string& head, std::optional<std::string>& body) {
    const bool reused = conn_->reused;
    // Head and body in one gathered write.
    std::array<asio::const_buffer, 2> out{asio::buffer(head), body ? asio::buffer(*body) : asio::const_buffer()};
    auto [wec, written] = co_await net::write_at_once(conn_->socket, conn_->socket, out);
    (void)written;
    if (wec) {
      rethrow_if_cancelled(wec);
      if (conn_->expired) {
        fail_timeout();
        co_return Step::Failed;
      }
      fail(CURLE_SEND_ERROR, fmt::format(kSendFailure, wec.message()), wec.value());
      co_return reused ? Step::Retry : Step::Failed;
    }
    // Only a request written on a reused connection is ever sent again. A
    // slow upstream can take seconds to answer; many waiting streams would
    // otherwise each hold their whole conversation until then.
    if (!reused) {
      std::string().swap(head);
      body.reset();
    }

    auto& buffer = conn_->buffer;
    for (;;) {
      const auto bytes = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto parsed = parse_response_head(bytes, kHeaderLimit);
      if (parsed.state == HeadParse::State::Failed) {
        fail(parsed.code, std::move(parsed.detail));
        co_return Step::Failed;
      }
      if (parsed.state == HeadParse::State::Done) {
        buffer.consume(parsed.consumed);
        head_ = std::move(parsed.head);
        break;
      }
      auto [ec, n] = co_await conn_->socket.async_read_some(buffer.prepare(piece_), asio::as_tuple(asio::use_awaitable));
      buffer.commit(n);
      last_read_full_ = n == piece_;
      if (!ec) continue;
      rethrow_if_cancelled(ec);
      if (conn_->expired) {
        fail_timeout();
        co_return Step::Failed;
      }
      const bool nothing = buffer.size() == 0;
      if (ec == asio::error::eof && !nothing) {
        // curl ends such an exchange without a code of its own.
        fail(CURLE_OK, "");
      } else if (ec == asio::error::eof) {
        fail(CURLE_GOT_NOTHING, kEmptyReply);
      } else {
        fail(CURLE_RECV_ERROR, fmt::format(kRecvFailure, std::strerror(ec.value())), ec.value());
      }
      const bool closed = ec == asio::error::eof || ec == asio::error::connection_reset;
      co_return nothing && closed && reused ? Step::Retry : Step::Failed;
    }

    if (head_.status < 200) co_return Step::Done;  // 101: the caller fails it
    head_done_ = true;
    const bool no_body = head_request_ || head_.status == 204 || head_.status == 304;
    if (no_body) {
      finish();
      co_return Step::Done;
    }
    std::string framing(kFramingHead);
    if (head_.chunked) {
      framing += kChunkedHeader;
    } else if (head_.content_length) {
      framing += fmt::format(kLengthHeader, *head_.content_length);
    }
    framing += "\r\n";
    body_.emplace();
    body_->eager(true);
    body_->body_limit(boost::none);
    boost::system::error_code ec;
    body_->put(asio::buffer(framing), ec);
    parse_body();
    drain();
    co_return Step::Done;
  }

  // Parses what the connection's buffer holds into `pending_`; reads nothing.
  void parse_body() {
    auto& buffer = conn_->buffer;
    if (buffer.size() > 0 && !failure_) {
      buffer.consume(parse_body_bytes(static_cast<const char*>(buffer.data().data()), buffer.size()));
    }
    if (!failure_ && body_->is_done()) finish();
  }

  // Parses `size` bytes at `data` into `pending_`; the count the parser took
  // (it keeps back a framing line that is not whole yet).
  std::size_t parse_body_bytes(const char* data, std::size_t size) {
    std::size_t taken = 0;
    while (!body_->is_done() && taken < size) {
      const std::size_t available = size - taken;
      const std::size_t before = pending_.size();
      pending_.resize(before + available);
      auto& sink = body_->get().body();
      sink.data = pending_.data() + before;
      sink.size = available;
      sink.more = true;
      boost::system::error_code ec;
      const std::size_t used = body_->put(asio::const_buffer(data + taken, available), ec);
      taken += used;
      const std::size_t produced = available - sink.size;
      pending_.resize(before + produced);
      received_ += produced;
      if (ec == http::error::need_more) break;
      if (ec && ec != http::error::need_buffer) {
        fail(CURLE_RECV_ERROR, kBadChunk);
        break;
      }
      if (used == 0 && produced == 0) break;
    }
    return taken;
  }

  asio::awaitable<void> fill_body() {
    if (!conn_->socket.is_open()) {
      if (conn_->expired) {
        fail_timeout();
      } else {
        fail(CURLE_RECV_ERROR, fmt::format(kRecvFailure, std::strerror(EBADF)), EBADF);
      }
      co_return;
    }
    auto [ec, n] = co_await conn_->socket.async_read_some(conn_->buffer.prepare(piece_),
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) rethrow_if_cancelled(ec);
    last_read_full_ = !ec && n == piece_;
    if (on_body_read(ec, n)) drain();
  }

  // Takes what the socket already holds, up to what the curl engine buffers:
  // a pull hands over everything received so far, as it does there. A read
  // that did not fill its room emptied the socket: nothing is tried then
  // (a receive that would only say "nothing yet"). These reads go through
  // one buffer per thread and the parser takes the bytes there: the
  // connection keeps only what it has not taken (a framing line cut in
  // two), never a burst's room, which would be allocated and freed again
  // on every stream.
  void drain() {
    auto& burst = burst_room();
    while (last_read_full_ && conn_ && !done_ && !failure_ && pending_.size() < Transfer::kMaxBuffered) {
      boost::system::error_code ec;
      const std::size_t n = conn_->socket.read_some(asio::buffer(burst), ec);
      last_read_full_ = !ec && n == burst.size();
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (!on_burst_read(ec, burst.data(), n)) break;
    }
    last_read_full_ = false;
    // A stream that now waits keeps no more room than its reads take.
    if (conn_ && conn_->buffer.size() == 0 && conn_->buffer.capacity() > piece_) conn_->buffer.shrink_to_fit();
  }

  static std::array<char, kBurstRead>& burst_room() {
    thread_local std::array<char, kBurstRead> room;
    return room;
  }

  // A read into the thread's burst buffer: parsed where it lies unless the
  // connection still holds bytes the parser left, whose tail it completes.
  // drain() reads only while the body is unfinished (a finished one has
  // given the connection back or closed it).
  bool on_burst_read(const boost::system::error_code& ec, const char* data, std::size_t n) {
    if (n > 0) {
      auto& buffer = conn_->buffer;
      std::size_t taken = 0;
      if (buffer.size() == 0) taken = parse_body_bytes(data, n);
      if (taken < n && !failure_) {
        const auto rest = n - taken;
        asio::buffer_copy(buffer.prepare(rest), asio::const_buffer(data + taken, rest));
        buffer.commit(rest);
      }
    }
    return on_body_read(ec, 0);
  }

  // One read's outcome while reading the body; false once the body ended or failed.
  bool on_body_read(const boost::system::error_code& ec, std::size_t n) {
    conn_->buffer.commit(n);
    if (ec == asio::error::eof) {
      boost::system::error_code eof;
      body_->put_eof(eof);
      if (!eof) {
        finish();
      } else if (head_.chunked) {
        fail(CURLE_PARTIAL_FILE, kClosedChunked);
      } else {
        fail(CURLE_PARTIAL_FILE, fmt::format(kClosedWithBytes, body_->content_length_remaining().value_or(0)));
      }
      return false;
    }
    if (ec) {
      if (conn_->expired) {
        fail_timeout();
      } else {
        fail(CURLE_RECV_ERROR, fmt::format(kRecvFailure, std::strerror(ec.value())), ec.value());
      }
      return false;
    }
    parse_body();
    return !done_ && !failure_;
  }

  // The body is complete: the connection goes back to the pool when the
  // answer allows another exchange on it.
  void finish() {
    done_ = true;
    conn_->disarm();
    const bool framed = head_request_ || head_.chunked || head_.content_length || head_.status == 204 ||
                        head_.status == 304;
    if (head_.keep_alive && framed && conn_->buffer.size() == 0 && !conn_->expired && !pool_->is_shut_down()) {
      // An idle connection keeps no more room than its exchanges read into.
      if (conn_->buffer.capacity() > piece_) conn_->buffer.shrink_to_fit();
      pool_->give_back(std::move(conn_), idle_timeout_);
    } else {
      conn_->close();
    }
    conn_.reset();
  }

  std::shared_ptr<PlainPool> pool_;
  std::shared_ptr<ReadBudget> budget_;
  std::string url_;
  PlainUrl plain_;
  std::chrono::seconds total_timeout_;
  std::chrono::seconds connect_timeout_;
  std::chrono::seconds idle_timeout_;
  std::chrono::seconds keepalive_idle_;
  std::size_t max_read_all_bytes_;
  std::size_t piece_;
  // The last read filled its room: more may be waiting in the socket.
  bool last_read_full_ = false;
  bool head_request_;

  std::shared_ptr<PlainConnection> conn_;
  Clock::time_point start_;
  Clock::time_point deadline_;
  bool resolving_ = false;
  bool connected_ = false;
  bool head_done_ = false;
  bool done_ = false;
  ResponseHead head_;
  std::optional<http::response_parser<http::buffer_body>> body_;
  std::string pending_;
  std::uint64_t received_ = 0;
  std::optional<Failure> failure_;
};

// The pool lookup locks the io_context's service registry; remember the last
// one per thread (the common case: one io_context per worker thread).
std::shared_ptr<PlainPool> pool_for(asio::io_context& ioc) {
  thread_local asio::io_context* cached_context = nullptr;
  thread_local std::weak_ptr<PlainPool> cached_pool;
  if (cached_context == &ioc) {
    if (auto pool = cached_pool.lock(); pool && !pool->is_shut_down() && &pool->context() == &ioc) return pool;
  }
  auto pool = PlainPool::of(ioc);
  cached_context = &ioc;
  cached_pool = pool;
  return pool;
}

}  // namespace

asio::awaitable<Expected<std::unique_ptr<Response>, Failure>> send_plain(const Settings& settings,
                                                                         std::shared_ptr<ReadBudget> budget,
                                                                         Request request, PlainUrl url) {
  auto executor = co_await asio::this_coro::executor;
  auto* io_executor = executor.target<asio::io_context::executor_type>();
  if (!io_executor) co_return unexpected(setup_failure(request.url, kNotOnIoContext));
  std::string head = request_head(request, url);
  auto exchange = std::make_unique<PlainExchange>(pool_for(io_executor->context()), settings, std::move(budget), std::move(request.url),
                                                  std::move(url), request.method == "HEAD", request.receive_buffer);
  if (sends_body(request) && !request.body) request.body.emplace();
  if (auto failure = co_await exchange->run(head, request.body)) co_return unexpected(std::move(*failure));
  if (exchange->status() < 200) co_return unexpected(interim_status_failure(exchange->status()));
  co_return std::unique_ptr<Response>(std::move(exchange));
}

}  // namespace qf::client
