#pragma once
// The real server, started in-process on 127.0.0.1 port 0, and a small
// blocking HTTP/1.1 client for talking to it (or to any loopback server).

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "proxy/server.hpp"

namespace qf::test {

struct HttpResult {
  unsigned status = 0;
  net::Headers headers;
  std::string body;

  const std::string* header(std::string_view name) const { return net::find_header(headers, name); }
};

// One request on a fresh connection; the whole answer is read (chunked too).
inline HttpResult http_request(unsigned short port, const std::string& method,
                               const std::string& target, const net::Headers& headers = {},
                               const std::string& body = {},
                               std::chrono::seconds timeout = std::chrono::seconds(20)) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(timeout);
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1");
  for (const auto& h : headers) req.insert(h.name, h.value);
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  http::read(stream, buffer, parser);
  HttpResult result;
  const auto& res = parser.get();
  result.status = res.result_int();
  for (const auto& field : res) {
    result.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  result.body = res.body();
  beast::error_code ec;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  return result;
}

inline HttpResult post_json(unsigned short port, const std::string& target, const std::string& body,
                            net::Headers headers = {}) {
  headers.push_back({"content-type", "application/json"});
  return http_request(port, "POST", target, headers, body);
}

// The real server on 127.0.0.1:0 with the given configuration.
class RunningServer {
 public:
  explicit RunningServer(Config config, unsigned threads = 2) {
    config.server.bind = "127.0.0.1:0";
    auto server = Server::create(std::move(config));
    if (!server) throw std::runtime_error("Server::create failed: " + server.error().debug());
    server_ = std::make_unique<Server>(std::move(*server));
    auto listener = server_->start(threads);
    if (!listener) throw std::runtime_error("Server::start failed: " + listener.error().debug());
    listener_ = std::move(*listener);
  }
  ~RunningServer() {
    if (listener_) listener_->stop();
  }

  unsigned short port() const { return listener_->local_endpoint().port(); }
  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  Server& server() { return *server_; }
  net::Listener& listener() { return *listener_; }
  // Shared with the state the handlers use: same counter, same statistics.
  const AppState& state() const { return server_->state(); }
  std::uint64_t requests_processed() const { return state().requests_processed->read(); }

 private:
  std::unique_ptr<Server> server_;
  std::unique_ptr<net::Listener> listener_;
};

}  // namespace qf::test
