// The request path as an attacker sees it: configured keys never come back
// (log lines, statistics, error bodies), a client cannot break a forwarded
// header into two, and nothing a client sends picks the outgoing address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_support.hpp"
#include "proxy/outgoing.hpp"
#include "support/log_capture.hpp"

namespace qf::test {
namespace {

using namespace std::chrono_literals;

// Both keys are searched for as whole strings in everything the test collects, so they must differ
// from each other and from any text the server writes by itself.
constexpr std::string_view kProfileKey = "sk-profile-secret-0001";
constexpr std::string_view kUpstreamKey = "sk-upstream-secret-0002";

// Five callers, two models, two texts and a bypass on or off make 40 chat posts. Their bodies, two
// further answers and the captured log lines go into one list, which is then searched for both
// keys.
TEST(Security, ConfiguredKeysNeverLeave) {
  // The text picks the failure: "fail-me" gets a connection reset, anything else a 401 with a
  // body. Error texts from a failed call and from a refused one are thus both searched.
  FakeServer remote([](const RecordedRequest& r, Connection& c) {
    if (r.body.find("fail-me") != std::string::npos) return c.reset();
    respond(c, 401, {{"content-type", "application/json"}}, R"({"error":"bad"})");
  });
  FakeServer local;
  auto config = chat_config(remote.url(), local.url());
  config.api_key_profiles.push_back({"team", std::string(kProfileKey), {"keyed"}, false});
  // The keyed upstream is the same fake server under another path, so one request list shows what
  // was sent with the key and without it.
  config.upstreams.push_back({"keyed", remote.url() + "/keyed", std::string(kUpstreamKey), std::nullopt, {"gpt-keyed"}});
  // Declared before the server, so the capture exists when the server is built and is destroyed
  // after it.
  LogCapture log;
  RunningServer server(config);

  const std::string good = "Bearer " + std::string(kProfileKey);
  // In order: the right key, the key with one character too many, its first 12 characters
  // (sk-profile-s), the upstream's key used as a caller's key, and no header. The second still
  // contains the whole profile key, so an answer or log line that echoes what the caller presented
  // fails the search too.
  const std::vector<net::Headers> callers = {
      {{"authorization", good}},
      {{"authorization", good + "x"}},
      {{"authorization", "Bearer " + std::string(kProfileKey.substr(0, 12))}},
      {{"authorization", "Bearer " + std::string(kUpstreamKey)}},
      {},
  };
  std::vector<std::string> seen;
  for (const auto& headers : callers) {
    for (const char* model : {"gpt-4o", "gpt-keyed"}) {
      for (const char* text : {"hello", "fail-me"}) {
        auto body = std::string(R"({"model":")") + model + R"(","messages":[{"role":"user","content":")" + text + R"("}]})";
        seen.push_back(post_json(server.port(), kChatPath, body, headers).body);
        // A copy, so the bypass header does not stay in the list for the next text and model.
        auto bypass = headers;
        bypass.push_back({"x-quillfen-bypass", "true"});
        seen.push_back(post_json(server.port(), kChatPath, body, bypass).body);
      }
    }
  }
  seen.push_back(http_request(server.port(), "GET", "/stats").body);
  seen.push_back(http_request(server.port(), "GET", "/ollama/tags", {{"authorization", "Bearer wrong-key-123456"}}).body);
  for (const auto& line : log.lines()) seen.push_back(line);
  // With no lines captured, the search below would pass without having looked at the log.
  ASSERT_GT(log.lines().size(), 0u);
  for (const auto& text : seen) {
    EXPECT_EQ(text.find(kProfileKey), std::string::npos) << text;
    EXPECT_EQ(text.find(kUpstreamKey), std::string::npos) << text;
  }
  // The keyed upstream did receive its key: the check above is not vacuous.
  bool sent_key = false;
  for (const auto& r : remote.requests()) {
    const auto* value = r.header("authorization");
    // The pointer is null for a request that carried no authorization, so it is tested before it
    // is read. One match in the whole list is enough.
    sent_key |= value && *value == "Bearer " + std::string(kUpstreamKey);
  }
  EXPECT_TRUE(sent_key);
}

// First the two functions are called directly: a bad value must give no value at all, and a
// request built from that must lack the header. Then raw bytes go through a running server, where
// the HTTP parser also has a say.
TEST(Security, AuthorizationValueWithLineBreaksIsNeverForwarded) {
  // The explicit length 10 keeps the zero byte: six letters, a space, "a", the zero and "b". Built
  // from the literal alone, the string would end before the zero.
  const std::string cases[] = {"Bearer a\r\nx-injected: 1", "Bearer a\nx-injected: 1", "Bearer a\rb",
                               std::string("Bearer a\0b", 10), "Bearer a\x7f", "Bearer \xc3\xa9"};
  for (const auto& value : cases) {
    SCOPED_TRACE(value);
    const net::Headers headers{{"authorization", value}};
    EXPECT_FALSE(authorization_value(headers).has_value());
    const auto request = remote_chat_request({"http://127.0.0.1:1/v1", std::nullopt, std::nullopt},
                                             authorization_value(headers), "{}");
    // find_first_of looks for either character, so a lone CR or a lone LF fails as well as the
    // pair.
    for (const auto& h : request.headers) EXPECT_EQ(h.value.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(net::find_header(request.headers, "authorization"), nullptr);
  }
  // Tab is the control character that is let through: the value comes back unchanged.
  EXPECT_EQ(authorization_value({{"authorization", "Bearer a\tb"}}), std::optional<std::string>("Bearer a\tb"));

  // Over the wire: a bare CR or an obsolete line folding never reaches the upstream as a header.
  FakeServer remote;
  FakeServer local;
  RunningServer server(chat_config(remote.url(), local.url()));
  const std::string body = chat_body("gpt-4o");
  // The first header has a CR without LF inside its value. The second starts its next line with a
  // space, which makes that line a continuation of the value and not a new header.
  for (const std::string_view extra : {"authorization: Bearer a\rx-injected: 1\r\n",
                                       "authorization: Bearer a\r\n x-injected: 1\r\n"}) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(http_post(kChatPath, body, extra)));
    // The answer is dropped on purpose: the test leaves open whether such a request is refused or
    // forwarded, and checks only what arrived upstream. Reading on until the close lets the
    // exchange finish first.
    client.read(5s);
  }
  for (const auto& r : remote.requests()) {
    EXPECT_EQ(r.header("x-injected"), nullptr);
    const auto* value = r.header("authorization");
    if (value) {
      EXPECT_EQ(value->find_first_of("\r\n"), std::string::npos);
    }
  }
  EXPECT_TRUE(still_serving(server));
}

TEST(Security, ClientCannotChooseTheOutgoingAddress) {
  FakeServer remote([](const RecordedRequest&, Connection& c) {
    respond(c, 200, {{"content-type", "application/json"}}, R"({"id":"r"})");
  });
  FakeServer decoy;
  FakeServer local;
  RunningServer server(chat_config(remote.url(), local.url()));
  const std::string elsewhere = decoy.url();
  // Each model name would change the target if it were pasted into a URL: a full address, a
  // user-info "@" before a host, a path climb, a query and a fragment.
  const std::string models[] = {elsewhere, elsewhere + "/v1", "@127.0.0.1:" + std::to_string(decoy.port()),
                                "../../x", "gpt-4o?x=" + elsewhere, "gpt-4o#" + elsewhere};
  std::size_t sent = 0;
  for (const auto& model : models) {
    SCOPED_TRACE(model);
    // The request's only Host field names the decoy (a loopback name, which
    // the service accepts).
    std::string request = http_post(kChatPath, chat_body(model),
                                    "x-forwarded-host: " + elsewhere + "\r\nforwarded: host=" + elsewhere + "\r\n");
    // http_post writes the host line straight after the request line, so the first match is that
    // line and not one of the extra headers. The replacement stops before its CRLF, which keeps
    // the head well formed.
    const auto host = request.find("host: 127.0.0.1");
    request.replace(host, request.find("\r\n", host) - host, "host: 127.0.0.1:" + std::to_string(decoy.port()));
    RawClient client(server.port());
    ASSERT_TRUE(client.send(request));
    EXPECT_EQ(status_of(client.read(20s)), 200u);
    ++sent;
  }
  EXPECT_EQ(decoy.connections_accepted(), 0u);
  // The count must match before the loop means anything: every request reached the configured
  // upstream, and none was lost or sent twice.
  ASSERT_EQ(remote.requests().size(), sent);
  for (const auto& r : remote.requests()) {
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("x-forwarded-host"), nullptr);
  }
}

}  // namespace
}  // namespace qf::test
