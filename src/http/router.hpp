#pragma once
// Exact-path router with method filters and the permissive cross-origin layer.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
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

class Router {
 public:
  void add(std::string path, Methods methods, Handler handler);

  // Routes one request: OPTIONS on a known path is the preflight answer;
  // unknown path 404 (empty body); method not allowed 405; otherwise the
  // handler. The cross-origin headers are added to every answer.
  boost::asio::awaitable<Response> dispatch(Request& request) const;

 private:
  struct Route {
    std::string path;
    Methods methods;
    Handler handler;
  };
  const Route* find(std::string_view path) const;
  std::vector<Route> routes_;
};

// The cross-origin headers of every answer, a handler's vary merged in.
void add_cors_headers(Response& response);

}  // namespace qf::net
