/*
 * Decides whether the access policy lets a request in, which route answers it and which
 * cross-origin headers the answer carries. dispatch takes the steps in a fixed order: refuse
 * checks Host and then Origin, find looks up the path, answer_without_handler settles 404,
 * preflight and 405, and what remains goes to the route's handler. Each answer it returns has
 * passed through add_cors_headers. Requests only read the policy, hooks and routes, without a
 * lock, so add and set_hooks belong before the first dispatch.
 */
#include "http/router.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <string_view>

#include "error/text_util.hpp"
#include "log/logging.hpp"

namespace qf::net {
namespace {

constexpr std::string_view kOriginHeader = "origin";
constexpr std::string_view kHostHeader = "host";
constexpr std::string_view kLocalhost = "localhost";
constexpr std::string_view kAnyPort = ":*";
constexpr std::string_view kForbiddenOrigin =
    R"({"error":{"code":"FORBIDDEN_ORIGIN","message":"Forbidden: requests from this origin are not allowed"}})";
constexpr std::string_view kForbiddenHost =
    R"({"error":{"code":"FORBIDDEN_HOST","message":"Forbidden: the Host header names neither a loopback address nor an allowed host"}})";
constexpr std::string_view kOriginRefused = "Request refused: origin {} is not allowed (path={})";
constexpr std::string_view kHostRefused = "Request refused: host {} is not allowed (path={})";
// Header values and paths in log lines are cut to this many bytes.
constexpr std::size_t kLoggedValueLimit = 200;

constexpr std::string_view kAllowOrigin = "access-control-allow-origin";
constexpr std::string_view kAllowMethods = "access-control-allow-methods";
constexpr std::string_view kAllowHeaders = "access-control-allow-headers";
constexpr std::string_view kVary = "vary";
constexpr std::string_view kAnyOrigin = "*";
constexpr std::string_view kAnyHeader = "*";
constexpr std::string_view kPreflightMethods = "GET,POST,OPTIONS";
constexpr std::string_view kVaryValue = "origin,access-control-request-method,access-control-request-headers";
constexpr std::string_view kOptions = "OPTIONS";

// OPTIONS falls outside even Any, because the preflight has been answered before this is asked.
// The comparison is case-sensitive and exact, so a route for Get takes neither "get" nor "HEAD".
bool accepts(Methods methods, std::string_view method) {
  switch (methods) {
    case Methods::Any: return method != kOptions;
    case Methods::Get: return method == "GET";
    case Methods::Post: return method == "POST";
  }
  return false;
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A handler's own vary keeps its tokens; ours are appended unless present
// already, so caches see one combined list.
void merge_vary(std::string& value) {
  // A star already covers every request header, so there is nothing to add.
  if (trim(value) == "*") return;
  std::string_view ours = kVaryValue;
  while (!ours.empty()) {
    // On the last token comma is npos: substr then yields the whole remainder, and the break below
    // ends the loop.
    const auto comma = ours.find(',');
    const auto token = ours.substr(0, comma);
    if (!lists_token(value, token)) {
      if (!trim(value).empty()) value += ',';
      value.append(token);
    }
    if (comma == std::string_view::npos) break;
    ours.remove_prefix(comma + 1);
  }
}

// The empty string passes too, so a caller that needs at least one digit must test for that
// itself.
bool is_port(std::string_view s) {
  return s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool iprefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// One entry of the allowed origins: exact, or "scheme://host:*" for any port.
bool origin_matches(std::string_view origin, std::string_view entry) {
  if (!entry.ends_with(kAnyPort)) return iequals(origin, entry);
  const auto base = entry.substr(0, entry.size() - kAnyPort.size());
  if (!iprefix(origin, base)) return false;
  const auto rest = origin.substr(base.size());
  return rest.empty() || (rest.size() > 1 && rest.front() == ':' && is_port(rest.substr(1)));
}

// A Host header value split into its host (IPv6 in brackets, kept) and port.
struct HostPort {
  std::string_view host;
  std::string_view port;
  bool valid = false;
};

// Every early return leaves valid false, so callers must test it before they use the parts.
// "[::1]:80" gives host "[::1]" and port "80"; "a.test:" is valid with an empty port. IPv6 without
// brackets is rejected: in "::1" the first colon is at 0, and the ":1" after it is no port.
HostPort split_host(std::string_view value) {
  HostPort out;
  std::string_view rest;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return out;
    out.host = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else {
    const auto colon = value.find(':');
    out.host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':' || !is_port(rest.substr(1))) return out;
    out.port = rest.substr(1);
  }
  out.valid = !out.host.empty();
  return out;
}

// Nothing is resolved here: a name other than localhost fails to parse as an IPv4 address and
// counts as not loopback.
bool is_loopback_host(std::string_view host) {
  if (iequals(host, kLocalhost)) return true;
  boost::system::error_code ec;
  if (host.starts_with('[')) {
    // split_host kept both brackets, so taking size - 2 characters from index 1 leaves the bare
    // address; "[]" leaves an empty string, which fails to parse.
    const auto address = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    return !ec && is_loopback_address(address);
  }
  const auto address = boost::asio::ip::make_address_v4(std::string(host), ec);
  return !ec && address.is_loopback();
}

std::string logged(std::string_view value) {
  if (value.size() <= kLoggedValueLimit) return std::string(value);
  return std::string(value.substr(0, kLoggedValueLimit)) + "...";
}

Response refusal(std::string_view body) {
  return Response::json(403, std::string(body));
}

}  // namespace

bool is_loopback_address(const boost::asio::ip::address& address) {
  // For IPv6, is_loopback is true of ::1 alone, so a mapped address has to be unwrapped to IPv4
  // before it is asked.
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed) {
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) {
    return entry == kAnyOrigin || origin_matches(origin, entry);
  });
}

