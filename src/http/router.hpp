#pragma once
// Exact-path router with method filters, the access checks on Host and
// Origin, and the cross-origin layer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_message.hpp"

namespace qf::net {

// A handler runs as a coroutine on the connection's event loop (one thread per
// connection, so it needs no locking against the connection itself).
//
// Cancellation: when the client goes away while the handler runs (HTTP/1.1
// peer closed, HTTP/2 RST_STREAM or connection loss), the coroutine is
// cancelled through its cancellation slot with cancellation_type::terminal,
// Asio's per-operation cancellation. The asynchronous operation it is
// awaiting at that moment completes with operation_aborted, which reaches
// the handler as boost::system::system_error(operation_aborted) (or as the
// error code when it awaits with as_tuple / redirect_error). Handlers need not
// catch it: the connection discards the outcome and closes. Outgoing transfers
// awaited inside a handler must honour the slot so that they stop at once.
//
// Once a handler returned a response with a BodyStream, cancellation reaches
// the stream differently: the connection destroys the stream (while a next()
// call may be suspended), so the stream's destructor must release its
// producer, and next() must cope with being abandoned.
//
// Any exception escaping a handler is caught by the connection and answered
// with 500 (or the connection is closed when the head was already sent).
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// Any means every method except OPTIONS, which the cross-origin layer answers.
enum class Methods { Any, Get, Post };

// Who may reach the routes, as plain settings filled in by the application.
// The default lets everyone in and answers every origin with `*`.
struct AccessPolicy {
  // Origins whose pages may call the routes: "*" allows any origin (and keeps
  // the `*` answers); "scheme://host:*" is that scheme and host with any port
  // or none; other entries are exact origins. Requests without an Origin
  // header are not checked.
  std::vector<std::string> allowed_origins{"*"};
  // When set, a Host header (HTTP/2: :authority) must name a loopback
  // address, localhost, or one of allowed_hosts, so that a foreign name
  // resolved to this machine (DNS rebinding) cannot reach the routes.
  bool loopback_hosts_only = false;
  // "host" (any port) or "host:port"; compared without regard to case.
  std::vector<std::string> allowed_hosts;
  // Paths answered whatever the Host header names (health probes).
  std::vector<std::string> any_host_paths;
};

// Whether an Origin header value passes `allowed` (entries as in AccessPolicy).
bool origin_allowed(std::string_view origin, const std::vector<std::string>& allowed);
// Whether the address is a loopback one, IPv4 loopback written as an
// IPv4-mapped IPv6 address (::ffff:127.0.0.1) included.
bool is_loopback_address(const boost::asio::ip::address& address);
// Whether a Host header value names a loopback address or localhost (any
// port), or matches an entry of `allowed_hosts`.
bool host_allowed(std::string_view host, const std::vector<std::string>& allowed_hosts);

// What the application is told of each request a handler runs for (metrics).
// Called on the connection's thread; each may be empty.
struct DispatchHooks {
  std::function<void()> started;
  // After started, also when the handler was abandoned (client gone).
  std::function<void()> ended;
  // The handler's answer, before the cross-origin headers are added.
  std::function<void(const Request&, const Response&)> answered;
};

class Router {
 public:
  Router() = default;
  explicit Router(AccessPolicy policy);

  void add(std::string path, Methods methods, Handler handler);
  void set_hooks(DispatchHooks hooks) { hooks_ = std::move(hooks); }

  // The allow-origin value for an answer to this request (one the policy
  // let in); empty: none is sent.
  std::string allow_origin_for(const Request& request) const;
  // The same for an answer to a request whose fields were never read (its
  // head could not be parsed or was too large): its Origin is unknown, so
  // only a policy open to every origin sends one.
  std::string allow_origin_unread() const;

  // Routes one request: a Host or Origin the policy refuses 403 (JSON error
  // body); OPTIONS on a known path is the preflight answer; unknown path 404
  // (empty body); method not allowed 405; otherwise the handler. The
  // cross-origin headers are added to every answer.
  boost::asio::awaitable<Response> dispatch(Request& request) const;

 private:
  struct Route {
    std::string path;
    Methods methods;
    Handler handler;
  };
  const Route* find(std::string_view path) const;
  // The refusal of a request the policy does not let in.
  std::optional<Response> refuse(const Request& request) const;
  // The answers given without a handler: no route (404), a preflight, a
  // method the route does not take (405).
  std::optional<Response> answer_without_handler(const Request& request, const Route* route,
                                                 std::string_view allow_origin) const;

  AccessPolicy policy_;
  DispatchHooks hooks_;
  bool any_origin_ = true;
  std::vector<Route> routes_;
};

// The router new requests go through. A reloaded configuration replaces it
// whole; a request keeps the router it was dispatched through (and so the
// handlers' state) until it is answered. One load per request.
class RouterSlot {
 public:
  explicit RouterSlot(std::shared_ptr<const Router> router) : current_(std::move(router)) {}

  std::shared_ptr<const Router> load() const { return current_.load(std::memory_order_acquire); }
  void store(std::shared_ptr<const Router> router) { current_.store(std::move(router), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<const Router>> current_;
};

// The cross-origin headers of every answer, a handler's vary merged in, with
// access-control-allow-origin `*`.
void add_cors_headers(Response& response);
// The same with the given allow-origin value; an empty one removes the header.
void add_cors_headers(Response& response, std::string_view allow_origin);

}  // namespace qf::net
