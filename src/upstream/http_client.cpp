/*
 * Sends a request over one of two routes, send_plain or a curl transfer, and hands back a Response
 * whose body is pulled in chunks or read whole. On the curl route send_curl finds the io_context's
 * engine, starts a Transfer and waits for its events until the response head is in; ResponseImpl
 * then owns the transfer, and the caller's pulls do the waiting. The client and its curl responses
 * share one ReadBudget. create initialises curl before it makes a client.
 */
#include "upstream/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>

#include <mutex>

#include "upstream/engine.hpp"
#include "upstream/failure.hpp"
#include "upstream/plain_client.hpp"
#include "upstream/plain_request.hpp"
#include "upstream/proxy_env.hpp"
#include "upstream/read_budget.hpp"
#include "upstream/transfer.hpp"
#include "upstream/whole_body.hpp"

namespace qf::client {

namespace asio = boost::asio;

namespace {

constexpr auto kInitFailed = "failed to initialise the HTTP client library: {}";
constexpr auto kNotOnIoContext = "the HTTP client must be used from a coroutine running on an io_context";

// Waits for the transfer's next event; a cancelled wait drops the transfer.
asio::awaitable<void> next_event(Transfer& transfer) {
  // as_tuple returns the error as a value instead of throwing it, which leaves room to drop the
  // transfer first.
  auto [ec] = co_await transfer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    transfer.drop();
    throw boost::system::system_error(ec);
  }
}

class ResponseImpl final : public Response {
 public:
  ResponseImpl(std::unique_ptr<Transfer> transfer, std::size_t max_read_all_bytes,
               std::shared_ptr<ReadBudget> budget)
      : transfer_(std::move(transfer)), max_read_all_bytes_(max_read_all_bytes), budget_(std::move(budget)) {}

  unsigned status() const override { return transfer_->status(); }
  const net::Headers& headers() const override { return transfer_->headers(); }

  void drop_headers() override { transfer_->drop_headers(); }
  // The same test that ends the wait in next_chunk: when this is true, next_chunk gets past its
  // loop without suspending.
  bool ready() const override { return transfer_->has_body_bytes() || transfer_->finished(); }

  asio::awaitable<Expected<std::optional<std::string>, Failure>> next_chunk() override {
    // Waits in place rather than through next_event: a stream pulls once per
    // event, and each nested coroutine is an allocation.
    while (!transfer_->has_body_bytes() && !transfer_->finished()) {
      auto [ec] = co_await transfer_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        transfer_->drop();
        throw boost::system::system_error(ec);
      }
    }
    // Buffered bytes go out before the outcome is looked at. If a transfer fails with data still
    // waiting, the caller first gets that data and meets the failure on a later call; an empty
    // optional marks a clean end.
    if (transfer_->has_body_bytes()) co_return std::optional<std::string>(transfer_->take_body_bytes());
    body_ended();
    if (!transfer_->succeeded()) co_return unexpected(transfer_->failure());
    co_return std::optional<std::string>();
  }

  asio::awaitable<Expected<std::string, Failure>> read_all() override {
    // Both callbacks capture this, so the response must outlive the returned awaitable. The first
    // pulls chunks, the second gives up the transfer.
    return read_whole([this] { return next_chunk(); },
                      [this] {
                        transfer_->drop();
                        body_ended();
                      },
                      max_read_all_bytes_, *budget_);
  }

 private:
  std::unique_ptr<Transfer> transfer_;
  std::size_t max_read_all_bytes_;
  // Shared ownership lets a response outlive the client that made it.
  std::shared_ptr<ReadBudget> budget_;
};

class HttpClientImpl final : public HttpClient {
 public:
  explicit HttpClientImpl(Settings settings)
      : HttpClient(settings), budget_(std::make_shared<ReadBudget>(settings.max_read_all_total_bytes)) {}

