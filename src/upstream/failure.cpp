/*
 * Turns the facts of a failed exchange into a Failure with kind flags, a message, a list of causes
 * and a debug text. make_failure sorts curl results by code and by how far the exchange got, while
 * the other makers cover failures that do not come with a curl code. failure_chain later joins the
 * message and causes into one line.
 */
#include "upstream/failure.hpp"

#include <fmt/format.h>

#include <cstring>

namespace qf::client {

namespace {

constexpr auto kSendFailed = "error sending request for url ({})";
constexpr auto kBuilderFailed = "builder error for url ({})";
constexpr auto kBodyFailed = "error reading a body from connection";
constexpr auto kDecodeFailed = "error decoding response body";
constexpr auto kOsError = "{} (os error {})";
constexpr auto kInterimStatus = "invalid response status {} (not a final answer)";
constexpr std::string_view kChainArrow = " → ";

bool is_connect_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    default:
      return false;
  }
}

bool is_builder_code(CURLcode code) {
  return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL;
}

// Joins the flags that are set, so a time-out before a connection gives "connect|timeout". With
// none set the kind is "request".
std::string kinds(const Failure& f) {
  std::string out;
  auto add = [&out](bool on, const char* name) {
    if (!on) return;
    if (!out.empty()) out += '|';
    out += name;
  };
  add(f.connect, "connect");
  add(f.timeout, "timeout");
  add(f.body, "body");
  add(f.decode, "decode");
  return out.empty() ? "request" : out;
}

std::string render_debug(const Failure& f, const FailureFacts& facts) {
  return fmt::format("Failure {{ kind: {}, curl: {} ({}), url: \"{}\", message: \"{}\", causes: [\"{}\"] }}",
                     kinds(f), static_cast<int>(facts.code), curl_easy_strerror(facts.code), facts.url, f.message,
                     fmt::join(f.causes, "\", \""));
}

}  // namespace

Failure make_failure(const FailureFacts& facts) {
  Failure f;
  const bool timed_out = facts.code == CURLE_OPERATION_TIMEDOUT;
  f.timeout = timed_out;
  // Tested before head_done: an encoding error found after the head arrived would otherwise be
  // reported as a body failure.
  if (facts.code == CURLE_BAD_CONTENT_ENCODING) {
    f.decode = true;
    f.message = kDecodeFailed;
  } else if (facts.head_done) {
    // The timeout flag set above stays, so a time-out while the body is read has both timeout and
    // body set.
    f.body = true;
    f.message = kBodyFailed;
  } else if (is_builder_code(facts.code)) {
    f.message = fmt::format(kBuilderFailed, facts.url);
  } else {
    // A time-out before any connection was ready is a connect time-out.
    f.connect = is_connect_code(facts.code) || (timed_out && !facts.connected);
    f.message = fmt::format(kSendFailed, facts.url);
  }
  f.causes.emplace_back(curl_easy_strerror(facts.code));
  // curl's detail is added only when it says more than the generic text, which was just pushed and
  // so is there to compare with.
  if (!facts.detail.empty() && facts.detail != f.causes.front()) f.causes.push_back(facts.detail);
  if (facts.os_error != 0) {
    f.causes.push_back(fmt::format(kOsError, std::strerror(static_cast<int>(facts.os_error)), facts.os_error));
  }
  // Has to come last, since it prints the flags, message and causes filled in above.
  f.debug = render_debug(f, facts);
  return f;
}

Failure setup_failure(std::string_view url, std::string_view reason) {
  Failure f;
  f.message = fmt::format(kBuilderFailed, url);
  f.causes.emplace_back(reason);
  f.debug = fmt::format("Failure {{ kind: request, url: \"{}\", message: \"{}\", causes: [\"{}\"] }}", url,
                        f.message, reason);
  return f;
}

Failure limit_failure(std::string message) {
  Failure failure;
  failure.body = true;
  failure.message = std::move(message);
  // Copied from the member, because the parameter has been moved from.
  failure.debug = failure.message;
  return failure;
}

Failure interim_status_failure(unsigned status) {
  Failure failure;
  failure.decode = true;
  failure.message = fmt::format(kInterimStatus, status);
  failure.debug = failure.message;
  return failure;
}

// Gives "message → cause → cause" in the order the causes were added, or the message alone when
// there are none.
std::string failure_chain(const Failure& failure) {
  std::string line = failure.message;
  for (const auto& cause : failure.causes) {
    line += kChainArrow;
    line += cause;
  }
  return line;
}

}  // namespace qf::client
