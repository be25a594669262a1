// Accepted bodies and how they are written back.

#include <gtest/gtest.h>

#include <string>

#include "types/chat.hpp"

namespace qf::types {
namespace {

// Decodes a body and encodes the result. A body that is refused comes back as "ERROR " and the
// reason, which can't equal an encoded object, so the failed comparison prints why decoding
// stopped.
std::string reencode(std::string_view json) {
  auto result = decode_request(json);
  if (!result.has_value()) return "ERROR " + result.error().display();
  return encode_request(*result);
}

// One body as received and the exact bytes expected back. Two orders meet in the output: unknown
// members of a record keep their document order, but objects inside an unknown value are written
// by ascending key, so "x":{"b":1,"a":[...]} comes back with "a" first. Tool parameters are sorted
// in the same way.
struct RoundTrip {
  std::string input;
  // Unknown integers stay exact while they fit 64 bits: 18446744073709551615 is kept, and one more
  // becomes a double, written 18446744073709552000.0. On the negative side the limit is
  // -9223372036854775808. -0 turns into -0.0 because no integer holds a negative zero, and 1e-400
  // is too small for a double and gives 0.0. The sampling fields are single precision, so
  // 0.123456789 comes back as 0.12345679.
  std::string output;
};

// Null isn't treated alike everywhere. For an optional such as temperature, an image's detail or a
// function's description it means absent, and the key is dropped; a function's parameters keep it
// as a value. A repeated unknown key holds its first position but takes the last value: "seed"
// stays ahead of "user" and is written as 8.
const RoundTrip kRoundTrips[] = {
    // Declaration order whatever the input order; absent optionals left out.
    {R"({"stop":["x"],"messages":[{"content":"hi","role":"user"}],"max_tokens":10,"model":"m","stream":true})",
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":10,"stream":true,"stop":["x"]})"},
    {R"({"model":"m","messages":[],"temperature":null,"top_p":null,"tools":null,"tool_choice":null})",
     R"({"model":"m","messages":[]})"},
    {R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"f"},"type":"function","id":"c1","index":0}]},{"tool_call_id":"c1","role":"tool","content":"ok","name":"f"}]})",
     R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"},"index":0}]},{"role":"tool","content":"ok","name":"f","tool_call_id":"c1"}]})"},
    // An assistant message with tool calls keeps a null content null and an
    // absent one absent; the developer role goes as it came.
    {R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"assistant","content":null,"tool_calls":[]},{"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}],"role":"assistant"}]})",
     R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"assistant","content":null,"tool_calls":[]},{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"},
    // Unknown keys kept after the named ones at every level, in document
    // order, last value winning.
    {R"({"seed":7,"model":"m","user":"u","messages":[{"x":{"b":1,"a":[true,null]},"role":"system","content":"s"}],"seed":8,"response_format":{"type":"json_object"}})",
     R"({"model":"m","messages":[{"role":"system","content":"s","x":{"a":[true,null],"b":1}}],"seed":8,"user":"u","response_format":{"type":"json_object"}})"},
    {R"({"model":"m","messages":[{"role":"user","content":[{"text":"a","type":"text","cache_control":{"type":"ephemeral"}},{"type":"image_url","image_url":{"detail":"low","url":"u","x":1}},{"type":"image_url","image_url":{"url":"v","detail":null}}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a","cache_control":{"type":"ephemeral"}},{"type":"image_url","image_url":{"url":"u","detail":"low","x":1}},{"type":"image_url","image_url":{"url":"v"}}]}]})"},
    // Parts of other types go whole, in the order received.
    {R"({"model":"m","messages":[{"role":"user","content":[{"input_audio":{"format":"wav","data":"AA=="},"type":"input_audio"},{"type":"file","file":{"filename":"a.pdf","file_data":"x"}},{"type":""}]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[{"input_audio":{"data":"AA==","format":"wav"},"type":"input_audio"},{"type":"file","file":{"file_data":"x","filename":"a.pdf"}},{"type":""}]}]})"},
    {R"({"model":"m","messages":[],"tools":[{"function":{"strict":true,"parameters":{"type":"object","properties":{"z":{},"a":{}}},"description":"d","name":"f"},"type":"function"}],"tool_choice":{"function":{"name":"f","x":1},"type":"function","y":2},"stream_options":{"include_usage":false,"extra":1}})",
     R"({"model":"m","messages":[],"stream_options":{"include_usage":false,"extra":1},"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"properties":{"a":{},"z":{}},"type":"object"},"strict":true}}],"tool_choice":{"type":"function","function":{"name":"f","x":1},"y":2}})"},
    // A tool function needs only its name.
    {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"},"x":[1]},{"type":"function","function":{"name":"g","description":null,"parameters":{}}}]})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f"},"x":[1]},{"type":"function","function":{"name":"g","parameters":{}}}]})"},
    {R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":null}}],"tool_choice":"auto"})",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":null}}],"tool_choice":"auto"})"},
    {R"({"model":"m","messages":[{"role":"user","content":[]}]})",
     R"({"model":"m","messages":[{"role":"user","content":[]}]})"},
    // Numbers.
    {R"({"model":"m","messages":[],"temperature":1,"top_p":0.123456789})",
     R"({"model":"m","messages":[],"temperature":1.0,"top_p":0.12345679})"},
    {R"({"model":"m","messages":[],"temperature":-0,"top_p":1e-7})",
     R"({"model":"m","messages":[],"temperature":-0.0,"top_p":1e-7})"},
    {R"({"model":"m","messages":[],"max_tokens":4294967295})",
     R"({"model":"m","messages":[],"max_tokens":4294967295})"},
    {R"({"model":"m","messages":[],"n":[18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809,-5,0,-0,-0.0,1e21,1E2,1.5e-7,0.0001,123456789012345678901,1e-400]})",
     R"({"model":"m","messages":[],"n":[18446744073709551615,18446744073709552000.0,-9223372036854775808,-9223372036854776000.0,-5,0,-0.0,-0.0,1e21,100.0,1.5e-7,0.0001,123456789012345680000.0,0.0]})"},
    // Number rewriting never touches strings.
    {R"({"model":"a -0 b","messages":[],"x -0":[-0,"-0",-0e0,99999999999999999999]})",
     R"({"model":"a -0 b","messages":[],"x -0":[-0.0,"-0",-0.0,100000000000000000000.0]})"},
    // Strings: escapes as serde_json writes them, UTF-8 as is.
    {"{\"model\":\"\\u00e9\xe2\x82\xac\xf0\x9f\x98\x80\",\"messages\":[{\"role\":\"user\",\"content\":\"q\\\"b\\\\s\\/n\\nt\\tr\\rb\\bf\\fc\\u0001d\\u007f\"}]}",
     "{\"model\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"messages\":[{\"role\":\"user\",\"content\":\"q\\\"b\\\\s/n\\nt\\tr\\rb\\bf\\fc\\u0001d\x7f\"}]}"},
    // Escaped key names are matched after unescaping.
    {R"({"mod\u0065l":"m","messages":[{"role":"us\u0065r","content":"x"}]})",
     R"({"model":"m","messages":[{"role":"user","content":"x"}]})"},
};

