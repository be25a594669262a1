/*
 * Runs the real binary against fake upstreams, rewrites its configuration file, sends SIGHUP and
 * judges the outcome by the log and by which upstream answers the next request. Each fake upstream
 * puts its name in the id of its answer, and answered_by reads it back. One test has a reload take
 * effect while a stream is open; the other goes through replacements that are refused. A log line
 * is awaited after each signal before the next request, because the signal is handled
 * asynchronously.
 */
#include <gtest/gtest.h>

#include "service_support.hpp"

namespace qf::testing {
namespace {

using namespace std::chrono_literals;
using test::Connection;
using test::FakeServer;
using test::RecordedRequest;
using test::Signal;

constexpr const char* kReloaded = "INFO ThreadId(01) quillfen: Configuration reloaded from: \"quillfen.yaml\"";

// A plain answer naming the upstream that gave it.
test::Handler plain_answer(std::string name) {
  // The name is captured by copy because the handler outlives this call.
  return [name](const RecordedRequest&, Connection& c) {
    test::respond(c, 200, {{"content-type", "application/json"}}, R"({"id":")" + name + R"(","choices":[]})");
  };
}

// The id of the upstream that answered a plain chat completion, or what came instead.
std::string answered_by(unsigned short port) {
  RawConnection client(port);
  // The plain answer holds a single closing brace, its last byte, so reading up to it takes in the
  // whole body.
  if (!client.send(post_json_request("/v1/chat/completions", kPlainBody)) || !client.read_until("}", 5s)) {
    // Failures come back as text, so the caller's comparison fails and prints what was received.
    return "no answer: " + client.received();
  }
  const auto& text = client.received();
  const auto at = text.find(R"("id":")");
  if (at == std::string::npos) return "unexpected answer: " + text;
  // The marker is 6 characters long: in "id":"second" the name starts 6 after the marker's start
  // and the next quote is at 12, giving 12 - 0 - 6 = 6 characters.
  return text.substr(at + 6, text.find('"', at + 6) - at - 6);
}

TEST(Reload, NewRequestsTakeTheNewUpstreamWhileAStreamKeepsItsOwn) {
  // Declared before the server whose handler refers to it, so it is destroyed after that server.
  Signal finish;
  // A streamed answer that ends when the test says so.
  FakeServer slow([&](const RecordedRequest&, Connection& c) {
    c.send("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n" +
           test::chunk(event("before")));
    c.wait(finish, 5s);
    c.send(test::chunk(event("after")) + test::chunk(""));
  });
  FakeServer second(plain_answer("second"));
  Workspace ws;
  const auto port = test::unused_port();
  ws.write("quillfen.yaml", service_config(port, slow.url()));
  Service service(ws, port);
  ASSERT_TRUE(service.started()) << service.process().out() << service.process().err();

  RawConnection stream(port);
  // Seeing the first event proves that the stream has reached the slow upstream before the file
  // changes.
  ASSERT_TRUE(stream.send(post_json_request("/v1/chat/completions", kStreamBody)) && stream.read_until("before", 5s))
      << stream.received();

  // The port stays the same, since a changed server.bind would have the reload refused.
  ws.write("quillfen.yaml", service_config(port, second.url()));
  service.signal(SIGHUP);
  ASSERT_TRUE(service.wait_for_log(kReloaded)) << service.process().out();
  EXPECT_EQ(answered_by(port), "second");
  EXPECT_EQ(second.requests().size(), 1u);

  // Raised only after the new upstream has answered, so the old stream must outlast the switch.
  finish.raise();
  ASSERT_TRUE(stream.read_until(kLastChunk, 5s)) << stream.received();
  EXPECT_NE(stream.received().find("after"), std::string::npos);
  EXPECT_EQ(slow.requests().size(), 1u);
}

struct Refusal {
  std::string name;
  std::string file;  // written in place of the running configuration
  std::string line;  // logged instead of the reload
};

TEST(Reload, AFileThatCannotBeSwappedInLeavesTheRunningConfiguration) {
  FakeServer running(plain_answer("running"));
  FakeServer other(plain_answer("other"));
  Workspace ws;
  const auto port = test::unused_port();
  const auto other_port = test::unused_port();
  ws.write("quillfen.yaml", service_config(port, running.url()));
  Service service(ws, port);
  ASSERT_TRUE(service.started()) << service.process().out() << service.process().err();

  const std::string refused = " quillfen: Configuration not reloaded";
  const std::vector<Refusal> cases{
      {"Parse", "server: [unclosed\n", "ERROR ThreadId(01)" + refused + ", the running one stays: Parse("},
      {"Validation", service_config(port, other.url(), 30, "llm:\n  endpoint: \"\"\n"),
       "ERROR ThreadId(01)" + refused + ", the running one stays: Validation(\"llm.endpoint must not be empty\")"},
      {"Missing", "", "ERROR ThreadId(01)" + refused + ", the running one stays: FileRead("},
      {"Bind", service_config(other_port, other.url()),
       " WARN ThreadId(01)" + refused + ": server.bind changed, a restart is needed"},
      {"Logging", service_config(port, other.url(), 30) + "logging:\n  level: debug\n",
       " WARN ThreadId(01)" + refused + ": logging changed, a restart is needed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Searching from the present end of the output keeps a refusal logged by an earlier case from
    // satisfying this one.
    const auto from = service.process().out().size();
    // This row's empty text is never written: the file has to be absent, not empty. The next case
    // writes it again.
    if (c.name == "Missing") {
      std::filesystem::remove(ws.root() / "quillfen.yaml");
    } else {
      ws.write("quillfen.yaml", c.file);
    }
    service.signal(SIGHUP);
    EXPECT_TRUE(service.wait_for_log(c.line, from)) << service.process().out().substr(from);
    EXPECT_EQ(answered_by(port), "running");
  }
  // The replacements that can be parsed all name this upstream, so one request here would mean
  // that a refused file had been partly applied.
  EXPECT_EQ(other.requests().size(), 0u);
  EXPECT_FALSE(RawConnection(other_port).connected());
  EXPECT_EQ(service.process().out().find("Configuration reloaded"), std::string::npos) << service.process().out();
}

}  // namespace
}  // namespace qf::testing
