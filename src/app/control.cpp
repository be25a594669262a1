/*
 * Waits for process signals on one io_context and turns them into configuration reloads or an
 * orderly stop. A reload prepares everything first and hands the listener its new router last, so
 * on a failure the listener keeps the old one. The first stop signal moves control from the run
 * loop to the drain, where a second coroutine takes over the signal set and shares the hurried_
 * flag with the waiting one. Both run on the single thread that called serve_until_stopped, so the
 * flag needs no lock.
 */
#include "app/control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>

#include "error/text_util.hpp"
#include "log/logging.hpp"
#include "proxy/reload.hpp"

namespace qf::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReloaded = "Configuration reloaded from: {}";
constexpr std::string_view kReloadFailed = "Configuration not reloaded, the running one stays: {}";
constexpr std::string_view kRestartNeeded = "Configuration not reloaded: {} changed, a restart is needed";
constexpr std::string_view kReloadWhileDraining = "Configuration not reloaded: shutting down";
constexpr std::string_view kDrainStart = "Shutting down: stopped accepting connections (in_flight={} grace={}s)";
constexpr std::string_view kHurried = "Second stop signal: cutting what is in flight now (in_flight={})";
constexpr std::string_view kDrainEnd = "Shutdown complete (cut={} elapsed={:.1f}s)";
constexpr std::string_view kListSeparator = ", ";

// Errors come back as the first tuple element instead of being thrown, so a cancelled wait can end
// a coroutine quietly.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// How often the drain looks at the requests in flight.
constexpr auto kPollInterval = 20ms;
// What cut streams get to log, count and close before the process ends.
constexpr auto kCutSettle = 500ms;
// A longer grace cannot be represented on the clock; nobody waits that long.
constexpr std::uint64_t kMaxGraceSecs = 100ull * 365 * 24 * 3600;

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out.append(kListSeparator);
    out.append(name);
  }
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Control {
 public:
  Control(asio::signal_set& signals, Server& server, net::Listener& listener, std::filesystem::path file)
      : signals_(signals), server_(server), listener_(listener), file_(std::move(file)) {}

  asio::awaitable<void> run() {
    for (;;) {
      auto [ec, signal] = co_await signals_.async_wait(kUseTuple);
      if (ec) co_return;
      // SIGHUP is the one signal that keeps the loop going; a stop signal leaves it for the drain,
      // and the loop is not entered again.
      if (signal != SIGHUP) break;
      reload();
    }
    co_await drain();
  }

 private:
  // Swapped in only when it loads, validates and builds, and changes nothing
  // that only a restart applies; otherwise the running configuration stays.
  void reload() {
    auto next = Config::load_from_file(file_);
    if (!next) {
      log::error(log::kEntry, kReloadFailed, next.error().debug());
      return;
    }
    // Compared before the server sees the new configuration, so a file that touches a restart-only
    // setting is refused whole, not applied in part.
    if (const auto changed = settings_needing_restart(server_.state().config, *next); !changed.empty()) {
      log::warn(log::kEntry, kRestartNeeded, joined(changed));
      return;
    }
    auto router = server_.reload(std::move(*next));
    if (!router) {
      log::error(log::kEntry, kReloadFailed, router.error().debug());
      return;
    }
    listener_.replace_router(std::move(*router));
    log::info(log::kEntry, kReloaded, qf::quoted(file_.string()));
  }

  asio::awaitable<void> drain() {
    const auto start = Clock::now();
    server_.set_draining();
    listener_.drain();
    const auto grace = std::min(server_.state().config.server.shutdown_grace_secs, kMaxGraceSecs);
    log::info(log::kEntry, kDrainStart, listener_.in_flight(), grace);
    // The run loop has stopped waiting by now, so this coroutine is the only one taking signals
    // from the set.
    asio::co_spawn(signals_.get_executor(), watch_signals_while_draining(), asio::detached);
    co_await wait_idle(start + std::chrono::seconds(grace));
    if (hurried_) log::warn(log::kEntry, kHurried, listener_.in_flight());
    const auto cut = listener_.in_flight();
    if (cut > 0) {
      listener_.cut();
      // The flag may still be set from the second signal; wait_idle would then return at once and
      // the cut streams would get no time to settle. Another stop signal can set it again and
      // shorten this wait too.
      hurried_ = false;
      co_await wait_idle(Clock::now() + kCutSettle);
    }
    log::info(log::kEntry, kDrainEnd, cut, seconds_since(start));
    // Ends the watcher's pending wait with an error; without this, that wait would keep
    // control.run() from returning.
    signals_.cancel();
  }

  // Until nothing is in flight, the deadline passed or a second stop signal came.
  asio::awaitable<void> wait_idle(Clock::time_point deadline) {
    asio::steady_timer timer(signals_.get_executor());
    while (!hurried_ && listener_.in_flight() > 0 && Clock::now() < deadline) {
      // The sleep never passes the deadline: with 5 ms left the timer is set to 5 ms, not 20. A
      // grace of 0 skips the loop altogether.
      timer.expires_at(std::min(deadline, Clock::now() + kPollInterval));
      co_await timer.async_wait(kUseTuple);
    }
  }

  // A stop signal ends the grace period; a reload is refused while draining.
  asio::awaitable<void> watch_signals_while_draining() {
    for (;;) {
      auto [ec, signal] = co_await signals_.async_wait(kUseTuple);
      if (ec) co_return;
      if (signal == SIGHUP) {
        log::warn(log::kEntry, kReloadWhileDraining);
        continue;
      }
      hurried_ = true;
    }
  }

  asio::signal_set& signals_;
  Server& server_;
  net::Listener& listener_;
  std::filesystem::path file_;
  bool hurried_ = false;
};

}  // namespace

void serve_until_stopped(asio::io_context& control, asio::signal_set& signals, Server& server,
                         net::Listener& listener, const std::filesystem::path& file) {
  // Both coroutines use this object through `this`, so it has to live until run() returns below.
  Control state(signals, server, listener, file);
  asio::co_spawn(control, state.run(), asio::detached);
  control.run();
}

}  // namespace qf::app
