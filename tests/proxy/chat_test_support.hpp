#pragma once
// Shared pieces of the chat path tests: a fake remote upstream and a fake
// local LLM server whose next answer a test scripts, a configuration that
// points at them, and request bodies.

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "server_fixture.hpp"
#include "support/fake_server.hpp"
#include "support/log_capture.hpp"

namespace qf::test {

struct Reply {
  unsigned status = 200;
  net::Headers headers;
  std::string body;
};

// A loopback server that answers every request with the scripted reply.
class ScriptedServer {
 public:
  ScriptedServer()
      : server_([this](const RecordedRequest&, Connection& connection) {
          const auto reply = current();
          respond(connection, reply.status, reply.headers, reply.body);
        }) {}

  void script(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  std::string url() const { return server_.url(); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  Reply current() const {
    std::lock_guard lock(mutex_);
    return reply_;
  }

  mutable std::mutex mutex_;
  Reply reply_{200, {{"content-type", "application/json"}}, R"({"ok":true})"};
  FakeServer server_;
};

inline constexpr const char* kLocalModel = "local-model";
inline constexpr const char* kChatPath = "/v1/chat/completions";

// Remote at <remote>/v1 (no key), local LLM at <local>/v1/chat/completions.
inline Config chat_config(const std::string& remote_url, const std::string& local_url) {
  Config config;
  config.llm.model = kLocalModel;
  config.server.upstream_url = remote_url + "/v1";
  config.llm.endpoint = local_url + "/v1/chat/completions";
  return config;
}

// A compact request body with one user message (the text must need no escaping).
inline std::string chat_body(std::string_view model, std::string_view text,
                             std::string_view extra = "") {
  std::string body = R"({"model":")";
  body += model;
  body += R"(","messages":[{"role":"user","content":")";
  body += text;
  body += R"("}])";
  body += extra;
  body += "}";
  return body;
}

inline std::string usage_body(std::string_view prompt, std::string_view completion) {
  return std::string(R"({"id":"c1","usage":{"prompt_tokens":)") + std::string(prompt) +
         R"(,"completion_tokens":)" + std::string(completion) + "}}";
}

inline HttpResult post_chat(const RunningServer& server, const std::string& body,
                            net::Headers headers = {}) {
  return post_json(server.port(), kChatPath, body, std::move(headers));
}

// A copy of the statistics taken under the read lock.
inline Stats stats_of(const RunningServer& server) {
  std::shared_lock lock(server.state().stats->mutex);
  return server.state().stats->stats;
}

inline std::vector<std::string> lines_containing(const LogCapture& log, std::string_view text) {
  std::vector<std::string> found;
  for (const auto& line : log.lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

inline std::size_t count_containing(const LogCapture& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

}  // namespace qf::test
