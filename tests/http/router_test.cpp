// Routing, the cross-origin layer, body checks and status texts, without sockets.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "http/json_body.hpp"
#include "http/router.hpp"

namespace qf::net {
namespace {

namespace asio = boost::asio;
// The tests compare this as an exact string, so the token order and the commas without spaces
// matter.
constexpr std::string_view kVary = "origin,access-control-request-method,access-control-request-headers";

// Runs one dispatch to completion without a socket. ctx.run() returns once the coroutine has no
// work left, so out is filled by then and the references captured by the lambda stay valid
// throughout. An exception leaving dispatch would be discarded by detached, and the caller would
// see a default Response.
Response run(const Router& router, Request request) {
  asio::io_context ctx;
  Response out;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { out = co_await router.dispatch(request); }, asio::detached);
  ctx.run();
  return out;
}

Request make(std::string method, std::string path) {
  Request r;
  r.method = std::move(method);
  // The target is copied before path is moved from; in the other order it would be copied from a
  // moved-from string.
  r.target = path;
  r.path = std::move(path);
  return r;
}

Router sample_router() {
  Router router;
  auto ok = [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "text/plain", "ok"); };
  router.add("/any", Methods::Any, ok);
  router.add("/get", Methods::Get, ok);
  router.add("/post", Methods::Post, ok);
  router.add("/vary", Methods::Any, [](Request&) -> asio::awaitable<Response> {
    Response r;
    // The mixed case and the space after the comma are there for HandlerVaryIsMerged, which checks
    // how this value is combined with the router's own tokens.
    r.headers.push_back({"Vary", "accept-encoding, Origin"});
    co_return r;
  });
  return router;
}

TEST(Router, StatusByPathAndMethod) {
  const auto router = sample_router();
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* body;
  };
  // Paths match exactly, so "/any/" does not reach "/any". HEAD is refused on a POST route, while
  // OPTIONS gets 200 on that same route because a known path answers preflight whatever methods it
  // takes; an unknown path still gives 404.
  const Case cases[] = {
      {"GET", "/any", 200, "ok"},     {"DELETE", "/any", 200, "ok"}, {"POST", "/any", 200, "ok"},
      {"GET", "/get", 200, "ok"},     {"POST", "/get", 405, ""},     {"HEAD", "/post", 405, ""},
      {"POST", "/post", 200, "ok"},   {"GET", "/missing", 404, ""},  {"GET", "/any/", 404, ""},
      {"OPTIONS", "/post", 200, ""},  {"OPTIONS", "/missing", 404, ""},
  };
  for (const auto& c : cases) {
    const auto r = run(router, make(c.method, c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    // find_header returns null for an absent header, so this has to stop the test before the
    // dereference below. It also shows that the 404 and 405 answers carry the cross-origin
    // headers.
    ASSERT_NE(find_header(r.headers, "access-control-allow-origin"), nullptr) << c.method << " " << c.path;
    EXPECT_EQ(*find_header(r.headers, "access-control-allow-origin"), "*");
    EXPECT_EQ(*find_header(r.headers, "vary"), kVary) << c.method << " " << c.path;
  }
}

TEST(Router, PreflightHeaders) {
  const auto r = run(sample_router(), make("OPTIONS", "/any"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(*find_header(r.headers, "access-control-allow-methods"), "GET,POST,OPTIONS");
  EXPECT_EQ(*find_header(r.headers, "access-control-allow-headers"), "*");
  // The four are allow-origin, allow-methods, allow-headers and vary. A fifth, such as a content
  // type added by the route's handler, would fail here.
  EXPECT_EQ(r.headers.size(), 4u);
}

TEST(Router, HandlerVaryIsMerged) {
  const auto r = run(sample_router(), make("GET", "/vary"));
  std::size_t count = 0;
  // All headers are walked because find_header gives only the first match and would hide a
  // duplicate Vary line.
  for (const auto& h : r.headers) count += iequals(h.name, "vary");
  EXPECT_EQ(count, 1u);
  // The handler's text stays first and unchanged. Its "Origin" already covers "origin" regardless
  // of case, so only the two missing tokens are appended.
  EXPECT_EQ(*find_header(r.headers, "vary"),
            "accept-encoding, Origin,access-control-request-method,access-control-request-headers");
}

TEST(JsonBody, ContentTypes) {
  // Case and parameters are ignored, and a "+json" suffix is accepted only with a name before it.
  // "application/jsonx" rules out a mere prefix match, and "text/json" shows that the main type
  // must be application.
  const std::pair<const char*, bool> cases[] = {
      {"application/json", true},       {"Application/JSON; charset=utf-8", true},
      {"application/vnd.api+json", true}, {"application/merge-patch+JSON", true},
      {"text/json", false},             {"application/jsonx", false},
      {"application/+json", false},     {"text/plain", false},
      {"", false},                      {"application", false},
  };
  for (const auto& [value, json] : cases) EXPECT_EQ(is_json_content_type(value), json) << value;
}

TEST(JsonBody, Rejections) {
  // One request is altered step by step. It starts without a content type, which alone gives 415;
  // once the header is added it stays valid, so the later rejections come from body_status.
  auto req = make("POST", "/chat");
  auto r = reject_json_request(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 415u);
  EXPECT_EQ(r->body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(*find_header(r->headers, "content-type"), "text/plain; charset=utf-8");

  req.headers.push_back({"Content-Type", "application/json"});
  EXPECT_FALSE(reject_json_request(req));

  req.body_status = BodyStatus::TooLarge;
  r = reject_json_request(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");

  // Unlike the fixed text for an oversized body, this message ends with the reason held in
  // body_error.
  req.body_status = BodyStatus::Failed;
  req.body_error = "bad chunk";
  r = reject_json_request(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->body, "Failed to buffer the request body: bad chunk");
}

TEST(HttpMessage, StatusText) {
  // A code without a known text keeps its number in front of the placeholder, even when it has
  // more than three digits, as 1000 does.
  const std::pair<unsigned, const char*> cases[] = {
      {200, "200 OK"}, {404, "404 Not Found"}, {429, "429 Too Many Requests"},
      {502, "502 Bad Gateway"}, {599, "599 <unknown status code>"}, {1000, "1000 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text);
}

TEST(HttpMessage, HeadersAndAscii) {
  // The two names differ only in case, so a lookup must ignore case and return the first entry,
  // "a".
  const Headers h{{"Content-Type", "a"}, {"content-type", "b"}};
  EXPECT_EQ(*find_header(h, "CONTENT-TYPE"), "a");
  EXPECT_EQ(find_header(h, "accept"), nullptr);
  // Tab is accepted although it is a control character, and "~" is the last printable ASCII
  // character. The next two lines reject bytes above 0x7f and line breaks.
  EXPECT_TRUE(is_visible_ascii("Bearer abc\t~"));
  EXPECT_FALSE(is_visible_ascii("caf\xc3\xa9"));
  EXPECT_FALSE(is_visible_ascii("a\r\n"));
}

}  // namespace
}  // namespace qf::net