TEST(RoundTrip, ReencodingFollowsTheRecordRules) {
  for (const auto& c : kRoundTrips) {
    // The output alone may not tell which row failed, so the input is attached to the message. The
    // check isn't fatal, and the remaining rows still run.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(reencode(c.input), c.output);
  }
}

TEST(RoundTrip, DecodedRecordsHoldTheValues) {
  auto r = decode_request(std::string_view(
      R"({"model":"m","messages":[{"role":"user","content":"hi","k":1}],"temperature":0.5,"stream":false,"x":-3,"y":2.5})"));
  // Everything below reads through r, which is valid only when decoding succeeded, so the test has
  // to stop here otherwise.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->model, "m");
  // Fatal for the same reason: the indexing that follows does not check its bounds.
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].role, MessageRole::User);
  EXPECT_EQ(std::get<std::string>(r->messages[0].content.v), "hi");
  // std::get checks the kind of number as well as its value, since it throws when the variant
  // holds another alternative. An unknown 1 is held unsigned, -3 signed and 2.5 as a double, so
  // code reading extra must ask for the right one.
  EXPECT_EQ(std::get<std::uint64_t>(r->messages[0].extra.at(0).second.v), 1u);
  // 0.5 is exact in binary, so comparing floats for equality is sound here.
  EXPECT_EQ(r->temperature, 0.5f);
  EXPECT_EQ(r->stream, false);
  EXPECT_FALSE(r->max_tokens.has_value());
  // Unknown members are found by position in document order: "x" is at 0 and "y" at 1, and the
  // named fields before them take no place.
  EXPECT_EQ(std::get<std::int64_t>(r->extra.at(0).second.v), -3);
  EXPECT_EQ(std::get<double>(r->extra.at(1).second.v), 2.5);
}

