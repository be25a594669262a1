/*
 * Walks raw JSON bytes by hand, either to check the grammar or to move through text already known
 * to be valid. find_syntax_fault runs a Checker, which keeps open brackets on an explicit stack
 * and whose helpers return false once a fault is stored, so the first fault ends the walk. locate
 * and rewrite_wide_integers use a Walker, which keeps no position: its methods take an offset and
 * return the next one. locate relies on balanced brackets and closed strings, so its text must be
 * valid beforehand. Positions are counts of bytes consumed, which line_column turns into a line
 * and column.
 */
#include "types/json_scan.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace qf::types::scan {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectComma = "expected `,` or `}`";
constexpr std::string_view kExpectedListComma = "expected `,` or `]`";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneLeading = "lone leading surrogate in hex escape";
constexpr std::string_view kLoneTrailing = "lone trailing surrogate in hex escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at `p`, or 0.
std::size_t utf8_length(const unsigned char* p, std::size_t avail) {
  // Needs at least one readable byte. For E2 82 AC the lead contributes 2, the loop builds 0x82
  // and then 0x20AC, and the result is 3.
  const unsigned char c = p[0];
  std::size_t n;
  std::uint32_t cp;
  // Leads C0 and C1 are left out because they could encode only values below 0x80, so two-byte
  // sequences need no overlong test further down.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  if (avail < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // The lead byte alone does not rule out bad values: E0 80 80 gives 0 and is overlong, ED A0 80
  // gives the surrogate 0xD800, and F4 90 80 80 gives 0x110000, past the last code point.
  const bool overlong = (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  return (overlong || surrogate || cp > 0x10FFFF) ? 0 : n;
}

// A fault is reported as (message, bytes consumed including the offending byte).
class Checker {
 public:
  explicit Checker(std::string_view text) : t_(text) {}

  std::optional<SyntaxFault> run() {
    if (!value_then_rest()) return fault_;
    return std::nullopt;
  }

 private:
  bool eof() const { return p_ >= t_.size(); }
  void skip_ws() {
    while (!eof() && is_ws(t_[p_])) ++p_;
  }
  // The offset is zero-based, so the consumed count is one more: a fault at offset 3 reports 4.
  // Returning false lets callers pass the failure straight up.
  bool fail_at(std::string_view message, std::size_t at) {
    fault_ = SyntaxFault{std::string(message), std::min(at + 1, t_.size())};
    return false;
  }
  bool fail_eof(std::string_view message) {
    fault_ = SyntaxFault{std::string(message), t_.size()};
    return false;
  }

  // With want_value set a value is due; otherwise one has just ended, and either the document is
  // over, when stack_ is empty, or the enclosing container decides what follows. For [1,2] the
  // calls are value for the bracket, value for 1, after_value for the comma, value for 2 and
  // after_value for the closing bracket.
  bool value_then_rest() {
    bool want_value = true;
    for (;;) {
      if (want_value) {
        if (!value(want_value)) return false;
        continue;
      }
      if (stack_.empty()) {
        skip_ws();
        return eof() || fail_at(kTrailingCharacters, p_);
      }
      if (!after_value(want_value)) return false;
    }
  }

  // Reads one value or opens a container; `want_value` stays true when the
  // container's first element is due next.
  bool value(bool& want_value) {
    skip_ws();
    if (eof()) return fail_eof(kEofValue);
    const char c = t_[p_];
    if (c == '{' || c == '[') {
      // Tested before the push, so 128 open containers pass and the 129th bracket is the fault.
      if (stack_.size() >= kMaxDepth) return fail_at(kRecursionLimit, p_);
      stack_.push_back(c);
      ++p_;
      skip_ws();
      if (eof()) return fail_eof(c == '{' ? kEofObject : kEofList);
      // An empty container is closed here, so that after_value can treat a closing bracket behind
      // a comma as a fault.
      if (t_[p_] == (c == '{' ? '}' : ']')) {
        ++p_;
        stack_.pop_back();
        want_value = false;
        return true;
      }
      want_value = true;
      return c == '[' || key();
    }
    want_value = false;
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || is_digit(c)) return number();
    return fail_at(kExpectedValue, p_);
  }

  // Needs a non-empty stack_. On a closing bracket want_value stays false, since the container is
  // itself a finished value and the next turn looks at its parent. In [1,] the comma is accepted
  // first and the fault lands on the bracket, with 4 bytes consumed.
  bool after_value(bool& want_value) {
    skip_ws();
    const char top = stack_.back();
    if (eof()) return fail_eof(top == '{' ? kEofObject : kEofList);
    const char c = t_[p_];
    if (c == (top == '{' ? '}' : ']')) {
      ++p_;
      stack_.pop_back();
      return true;
    }
    if (c != ',') return fail_at(top == '{' ? kExpectedObjectComma : kExpectedListComma, p_);
    ++p_;
    skip_ws();
    if (eof()) return fail_eof(kEofValue);
    if (t_[p_] == (top == '{' ? '}' : ']')) return fail_at(kTrailingComma, p_);
    want_value = true;
    return top == '[' || key();
  }

  // A member's key and colon; the value follows.
  bool key() {
    skip_ws();
    // Both callers have already ruled out the end of the text, so this read is in range.
    if (t_[p_] != '"') return fail_at(kKeyMustBeString, p_);
    if (!string()) return false;
    skip_ws();
    if (eof()) return fail_eof(kEofObject);
    if (t_[p_] != ':') return fail_at(kExpectedColon, p_);
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    for (char w : word) {
      if (eof()) return fail_eof(kEofValue);
      if (t_[p_] != w) return fail_at(kExpectedIdent, p_);
      ++p_;
    }
    return true;
  }

  bool digits() {
    if (eof()) return fail_eof(kEofValue);
    if (!is_digit(t_[p_])) return fail_at(kInvalidNumber, p_);
    while (!eof() && is_digit(t_[p_])) ++p_;
    return true;
  }

  bool number() {
    const std::size_t start = p_;
    if (t_[p_] == '-') ++p_;
    // A leading zero must stand alone: 01 fails at the 1, while 0, 0.5 and 0e3 go on.
    if (!eof() && t_[p_] == '0') {
      ++p_;
      if (!eof() && is_digit(t_[p_])) return fail_at(kInvalidNumber, p_);
    } else if (!digits()) {
      return false;
    }
    if (!eof() && t_[p_] == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (!eof() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (!eof() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (!digits()) return false;
    }
    if (overflows(t_.substr(start, p_ - start))) return fail_at(kNumberOutOfRange, p_ - 1);
    return true;
  }

  // Overflow (not underflow, which reads as zero) of a well-formed number.
  static bool overflows(std::string_view num) {
    double v;
    auto res = std::from_chars(num.data(), num.data() + num.size(), v);
    // from_chars gives the same error for values too large and too small, so the sign of the
    // magnitude tells them apart: 1e400 yields 1 + 400 and is a fault, 1e-400 yields 1 - 400 and
    // passes.
    if (res.ec != std::errc::result_out_of_range) return false;
    return decimal_magnitude(num) > 0;
  }

  // Roughly log10 of a well-formed number's absolute value.
  static long long decimal_magnitude(std::string_view num) {
    std::size_t i = num[0] == '-' ? 1 : 0;
    long long magnitude = 0;
    const std::size_t int_end = std::min(num.find_first_of(".eE", i), num.size());
    // Counts the integer digits, or, below one, the zeros after the point as a negative number:
    // 123.4 gives 3 and 0.001 gives -2. An estimate is enough, as numbers that reach this code are
    // far from 1.
    if (num[i] != '0') {
      magnitude = static_cast<long long>(int_end - i);
    } else if (int_end < num.size() && num[int_end] == '.') {
      std::size_t j = int_end + 1;
      while (j < num.size() && num[j] == '0') ++j;
      magnitude = -static_cast<long long>(j - int_end - 1);
    }
    const auto e = num.find_first_of("eE");
    if (e == std::string_view::npos) return magnitude;
    std::size_t j = e + 1;
    const bool negative = num[j] == '-';
    if (num[j] == '-' || num[j] == '+') ++j;
    long long exponent = 0;
    // Stops taking digits once the exponent reaches 1000000000, so a very long digit string cannot
    // overflow long long.
    for (; j < num.size() && exponent < 1000000000; ++j) exponent = exponent * 10 + (num[j] - '0');
    return magnitude + (negative ? -exponent : exponent);
  }

  // Expects p_ at the opening quote and leaves it just past the closing one on success. Keys and
  // values share this path.
  bool string() {
    ++p_;
    for (;;) {
      if (eof()) return fail_eof(kEofString);
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return fail_at(kControlCharacter, p_);
      } else if (c < 0x80) {
        ++p_;
      } else {
        const auto n = utf8_length(reinterpret_cast<const unsigned char*>(t_.data()) + p_,
                                   t_.size() - p_);
        if (n == 0) return fail_at(kInvalidCodePoint, p_);
        p_ += n;
      }
    }
  }

  bool escape() {
    ++p_;
    if (eof()) return fail_eof(kEofString);
    const char c = t_[p_];
    // strchr also finds the terminator of its list, so a NUL byte after the backslash has to be
    // excluded separately.
    if (std::strchr("\"\\/bfnrt", c) != nullptr && c != '\0') {
      ++p_;
      return true;
    }
    if (c != 'u') return fail_at(kInvalidEscape, p_);
    int cp = 0;
    if (!hex4(cp)) return false;
    // hex4 has moved p_ past the fourth digit, so p_ - 1 puts the fault on that digit.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(kLoneTrailing, p_ - 1);
    if (cp < 0xD800 || cp > 0xDBFF) return true;
    if (p_ + 1 >= t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u') {
      return eof() ? fail_eof(kEofString) : fail_at(kLoneLeading, p_);
    }
    // Steps over the backslash, because hex4 expects p_ at the u.
    ++p_;
    int low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_at(kLoneLeading, p_ - 1);
    return true;
  }

  // Reads the 'u' at p_ and four hex digits after it.
  bool hex4(int& cp) {
    ++p_;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return fail_eof(kEofString);
      const int h = hex_value(t_[p_]);
      if (h < 0) return fail_at(kInvalidEscape, p_);
      cp = cp * 16 + h;
      ++p_;
    }
    return true;
  }

  std::string_view t_;
  std::size_t p_ = 0;
  std::vector<char> stack_;
  SyntaxFault fault_;
};

