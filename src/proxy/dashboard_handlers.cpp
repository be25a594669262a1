// The dashboard: its page and script from the binary, the data document
// behind the same key check as the chat endpoint, and the redirect from "/".
#include "dashboard/assets.hpp"
#include "dashboard/document.hpp"
#include "proxy/auth.hpp"
#include "proxy/handlers.hpp"
#include "upstream/url_origin.hpp"

namespace qf {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
constexpr std::string_view kCacheControl = "cache-control";
constexpr std::string_view kNoStore = "no-store";
constexpr std::string_view kNoCache = "no-cache";
constexpr std::string_view kContentSecurityPolicy = "content-security-policy";
// Nothing but this service: no outside script, font, image or connection.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr std::string_view kContentTypeOptions = "x-content-type-options";
constexpr std::string_view kNoSniff = "nosniff";
constexpr std::string_view kLocation = "location";
constexpr std::string_view kDashboardPath = "/dashboard";
constexpr std::string_view kDefaultUpstreamName = "default";

// The page and the script share these headers. "no-cache" lets a browser keep its copy but makes
// it ask again before each use, so a page from an earlier binary is not shown unchecked.
net::Response asset(std::string_view content_type, std::string_view body) {
  auto response = net::Response::text(200, std::string(content_type), std::string(body));
  response.headers.push_back({std::string(kCacheControl), std::string(kNoCache)});
  response.headers.push_back({std::string(kContentTypeOptions), std::string(kNoSniff)});
  response.headers.push_back({std::string(kContentSecurityPolicy), std::string(kPagePolicy)});
  return response;
}

// Compares origins, since the recorded states are keyed that way: two upstreams that differ only
// in their path share one state. nullopt means nothing was recorded yet, which is not the same as
// false, down.
std::optional<bool> last_state(const std::vector<std::pair<std::string, bool>>& states, std::string_view url) {
  std::string scratch;
  const auto origin = url_origin(url, scratch);
  for (const auto& [known, up] : states) {
    if (known == origin) return up;
  }
  return std::nullopt;
}

// The default upstream comes first, then the configured ones in their order, then the local side.
// The states are fetched once, so the rows built from them agree with each other.
std::vector<dashboard::TargetFacts> targets(const AppState& state) {
  const auto states = state.metrics->upstream_states();
  std::vector<dashboard::TargetFacts> list;
  const auto add_remote = [&](std::string name, const std::string& url) {
    // In-flight and cooldown figures stay empty here: only members of the local pool have them.
    list.push_back({std::move(name), url, false, last_state(states, url), std::nullopt, std::nullopt});
  };
  add_remote(std::string(kDefaultUpstreamName), state.config.server.upstream_url);
  for (const auto& upstream : state.config.upstreams) add_remote(upstream.name, upstream.url);
  if (state.local_pool) {
    for (auto& member : state.local_pool->figures()) {
      // A pool member has no name of its own, so its origin fills both name and URL, and its up
      // state comes from the pool instead of the metrics.
      list.push_back({member.origin, member.origin, true, member.up, member.in_flight, member.cooldown_left_secs});
    }
  } else {
    // Without a pool the single local endpoint is one row, named after its model.
    list.push_back({state.config.llm.model, state.config.llm.endpoint, true,
                    last_state(states, state.config.llm.endpoint), std::nullopt, std::nullopt});
  }
  return list;
}

}  // namespace

net::Response dashboard_page_handler() { return asset(kHtml, dashboard::page_html()); }

net::Response dashboard_script_handler() { return asset(kJavaScript, dashboard::page_script()); }

net::Response dashboard_data_handler(const AppState& state, const net::Request& request) {
  if (!state.config.api_key_profiles.empty()) {
    // The key is checked only when profiles are configured; without them the data is served to
    // every caller.
    if (auto accepted = check_auth(request.headers, state.config); !accepted) return error_response(accepted.error());
  }
  dashboard::DashboardFacts facts;
  facts.targets = targets(state);
  // The steady clock keeps the uptime right when the system time is set; the document's own
  // timestamp needs the wall clock.
  facts.uptime_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - state.started).count();
  // The snapshot lives on the heap, so its size does not weigh on the stack of the thread that
  // serves the request.
  const auto snapshot = std::make_unique<dashboard::HistorySnapshot>(state.history->snapshot());
  auto response = net::Response::json(
      200, dashboard::build_dashboard_document(*snapshot, facts, std::chrono::system_clock::now()));
  // Stricter than the page's "no-cache": these figures may sit behind a key, so no browser or
  // proxy may store them.
  response.headers.push_back({std::string(kCacheControl), std::string(kNoStore)});
  return response;
}

// 302 is a temporary redirect, so browsers do not by default remember it as permanent; the
// location is a bare path and works under whatever host the client used.
net::Response root_redirect_handler() {
  net::Response response;
  response.status = 302;
  response.headers.push_back({std::string(kLocation), std::string(kDashboardPath)});
  return response;
}

}  // namespace qf
