/*
 * Builds the texts for decode errors in two layers. The unexpected_* functions describe a value
 * that was found, and invalid_type and invalid_value place such a description between a fixed
 * prefix and what was expected. Nothing here keeps state; each call returns a fresh string.
 */
#include "types/serde_text.hpp"

#include <charconv>

#include "types/number_text.hpp"

namespace qf::types::serde_text {
namespace {

constexpr std::string_view kInvalidType = "invalid type: ";
constexpr std::string_view kInvalidValue = "invalid value: ";
constexpr std::string_view kExpected = ", expected ";
constexpr std::string_view kMissingField = "missing field `";
constexpr std::string_view kDuplicateField = "duplicate field `";
constexpr std::string_view kUnknownVariant = "unknown variant `";

template <class T>
std::string integer_text(T value) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars
  // cannot run out of room and its error code needs no check. It writes no terminator, hence the
  // length taken from res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  return "integer `" + std::string(buf, res.ptr) + "`";
}

// Rust's Debug form of a string: quoted, with quotes, backslashes and
// control characters escaped.
void append_debug_quoted(std::string_view s, std::string& out) {
  constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where plain char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test.
    // Unsigned, they reach the last branch and UTF-8 sequences stay whole.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u{");
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string joined(std::string_view a, std::string_view b, std::string_view c,
                   std::string_view d) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

}  // namespace

std::string unexpected_string(std::string_view value) {
  std::string out = "string ";
  append_debug_quoted(value, out);
  return out;
}

std::string unexpected_integer(std::int64_t value) { return integer_text(value); }
std::string unexpected_integer(std::uint64_t value) { return integer_text(value); }

std::string unexpected_float(double value) {
  std::string out = "floating point `";
  append_plain_form(shortest_digits(value), out);
  out.push_back('`');
  return out;
}

std::string unexpected_bool(bool value) {
  return value ? "boolean `true`" : "boolean `false`";
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return joined(kInvalidType, unexpected, kExpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return joined(kInvalidValue, unexpected, kExpected, expected);
}

std::string missing_field(std::string_view field) {
  // The prefix constant ends with the opening backtick; the third piece closes it.
  return joined(kMissingField, field, "`", "");
}

std::string duplicate_field(std::string_view field) {
  return joined(kDuplicateField, field, "`", "");
}

std::string unknown_variant(std::string_view variant, std::string_view expected) {
  // The variant goes in as it is, without the escaping unexpected_string applies.
  return joined(kUnknownVariant, variant, "`, expected ", expected);
}

}  // namespace qf::types::serde_text
