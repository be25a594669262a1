/*
 * Turns a configuration into a running service. The bind address is parsed and the application
 * state built first; starting then clones that state for a router, binds a listener and sets it
 * serving. A reload builds a second state around the objects that must carry on, and replaces the
 * held one as its last step. Routers work on their own clone, not on the state kept in the server
 * object, so a reload reaches requests through the router it returns.
 */
#include "proxy/server.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "log/logging.hpp"
#include "proxy/cache_hook.hpp"
#include "proxy/image_hook.hpp"
#include "proxy/local_call.hpp"
#include "proxy/routes.hpp"

namespace qf {

namespace {

constexpr std::string_view kBadSocketAddress = "invalid socket address syntax";
constexpr std::string_view kInvalidBindAddress = "Invalid bind address: {}";
constexpr std::string_view kStartLine = "Starting QUILLFEN proxy server on {}";
constexpr std::string_view kCloneFailed = "Failed to clone pipeline";
constexpr unsigned kConnectTimeoutSecs = 10;
constexpr unsigned kIdleConnectionSecs = 30;
constexpr unsigned kKeepAliveSecs = 15;

Error config_validation(std::string message) {
  return Error::config(ConfigError(ConfigError::Kind::Validation, std::move(message)));
}

// Accepts plain decimal digits from 0 to 65535. Five characters at most keep the value below
// 100000, so the conversion cannot overflow; "65536" then fails the range test, and "80x" fails
// because parsing stops before the end of the text.
std::optional<unsigned short> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

}  // namespace

Expected<boost::asio::ip::tcp::endpoint, std::string> parse_bind_address(std::string_view text) {
  namespace ip = boost::asio::ip;
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    // For "[::1]:8080" the match is at 4, which gives the host "::1" from position 1 and the port
    // "8080" from position 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return unexpected(std::string(kBadSocketAddress));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon separates the port. An unbracketed "::1:8080" therefore splits into "::1" and
    // "8080", and the IPv4 parser below refuses that host, as it does the empty host of ":8080".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return unexpected(std::string(kBadSocketAddress));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto port_number = parse_port(port);
  if (!port_number) return unexpected(std::string(kBadSocketAddress));
  // Passing an error code makes a malformed address come back as an error value instead of an
  // exception.
  boost::system::error_code ec;
  ip::address address;
  if (v6) {
    address = ip::make_address_v6(std::string(host), ec);
  } else {
    // Dotted quad only: no host names, no IPv6 without brackets.
    address = ip::make_address_v4(std::string(host), ec);
  }
  if (ec) return unexpected(std::string(kBadSocketAddress));
  return ip::tcp::endpoint(address, *port_number);
}

// The brackets keep the colons of an IPv6 address apart from the port, giving the same form that
// parse_bind_address reads.
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

Expected<Server, Error> Server::create(Config config) {
  auto bind_addr = parse_bind_address(config.server.bind);
  if (!bind_addr) {
    return unexpected(config_validation(fmt::format(fmt::runtime(kInvalidBindAddress), bind_addr.error())));
  }
  auto pipeline = Pipeline::build(config);
  if (!pipeline) return unexpected(std::move(pipeline).error());

  client::Settings settings;
  settings.total_timeout = std::chrono::seconds(config.server.upstream_timeout_secs);
  // The connect, idle and keep-alive times are fixed here; the total timeout and the read limit
  // come from the configuration.
  settings.connect_timeout = std::chrono::seconds(kConnectTimeoutSecs);
  settings.idle_timeout = std::chrono::seconds(kIdleConnectionSecs);
  settings.keepalive_idle = std::chrono::seconds(kKeepAliveSecs);
  settings.max_read_all_total_bytes = static_cast<std::size_t>(config.server.max_buffered_upstream_bytes);
  auto http_client = client::HttpClient::create(settings);
  if (!http_client) return unexpected(config_validation(http_client.error()));

  auto stats = std::make_shared<SharedStats>();
  stats->stats.max_models = static_cast<std::size_t>(config.server.stats_max_models);
  auto service_metrics =
      std::make_shared<metrics::ServiceMetrics>(static_cast<std::size_t>(config.server.metrics_max_label_values));
  // The pool, cooldowns and prices are built while `config` and `http_client` are still whole.
  // Both are moved into the state below, so a new step that reads them belongs above that move.
  auto local_pool = build_local_pool(config, *http_client, service_metrics);
  auto cooldowns = std::make_shared<pool::RemoteCooldowns>(config);
  auto prices = build_prices(config);
  auto history = std::make_shared<dashboard::History>();
  auto outcomes = build_outcome_sinks(service_metrics, history);
  AppState state{std::move(config),       std::move(*pipeline),
                 std::move(*http_client), std::make_shared<RequestCounter>(),
                 std::move(stats),        std::move(service_metrics),
                 std::make_shared<std::atomic<bool>>(false), std::move(local_pool),
                 std::move(cooldowns),    std::move(prices),
                 std::move(history),      std::move(outcomes),
                 std::chrono::steady_clock::now(), nullptr, nullptr};
  // These two read `state.config` because `config` has been moved from. The null argument stands
  // where reload() passes the running instance.
  state.images = image_rewriter_for(state.config, nullptr);
  state.response_cache = response_cache_for(state.config, nullptr);
  return Server(std::move(state), *bind_addr);
}

Expected<std::shared_ptr<const net::Router>, Error> Server::reload(Config next) {
  // This build and the clone further down are the two steps that return an error, and both come
  // before `state_` is touched.
  auto pipeline = Pipeline::build(next);
  if (!pipeline) return unexpected(std::move(pipeline).error());
  // Takes the running pool and its configuration next to the new one, so it must run while
  // `state_` still holds the old values.
  auto local_pool = build_local_pool(next, state_.http_client, state_.metrics, state_.local_pool, &state_.config);
  auto cooldowns = std::make_shared<pool::RemoteCooldowns>(next);
  auto prices = build_prices(next);
  // Counters, metrics, history and the start time come from the running state, so they continue
  // across the reload. The draining flag is one shared object, so set_draining() also reaches
  // routers built earlier.
  AppState state{std::move(next),      std::move(*pipeline), state_.http_client, state_.requests_processed,
                 state_.stats,         state_.metrics,       state_.draining,    std::move(local_pool),
                 std::move(cooldowns), std::move(prices),    state_.history,     state_.outcomes,
                 state_.started,       nullptr,              nullptr};
  state.images = image_rewriter_for(state.config, state_.images);
  state.response_cache = response_cache_for(state.config, state_.response_cache);
  // The router gets the clone and the server keeps the original for the next reload or start.
  auto shared = state.clone();
  if (!shared) return unexpected(std::move(shared).error());
  auto router = build_router(std::make_shared<const AppState>(std::move(*shared)));
  // The bound address stays as create() set it, even when the new configuration names another.
  state_ = std::move(state);
  return router;
}

// A failed clone ends the process with status 101, while a failed socket bind is returned to the
// caller as an I/O error.
Expected<std::unique_ptr<net::Listener>, Error> Server::bind(unsigned threads) {
  auto shared = state_.clone();
  if (!shared) {
    std::fprintf(stderr, "%s: %s\n", kCloneFailed.data(), shared.error().debug().c_str());
    std::exit(101);
  }
  auto state = std::make_shared<const AppState>(std::move(*shared));
  auto router = build_router(state);
  // Written before the socket is bound, so the line also appears when binding then fails.
  log::info(log::kServer, fmt::runtime(kStartLine), format_endpoint(bind_addr_));
  auto listener = std::make_unique<net::Listener>(std::move(router), threads);
  listener->set_http2_body_budget(static_cast<std::size_t>(state->config.server.http2_body_budget_bytes));
  if (auto ec = listener->bind(bind_addr_)) return unexpected(Error::io(ec));
  return listener;
}

// Binding comes first, so an address that cannot be bound is reported to the caller before serving
// begins.
Expected<std::unique_ptr<net::Listener>, Error> Server::start(unsigned threads) {
  auto listener = bind(threads);
  if (!listener) return listener;
  (*listener)->start();
  return listener;
}

}  // namespace qf
