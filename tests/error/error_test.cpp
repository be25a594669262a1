// The service error: kinds, statuses, codes, JSON bodies and cause chains.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "error/config_error.hpp"
#include "error/error.hpp"

namespace qf {
namespace {

// Builds errors through the factory functions of Error and checks what callers read from them:
// status, code, JSON body, debug text and list of causes. A ConfigError can be wrapped inside, and
// its own prefix then follows that of the outer error. Texts are compared in full, so a change of
// wording breaks these tests. The expected system messages and numbers are those of Linux.
TEST(Error, EveryKindHasItsStatusCodeAndBody) {
  struct Case {
    Error error;
    unsigned status;
    std::string code;
    std::string body;
  };
  // The raw strings use the delimiter j because the IO body contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early. In the first case the message
  // has three layers: the prefix of the outer error, the prefix of the ConfigError kind, and the
  // text.
  const std::vector<Case> cases = {
      {Error::config(ConfigError(ConfigError::Kind::Validation, "Invalid bind address: x")), 500, "CONFIG_ERROR",
       R"j({"error":{"code":"CONFIG_ERROR","message":"Configuration error: Invalid configuration: Invalid bind address: x"}})j"},
      {Error::http("connection refused"), 502, "HTTP_ERROR",
       R"j({"error":{"code":"HTTP_ERROR","message":"HTTP request error: connection refused"}})j"},
      {Error::json("expected value"), 400, "JSON_ERROR",
       R"j({"error":{"code":"JSON_ERROR","message":"JSON error: expected value"}})j"},
      {Error::text(ErrorKind::Llm, "m"), 502, "LLM_ERROR", R"j({"error":{"code":"LLM_ERROR","message":"LLM inference error: m"}})j"},
      {Error::text(ErrorKind::Intent, "m"), 500, "INTENT_ERROR",
       R"j({"error":{"code":"INTENT_ERROR","message":"Intent classification error: m"}})j"},
      {Error::text(ErrorKind::Image, "m"), 422, "IMAGE_ERROR",
       R"j({"error":{"code":"IMAGE_ERROR","message":"Image processing error: m"}})j"},
      {Error::io(std::error_code(EADDRINUSE, std::system_category())), 500, "IO_ERROR",
       R"j({"error":{"code":"IO_ERROR","message":"IO error: Address already in use (os error 98)"}})j"},
      {Error::text(ErrorKind::Timeout, "m"), 504, "TIMEOUT_ERROR",
       R"j({"error":{"code":"TIMEOUT_ERROR","message":"Timeout error: m"}})j"},
      {Error::text(ErrorKind::InvalidRequest, "m"), 400, "INVALID_REQUEST",
       R"j({"error":{"code":"INVALID_REQUEST","message":"Invalid request: m"}})j"},
      {Error::upstream("Failed to reach upstream"), 502, "UPSTREAM_ERROR",
       R"j({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to reach upstream"}})j"},
      {Error::unauthorized("Invalid or missing API key"), 401, "UNAUTHORIZED",
       R"j({"error":{"code":"UNAUTHORIZED","message":"Unauthorized: Invalid or missing API key"}})j"},
      {Error::text(ErrorKind::Routing, "m"), 500, "ROUTING_ERROR",
       R"j({"error":{"code":"ROUTING_ERROR","message":"Routing error: m"}})j"},
      {Error::text(ErrorKind::ToolExecution, "m"), 500, "TOOL_EXECUTION_ERROR",
       R"j({"error":{"code":"TOOL_EXECUTION_ERROR","message":"Tool execution error: m"}})j"},
  };
  // The count fails when a row is added or lost, so a change to the table has to be made on
  // purpose.
  ASSERT_EQ(cases.size(), 13u);
  for (const Case& c : cases) {
    // The code labels the failing row, since the checks below are the same for all of them.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.json_body(), c.body);
  }
}