bool host_allowed(std::string_view host, const std::vector<std::string>& allowed_hosts) {
  const auto value = split_host(host);
  if (!value.valid) return false;
  // Tested before the list, so loopback hosts pass on any port even when allowed_hosts is empty.
  if (is_loopback_host(value.host)) return true;
  return std::any_of(allowed_hosts.begin(), allowed_hosts.end(), [&](const std::string& entry) {
    const auto wanted = split_host(entry);
    if (!wanted.valid || !iequals(wanted.host, value.host)) return false;
    // No default port is filled in: the entry "a.test:80" does not match a Host of plain "a.test",
    // whose port is empty.
    return wanted.port.empty() || wanted.port == value.port;
  });
}

void add_cors_headers(Response& response) { add_cors_headers(response, kAnyOrigin); }

// Every allow-origin header already present is overwritten, but only the first vary is merged. An
// empty allow_origin blanks the existing headers in the loop, and the erase after it then removes
// them.
void add_cors_headers(Response& response, std::string_view allow_origin) {
  bool has_origin = false;
  bool has_vary = false;
  for (auto& h : response.headers) {
    if (iequals(h.name, kAllowOrigin)) {
      h.value = std::string(allow_origin);  // a move: g++ 12 at -O2 misreads the in-place replace (-Wrestrict)
      has_origin = true;
    } else if (iequals(h.name, kVary) && !has_vary) {
      merge_vary(h.value);
      has_vary = true;
    }
  }
  if (allow_origin.empty()) {
    // A handler's own allow-origin (a relayed upstream header) must not open what the policy keeps closed.
    std::erase_if(response.headers, [](const Header& h) { return iequals(h.name, kAllowOrigin); });
  } else if (!has_origin) {
    response.headers.push_back({std::string(kAllowOrigin), std::string(allow_origin)});
  }
  // Sent even without an allow-origin, since a cache must not hand an answer made for one origin
  // to another.
  if (!has_vary) response.headers.push_back({std::string(kVary), std::string(kVaryValue)});
}

// any_origin_ is computed from policy_, not from the parameter, which has been moved from by then.
// This relies on policy_ being declared before any_origin_ in the class.
Router::Router(AccessPolicy policy)
    : policy_(std::move(policy)),
      any_origin_(std::find(policy_.allowed_origins.begin(), policy_.allowed_origins.end(), kAnyOrigin) !=
                  policy_.allowed_origins.end()) {}

