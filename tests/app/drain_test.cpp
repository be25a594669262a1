/*
 * Exercises shutdown on SIGTERM while a streamed completion is in flight. A fake upstream sends
 * events at a fixed pace, a raw client holds the stream open, and the signal is sent only after
 * the first event has arrived. One test lets the stream finish within the grace; the parameterized
 * one has it cut, either by the grace running out or by a second signal. Both expect exit status 0
 * and read the number of cut streams from the log.
 */
#include <gtest/gtest.h>

#include "service_support.hpp"

namespace qf::testing {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::FakeServer;
using test::RecordedRequest;

// Stops at "grace=" so that it fits any configured grace. In the first test in_flight=1 also shows
// that the idle probe connection is not counted, only the stream.
constexpr const char* kDrainStart = "quillfen: Shutting down: stopped accepting connections (in_flight=1 grace=";
constexpr const char* kDraining = R"({"service":"quillfen","status":"draining","version":"0.1.0"})";
constexpr const char* kCutLine = "Stream mid-response disconnect (model=m ";
constexpr const char* kCutCause = "connect=false timeout=false): cut by the service shutting down";

// Opens a streamed chat completion and reads its head and first event.
bool open_stream(RawConnection& client) {
  // Having "e0" means the upstream is already answering, so a signal sent after this meets a
  // stream in progress.
  return client.send(post_json_request("/v1/chat/completions", kStreamBody)) && client.read_until("e0", 5s);
}

TEST(Drain, StopsAcceptingAnswersDrainingAndLetsTheStreamFinish) {
  const std::vector<std::string> events{event("e0"), event("e1"), event("e2"), event("e3"), "data: [DONE]\n\n"};
  // Five events 250 ms apart take about a second, well inside the 10 s grace, so the stream can
  // end by itself.
  FakeServer upstream([&](const RecordedRequest&, Connection& c) { test::respond_event_stream(c, events, 250ms); });
  Workspace ws;
  const auto port = test::unused_port();
  ws.write("quillfen.yaml", service_config(port, upstream.url(), 10));
  Service service(ws, port);
  ASSERT_TRUE(service.started()) << service.process().out() << service.process().err();

  RawConnection probe(port);  // a load balancer's open connection
  ASSERT_TRUE(probe.send(get_request("/health")) && probe.read_until("healthy", 5s)) << probe.received();
  // Length of the first reply; the reply given while draining is what follows it on the same
  // connection.
  const auto probed = probe.received().size();
  RawConnection stream(port);
  ASSERT_TRUE(open_stream(stream)) << stream.received();

  service.signal(SIGTERM);
  // The log line has to be seen before connecting again; right after the signal the listener could
  // still be open.
  ASSERT_TRUE(service.wait_for_log(kDrainStart)) << service.process().out();
  RawConnection late(port);
  EXPECT_FALSE(late.connected());
  // A refusal means that the listening socket is closed, not merely that connections are left
  // waiting.
  EXPECT_EQ(late.error(), ECONNREFUSED);

  ASSERT_TRUE(probe.send(get_request("/health")));
  // The service has to close this connection after its answer; an idle client kept open would
  // otherwise hold up the exit.
  EXPECT_TRUE(probe.read_to_close(5s));
  const auto answer = probe.received().substr(probed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with(kDraining)) << answer;

  ASSERT_TRUE(stream.read_until(kLastChunk, 5s)) << stream.received();
  for (const auto& e : events) EXPECT_NE(stream.received().find(e), std::string::npos) << e;
  EXPECT_EQ(service.process().wait_exit(kExitTimeout), 0);
  EXPECT_NE(service.process().out().find("quillfen: Shutdown complete (cut=0 "), std::string::npos)
      << service.process().out();
  EXPECT_EQ(service.process().out().find(kCutLine), std::string::npos) << service.process().out();
}

struct CutCase {
  std::string name;
  unsigned grace_secs;
  bool second_signal;  // a second SIGTERM instead of the grace running out
};

class DrainCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(DrainCut, EndsTheStreamAsABrokenOneCountsItAndExitsZero) {
  const auto& c = GetParam();
  // Far longer than the grace: ends only when the service goes away.
  std::vector<std::string> events;
  // 100 events at 100 ms run for about 10 s, longer than the 1 s grace and than the 3 to 4 s that
  // the test waits for the close.
  for (int i = 0; i < 100; ++i) events.push_back(event("e" + std::to_string(i)));
  FakeServer upstream([&](const RecordedRequest&, Connection& conn) { test::respond_event_stream(conn, events, 100ms); });
  Workspace ws;
  const auto port = test::unused_port();
  ws.write("quillfen.yaml", service_config(port, upstream.url(), c.grace_secs));
  Service service(ws, port);
  ASSERT_TRUE(service.started()) << service.process().out() << service.process().err();
  RawConnection stream(port);
  ASSERT_TRUE(open_stream(stream)) << stream.received() << service.process().out();

  service.signal(SIGTERM);
  ASSERT_TRUE(service.wait_for_log(kDrainStart)) << service.process().out();
  // Sent only after the first signal has been logged: a second SIGTERM arriving while one is still
  // pending would be merged with it.
  if (c.second_signal) service.signal(SIGTERM);

  // The grace, and a little for the cut: well before the stream would end.
  EXPECT_TRUE(stream.read_to_close(std::chrono::seconds(c.second_signal ? 3 : c.grace_secs + 3)));
  // The closing chunk must be missing, so the client can tell a cut stream from a finished one.
  EXPECT_FALSE(stream.received().ends_with(kLastChunk)) << stream.received();
  EXPECT_EQ(service.process().wait_exit(kExitTimeout), 0);
  const auto& out = service.process().out();
  EXPECT_NE(out.find(kCutLine), std::string::npos) << out;
  EXPECT_NE(out.find(kCutCause), std::string::npos) << out;
  EXPECT_NE(out.find("quillfen: Shutdown complete (cut=1 "), std::string::npos) << out;
  // Compared with the flag in both directions: the line must appear after a second signal and must
  // not appear when the grace simply ran out.
  EXPECT_EQ(out.find("WARN ThreadId(01) quillfen: Second stop signal: cutting what is in flight now (in_flight=1)") !=
                std::string::npos,
            c.second_signal)
      << out;
}

// With a 30 s grace and a wait of 3 s, SecondSignal can pass only if the signal itself does the
// cutting. GraceRunsOut waits 1 + 3 = 4 s.
INSTANTIATE_TEST_SUITE_P(Cases, DrainCut,
                         ::testing::Values(CutCase{"GraceRunsOut", 1, false}, CutCase{"SecondSignal", 30, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qf::testing
