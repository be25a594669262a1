#include "http/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>

#include "log/logging.hpp"

namespace qf::net::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kHandlerFailed = "Request handler failed: {}";
constexpr std::string_view kConnectionFailed = "Connection failed: {}";

constexpr std::string_view kConnectionHeaders[] = {"content-length", "transfer-encoding", "connection",
                                                   "keep-alive",     "upgrade",           "proxy-connection"};

std::string_view buffered(const ReadBuffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Whether what arrived so far could still be the HTTP/2 client preface.
bool may_be_preface(std::string_view bytes) {
  const auto n = std::min(bytes.size(), kClientPreface.size());
  return bytes.substr(0, n) == kClientPreface.substr(0, n);
}

}  // namespace

void append_lower(std::string& out, std::string_view s) {
  for (const char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lower(out, s);
  return out;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

bool is_connection_header(std::string_view name) {
  return std::any_of(std::begin(kConnectionHeaders), std::end(kConnectionHeaders),
                     [&](std::string_view h) { return iequals(h, name); });
}

Response connection_error(unsigned status) {
  Response r;
  r.status = status;
  add_cors_headers(r);
  return r;
}

asio::awaitable<Response> dispatch_guarded(const Router& router, Request& request) {
  try {
    co_return co_await router.dispatch(request);
  } catch (const std::exception& e) {
    log::debug(log::kServer, kHandlerFailed, e.what());
  } catch (...) {
    log::debug(log::kServer, kHandlerFailed, "unknown exception");
  }
  co_return connection_error(500);
}

asio::awaitable<BodyPiece> next_guarded(BodyStream& stream) {
  try {
    co_return co_await stream.next();
  } catch (...) {
  }
  co_return BodyPiece::failure();
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router) {
  try {
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    TimedSocket stream(std::move(socket));
    ReadBuffer buffer;
    stream.expires_after(kHeaderTimeout);
    while (buffer.size() < kClientPreface.size() && may_be_preface(buffered(buffer))) {
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kHeadRead), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      buffer.commit(n);
    }
    if (may_be_preface(buffered(buffer))) {
      stream.expires_never();
      co_await serve_http2(stream.release_socket(), std::move(buffer), std::move(router));
    } else {
      co_await serve_http1(std::move(stream), std::move(buffer), std::move(router));
    }
  } catch (const std::exception& e) {
    log::debug(log::kServer, kConnectionFailed, e.what());
  } catch (...) {
  }
}

}  // namespace qf::net::detail