// Navigation over text already known to be valid JSON.
class Walker {
 public:
  explicit Walker(std::string_view text) : t_(text) {}

  std::size_t skip_ws(std::size_t p) const {
    while (p < t_.size() && is_ws(t_[p])) ++p;
    return p;
  }

  // Offset just past the string starting at the quote at `p`.
  std::size_t skip_string(std::size_t p) const {
    ++p;
    for (;;) {
      const char* base = t_.data();
      const void* hit = std::memchr(base + p, '"', t_.size() - p);
      if (hit == nullptr) return t_.size();
      std::size_t q = static_cast<const char*>(hit) - base;
      // A quote is escaped when an odd number of backslashes stands before it; with two, they
      // escape each other and the quote ends the string. The count stops at p, so it cannot run
      // back past the opening quote or an earlier escaped one.
      std::size_t backslashes = 0;
      while (q - backslashes > p && t_[q - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return q + 1;
      p = q + 1;
    }
  }

  // Offset just past the value starting at `p`.
  std::size_t skip_value(std::size_t p) const {
    if (p >= t_.size()) return p;
    const char c = t_[p];
    if (c == '"') return skip_string(p);
    if (c != '{' && c != '[') {
      while (p < t_.size() && !is_ws(t_[p]) && std::strchr(",]}", t_[p]) == nullptr) ++p;
      return p;
    }
    // One counter serves both bracket kinds, as valid text closes them in matching order. Strings
    // are skipped whole so that brackets inside them do not change the depth.
    std::size_t depth = 0;
    while (p < t_.size()) {
      const char d = t_[p];
      if (d == '"') {
        p = skip_string(p);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return p + 1;
      ++p;
    }
    return p;
  }

  // Offset of the n-th child's value (an element, or a member's value) of
  // the container opening at `p`; for members also the key's closing quote.
  std::size_t child(std::size_t p, std::size_t n, bool member, std::size_t* key_end) const {
    p = skip_ws(p + 1);
    for (std::size_t i = 0;; ++i) {
      if (member) {
        const std::size_t after_key = skip_string(p);
        if (i == n && key_end != nullptr) *key_end = after_key - 1;
        // Crosses the space before the colon, the colon itself and the space after it, ending on
        // the member's value.
        p = skip_ws(skip_ws(after_key) + 1);
      }
      if (i == n || p >= t_.size()) return p;
      p = skip_ws(skip_value(p));
      p = skip_ws(p + 1);  // the comma
    }
  }

 private:
  std::string_view t_;
};

bool ends_number(char c) { return !(is_digit(c) || c == '.' || c == 'e' || c == 'E'); }
bool in_number(char c) { return !ends_number(c) || c == '+' || c == '-'; }

}  // namespace

std::optional<SyntaxFault> find_syntax_fault(std::string_view text) {
  return Checker(text).run();
}

bool may_hold_negative_zero(std::string_view text) {
  // The search does not tell strings or exponents apart, so 1e-0 also gives true; -0.5 does not,
  // because a point follows the zero.
  for (std::size_t p = text.find("-0"); p != std::string_view::npos; p = text.find("-0", p + 2)) {
    if (p + 2 >= text.size() || ends_number(text[p + 2])) return true;
  }
  return false;
}

std::string rewrite_wide_integers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  Walker w(text);
  std::size_t p = 0;
  while (p < text.size()) {
    const char c = text[p];
    if (c == '"') {
      const std::size_t end = w.skip_string(p);
      out.append(text.substr(p, end - p));
      p = end;
      continue;
    }
    if (c != '-' && !is_digit(c)) {
      out.push_back(c);
      ++p;
      continue;
    }
    std::size_t end = p + 1;
    bool integer = true;
    // Signs, points and exponents stay in the token, so 1.5e-3 is copied as one piece and marked
    // as no integer.
    while (end < text.size() && in_number(text[end])) {
      integer = integer && is_digit(text[end]);
      ++end;
    }
    const std::string_view token = text.substr(p, end - p);
    out.append(token);
    if (integer) {
      bool fits;
      if (token[0] == '-') {
        std::int64_t v;
        auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        // Integer zero would lose the sign of -0, so it counts as not fitting and becomes -0.0.
        fits = r.ec == std::errc() && v != 0;
      } else {
        std::uint64_t v;
        fits = std::from_chars(token.data(), token.data() + token.size(), v).ec == std::errc();
      }
      // 18446744073709551616, one above the largest unsigned 64-bit value, gains .0 here. The size
      // test leaves a lone minus unchanged.
      if (!fits && token.size() > 1) out.append(".0");
    }
    p = end;
  }
  return out;
}

std::size_t locate(std::string_view text, const std::vector<Step>& steps, Anchor anchor,
                   std::size_t member) {
  Walker w(text);
  std::size_t p = w.skip_ws(0);
  // Each step starts at the offset the previous one returned; with no steps p stays on the root
  // value.
  for (const Step& step : steps) p = w.child(p, step.index, !step.is_element, nullptr);
  if (p >= text.size()) return text.size();
  if (anchor == Anchor::KeyEnd) {
    // child stores the offset of the key's closing quote, and one more makes it a count: member 0
    // of {"a":1} has its quote at offset 3 and gives 4.
    std::size_t key_end = p;
    w.child(p, member, true, &key_end);
    return key_end + 1;
  }
  const bool container = text[p] == '{' || text[p] == '[';
  if (anchor == Anchor::Auto && container) return p + 1;
  return w.skip_value(p);
}

LineColumn line_column(std::string_view text, std::size_t consumed) {
  consumed = std::min(consumed, text.size());
  LineColumn lc;
  // An empty view may have no data at all, which memchr must not be given.
  if (consumed == 0) return lc;
  // For the bytes a, line feed, b, c with 3 consumed, line becomes 2, line_start becomes 2 and the
  // column is 1.
  std::size_t line_start = 0;
  const char* base = text.data();
  for (const char* p = base; (p = static_cast<const char*>(
                                  std::memchr(p, '\n', consumed - (p - base)))) != nullptr;
       ++p) {
    ++lc.line;
    line_start = static_cast<std::size_t>(p - base) + 1;
  }
  lc.column = consumed - line_start;
  return lc;
}

}  // namespace qf::types::scan
