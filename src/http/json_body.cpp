/*
 * Decides whether a request body may be decoded as JSON, and builds the plain-text answer when it
 * may not. An empty optional means carry on; otherwise the caller gets a finished response. The
 * body's state comes from what was recorded in the request, and nothing is read or parsed here.
 */
#include "http/json_body.hpp"

namespace qf::net {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kMissingJsonType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBufferFailure = "Failed to buffer the request body: ";
constexpr std::string_view kLengthLimit = "length limit exceeded";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a shorter string.
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

Response plain_rejection(unsigned status, std::string text) {
  return Response::text(status, std::string(kPlainText), std::move(text));
}

bool is_json_content_type(std::string_view value) {
  const auto essence = trim(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const auto type = essence.substr(0, slash);
  const auto subtype = essence.substr(slash + 1);
  if (!iequals(type, "application")) return false;
  // "application/problem+json; charset=utf-8" loses its parameters above, leaving the subtype
  // "problem+json", which passes. The length test refuses a bare "+json", which has nothing before
  // the suffix.
  return iequals(subtype, "json") || (subtype.size() > 5 && iends_with(subtype, "+json"));
}

std::optional<Response> reject_unread_body(const Request& request) {
  switch (request.body_status) {
    case BodyStatus::Complete: return std::nullopt;
    case BodyStatus::TooLarge: return plain_rejection(413, std::string(kBufferFailure) + std::string(kLengthLimit));
    case BodyStatus::Failed: return plain_rejection(400, std::string(kBufferFailure) + request.body_error);
  }
  return std::nullopt;
}

std::optional<Response> reject_json_request(const Request& request) {
  const auto* type = find_header(request.headers, "content-type");
  // The type is judged before the body, so an oversized body without a JSON type answers 415, not
  // 413.
  if (type == nullptr || !is_json_content_type(*type)) {
    return plain_rejection(415, std::string(kMissingJsonType));
  }
  return reject_unread_body(request);
}

}  // namespace qf::net
