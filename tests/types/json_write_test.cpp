// Number and string forms of the JSON writer.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "types/json_write.hpp"

namespace qf::types {
namespace {

// T is deduced from the argument, so 0.7f reaches the writer as a float and 0.7 as a double. The
// digits depend on that: converting in between would print the float's rounding error.
template <class T>
std::string number(T v) {
  std::string out;
  append_json_number(v, out);
  return out;
}

TEST(JsonWrite, DoublesTakeTheShortestRyuForm) {
  // The rows fix where plain digits give way to an exponent: 0.00001 stays plain and 0.000001
  // becomes 1e-6; a value near 1.2e20 is padded with zeros and 1e21 is not. JSON has no NaN or
  // infinity, hence null.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},         {100.0, "100.0"},     {0.0001, "0.0001"},   {0.00001, "0.00001"},
      {0.000001, "1e-6"},   {1.5e-7, "1.5e-7"},   {1e-7, "1e-7"},       {1e21, "1e21"},
      {1.5e300, "1.5e300"}, {-0.0, "-0.0"},       {0.0, "0.0"},         {-2.5, "-2.5"},
      {123456789012345678901.0, "123456789012345680000.0"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  // Comparing text is what tells -0.0 from 0.0, which are equal as doubles, and lets NaN be
  // checked, which equals nothing.
  for (const auto& [value, text] : cases) EXPECT_EQ(number(value), text) << text;
}

TEST(JsonWrite, FloatsRoundTripAsSinglePrecision) {
  EXPECT_EQ(number(0.123456789f), "0.12345679");
  EXPECT_EQ(number(0.7f), "0.7");
  EXPECT_EQ(number(1.0f), "1.0");
  EXPECT_EQ(number(1e30f), "1e30");
  EXPECT_EQ(number(-std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonWrite, StringsEscapeOnlyWhatJsonRequires) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text that is longer than one word", R"("plain text that is longer than one word")"},
      {"q\"b\\n\nt\tr\rb\bf\f", R"("q\"b\\n\nt\tr\rb\bf\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"/\xc3\xa9\xf0\x9f\x98\x80<>&'", "\"/\xc3\xa9\xf0\x9f\x98\x80<>&'\""},
      {std::string(4000, 'a') + "\"" + std::string(3000, '\n'), ""},
  };
  for (const auto& [in, expected] : cases) {
    std::string out;
    append_json_string(in, out);
    // Even an empty input yields two quotes, so an empty expectation can't be a real result and
    // marks the long row, checked by size and by its seam.
    if (expected.empty()) {
      EXPECT_EQ(out.size(), 2 + 4000 + 2 + 3000 * 2u);
      // The opening quote is at 0 and the letters at 1 to 4000, so this reads the last letter, the
      // escaped quote and the first escaped line feed.
      EXPECT_EQ(out.substr(4000, 5), "a\\\"\\n");
    } else {
      EXPECT_EQ(out, expected);
    }
  }
}

// Every byte that needs an escape, and its plain neighbours, at every offset
// across the block and word boundaries of the scan, including high bytes.
TEST(JsonWrite, EscapesFoundAtEveryOffset) {
  // 0x80 and 0xff are negative where char is signed; a signed test for "below 0x20" would escape
  // them by mistake.
  const std::pair<char, std::string> specials[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"},
      {' ', " "},    {'\x7f', "\x7f"}, {'\x80', "\x80"}, {'\xff', "\xff"},  {'!', "!"},
  };
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& [byte, escaped] : specials) {
        std::string in(length, 'x');
        in[at] = byte;
        std::string out;
        append_json_string(in, out);
        EXPECT_EQ(out, "\"" + std::string(at, 'x') + escaped + std::string(length - at - 1, 'x') + "\"")
            << "length " << length << " at " << at << " byte " << int(static_cast<unsigned char>(byte));
      }
    }
  }
}

TEST(JsonWrite, ObjectsInAscendingKeyOrder) {
  JsonObject object;
  object["b"] = JsonValue{std::uint64_t{1}};
  object["a"] = JsonValue{JsonArray{JsonValue{nullptr}, JsonValue{std::int64_t{-1}}, JsonValue{2.5}}};
  object["B"] = JsonValue{std::string("x")};
  // Keys sort by byte value, so "B" (0x42) comes before "a" (0x61), whatever the order of
  // insertion above.
  EXPECT_EQ(to_json(JsonValue{object}), R"({"B":"x","a":[null,-1,2.5],"b":1})");
}

}  // namespace
}  // namespace qf::types
