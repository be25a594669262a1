// The Origin and Host decisions of the router, as pure functions and through
// dispatch, without sockets.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/router.hpp"

namespace qf::net {
namespace {

namespace asio = boost::asio;

const std::vector<std::string> kLocalOrigins = {"http://localhost:*", "https://localhost:*", "http://127.0.0.1:*",
                                                "https://127.0.0.1:*", "http://[::1]:*",     "https://[::1]:*"};
// Dispatch compares whole bodies, so any change to the wording or the order of fields in the
// service shows up here.
constexpr std::string_view kForbiddenOrigin =
    R"({"error":{"code":"FORBIDDEN_ORIGIN","message":"Forbidden: requests from this origin are not allowed"}})";
constexpr std::string_view kForbiddenHost =
    R"({"error":{"code":"FORBIDDEN_HOST","message":"Forbidden: the Host header names neither a loopback address nor an allowed host"}})";

// The table pairs an origin with the list it is checked against. The near misses matter most: each
// differs from an allowed origin in one part, which a plain prefix comparison would let through.
TEST(AccessPolicy, Origins) {
  const std::vector<std::string> listed = {"https://app.example.com", "chrome-extension://abc", "http://dev.lan:*"};
  struct Case {
    const char* origin;
    const std::vector<std::string>* allowed;
    bool expected;
  };
  // A lone "*" accepts everything, even the "null" origin that the other lists refuse.
  const std::vector<std::string> any = {"*"};
  const Case cases[] = {
      {"http://localhost:5173", &kLocalOrigins, true},
      {"http://localhost", &kLocalOrigins, true},
      {"https://127.0.0.1:8443", &kLocalOrigins, true},
      {"http://[::1]:3000", &kLocalOrigins, true},
      {"HTTP://LocalHost:80", &kLocalOrigins, true},
      {"https://evil.example", &kLocalOrigins, false},
      {"http://localhost.evil.example", &kLocalOrigins, false},
      {"http://localhost:5173.evil.example", &kLocalOrigins, false},
      {"http://localhost:", &kLocalOrigins, false},
      {"http://localhost:123456", &kLocalOrigins, false},
      {"http://127.0.0.2:80", &kLocalOrigins, false},
      {"ftp://localhost:21", &kLocalOrigins, false},
      {"null", &kLocalOrigins, false},
      {"", &kLocalOrigins, false},
      {"https://app.example.com", &listed, true},
      {"https://app.example.com:443", &listed, false},
      {"https://app.example.com/", &listed, false},
      {"http://app.example.com", &listed, false},
      {"chrome-extension://abc", &listed, true},
      {"http://dev.lan:8000", &listed, true},
      {"https://dev.lan:8000", &listed, false},
      {"https://evil.example", &any, true},
      {"null", &any, true},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin, *c.allowed), c.expected) << c.origin;
  // An empty list allows no origin; it does not mean that the check is off.
  EXPECT_FALSE(origin_allowed("http://localhost:1", {}));
}

TEST(AccessPolicy, Hosts) {
  const std::vector<std::string> none;
  // An entry without a port matches that host on any port, while one with a port matches that port
  // alone: box.example:9000 passes, but box.example:9001 and a bare box.example do not.
  const std::vector<std::string> listed = {"quillfen.lan", "box.example:9000", "[fd00::1]"};
  struct Case {
    const char* host;
    const std::vector<std::string>* allowed;
    bool expected;
  };
  const Case cases[] = {
      {"localhost", &none, true},
      {"LOCALHOST:8080", &none, true},
      {"127.0.0.1", &none, true},
      {"127.0.0.1:8080", &none, true},
      {"127.1.2.3:1", &none, true},
      {"[::1]:8080", &none, true},
      {"[::1]", &none, true},
      {"localhost:", &none, true},
      {"evil.example", &none, false},
      {"evil.example:8080", &none, false},
      {"localhost.evil.example", &none, false},
      {"127.0.0.1.nip.io:8080", &none, false},
      {"0.0.0.0:8080", &none, false},
      {"10.0.0.1:8080", &none, false},
      {"2130706433", &none, false},
      {"::1", &none, false},
      {"[::1", &none, false},
      {"localhost:8080x", &none, false},
      {"", &none, false},
      {":8080", &none, false},
      {"quillfen.lan", &listed, true},
      {"QuillFen.LAN:8080", &listed, true},
      {"box.example:9000", &listed, true},
      {"box.example:9001", &listed, false},
      {"box.example", &listed, false},
      {"[fd00::1]:80", &listed, true},
      {"other.lan", &listed, false},
      {"localhost:1", &listed, true},
      {"[::ffff:127.0.0.1]:8080", &none, true},
      {"[::FFFF:7f00:1]", &none, true},
      {"[::ffff:10.0.0.1]:8080", &none, false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host, *c.allowed), c.expected) << c.host;
}

// A service bound to an IPv4-mapped loopback address is a loopback one.
TEST(AccessPolicy, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true}, {"127.9.9.9", true},         {"::1", true},       {"::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.2", true}, {"::ffff:10.0.0.1", false}, {"0.0.0.0", false}, {"::", false},
      {"10.0.0.1", false},
  };
  for (const auto& [text, loopback] : cases) {
    // make_address throws on text that is no address, so the table can hold only valid ones.
    EXPECT_EQ(is_loopback_address(asio::ip::make_address(text)), loopback) << text;
  }
}