std::optional<Response> Router::refuse(const Request& request) const {
  if (policy_.loopback_hosts_only) {
    const auto& open = policy_.any_host_paths;
    // The exemption covers the Host check only; a request to such a path still has to pass the
    // Origin check below.
    const bool any_host = std::find(open.begin(), open.end(), request.path) != open.end();
    // Only the first Host counts: it is the one a browser sends and the one the handlers read.
    const std::string* host = find_header(request.headers, kHostHeader);
    if (!any_host && host != nullptr && !host_allowed(*host, policy_.allowed_hosts)) {
      log::warn(log::kServer, kHostRefused, qf::quoted(logged(*host)), logged(request.path));
      return refusal(kForbiddenHost);
    }
  }
  if (!any_origin_) {
    const std::string* origin = find_header(request.headers, kOriginHeader);
    if (origin != nullptr && !origin_allowed(*origin, policy_.allowed_origins)) {
      log::warn(log::kServer, kOriginRefused, qf::quoted(logged(*origin)), logged(request.path));
      return refusal(kForbiddenOrigin);
    }
  }
  return std::nullopt;
}

std::string Router::allow_origin_for(const Request& request) const {
  if (any_origin_) return std::string(kAnyOrigin);
  // Refused origins never get here, so a present one is allowed: echo it.
  // Without an Origin the request is no browser's cross-origin call (those
  // always carry one), so the answer stays as it always was.
  const std::string* origin = find_header(request.headers, kOriginHeader);
  return origin != nullptr ? *origin : std::string(kAnyOrigin);
}

std::string Router::allow_origin_unread() const { return any_origin_ ? std::string(kAnyOrigin) : std::string(); }

void Router::add(std::string path, Methods methods, Handler handler) {
  routes_.push_back({std::move(path), methods, std::move(handler)});
}

// The first route added for a path wins and its method filter alone decides, so a second route
// with the same path is never reached. The pointer refers into routes_, and a later add may
// invalidate it.
const Router::Route* Router::find(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

std::optional<Response> Router::answer_without_handler(const Request& request, const Route* route,
                                                       std::string_view allow_origin) const {
  if (route == nullptr) {
    auto r = empty(404);
    add_cors_headers(r, allow_origin);
    return r;
  }
  // Must come before the accepts test, which turns OPTIONS down for every route. The preflight
  // lists the same methods whatever the route itself takes.
  if (request.method == kOptions) {
    auto r = empty(200);
    add_cors_headers(r, allow_origin);
    r.headers.push_back({std::string(kAllowMethods), std::string(kPreflightMethods)});
    r.headers.push_back({std::string(kAllowHeaders), std::string(kAnyHeader)});
    return r;
  }
  if (!accepts(route->methods, request.method)) {
    auto r = empty(405);
    add_cors_headers(r, allow_origin);
    return r;
  }
  return std::nullopt;
}

// The checks are plain functions: this frame waits with the handler for as
// long as it runs, and a coroutine keeps every temporary in its frame.
boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  // Has to run first: allow_origin_for echoes the request's Origin unchecked. The empty value
  // keeps a refusal free of any allow-origin header.
  if (auto refused = refuse(request)) {
    add_cors_headers(*refused, {});
    co_return std::move(*refused);
  }
  // Kept as a copy made before the handler runs, because the handler gets the request by mutable
  // reference and could change its headers.
  const std::string allow_origin = allow_origin_for(request);
  const Route* route = find(request.path);
  if (auto answer = answer_without_handler(request, route, allow_origin)) co_return std::move(*answer);
  // Reached only by requests that go to a handler, so refusals, 404, 405 and preflights trigger no
  // hook. The guard is built after this call, so ended does not run if started throws.
  if (hooks_.started) hooks_.started();
  // Runs when the frame goes, answered or abandoned.
  struct Ended {
    const DispatchHooks& hooks;
    ~Ended() {
      if (hooks.ended) hooks.ended();
    }
  } ended{hooks_};
  // An exception leaves through the guard: ended still runs, while answered is skipped. The route
  // and the hooks are used by reference across this wait, so the router must outlive the frame.
  auto response = co_await route->handler(request);
  if (hooks_.answered) hooks_.answered(request, response);
  add_cors_headers(response, allow_origin);
  co_return response;
}

}  // namespace qf::net
