// Rejected bodies: the kind, path, text and position of each decode failure.

#include <gtest/gtest.h>

#include <string>

#include "types/chat.hpp"

namespace qf::types {
namespace {

using Kind = DecodeError::Kind;

// One rejected body and the exact error it must give. The tables fill it by position, so the order
// of the fields matters. The path is empty for a syntax fault and for a fault of the top-level
// value itself.
struct ErrorCase {
  std::string json;
  Kind kind;
  std::string path;
  std::string message;
  std::size_t line;
  // Counted from 1 within its line; in the tables 0 occurs only for the empty body, where there is
  // no character to point at.
  std::size_t column;
};

// Opens a request up to its first message. It is 25 characters long, so whatever a case appends
// starts at column 26. The tables copy M and E while they are being initialized, so both must stay
// defined above them.
const std::string M = R"({"model":"m","messages":[)";
// Has both required fields and ends after a comma, 27 characters in all, so a case can put its
// fault in one further field. Appending "max_tokens":-1 puts the colon at column 40 and the end of
// the number at column 42.
const std::string E = R"({"model":"m","messages":[],)";
// A fault inside an untagged value is not pinned down further: a bad second part still gives this
// text with the path messages[0].content, not one that names the part.
const std::string kContentEnum = "data did not match any variant of untagged enum MessageContent";
const std::string kChoiceEnum = "data did not match any variant of untagged enum ToolChoice";

// A bad scalar is reported at its last character, a missing field at the closing brace of its
// object, and a duplicate at the end of the second key. A map where a sequence is expected is
// reported at its opening brace, so "messages":{} gives column 25, not 26. A rejected null content
// keeps its own position even when the role follows it, as in the case with column 40.
const ErrorCase kDataCases[] = {
    // Required fields, first missing in declaration order.
    {"{}", Kind::Data, "", "missing field `model`", 1, 2},
    {R"({"model":"m"})", Kind::Data, "", "missing field `messages`", 1, 13},
    {M + "{}]}", Kind::Data, "messages[0]", "missing field `role`", 1, 27},
    {M + R"({"content":"x"}]})", Kind::Data, "messages[0]", "missing field `role`", 1, 40},
    {M + R"({"role":"user"}]})", Kind::Data, "messages[0]", "missing field `content`", 1, 40},
    {E + R"("stream_options":{}})", Kind::Data, "stream_options", "missing field `include_usage`", 1, 46},
    {E + R"("tools":[{"type":"function","function":{"description":"d"}}]})", Kind::Data,
     "tools[0].function", "missing field `name`", 1, 85},
    {M + R"({"role":"tool","content":"x","tool_calls":[{"id":"1","type":"function","function":{"name":"f"}}]}]})",
     Kind::Data, "messages[0].tool_calls[0].function", "missing field `arguments`", 1, 119},
    {R"({"messages":[],"model":"m","model":"n"})", Kind::Data, "", "duplicate field `model`", 1, 34},
    // Roles and untagged alternatives.
    {M + R"({"role":"critic","content":"x"}]})", Kind::Data, "messages[0].role",
     "unknown variant `critic`, expected one of `system`, `user`, `assistant`, `tool`", 1, 41},
    // Content may be null or absent only for an assistant message with tool calls.
    {M + R"({"role":"assistant","content":null}]})", Kind::Data, "messages[0].content", kContentEnum, 1, 59},
    {M + R"({"role":"assistant","content":null,"name":"n","tool_calls":null}]})", Kind::Data,
     "messages[0].content", kContentEnum, 1, 59},
    {M + R"({"content":null,"role":"user","tool_calls":[]}]})", Kind::Data, "messages[0].content", kContentEnum,
     1, 40},
    {M + R"({"role":"assistant","name":"n"}]})", Kind::Data, "messages[0]", "missing field `content`", 1, 56},
    // A part needs a string "type"; text and image parts their own fields.
    {M + R"({"role":"user","content":[{"type":"text","text":"a"},{"input_audio":{}}]}]})", Kind::Data,
     "messages[0].content", kContentEnum, 1, 97},
    {M + R"({"role":"user","content":[{"type":5,"text":"a"}]}]})", Kind::Data, "messages[0].content",
     kContentEnum, 1, 73},
    {M + R"({"role":"user","content":[{"type":"image_url","image_url":{}}]}]})", Kind::Data,
     "messages[0].content", kContentEnum, 1, 87},
    {E + R"("tool_choice":5})", Kind::Data, "tool_choice", kChoiceEnum, 1, 42},
    {E + R"("tool_choice":{"type":"function"}})", Kind::Data, "tool_choice", kChoiceEnum, 1, 60},
    // Types and ranges.
    {E + R"("stop":"stop"})", Kind::Data, "stop", R"(invalid type: string "stop", expected a sequence)", 1, 40},
    {E + R"("max_tokens":-1})", Kind::Data, "max_tokens", "invalid value: integer `-1`, expected u32", 1, 42},
    {E + R"("max_tokens":5000000000})", Kind::Data, "max_tokens",
     "invalid value: integer `5000000000`, expected u32", 1, 50},
    {E + R"("max_tokens":1.5})", Kind::Data, "max_tokens", "invalid type: floating point `1.5`, expected u32", 1, 43},
    {E + R"("max_tokens":100000000000000000000})", Kind::Data, "max_tokens",
     "invalid type: floating point `100000000000000000000.0`, expected u32", 1, 61},
    {E + R"("temperature":"hot"})", Kind::Data, "temperature", R"(invalid type: string "hot", expected f32)", 1, 46},
    {E + R"("stream":1})", Kind::Data, "stream", "invalid type: integer `1`, expected a boolean", 1, 37},
    {R"({"model":null,"messages":[]})", Kind::Data, "model", "invalid type: null, expected a string", 1, 13},
    {R"({"model":"m","messages":{}})", Kind::Data, "messages", "invalid type: map, expected a sequence", 1, 25},
    {R"({"model":"m","messages":[5]})", Kind::Data, "messages[0]",
     "invalid type: integer `5`, expected struct ChatMessage", 1, 26},
    {E + R"("tools":[{"type":"function","function":"f"}]})", Kind::Data, "tools[0].function",
     R"(invalid type: string "f", expected struct ToolFunction)", 1, 69},
    {"[]", Kind::Data, "", "invalid type: sequence, expected struct ChatCompletionRequest", 1, 1},
    {R"("x")", Kind::Data, "", R"(invalid type: string "x", expected struct ChatCompletionRequest)", 1, 3},
    // Positions count lines.
    {"{\n  \"model\": \"m\",\n  \"messages\": [\n    {\"role\": \"user\", \"content\": null}\n  ]\n}",
     Kind::Data, "messages[0].content", kContentEnum, 4, 36},
};

// At the end of input the column is that of the last character, so the body cut off after "model":
// gives 9. In tru the brace at column 5 is what breaks the word, while 1e400 is reported at its
// last digit, column 10. Of 200 nested arrays, the 129th bracket is the one refused.
const ErrorCase kSyntaxCases[] = {
    {"", Kind::Syntax, "", "EOF while parsing a value", 1, 0},
    {R"({"model":)", Kind::Syntax, "", "EOF while parsing a value", 1, 9},
    {"{} x", Kind::Syntax, "", "trailing characters", 1, 4},
    {"{1:2}", Kind::Syntax, "", "key must be a string", 1, 2},
    {R"({"a":1,})", Kind::Syntax, "", "trailing comma", 1, 8},
    {"{\"a\":\"\xff\"}", Kind::Syntax, "", "invalid unicode code point", 1, 7},
    {"{\"a\":\n tru}", Kind::Syntax, "", "expected ident", 2, 5},
    {R"({"a":1e400})", Kind::Syntax, "", "number out of range", 1, 10},
    {std::string(200, '[') + std::string(200, ']'), Kind::Syntax, "", "recursion limit exceeded", 1, 129},
    // A syntax fault anywhere wins over a data fault before it.
    {R"({"model":5,"messages":[} )", Kind::Syntax, "", "expected value", 1, 24},
};

// Compares every part of the error with EXPECT, so one run shows all the differences of a case.
// The trace prints the body, as the loops calling this give no index.
void expect_case(const ErrorCase& c) {
  SCOPED_TRACE(c.json);
  auto result = decode_request(std::string_view(c.json));
  // A failed ASSERT leaves only this function, so the calling loop still goes on to the next case.
  // It must come before error(), which needs a result without a value.
  ASSERT_FALSE(result.has_value());
  const DecodeError& err = result.error();
  EXPECT_EQ(err.kind, c.kind);
  EXPECT_EQ(err.path, c.path);
  EXPECT_EQ(err.message, c.message);
  EXPECT_EQ(err.line, c.line);
  EXPECT_EQ(err.column, c.column);
}

TEST(DecodeErrors, DataFaultsNameTheFieldAndPosition) {
  for (const auto& c : kDataCases) expect_case(c);
}

TEST(DecodeErrors, SyntaxFaultsAreTellingAndPositioned) {
  for (const auto& c : kSyntaxCases) expect_case(c);
}

// The position always ends the text. With an empty path the colon goes too, so the text starts
// with the message itself.
TEST(DecodeErrors, DisplayPrefixesThePathOnlyBelowTheTop) {
  // The concatenated string is gone after this statement, so the error checked below must not
  // refer to the input text.
  auto nested = decode_request(std::string_view(M + R"({"role":"critic","content":"x"}]})"));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().display(),
            "messages[0].role: unknown variant `critic`, expected one of `system`, `user`, "
            "`assistant`, `tool` at line 1 column 41");
  auto top = decode_request(std::string_view("{}"));
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().display(), "missing field `model` at line 1 column 2");
}