// Runs one dispatch to its end without sockets. The context's run() returns when no work is left,
// so the locals that the coroutine uses by reference outlive it, and the answer is in place on
// return. A handler that waited for something outside this context would not work here.
Response run(const Router& router, Request request) {
  asio::io_context ctx;
  Response out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out = co_await router.dispatch(request); }, asio::detached);
  ctx.run();
  return out;
}

Request make(std::string method, std::string path, Headers headers) {
  Request r;
  r.method = std::move(method);
  // The copy must come before the move on the next line, which may leave the path empty. Target
  // and path are the same because these requests have no query.
  r.target = path;
  r.path = std::move(path);
  r.headers = std::move(headers);
  return r;
}

void add_routes(Router& router) {
  auto ok = [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "text/plain", "ok"); };
  router.add("/any", Methods::Any, ok);
  router.add("/health", Methods::Any, ok);
  // An upstream's own allow-origin relayed by a handler.
  router.add("/relay", Methods::Any, [](Request&) -> asio::awaitable<Response> {
    Response r = Response::text(200, "text/plain", "ok");
    // Written with capitals on purpose: the router has to find and replace the header whatever its
    // letter case, or the answer would carry two of them.
    r.headers.push_back({"Access-Control-Allow-Origin", "*"});
    co_return r;
  });
}

