/*
 * Appends JSON fragments to the caller's string without clearing it, so calls made in document
 * order build the text piece by piece; commas and brackets are left to the caller.
 */
#include "types/json_text.hpp"

#include <charconv>

namespace qf::json_text {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    // The escaped byte is left out of the next run: for a"b the loop appends a and the escaped
    // quote, and the final append adds b.
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

void append_uint(std::string& out, std::uint64_t value) {
  // The largest value has 20 digits, and to_chars adds no terminator.
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_bool(std::string& out, bool value) { out.append(value ? "true" : "false"); }

}  // namespace qf::json_text