TEST(Error, MessagesAreEscapedByJsonRules) {
  const Error error = Error::upstream("say \"hi\" \\ now\n\ttab\r\b\f\x01\x1f caf\xc3\xa9 \xe2\x86\x92");
  EXPECT_EQ(error.json_body(),
            "{\"error\":{\"code\":\"UPSTREAM_ERROR\",\"message\":\"Upstream error: say \\\"hi\\\" \\\\ now\\n\\ttab"
            "\\r\\b\\f\\u0001\\u001f caf\xc3\xa9 \xe2\x86\x92\"}}");
}

TEST(Error, JsonQuoteReplacesMalformedUtf8) {
  // The byte 0xff cannot occur in UTF-8 and is replaced by U+FFFD, written as three bytes. The
  // literals are split before b because b is itself a hex digit and would join the escape.
  EXPECT_EQ(json_quote("a\xff" "b"), "\"a\xef\xbf\xbd" "b\"");
  EXPECT_EQ(json_quote(""), "\"\"");
}

TEST(Error, DebugForms) {
  // The debug form nests: the outer kind wraps the debug form of the ConfigError, and quotes and
  // backslashes inside texts are escaped.
  EXPECT_EQ(Error::config(ConfigError(ConfigError::Kind::Validation, "Invalid bind address: nope")).debug(),
            R"j(Config(Validation("Invalid bind address: nope")))j");
  EXPECT_EQ(Error::upstream("a \"quoted\" \\ text").debug(), R"j(Upstream("a \"quoted\" \\ text"))j");
  // An IO error made from an error_code shows its number, kind and system message; one made from a
  // string has no number and takes the Custom form below.
  EXPECT_EQ(Error::io(std::error_code(EADDRINUSE, std::system_category())).debug(),
            R"j(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))j");
  EXPECT_EQ(Error::io(std::string("Server error: boom")).debug(),
            R"j(Io(Custom { kind: Other, error: "Server error: boom" }))j");
  EXPECT_EQ(Error::http("request failed", {"connect", "refused"}).debug(),
            R"j(Http(Error { message: "request failed", causes: ["connect", "refused"] }))j");
}

TEST(Error, CausesOfTheWrappingKinds) {
  using Strings = std::vector<std::string>;
  // An upstream error wraps nothing, so its list is empty.
  EXPECT_EQ(Error::upstream("x").causes(), Strings{});
  // The error's own message comes first, then the given causes from outer to inner.
  EXPECT_EQ(Error::http("request failed", {"tcp connect error", "Connection refused"}).causes(),
            (Strings{"request failed", "tcp connect error", "Connection refused"}));
  EXPECT_EQ(Error::json("bad").causes(), Strings{"bad"});
  EXPECT_EQ(Error::io(std::error_code(EACCES, std::system_category())).causes(),
            Strings{"Permission denied (os error 13)"});
  EXPECT_EQ(Error::config(ConfigError(ConfigError::Kind::Validation, "v")).causes(),
            Strings{"Invalid configuration: v"});
  // A read failure lists two entries, the full message and the underlying system error, whereas a
  // validation error lists only its message.
  EXPECT_EQ(Error::config(ConfigError(ConfigError::Kind::FileRead, "Is a directory (os error 21)")).causes(),
            (Strings{"Failed to read configuration file: Is a directory (os error 21)", "Is a directory (os error 21)"}));
  // The payload of a wrapped ConfigError is its full message with the prefix, not the bare text it
  // was built from.
  EXPECT_EQ(Error::config(ConfigError(ConfigError::Kind::Parse, "p")).payload(), "Failed to parse configuration: p");
}

TEST(Error, ChainJoinsTheMessagesWithArrows) {
  EXPECT_EQ(error_chain("error sending request", {"client error (Connect)", "tcp connect error: Connection refused"}),
            "error sending request \u2192 client error (Connect) \u2192 tcp connect error: Connection refused");
  // Without causes there is no arrow, just the message.
  EXPECT_EQ(error_chain("alone", {}), "alone");
}

}  // namespace
}  // namespace qf