// Every case goes through one router with both checks switched on. Status, body and headers are
// compared together, since the body shows which of the two checks refused the request.
TEST(AccessPolicy, Dispatch) {
  AccessPolicy policy;
  policy.allowed_origins = kLocalOrigins;
  policy.loopback_hosts_only = true;
  policy.allowed_hosts = {"quillfen.lan"};
  // This path is excused from the Host check alone; a refused origin still gets a 403 there, as
  // the cases below show.
  policy.any_host_paths = {"/health"};
  Router router(policy);
  add_routes(router);

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Headers headers;
    unsigned status;
    std::string_view body;
    // No value means that the header must be missing, which is what every refused request expects.
    std::optional<std::string> allow_origin;
  };
  // Host is checked before Origin, and both before the route is looked up: a foreign host with a
  // good origin gets the host error, and a refused origin on an unknown path gets 403, not a
  // not-found answer. A missing Host or Origin passes. Without an origin the answer says "*"; an
  // allowed one is echoed. The allowed preflight has an empty body, so the route's handler, which
  // would say "ok", did not answer it.
  const Case cases[] = {
      {"no origin, no host", "GET", "/any", {}, 200, "ok", "*"},
      {"loopback host", "GET", "/any", {{"Host", "127.0.0.1:8080"}}, 200, "ok", "*"},
      {"allowed origin echoed", "POST", "/any", {{"host", "localhost:8080"}, {"origin", "http://localhost:5173"}},
       200, "ok", "http://localhost:5173"},
      {"allowed preflight", "OPTIONS", "/any", {{"origin", "http://127.0.0.1:3000"}}, 200, "",
       "http://127.0.0.1:3000"},
      {"refused origin", "POST", "/any", {{"origin", "https://evil.example"}}, 403, kForbiddenOrigin, std::nullopt},
      {"refused preflight", "OPTIONS", "/any", {{"origin", "https://evil.example"}}, 403, kForbiddenOrigin,
       std::nullopt},
      {"refused origin, unknown path", "GET", "/nowhere", {{"origin", "https://evil.example"}}, 403, kForbiddenOrigin,
       std::nullopt},
      {"foreign host", "GET", "/any", {{"host", "evil.example:8080"}}, 403, kForbiddenHost, std::nullopt},
      {"foreign host wins over a good origin", "GET", "/any",
       {{"host", "evil.example"}, {"origin", "http://localhost:1"}}, 403, kForbiddenHost, std::nullopt},
      {"listed host", "GET", "/any", {{"host", "quillfen.lan:8080"}}, 200, "ok", "*"},
      {"foreign host on /health", "GET", "/health", {{"host", "x"}}, 200, "ok", "*"},
      {"refused origin on /health", "GET", "/health", {{"origin", "https://evil.example"}}, 403, kForbiddenOrigin,
       std::nullopt},
      {"relayed allow-origin replaced without origin", "GET", "/relay", {}, 200, "ok", "*"},
      {"relayed allow-origin replaced", "GET", "/relay", {{"origin", "https://localhost"}}, 200, "ok",
       "https://localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(router, make(c.method, c.path, c.headers));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    const std::string* allow = find_header(r.headers, "access-control-allow-origin");
    EXPECT_EQ(allow != nullptr, c.allow_origin.has_value());
    if (allow && c.allow_origin) {
      EXPECT_EQ(*allow, *c.allow_origin);
    }
    std::size_t allow_count = 0;
    // Counted by hand, as find_header gives back a single header and would hide a second one in
    // other letter case. Each match adds 1.
    for (const auto& h : r.headers) allow_count += iequals(h.name, "access-control-allow-origin");
    EXPECT_LE(allow_count, 1u);
    ASSERT_NE(find_header(r.headers, "vary"), nullptr);
    // rfind with start 0 can match only at the very beginning, so this tests that the value starts
    // with "origin,". It holds for refused requests too, because a cache must keep answers for
    // different origins apart.
    EXPECT_EQ(find_header(r.headers, "vary")->rfind("origin,", 0), 0u);
    if (c.status == 403) {
      EXPECT_EQ(*find_header(r.headers, "content-type"), "application/json");
    }
  }
}

// A "*" anywhere in the list must win over the narrower entry before it: the answer then says "*"
// and does not echo the origin. Host names are not restricted in either router, so the foreign
// host on /relay is answered as well.
TEST(AccessPolicy, AnyOriginAnswersExactlyAsTheDefaultRouter) {
  AccessPolicy any;
  any.allowed_origins = {"http://localhost:*", "*"};
  Router configured(any);
  Router plain;
  add_routes(configured);
  add_routes(plain);
  const Request requests[] = {
      make("GET", "/any", {}),
      make("POST", "/any", {{"origin", "https://evil.example"}}),
      make("OPTIONS", "/any", {{"origin", "https://evil.example"}, {"access-control-request-method", "POST"}}),
      make("GET", "/nowhere", {{"origin", "null"}}),
      make("GET", "/relay", {{"host", "evil.example"}}),
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.method + " " + request.path);
    // run takes the request by value, so nothing a router changes in it reaches the second call.
    const auto a = run(configured, request);
    const auto b = run(plain, request);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.body, b.body);
    // Stops the test on a difference in length, which keeps the index below within both lists.
    // Headers are compared by position, so their order has to agree too.
    ASSERT_EQ(a.headers.size(), b.headers.size());
    for (std::size_t i = 0; i < a.headers.size(); ++i) {
      EXPECT_EQ(a.headers[i].name, b.headers[i].name);
      EXPECT_EQ(a.headers[i].value, b.headers[i].value);
    }
    EXPECT_EQ(*find_header(a.headers, "access-control-allow-origin"), "*");
  }
}

}  // namespace
}  // namespace qf::net
