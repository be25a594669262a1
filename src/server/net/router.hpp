#pragma once
// Exact-path router with method filters and the permissive cross-origin layer.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "server/net/http_message.hpp"

namespace qf::net {

// A handler runs as a coroutine on the connection's event loop. If the
// client goes away, the coroutine is cancelled through its cancellation slot
// (the per-operation cancellation of Asio): outgoing transfers awaited inside
// it must honour that.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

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
  std::vector<Route> routes_;
};

}  // namespace qf::net
