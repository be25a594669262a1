#pragma once
// The binary serving chat completions for one model through a fake upstream,
// for the signal tests (drain and reload).

#include <signal.h>

#include <string>
#include <thread>

#include "app_test_support.hpp"
#include "support/fake_server.hpp"
#include "support/raw_connection.hpp"

namespace qf::testing {

using test::get_request;
using test::post_json_request;
using test::RawConnection;

inline constexpr const char* kModel = "m";
inline constexpr const char* kStreamBody =
    R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hello"}]})";
inline constexpr const char* kPlainBody = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";
inline constexpr const char* kLastChunk = "0\r\n\r\n";
inline constexpr const char* kHeadEnd = "\r\n\r\n";

// Model m served by the upstream at `upstream_url`; routing by intent off so
// that every request goes there.
inline std::string service_config(unsigned short port, const std::string& upstream_url, unsigned grace_secs = 30,
                                  const std::string& extra = "") {
  return "server:\n  bind: \"127.0.0.1:" + std::to_string(port) + "\"\n  shutdown_grace_secs: " +
         std::to_string(grace_secs) + "\n" + extra +
         "routing:\n  fast_local_intents: []\n"
         "upstreams:\n  - name: up\n    url: \"" +
         upstream_url + "/v1\"\n    models: [\"" + kModel + "\"]\n";
}

// One event-stream event carrying `text`.
inline std::string event(const std::string& text) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
}

inline bool is_streamed(const qf::test::RecordedRequest& request) {
  return request.body.find("\"stream\":true") != std::string::npos;
}

// The binary started in `ws` and serving: its start line was logged.
class Service {
 public:
  Service(const Workspace& ws, unsigned short port) : port_(port), process_(run_binary(ws, {})) {
    started_ = process_.wait_for_stdout("proxy server on", kStartTimeout) && listening();
  }

  bool started() const { return started_; }
  unsigned short port() const { return port_; }
  Process& process() { return process_; }
  void signal(int number) { ::kill(process_.pid(), number); }

  // Waits for a log line holding `text` after the first `from` bytes of output.
  bool wait_for_log(const std::string& text, std::size_t from = 0,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = Process::Clock::now() + limit;
    while (process_.out().find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Process::Clock::now());
      if (left.count() <= 0) return false;
      // Returns at once when the output has ended: never spins.
      process_.collect_for(std::min(left, std::chrono::milliseconds(20)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  // The start line comes just before the socket is bound.
  bool listening() const {
    for (int attempt = 0; attempt < 250; ++attempt) {
      if (RawConnection(port_).connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  unsigned short port_;
  Process process_;
  bool started_ = false;
};

}  // namespace qf::testing