// Decoding keeps the developer role as a role of its own. Only the local encoder writes it as
// "system", so the choice is made when writing and the record still tells the two apart.
TEST(RoundTrip, LocalEncodingSendsDeveloperAsSystem) {
  auto r = decode_request(std::string_view(
      R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"user","content":"u"}]})"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->messages[0].role, MessageRole::Developer);
  std::string local;
  encode_local_request(*r, local);
  EXPECT_EQ(local, R"({"model":"m","messages":[{"role":"system","content":"d"},{"role":"user","content":"u"}]})");
  // Encoded after the local call on purpose: it also shows that writing the local form left the
  // role in r as it was.
  EXPECT_EQ(encode_request(*r),
            R"({"model":"m","messages":[{"role":"developer","content":"d"},{"role":"user","content":"u"}]})");
}

TEST(RoundTrip, OtherPartsHoldNoText) {
  auto r = decode_request(std::string_view(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"file","file":{"file_data":"SECRET"}},{"type":"text","text":"b"}]}]})"));
  ASSERT_TRUE(r.has_value());
  // The file part between the two texts adds no separator of its own, so there is one line feed
  // and the length is 3.
  EXPECT_EQ(r->messages[0].content.text_content(), "a\nb");
  EXPECT_EQ(r->messages[0].content.text_length(), 3u);
  // The part's content is still held for writing back, but the search looks at text parts only and
  // doesn't reach into it.
  EXPECT_FALSE(r->messages[0].content.contains("SECRET"));
}

TEST(RoundTrip, CopiesAreIndependent) {
  auto r = decode_request(std::string_view(R"({"model":"m","messages":[{"role":"user","content":"a"}]})"));
  ASSERT_TRUE(r.has_value());
  // The changes below go into a nested message and into the list of unknown members. If the copy
  // shared either with r, the first expectation would show "b" or "k".
  ChatCompletionRequest copy = *r;
  copy.messages[0].content.v = std::string("b");
  copy.extra.emplace_back("k", JsonValue{true});
  EXPECT_EQ(encode_request(*r), R"({"model":"m","messages":[{"role":"user","content":"a"}]})");
  EXPECT_EQ(encode_request(copy), R"({"model":"m","messages":[{"role":"user","content":"b"}],"k":true})");
}

TEST(RoundTrip, NonFiniteSamplingValuesAreWrittenAsNull) {
  ChatCompletionRequest r;
  r.model = "m";
  // JSON can't spell infinity or NaN, so the record is filled by hand. A field that is set but not
  // finite is written as null, unlike an unset one, which is left out. Read back, that null means
  // absent again, as the table's null row shows.
  r.temperature = std::numeric_limits<float>::infinity();
  r.top_p = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(encode_request(r), R"({"model":"m","messages":[],"temperature":null,"top_p":null})");
}

TEST(RoundTrip, EncodeAppendsToTheBuffer) {
  ChatCompletionRequest r;
  r.model = "m";
  // Starting from a non-empty buffer is the point: an encoder that cleared or replaced it would
  // lose the "x". A caller that reuses a buffer must therefore clear it first.
  std::string out = "x";
  encode_request(r, out);
  EXPECT_EQ(out, R"(x{"model":"m","messages":[]})");
}

}  // namespace
}  // namespace qf::types
