#include "http/router.hpp"

#include <string_view>

namespace qf::net {
namespace {

constexpr std::string_view kAllowOrigin = "access-control-allow-origin";
constexpr std::string_view kAllowMethods = "access-control-allow-methods";
constexpr std::string_view kAllowHeaders = "access-control-allow-headers";
constexpr std::string_view kVary = "vary";
constexpr std::string_view kAnyOrigin = "*";
constexpr std::string_view kAnyHeader = "*";
constexpr std::string_view kPreflightMethods = "GET,POST,OPTIONS";
constexpr std::string_view kVaryValue = "origin,access-control-request-method,access-control-request-headers";
constexpr std::string_view kOptions = "OPTIONS";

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

bool lists_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// A handler's own vary keeps its tokens; ours are appended unless present
// already, so caches see one combined list.
void merge_vary(std::string& value) {
  if (trim(value) == "*") return;
  std::string_view ours = kVaryValue;
  while (!ours.empty()) {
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

}  // namespace

void add_cors_headers(Response& response) {
  bool has_origin = false;
  bool has_vary = false;
  for (auto& h : response.headers) {
    if (iequals(h.name, kAllowOrigin)) {
      h.value = std::string(kAnyOrigin);  // a move: g++ 12 at -O2 misreads the in-place replace (-Wrestrict)
      has_origin = true;
    } else if (iequals(h.name, kVary) && !has_vary) {
      merge_vary(h.value);
      has_vary = true;
    }
  }
  if (!has_origin) response.headers.push_back({std::string(kAllowOrigin), std::string(kAnyOrigin)});
  if (!has_vary) response.headers.push_back({std::string(kVary), std::string(kVaryValue)});
}

void Router::add(std::string path, Methods methods, Handler handler) {
  routes_.push_back({std::move(path), methods, std::move(handler)});
}

const Router::Route* Router::find(std::string_view path) const {
  for (const auto& route : routes_) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

boost::asio::awaitable<Response> Router::dispatch(Request& request) const {
  const Route* route = find(request.path);
  if (route == nullptr) {
    auto r = empty(404);
    add_cors_headers(r);
    co_return r;
  }
  if (request.method == kOptions) {
    auto r = empty(200);
    add_cors_headers(r);
    r.headers.push_back({std::string(kAllowMethods), std::string(kPreflightMethods)});
    r.headers.push_back({std::string(kAllowHeaders), std::string(kAnyHeader)});
    co_return r;
  }
  if (!accepts(route->methods, request.method)) {
    auto r = empty(405);
    add_cors_headers(r);
    co_return r;
  }
  auto response = co_await route->handler(request);
  add_cors_headers(response);
  co_return response;
}

}  // namespace qf::net
