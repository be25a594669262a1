// Cleartext HTTP/2 with prior knowledge, driven by curl and nghttp.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "http/clients.hpp"
#include "http/test_server.hpp"

namespace qf::net::test {
namespace {

using namespace std::chrono_literals;

// Overlapping matches count too, because each search resumes one character after the previous hit:
// "aa" is found twice in "aaa".
std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

class Http2 : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test gets its own listener,
  // port and probe counters, and the server is already started when the test body runs.
  TestServer server;
};

TEST_F(Http2, SameRoutesAsHttp1) {
  struct Case {
    std::vector<std::string> args;
    const char* status;
    const char* body;
  };
  // The "0 v20" endings are written by the /echo handler from the body size and the request's
  // version number, so they show what the server parsed, not what curl claims to have sent.
  const Case cases[] = {
      {{server.url("/echo?q=1")}, "HTTP/2 200", "GET /echo?q=1 complete 0 v20"},
      {{"-X", "DELETE", server.url("/echo")}, "HTTP/2 200", "DELETE /echo complete 0 v20"},
      {{server.url("/nowhere")}, "HTTP/2 404", ""},
      {{"-X", "POST", server.url("/get-only")}, "HTTP/2 405", ""},
      {{"-X", "OPTIONS", server.url("/json")}, "HTTP/2 200", "access-control-allow-methods: GET,POST,OPTIONS"},
      {{"-H", "content-type: text/plain", "--data-binary", "{}", server.url("/json")}, "HTTP/2 415",
       "Expected request with `Content-Type: application/json`"},
      {{"-H", "content-type: application/json", "--data-binary", "{\"a\":1}", server.url("/json")}, "HTTP/2 200",
       "{\"a\":1}"},
      {{server.url("/throw")}, "HTTP/2 500", ""},
  };
  for (const auto& c : cases) {
    Process curl(curl_h2(c.args));
    EXPECT_EQ(curl.wait(), 0) << c.args.back();
    const auto& out = curl.output();
    // With a start position of 0, rfind can match only at the very beginning, which makes this a
    // starts-with test for the status line.
    EXPECT_EQ(out.rfind(c.status, 0), 0u) << out;
    EXPECT_NE(out.find(c.body), std::string::npos) << out;
    EXPECT_NE(out.find("access-control-allow-origin: *"), std::string::npos) << out;
  }
}

TEST_F(Http2, BodyOverLimitIsRefused) {
  const std::string path = ::testing::TempDir() + "/qf_net_big_body.json";
  // The unnamed ofstream is destroyed at the end of this statement, which flushes and closes the
  // file before curl opens it. One byte over the limit is the smallest body that must be refused.
  std::ofstream(path) << std::string(kMaxRequestBody + 1, 'a');
  Process curl(curl_h2({"-H", "content-type: application/json", "--data-binary", "@" + path, server.url("/json")}));
  curl.wait();
  std::remove(path.c_str());
  EXPECT_EQ(curl.output().rfind("HTTP/2 413", 0), 0u) << curl.output().substr(0, 200);
  EXPECT_NE(curl.output().find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
}

TEST_F(Http2, ConcurrentStreamsOnOneConnection) {
  // The /pair handler holds the first request until a second is counted. If the streams were
  // served one after the other, the first would give up as "alone" and only the second would say
  // "paired", so the count would be 1.
  Process nghttp({"nghttp", "--timeout=20", server.url("/pair?first"), server.url("/pair?second")});
  EXPECT_EQ(nghttp.wait(), 0);
  EXPECT_EQ(count(nghttp.output(), "paired"), 2u) << nghttp.output();
}

TEST_F(Http2, StreamedBodyArrivesBeforeTheProducerFinishes) {
  Process curl(curl_h2({"-N", server.url("/stream")}));
  ASSERT_TRUE(curl.read_until("first\n"));
  // This holds only while the gate is closed and GatedStream has not used up its own wait of about
  // ten seconds, so it must come before the gate is opened.
  EXPECT_EQ(curl.output().find("second"), std::string::npos);
  server.probes().gate = true;
  EXPECT_EQ(curl.wait(), 0);
  EXPECT_NE(curl.output().find("first\nsecond\n"), std::string::npos);
}

TEST_F(Http2, SlowReaderStopsTheProducer) {
  Process curl(curl_h2({"-N", "--limit-rate", "1k", "-o", "/dev/null", server.url("/endless")}));
  // At least one pull is awaited first, since a counter still at zero would also look settled.
  ASSERT_TRUE(eventually([&] { return server.probes().endless_pulls > 0; }));
  ASSERT_TRUE(settles(server.probes().endless_pulls));
  // Each pull yields 64 KiB, so 1024 pulls would mean 64 MiB produced for a client reading about 1
  // KiB per second.
  EXPECT_LT(server.probes().endless_pulls.load(), 1024);
  curl.kill();
  EXPECT_TRUE(eventually([&] { return server.probes().endless_destroyed.load(); }, 10s));
}

TEST_F(Http2, DisconnectCancelsHandler) {
  Process curl(curl_h2({server.url("/slow")}));
  // Killing curl before the handler has started could leave nothing to cancel, and the flag
  // awaited below would then stay unset.
  ASSERT_TRUE(eventually([&] { return server.probes().slow_started.load(); }));
  curl.kill();
  EXPECT_TRUE(eventually([&] { return server.probes().slow_cancelled.load(); }));
}

TEST_F(Http2, DisconnectDestroysWaitingStream) {
  Process curl(curl_h2({"-N", server.url("/hang")}));
  ASSERT_TRUE(curl.read_until("first\n"));
  curl.kill();
  EXPECT_TRUE(eventually([&] { return server.probes().hang_destroyed.load(); }));
}

}  // namespace
}  // namespace qf::net::test
