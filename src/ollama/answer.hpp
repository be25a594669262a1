#pragma once
// Chat completion answers told in Ollama's words: the lines of a streamed
// /api/chat or /api/generate answer, and the whole answer of a plain one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ollama/intake.hpp"
#include "types/json_value.hpp"

namespace qf::ollama {

using Clock = std::chrono::steady_clock;

// RFC 3339 in UTC with nanoseconds, as Ollama writes `created_at`.
std::string created_at_now();

// Ollama's done_reason for a chat completion's finish_reason.
std::string done_reason_of(std::string_view finish_reason);

struct ToolCallText {
  std::string name;
  std::string arguments;  // JSON text, as a chat completion carries it
};

// What ends an answer: the reason, the counts and the durations (ns).
struct DoneFields {
  std::string done_reason = "stop";
  std::uint64_t prompt_eval_count = 0;
  std::uint64_t eval_count = 0;
  std::uint64_t total_duration = 0;
  std::uint64_t prompt_eval_duration = 0;
  std::uint64_t eval_duration = 0;
};

// One NDJSON line (line feed included) of a streamed answer.
void append_piece_line(Endpoint endpoint, std::string_view model, std::string_view content,
                       const std::vector<ToolCallText>& calls, std::string& out);
void append_done_line(Endpoint endpoint, std::string_view model, const DoneFields& done, std::string& out);

// The answer to a request with nothing to answer: done, reason "load".
std::string load_answer(Endpoint endpoint, std::string_view model);

// The whole answer for a chat completion body; nothing when the body is no
// chat completion.
std::optional<std::string> plain_answer(Endpoint endpoint, std::string_view completion, std::string_view model,
                                        Clock::time_point start);

// Feeds on the chat completion chunks of a streamed answer and writes the
// Ollama lines: one per text piece, the tool calls once they are whole, and
// the done line, or an error line when the upstream fails.
class LineWriter {
 public:
  LineWriter(Endpoint endpoint, std::string model, Clock::time_point start);

  void on_chunk(const types::JsonValue& chunk, std::string& out);
  void finish(std::string& out);
  void fail(std::string_view message, std::string& out);
  // The upstream's transfer broke after the head.
  void broken(std::string& out);
  bool finished() const { return finished_; }
  bool upstream_error() const { return upstream_error_; }

 private:
  void flush_calls(std::string& out);

  Endpoint endpoint_;
  std::string model_;
  Clock::time_point start_;
  std::optional<Clock::time_point> first_piece_;
  std::vector<ToolCallText> calls_;
  std::string finish_reason_;
  std::optional<std::uint64_t> prompt_tokens_;
  std::optional<std::uint64_t> completion_tokens_;
  std::uint64_t output_bytes_ = 0;
  bool finished_ = false;
  bool upstream_error_ = false;
};

}  // namespace qf::ollama
