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
#include "upstream/read_budget.hpp"
#include "upstream/transfer.hpp"

namespace qf::client {

namespace asio = boost::asio;

namespace {

constexpr auto kInitFailed = "failed to initialise the HTTP client library: {}";
constexpr auto kBodyTooLarge = "response body larger than {} bytes";
constexpr auto kBudgetSpent = "response bodies being read hold more than {} bytes";
constexpr auto kInterimStatus = "invalid response status {} (not a final answer)";
constexpr auto kNotOnIoContext = "the HTTP client must be used from a coroutine running on an io_context";

// Waits for the transfer's next event; a cancelled wait drops the transfer.
asio::awaitable<void> next_event(Transfer& transfer) {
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
    if (transfer_->has_body_bytes()) co_return std::optional<std::string>(transfer_->take_body_bytes());
    if (!transfer_->succeeded()) co_return unexpected(transfer_->failure());
    co_return std::optional<std::string>();
  }

  asio::awaitable<Expected<std::string, Failure>> read_all() override {
    std::string body;
    // What this read took from the shared budget goes back however it ends
    // (the body then belongs to the caller, or the read failed).
    struct Taken {
      ReadBudget& budget;
      std::size_t bytes = 0;
      ~Taken() { budget.give(bytes); }
    } taken{*budget_};
    for (;;) {
      auto chunk = co_await next_chunk();
      if (!chunk) co_return unexpected(std::move(chunk).error());
      if (!chunk->has_value()) co_return body;
      const std::size_t size = (*chunk)->size();
      if (size > max_read_all_bytes_ - body.size()) {
        co_return unexpected(body_failure(fmt::format(kBodyTooLarge, max_read_all_bytes_)));
      }
      if (!budget_->take(size)) co_return unexpected(body_failure(fmt::format(kBudgetSpent, budget_->limit())));
      taken.bytes += size;
      body += **chunk;
    }
  }

 private:
  Failure body_failure(std::string message) {
    transfer_->drop();
    Failure failure;
    failure.body = true;
    failure.message = std::move(message);
    failure.debug = failure.message;
    return failure;
  }

  std::unique_ptr<Transfer> transfer_;
  std::size_t max_read_all_bytes_;
  std::shared_ptr<ReadBudget> budget_;
};

// An interim status (1xx, 101 included) as the final answer: nothing a
// client could be given, so the exchange failed.
Failure interim_status_failure(Transfer& transfer) {
  transfer.drop();
  Failure failure;
  failure.decode = true;
  failure.message = fmt::format(kInterimStatus, transfer.status());
  failure.debug = failure.message;
  return failure;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(Settings settings)
      : HttpClient(settings), budget_(std::make_shared<ReadBudget>(settings.max_read_all_total_bytes)) {}

  asio::awaitable<Expected<std::unique_ptr<Response>, Failure>> send(Request request) override {
    auto executor = co_await asio::this_coro::executor;
    auto* io_executor = executor.target<asio::io_context::executor_type>();
    if (!io_executor) co_return unexpected(setup_failure(request.url, kNotOnIoContext));

    auto engine = engine_for(io_executor->context());
    auto transfer = std::make_unique<Transfer>(engine, settings_, std::move(request));
    if (!transfer->tls_origin().empty()) transfer->set_admitted(co_await engine->gate().admit(transfer->tls_origin()));
    if (auto failure = transfer->start()) co_return unexpected(std::move(*failure));
    while (!transfer->head_done() && !transfer->finished()) co_await next_event(*transfer);
    if (!transfer->head_done()) co_return unexpected(transfer->failure());
    if (transfer->status() < 200) co_return unexpected(interim_status_failure(*transfer));
    co_return std::unique_ptr<Response>(
        std::make_unique<ResponseImpl>(std::move(transfer), settings_.max_read_all_bytes, budget_));
  }

 private:
  // The engine lookup locks the io_context's service registry; remember the
  // last one per thread (the common case: one io_context per worker thread).
  static std::shared_ptr<Engine> engine_for(asio::io_context& ioc) {
    thread_local asio::io_context* cached_context = nullptr;
    thread_local std::weak_ptr<Engine> cached_engine;
    if (cached_context == &ioc) {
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
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_ALL); });
  if (init_result != CURLE_OK) return unexpected(fmt::format(kInitFailed, curl_easy_strerror(init_result)));
  return std::shared_ptr<HttpClient>(std::make_shared<CurlHttpClient>(settings));
}

}  // namespace qf::client
