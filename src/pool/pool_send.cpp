#include "pool/pool_send.hpp"

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <utility>

#include "pool/health.hpp"

namespace qf::pool {
namespace {

constexpr std::string_view kRetryFailure = "Local pool: {} failed before answering ({}), retrying on another member";
constexpr std::string_view kRetryStatus = "Local pool: {} answered {}, retrying on another member";
constexpr std::string_view kNoMember = "no local server serves model {}";
constexpr std::string_view kStatusReason = "status {}";

// The answer of a member, which stays counted in flight until its body has
// ended or failed (or it is dropped before): the count falls before the
// client can see the answer's end, so a client that asks right after finds
// the member idle. The pulls go straight to the member's answer, which
// reports its end.
class MemberResponse final : public client::Response {
 public:
  MemberResponse(std::unique_ptr<client::Response> inner, std::shared_ptr<LocalPool> pool, std::size_t member)
      : inner_(std::move(inner)), pool_(std::move(pool)), member_(member) {
    inner_->on_body_end([this] {
      release();
      body_ended();
    });
  }
  ~MemberResponse() override { release(); }
  MemberResponse(const MemberResponse&) = delete;
  MemberResponse& operator=(const MemberResponse&) = delete;

  unsigned status() const override { return inner_->status(); }
  const net::Headers& headers() const override { return inner_->headers(); }
  void drop_headers() override { inner_->drop_headers(); }
  boost::asio::awaitable<Expected<std::optional<std::string>, client::Failure>> next_chunk() override {
    return inner_->next_chunk();
  }
  bool ready() const override { return inner_->ready(); }
  boost::asio::awaitable<Expected<std::string, client::Failure>> read_all() override { return inner_->read_all(); }

 private:
  void release() {
    if (released_) return;
    released_ = true;
    pool_->release(member_);
  }

  std::unique_ptr<client::Response> inner_;
  std::shared_ptr<LocalPool> pool_;
  std::size_t member_;
  bool released_ = false;
};

// Releases a member's in-flight count unless an answer took it over.
struct Held {
  LocalPool* pool;
  std::size_t member;
  bool owned = true;
  ~Held() {
    if (owned) pool->release(member);
  }
};

client::Failure no_member(std::string_view model) {
  client::Failure failure;
  failure.connect = true;
  failure.message = fmt::format(kNoMember, model);
  return failure;
}

}  // namespace

boost::asio::awaitable<Expected<std::unique_ptr<client::Response>, client::Failure>> send_to_pool(
    std::shared_ptr<LocalPool> pool, client::HttpClient& client, client::Request request, std::string_view model,
    SendObserver& observer) {
  // A pool of one is today's single call: nothing to count or retry.
  if (pool->size() == 1) {
    request.url = pool->url(0);
    auto sent = co_await client.send(std::move(request));
    observer.reached(pool->url(0), !sent && sent.error().connect);
    co_return sent;
  }
  Tried tried = 0;
  for (;;) {
    const auto member = pool->acquire(model, tried);
    if (!member) co_return unexpected(no_member(model));
    Held held{pool.get(), *member};
    tried |= Tried{1} << *member;
    // The body is copied only while another member could still take it.
    const bool more = pool->has_other(model, tried);
    client::Request attempt;
    if (more) {
      attempt = request;
    } else {
      attempt = std::move(request);
    }
    attempt.url = pool->url(*member);
    auto sent = co_await client.send(std::move(attempt));
    observer.reached(pool->url(*member), !sent && sent.error().connect);
    if (!sent) {
      pool->failed(*member, sent.error().message, co_await boost::asio::this_coro::executor);
      if (!more || !pool->has_other(model, tried)) co_return sent;
      log::warn_with(observer.log_fields(), log::kServer, kRetryFailure, pool->origin(*member),
                     client::failure_chain(sent.error()));
      observer.retried();
      continue;
    }
    const unsigned status = (*sent)->status();
    if (is_server_failure(status)) {
      pool->failed(*member, fmt::format(kStatusReason, status), co_await boost::asio::this_coro::executor);
    } else {
      pool->succeeded(*member);
    }
    if (is_retryable_status(status) && more && pool->has_other(model, tried)) {
      log::warn_with(observer.log_fields(), log::kServer, kRetryStatus, pool->origin(*member), status);
      observer.retried();
      continue;
    }
    held.owned = false;
    co_return std::unique_ptr<client::Response>(std::make_unique<MemberResponse>(std::move(*sent), pool, *member));
  }
}

}  // namespace qf::pool
