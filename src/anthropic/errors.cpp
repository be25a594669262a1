/*
 * Builds Messages error responses that keep the HTTP status they are given. Service errors and
 * plain status and message pairs go straight to the encoder, with an error type picked from the
 * status alone. An upstream's body is parsed first: a document already in the Anthropic shape
 * passes through, and otherwise only its message text is taken over.
 */
#include "anthropic/errors.hpp"

#include "error/text_util.hpp"
#include "http/relayed_headers.hpp"
#include "types/json_parse.hpp"
#include "types/messages.hpp"

namespace qf::anthropic {
namespace {

constexpr std::string_view kInvalidRequest = "invalid_request_error";
constexpr std::string_view kAuthentication = "authentication_error";
constexpr std::string_view kPermission = "permission_error";
constexpr std::string_view kNotFound = "not_found_error";
constexpr std::string_view kTooLarge = "request_too_large";
constexpr std::string_view kRateLimit = "rate_limit_error";
constexpr std::string_view kApi = "api_error";
constexpr std::string_view kOverloaded = "overloaded_error";
constexpr std::string_view kErrorType = "error";
// Upstream bodies are quoted in messages up to this many bytes.
constexpr std::size_t kMaxQuotedBody = 2048;

// Kept when an upstream already answered in the Anthropic shape.
bool is_messages_error(const types::JsonValue& body) {
  const auto* type = types::string_member(body, "type");
  const auto* error = types::member(body, "error");
  return type != nullptr && *type == kErrorType && error != nullptr &&
         types::string_member(*error, "type") != nullptr && types::string_member(*error, "message") != nullptr;
}

// {"error":{"message":...}} or {"error":"..."} or {"message":...}.
std::string message_of(const types::JsonValue& body) {
  // An `error` object without a string message falls through to the top-level `message`. An empty
  // result tells the caller to quote the body instead.
  if (const auto* error = types::member(body, "error")) {
    if (const auto* text = std::get_if<std::string>(&error->v)) return *text;
    if (const auto* text = types::string_member(*error, "message")) return *text;
  }
  if (const auto* text = types::string_member(body, "message")) return *text;
  return {};
}

}  // namespace

std::string_view messages_error_type(unsigned status) {
  switch (status) {
    case 400: return kInvalidRequest;
    case 401: return kAuthentication;
    case 403: return kPermission;
    case 404: return kNotFound;
    case 413: return kTooLarge;
    case 429: return kRateLimit;
    case 503:
    case 529: return kOverloaded;
    default: break;
  }
  // For example, 502 gives api_error, while 422 gives invalid_request_error.
  return status >= 500 ? kApi : kInvalidRequest;
}

net::Response messages_error(unsigned status, std::string_view message) {
  return net::Response::json(status, types::encode_messages_error(messages_error_type(status), message));
}

net::Response messages_error_of(const Error& error) { return messages_error(error.status(), error.message()); }

net::Response messages_error_of_answer(unsigned status, std::string_view body, const net::Headers& headers) {
  std::string message;
  if (auto parsed = types::parse_json(body)) {
    if (is_messages_error(*parsed)) {
      // Sends the received text rather than a re-encoding of the parsed value, so extra fields of
      // the upstream's document survive.
      auto kept = net::Response::json(status, std::string(body));
      net::copy_relayed_headers(headers, kept.headers);
      return kept;
    }
    message = message_of(*parsed);
  }
  // Reached for a body that isn't JSON as well as for JSON without a message. The cut can split a
  // multi-byte character, so the UTF-8 conversion has to come after it.
  if (message.empty()) message = utf8_lossy(body.substr(0, kMaxQuotedBody));
  // An empty body leaves nothing to quote.
  if (message.empty()) message = net::status_text(status);
  auto answer = messages_error(status, message);
  net::copy_relayed_headers(headers, answer.headers);
  return answer;
}

}  // namespace qf::anthropic