  asio::awaitable<Expected<std::unique_ptr<Response>, Failure>> send(Request request) override {
    if (settings_.engine != EngineChoice::Curl) {
      // plain_url only reads the request, so it is still intact for send_curl when no plain URL
      // comes back.
      if (auto plain = plain_url(request)) return send_plain(settings_, budget_, std::move(request), std::move(*plain));
    }
    return send_curl(std::move(request));
  }

 private:
  // The request taken apart for the plain engine, or empty when it stays on curl.
  std::optional<PlainUrl> plain_url(const Request& request) const {
    auto url = parse_plain_url(request.url);
    if (!url || !plain_headers(request)) return std::nullopt;
    // Only Auto gives way to a proxy; another setting that gets this far keeps the plain route
    // without looking at the proxy variables.
    if (settings_.engine == EngineChoice::Auto && proxy_applies(ProxyEnvironment::current(), url->host)) {
      return std::nullopt;
    }
    return url;
  }

  asio::awaitable<Expected<std::unique_ptr<Response>, Failure>> send_curl(Request request) {
    auto executor = co_await asio::this_coro::executor;
    // The target is null unless the coroutine's executor is exactly an io_context executor; one
    // wrapped in a strand, for example, ends in the setup failure.
    auto* io_executor = executor.target<asio::io_context::executor_type>();
    if (!io_executor) co_return unexpected(setup_failure(request.url, kNotOnIoContext));
    auto engine = engine_for(io_executor->context());
    auto transfer = std::make_unique<Transfer>(engine, settings_, std::move(request));
    // Admission is awaited before start, so a transfer with a TLS origin does not begin until the
    // gate answers. An empty origin skips the gate.
    if (!transfer->tls_origin().empty()) transfer->set_admitted(co_await engine->gate().admit(transfer->tls_origin()));
    if (auto failure = transfer->start()) co_return unexpected(std::move(*failure));
    while (!transfer->head_done() && !transfer->finished()) co_await next_event(*transfer);
    // Finished without a head means failure. When the head did arrive, a transfer that has already
    // ended still becomes a response, and a body error shows up through next_chunk.
    if (!transfer->head_done()) co_return unexpected(transfer->failure());
    // A status such as 101 is no final answer, so the transfer is dropped and the caller gets a
    // failure instead of a response.
    if (transfer->status() < 200) {
      transfer->drop();
      co_return unexpected(interim_status_failure(transfer->status()));
    }
    co_return std::unique_ptr<Response>(
        std::make_unique<ResponseImpl>(std::move(transfer), settings_.max_read_all_bytes, budget_));
  }

  // The engine lookup locks the io_context's service registry; remember the
  // last one per thread (the common case: one io_context per worker thread).
  static std::shared_ptr<Engine> engine_for(asio::io_context& ioc) {
    thread_local asio::io_context* cached_context = nullptr;
    // Weak, so that the cache does not keep an engine alive after its io_context is gone.
    thread_local std::weak_ptr<Engine> cached_engine;
    if (cached_context == &ioc) {
      // The address alone proves little, as a new io_context may be placed where an old one stood.
      // The engine must also still exist, not be shut down and belong to this context; otherwise
      // it is looked up again.
      if (auto engine = cached_engine.lock(); engine && !engine->is_shut_down() && &engine->context() == &ioc) {
        return engine;
      }
    }
    auto engine = Engine::of(ioc);
    cached_context = &ioc;
    cached_engine = engine;
    return engine;
  }

  std::shared_ptr<ReadBudget> budget_;
};

}  // namespace

Expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(Settings settings) {
  static std::once_flag once;
  static CURLcode init_result = CURLE_OK;
  // Runs once per process and the result is kept, so after a failed initialisation each later
  // create returns the same error without another try.
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_ALL); });
  if (init_result != CURLE_OK) return unexpected(fmt::format(kInitFailed, curl_easy_strerror(init_result)));
  // The proxy variables are read once, when the first client is made.
  ProxyEnvironment::current();
  return std::shared_ptr<HttpClient>(std::make_shared<HttpClientImpl>(settings));
}

}  // namespace qf::client
