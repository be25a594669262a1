/*
 * Builds the error answers that clients see, all with the same one-key JSON body. An upstream's
 * error is first reduced to one message, taken from its JSON if possible and otherwise from its
 * raw text or status, and then takes the same path as the program's own errors. The line form for
 * streams uses the same body, so both read alike.
 */
#include "ollama/errors.hpp"

#include "types/json_parse.hpp"
#include "types/json_text.hpp"

namespace qf::ollama {
namespace {

constexpr std::string_view kErrorKey = "error";
constexpr std::string_view kMessageKey = "message";
// Upstream bodies are quoted in messages up to this many bytes.
constexpr std::size_t kMaxQuotedBody = 2048;

std::string error_body(std::string_view message) {
  std::string out = "{";
  json_text::append_key(out, kErrorKey);
  json_text::append_string(out, message);
  out.push_back('}');
  return out;
}

// {"error":{"message":...}}, {"error":"..."} or {"message":...}.
std::string message_of(const types::JsonValue& body) {
  if (const auto* error = types::member(body, kErrorKey)) {
    if (const auto* text = std::get_if<std::string>(&error->v)) return *text;
    if (const auto* text = types::string_member(*error, kMessageKey)) return *text;
  }
  if (const auto* text = types::string_member(body, kMessageKey)) return *text;
  return {};
}

// Expects a lower-case name, since these comparisons are exact.
bool passes_on(std::string_view name) {
  return name.starts_with("x-ratelimit-") || name.starts_with("x-request-limit") || name == "retry-after" ||
         name == "retry-after-ms" || name == "x-quillfen-route";
}

// Bytes cut at the last whole UTF-8 sequence, invalid bytes replaced, so
// the message is valid JSON text.
std::string quoted_text(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size() && out.size() < kMaxQuotedBody; ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

}  // namespace

net::Response error_answer(unsigned status, std::string_view message) {
  return net::Response::json(status, error_body(message));
}

net::Response error_answer_of(const Error& error) { return error_answer(error.status(), error.message()); }

net::Response error_answer_of(unsigned status, std::string_view body, const net::Headers& headers) {
  std::string message;
  if (auto parsed = types::parse_json(body)) message = message_of(*parsed);
  // JSON without a known message, such as {"detail":"x"}, is quoted whole. An empty body leaves
  // only the status text.
  if (message.empty()) message = quoted_text(body);
  if (message.empty()) message = net::status_text(status);
  auto answer = error_answer(status, message);
  for (const auto& header : headers) {
    std::string name = header.name;
    // Only the copy is lowered for the comparison; the header itself goes out as spelled.
    for (auto& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (passes_on(name)) answer.headers.push_back(header);
  }
  return answer;
}

void append_error_line(std::string_view message, std::string& out) {
  out.append(error_body(message));
  out.push_back('\n');
}

}  // namespace qf::ollama
