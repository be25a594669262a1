/*
 * Spreads requests over the local servers and sets failing ones aside for a while. acquire() picks
 * a member and counts the request in flight on it, which release() has to undo. failed() and
 * succeeded() report how the member did and change the down_until and cooldown_secs that later
 * choices depend on. While a member is set aside, a probe coroutine keeps asking it and can
 * readmit it early.
 */
#include "pool/local_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "log/logging.hpp"
#include "pool/health.hpp"
#include "pool/member_choice.hpp"
#include "upstream/url_origin.hpp"

namespace qf::pool {
namespace {

constexpr std::string_view kMarkedDown = "Local pool: {} marked down for {}s ({})";
constexpr std::string_view kReadmitted = "Local pool: {} readmitted ({})";
constexpr std::string_view kProbeSucceeded = "probe answered";
constexpr std::string_view kAnswered = "answered a request";
constexpr std::string_view kGet = "GET";

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string url_origin(std::string_view url) {
  std::string scratch;
  return std::string(qf::url_origin(url, scratch));
}

std::shared_ptr<LocalPool> LocalPool::create(const LlmConfig& llm, std::shared_ptr<client::HttpClient> client,
                                             HealthHook on_health) {
  std::vector<Member> members;
  const auto add = [&](const std::string& url, std::uint32_t weight, const std::vector<std::string>& models) {
    // acquire() has room for kMaxMembers views, so endpoints past that number are dropped
    // silently.
    if (members.size() == kMaxMembers) return;
    // The probe keeps the user information a member's URL carries.
    const auto path = url.find('/', url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
    // With no slash after the host, path is npos and substr keeps the whole URL, so the probe path
    // is simply appended.
    std::string probe_url = url.substr(0, path) + llm.probe_path;
    // A weight of 0 becomes 1, since choose_member() multiplies loads by weights.
    members.push_back(Member{url, url_origin(url), std::move(probe_url), std::max<std::uint32_t>(weight, 1), models});
  };
  if (llm.endpoints.empty()) {
    add(llm.endpoint, 1, {});
  } else {
    for (const auto& endpoint : llm.endpoints) add(endpoint.url, endpoint.weight, endpoint.models);
  }
  // The private constructor rules out make_shared; shared ownership is needed for weak_from_this()
  // in start_probe().
  return std::shared_ptr<LocalPool>(new LocalPool(std::move(members), std::move(client), std::move(on_health)));
}

LocalPool::LocalPool(std::vector<Member> members, std::shared_ptr<client::HttpClient> client, HealthHook on_health)
    : members_(std::move(members)),
      states_(std::make_unique<MemberState[]>(members_.size())),
      client_(std::move(client)),
      on_health_(std::move(on_health)) {}

bool LocalPool::serves(std::size_t member, std::string_view model) const {
  const auto& models = members_[member].models;
  return models.empty() || std::find(models.begin(), models.end(), model) != models.end();
}

bool LocalPool::down(std::size_t member, std::int64_t now) const {
  return states_[member].down_until.load(std::memory_order_relaxed) > now;
}

std::optional<std::size_t> LocalPool::acquire(std::string_view model, Tried tried) {
  const std::size_t count = members_.size();
  // A pool of one skips the model list and the health check; it refuses only a request that has
  // already tried it.
  if (count == 1) {
    if ((tried & 1) != 0) return std::nullopt;
    states_[0].in_flight.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  const std::int64_t now = steady_now();
  std::array<MemberView, kMaxMembers> views{};
  bool any_up = false;
  for (std::size_t i = 0; i < count; ++i) {
    const bool open = serves(i, model) && (tried & (Tried{1} << i)) == 0;
    const bool up = open && !down(i, now);
    any_up = any_up || up;
    views[i] = MemberView{states_[i].in_flight.load(std::memory_order_relaxed), members_[i].weight, up};
  }
  // Cooldowns are ignored here but the model lists are not, so a model no member serves still gets
  // nullopt, as does a retry with no member up.
  if (!any_up && tried == 0) {
    for (std::size_t i = 0; i < count; ++i) views[i].eligible = serves(i, model);
  }
  const auto chosen =
      choose_member(std::span(views.data(), count), rotation_.fetch_add(1, std::memory_order_relaxed));
  if (chosen) states_[*chosen].in_flight.fetch_add(1, std::memory_order_relaxed);
  return chosen;
}

void LocalPool::release(std::size_t member) { states_[member].in_flight.fetch_sub(1, std::memory_order_relaxed); }

bool LocalPool::has_other(std::string_view model, Tried tried) const {
  if (members_.size() == 1) return false;
  const std::int64_t now = steady_now();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if ((tried & (Tried{1} << i)) == 0 && serves(i, model) && !down(i, now)) return true;
  }
  return false;
}

void LocalPool::failed(std::size_t member, const std::string& reason, const boost::asio::any_io_executor& executor) {
  if (members_.size() == 1) return;
  auto& state = states_[member];
  const std::int64_t now = steady_now();
  std::int64_t until = state.down_until.load();
  // Requests that were already on their way when it failed add nothing.
  if (until > now) return;
  // cooldown_secs outlives the cooldown itself, so a member that fails again before it has
  // answered a request gets 10 s after 5. A successful probe does not reset it.
  const auto cooldown = next_cooldown(std::chrono::seconds(state.cooldown_secs.load()));
  const std::int64_t next = now + std::chrono::duration_cast<std::chrono::nanoseconds>(cooldown).count();
  // When several workers report a failure at once, one wins the exchange and the others return, so
  // the cooldown grows once and one warning is logged.
  if (!state.down_until.compare_exchange_strong(until, next)) return;
  state.cooldown_secs.store(cooldown.count());
  log::warn(log::kServer, kMarkedDown, members_[member].origin, cooldown.count(), reason);
  if (on_health_) on_health_(members_[member].origin, false);
  start_probe(member, executor);
}

void LocalPool::succeeded(std::size_t member) {
  if (members_.size() == 1) return;
  auto& state = states_[member];
  if (state.cooldown_secs.load(std::memory_order_relaxed) != 0) state.cooldown_secs.store(0);
  // down_until stays nonzero after a cooldown runs out, so an answer after that still logs the
  // member and reports it as up.
  if (state.down_until.load(std::memory_order_relaxed) != 0) readmit(member, kAnswered);
}

void LocalPool::readmit(std::size_t member, std::string_view why) {
  std::int64_t until = states_[member].down_until.load();
  // Zero means already up. The exchange lets one of several callers report the change, and fails
  // if a new cooldown was set since the load.
  if (until == 0 || !states_[member].down_until.compare_exchange_strong(until, 0)) return;
  log::warn(log::kServer, kReadmitted, members_[member].origin, why);
  if (on_health_) on_health_(members_[member].origin, true);
}

void LocalPool::start_probe(std::size_t member, const boost::asio::any_io_executor& executor) {
  // Keeps it to one probe per member: true means another is still running.
  if (states_[member].probing.exchange(true)) return;
  boost::asio::co_spawn(executor, probe(weak_from_this(), member), boost::asio::detached);
}

boost::asio::awaitable<void> LocalPool::probe(std::weak_ptr<LocalPool> weak, std::size_t member) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kProbeInterval);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Locked only after the wait, so a sleeping probe does not keep the pool alive; from here the
    // lock holds it through the request below, which keeps state valid.
    auto pool = weak.lock();
    if (!pool) co_return;
    auto& state = pool->states_[member];
    if (!pool->down(member, steady_now())) {
      // The cooldown ran out: requests try it again. A failure that set it
      // aside in between found the probe still running, so look once more.
      state.probing.store(false);
      if (!pool->down(member, steady_now()) || state.probing.exchange(true)) co_return;
      continue;
    }
    client::Request request;
    request.method = std::string(kGet);
    request.url = pool->members_[member].probe_url;
    auto answer = co_await pool->client_->send(std::move(request));
    // A failed request or a status outside 2xx leads to another round. With quick answers, a 5 s
    // cooldown is probed at about 2 and 4 s, and the check at about 6 s finds it over.
    if (answer && (*answer)->status() >= 200 && (*answer)->status() <= 299) {
      pool->readmit(member, kProbeSucceeded);
      state.probing.store(false);
      co_return;
    }
  }
}

std::vector<MemberFigures> LocalPool::figures() const {
  std::vector<MemberFigures> out;
  const std::int64_t now = steady_now();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const std::int64_t until = states_[i].down_until.load(std::memory_order_relaxed);
    // 2500000000 ns left gives 2.5 s and a member shown as not up; a deadline already past gives
    // 0.
    const double left = until > now ? static_cast<double>(until - now) / 1e9 : 0.0;
    out.push_back({members_[i].origin, left == 0.0, states_[i].in_flight.load(std::memory_order_relaxed), left});
  }
  return out;
}

}  // namespace qf::pool