TEST(DecodeErrors, MutableOverloadAgreesAndKeepsTheText) {
  std::string body = M + R"({"role":"user","content":null}]})";
  const std::string before = body;
  // Passes the non-const string itself, where the other tests wrap their text in a string_view.
  // The separate copy in before shows whether a failed decode changed the caller's text.
  auto result = decode_request(body);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().path, "messages[0].content");
  EXPECT_EQ(body, before);
}

// Hostile shapes must end in a value, quickly, without crashing.
TEST(DecodeErrors, HostileInputsGiveErrorValues) {
  // 100000 objects opened and never closed. The nesting limit has to stop this before recursion
  // can use up the call stack.
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += R"({"a":)";
    return s;
  }();
  // Keys k0 to k19999 hold their own numbers, then k7 comes again with true. Comparing each new
  // key with all earlier ones would take about 200 million comparisons.
  const std::string many_keys = [] {
    std::string s = R"({"model":"m","messages":[])";
    for (int i = 0; i < 20000; ++i) s += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
    return s + ",\"k7\":true}";
  }();
  // The explicit length keeps the three null bytes, at the first of which a plain literal would
  // end. A well-formed string or number at the top would be a data fault of the wrong type, so the
  // bad escape and 01 must be refused as text before types matter.
  const std::string inputs[] = {std::string("\0\0\0", 3), std::string(100000, '['), deep_objects,
                                "\"\\ud800\"", "{\"a\":\"\\u12\"}", "-", "01", "\xef\xbb\xbf{}"};
  for (const auto& input : inputs) {
    auto result = decode_request(std::string_view(input));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, Kind::Syntax) << result.error().display();
  }
  // Unknown keys are no error; they are collected in extra, in order of first arrival.
  auto many = decode_request(std::string_view(many_keys));
  ASSERT_TRUE(many.has_value());
  // 20001 pairs leave 20000 entries: the second k7 replaces the value at index 7, changing 7 to
  // true, and adds nothing at the end. A repeated model, by contrast, is rejected as a duplicate.
  ASSERT_EQ(many->extra.size(), 20000u);
  EXPECT_EQ(many->extra[7].first, "k7");
  EXPECT_TRUE(std::get<bool>(many->extra[7].second.v));
}

}  // namespace
}  // namespace qf::types
