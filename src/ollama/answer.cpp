/*
 * Rewrites chat completions, whole or streamed, as Ollama answers. Each JSON object is built in
 * pieces appended to one string: the head opens it, the body and the done fields continue it with
 * leading commas, and the caller closes it. plain_answer converts a complete answer in one go.
 * LineWriter takes parsed stream chunks, writes text at once as lines, collects tool calls until
 * they are complete, and ends with either a done line or an error line. After that last line its
 * finished_ flag makes further calls write nothing.
 */
#include "ollama/answer.hpp"

#include <fmt/format.h>

#include <ctime>

#include "types/json_parse.hpp"
#include "types/json_text.hpp"
#include "types/json_write.hpp"

namespace qf::ollama {
namespace {

constexpr std::string_view kStop = "stop";
constexpr std::string_view kLength = "length";
constexpr std::string_view kStreamError = "the upstream reported an error";
constexpr std::string_view kStreamFailed = "the upstream stream failed before it was complete";
// Tokens estimated from text bytes when the upstream counted none.
constexpr std::uint64_t kBytesPerToken = 4;

// Reads a count if the value is held as an unsigned integer; anything else, such as a string,
// gives nullopt, so callers can fall back to an estimate. A null object is accepted, which lets a
// missing "usage" be passed straight in.
std::optional<std::uint64_t> count_at(const types::JsonValue* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const auto* value = types::member(*object, key);
  if (value == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::uint64_t>(&value->v)) return *n;
  return std::nullopt;
}

// Clamps a negative duration to 0, as the unsigned cast would otherwise wrap to a huge number.
std::uint64_t nanoseconds(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// Leaves the object open: what follows must begin with a comma, and the caller writes the closing
// brace.
void append_head(std::string_view model, std::string& out) {
  out.append("{\"model\":");
  json_text::append_string(out, model);
  out.append(",\"created_at\":");
  json_text::append_string(out, created_at_now());
}

// Ollama's tool calls carry their arguments as an object; text that is not
// JSON stays text rather than being lost.
void append_calls(const std::vector<ToolCallText>& calls, std::string& out) {
  out.append(",\"tool_calls\":[");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append("{\"function\":{\"name\":");
    json_text::append_string(out, calls[i].name);
    out.append(",\"arguments\":");
    // Empty arguments are parsed as "{}", so a call without arguments still carries an object.
    // Text such as {"a":1} is written as an object, while the cut-off {"a": fails to parse and is
    // written as a JSON string.
    auto parsed = types::parse_json(calls[i].arguments.empty() ? std::string_view("{}") : calls[i].arguments);
    if (parsed) {
      types::append_json(*parsed, out);
    } else {
      json_text::append_string(out, calls[i].arguments);
    }
    out.append("}}");
  }
  out.push_back(']');
}

// Generate answers have a flat "response" text and no field for tool calls, so `calls` is dropped
// there. Other endpoints nest the content in an assistant message, with "tool_calls" left out when
// there are none.
void append_body(Endpoint endpoint, std::string_view content, const std::vector<ToolCallText>& calls,
                 std::string& out) {
  if (endpoint == Endpoint::Generate) {
    out.append(",\"response\":");
    json_text::append_string(out, content);
    return;
  }
  out.append(",\"message\":{\"role\":\"assistant\",\"content\":");
  json_text::append_string(out, content);
  if (!calls.empty()) append_calls(calls, out);
  out.push_back('}');
}

// Continues an object begun by append_head and leaves it open, since a streamed line ends with a
// brace and a newline but a plain answer with the brace alone.
void append_done(const DoneFields& done, std::string& out) {
  out.append(",\"done_reason\":");
  json_text::append_string(out, done.done_reason);
  out.append(",\"done\":true,\"total_duration\":");
  json_text::append_uint(out, done.total_duration);
  out.append(",\"load_duration\":0,\"prompt_eval_count\":");
  json_text::append_uint(out, done.prompt_eval_count);
  out.append(",\"prompt_eval_duration\":");
  json_text::append_uint(out, done.prompt_eval_duration);
  out.append(",\"eval_count\":");
  json_text::append_uint(out, done.eval_count);
  out.append(",\"eval_duration\":");
  json_text::append_uint(out, done.eval_duration);
}

// Further choices are ignored. The result points into `completion` and is valid only as long as
// that value; null covers a missing, non-array or empty "choices".
const types::JsonValue* first_choice(const types::JsonValue& completion) {
  const auto* choices = types::member(completion, "choices");
  const auto* list = choices == nullptr ? nullptr : std::get_if<types::JsonArray>(&choices->v);
  if (list == nullptr || list->empty()) return nullptr;
  return &list->front();
}

}  // namespace

std::string created_at_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  // The remainder after whole seconds, so it stays below one second and fits the nine zero-padded
  // digits: 5,000,000 ns prints as .005000000.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // std::tm counts years from 1900 and months from 0, hence the two offsets. The Z holds because
  // gmtime_r gives UTC.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

// An empty reason, as when the upstream sent none, also becomes "stop". Reasons without a mapping
// pass through unchanged.
std::string done_reason_of(std::string_view finish_reason) {
  // Ollama ends a turn that calls tools with "stop" as well.
  if (finish_reason.empty() || finish_reason == "tool_calls" || finish_reason == "function_call") {
    return std::string(kStop);
  }
  if (finish_reason == kLength) return std::string(kLength);
  return std::string(finish_reason);
}

// One streamed line: a complete JSON object ended by a newline, which separates it from the next.
void append_piece_line(Endpoint endpoint, std::string_view model, std::string_view content,
                       const std::vector<ToolCallText>& calls, std::string& out) {
  append_head(model, out);
  append_body(endpoint, content, calls, out);
  out.append(",\"done\":false}\n");
}

// The body is empty because the text and tool calls have already gone out in earlier lines; this
// one adds the reason, counts and durations.
void append_done_line(Endpoint endpoint, std::string_view model, const DoneFields& done, std::string& out) {
  append_head(model, out);
  append_body(endpoint, {}, {}, out);
  append_done(done, out);
  out.append("}\n");
}

// A single object without a trailing newline, with an empty body and no counts or durations.
std::string load_answer(Endpoint endpoint, std::string_view model) {
  std::string out;
  append_head(model, out);
  append_body(endpoint, {}, {}, out);
  out.append(",\"done_reason\":\"load\",\"done\":true}");
  return out;
}

// Returns nullopt if the completion isn't JSON or has no first choice with a message. Missing
// content, names, arguments or usage don't fail the conversion; they become empty text, zero or an
// estimate.
std::optional<std::string> plain_answer(Endpoint endpoint, std::string_view completion, std::string_view model,
                                        Clock::time_point start) {
  auto parsed = types::parse_json(completion);
  if (!parsed) return std::nullopt;
  const auto* choice = first_choice(*parsed);
  if (choice == nullptr) return std::nullopt;
  const auto* message = types::member(*choice, "message");
  if (message == nullptr) return std::nullopt;
  const auto* content = types::string_member(*message, "content");
  std::vector<ToolCallText> calls;
  if (const auto* list = types::member(*message, "tool_calls")) {
    if (const auto* array = std::get_if<types::JsonArray>(&list->v)) {
      for (const auto& call : *array) {
        const auto* function = types::member(call, "function");
        // An entry without a "function" is skipped, so the remaining calls are still passed on.
        if (function == nullptr) continue;
        const auto* name = types::string_member(*function, "name");
        const auto* arguments = types::string_member(*function, "arguments");
        calls.push_back({name == nullptr ? std::string() : *name, arguments == nullptr ? std::string() : *arguments});
      }
    }
  }
  const auto* finish = types::string_member(*choice, "finish_reason");
  const auto* usage = types::member(*parsed, "usage");
  const std::string text = content == nullptr ? std::string() : *content;
  DoneFields done;
  done.done_reason = done_reason_of(finish == nullptr ? std::string_view() : std::string_view(*finish));
  done.prompt_eval_count = count_at(usage, "prompt_tokens").value_or(0);
  // Without an upstream count the text size is divided by four, rounding down: 10 bytes count as 2
  // tokens.
  done.eval_count = count_at(usage, "completion_tokens").value_or(text.size() / kBytesPerToken);
  done.total_duration = nanoseconds(Clock::now() - start);
  // A whole answer has no first-piece time to split the duration at, so all of it is reported as
  // evaluation.
  done.eval_duration = done.total_duration;
  std::string out;
  append_head(model, out);
  append_body(endpoint, text, calls, out);
  append_done(done, out);
  out.push_back('}');
  return out;
}

// `start` is the zero point for the total and prompt durations that finish() reports.
LineWriter::LineWriter(Endpoint endpoint, std::string model, Clock::time_point start)
    : endpoint_(endpoint), model_(std::move(model)), start_(start) {}

// Handles one parsed chunk and may append no line, one or several. State is kept between chunks:
// the latest counts and finish reason, the time of the first piece, and the tool calls gathered so
// far.
void LineWriter::on_chunk(const types::JsonValue& chunk, std::string& out) {
  if (finished_) return;
  if (const auto* error = types::member(chunk, "error")) {
    // The message is chosen from the most specific source: the error's "message" member, then the
    // error itself if it is a string, then the fixed text.
    std::string message(kStreamError);
    if (const auto* text = std::get_if<std::string>(&error->v)) message = *text;
    if (const auto* text = types::string_member(*error, "message")) message = *text;
    // Set here but not in broken(), which keeps an error the upstream reported apart from a stream
    // that failed.
    upstream_error_ = true;
    fail(message, out);
    return;
  }
  // Read before the choice is looked up, because a stream's closing usage chunk may have an empty
  // "choices" and would return below. A chunk without a count keeps the earlier one.
  if (const auto* usage = types::member(chunk, "usage")) {
    if (auto n = count_at(usage, "prompt_tokens")) prompt_tokens_ = n;
    if (auto n = count_at(usage, "completion_tokens")) completion_tokens_ = n;
  }
  const auto* choice = first_choice(chunk);
  if (choice == nullptr) return;
  if (const auto* finish = types::string_member(*choice, "finish_reason")) finish_reason_ = *finish;
  const auto* delta = types::member(*choice, "delta");
  if (delta != nullptr) {
    if (const auto* text = types::string_member(*delta, "content"); text != nullptr && !text->empty()) {
      // Set once, at the first non-empty text; finish() splits the total time here into prompt and
      // evaluation.
      if (!first_piece_) first_piece_ = Clock::now();
      output_bytes_ += text->size();
      append_piece_line(endpoint_, model_, *text, {}, out);
    }
    // A call's first piece names it; later pieces of its index add arguments.
    if (const auto* calls = types::member(*delta, "tool_calls")) {
      if (const auto* list = std::get_if<types::JsonArray>(&calls->v)) {
        for (const auto& call : *list) {
          // A piece without an index continues the last call, or starts the first if there is
          // none: with two calls gathered it goes to index 1.
          const auto index = count_at(&call, "index").value_or(calls_.empty() ? 0 : calls_.size() - 1);
          if (index >= calls_.size()) calls_.resize(index + 1);
          const auto* function = types::member(call, "function");
          if (function == nullptr) continue;
          if (const auto* name = types::string_member(*function, "name")) calls_[index].name += *name;
          if (const auto* arguments = types::string_member(*function, "arguments")) {
            // Arguments arrive as fragments and are joined as text: {"a" followed by :1} gives
            // {"a":1}. Their bytes count towards the token estimate.
            calls_[index].arguments += *arguments;
            output_bytes_ += arguments->size();
          }
        }
      }
    }
  }
  // Calls wait for the finish reason because half-received arguments wouldn't parse as an object.
  // The reason is remembered, so it may come in the same chunk as the last fragment.
  if (!finish_reason_.empty()) flush_calls(out);
}

// Sends the gathered calls in one line. Clearing them keeps finish() from sending them again after
// on_chunk has done so. If no text came before, this counts as the first piece.
void LineWriter::flush_calls(std::string& out) {
  if (calls_.empty()) return;
  if (!first_piece_) first_piece_ = Clock::now();
  append_piece_line(endpoint_, model_, {}, calls_, out);
  calls_.clear();
}

// Calls still held, as when the stream ended without a finish reason, go out before the done line,
// which must be the last.
void LineWriter::finish(std::string& out) {
  if (finished_) return;
  flush_calls(out);
  finished_ = true;
  const auto now = Clock::now();
  DoneFields done;
  done.done_reason = done_reason_of(finish_reason_);
  done.prompt_eval_count = prompt_tokens_.value_or(0);
  done.eval_count = completion_tokens_.value_or(output_bytes_ / kBytesPerToken);
  done.total_duration = nanoseconds(now - start_);
  // With no piece at all the first-piece time is `now`, so evaluation takes 0. One shared `now`
  // makes the parts add up: a first piece at 200 ms and an end at 1000 ms give 200 for the prompt,
  // 800 for evaluation and 1000 in total.
  const auto first = first_piece_.value_or(now);
  done.prompt_eval_duration = nanoseconds(first - start_);
  done.eval_duration = nanoseconds(now - first);
  append_done_line(endpoint_, model_, done, out);
}

// The error line takes the place of the done line. Setting finished_ makes a later finish() or
// fail() write nothing, so a stream gets one closing line.
void LineWriter::fail(std::string_view message, std::string& out) {
  if (finished_) return;
  finished_ = true;
  out.append("{\"error\":");
  json_text::append_string(out, message);
  out.append("}\n");
}

void LineWriter::broken(std::string& out) { fail(kStreamFailed, out); }

}  // namespace qf::ollama
