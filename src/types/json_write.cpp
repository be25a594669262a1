/*
 * Turns JSON values into compact text by appending to a string. append_json walks a JsonValue
 * recursively, handing strings to append_json_string and numbers to the append_json_number
 * overloads. The string writer looks for bytes needing an escape in large blocks first and singly
 * at the tail, and gathers its output in an EscapeBuffer. body_for_model sits on top: it parses a
 * body, sets its model and writes it out again.
 */
#include "types/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "types/json_parse.hpp"
#include "types/number_text.hpp"

namespace qf::types {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Escape text for the bytes that need one; 'u' marks the \u00XX form.
constexpr char escape_for(unsigned char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: return c < 0x20 ? 'u' : 0;
  }
}

// Bit 7 of each byte that is a control byte, a quote or a backslash (exact
// for the lowest such byte, which is all the caller uses).
inline std::uint64_t escape_mask(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & high; };
  // Subtracting 0x20 sets bit 7 for smaller bytes, as 0x1F becomes 0xFF, and ~w drops bytes that
  // had bit 7 already, so UTF-8 bytes do not count. A borrow can spill into the next higher byte,
  // which is why hits above the lowest are not exact.
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & high;
  return below_space | zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\'));
}

// The first byte from `p` on that needs an escape, or the start of the last
// partial block: sixteen bytes per step, as long texts are mostly plain.
inline const char* skip_plain_blocks(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // SSE2 has no unsigned less-than for bytes. The minimum of v and 0x1F equals v exactly when v
    // is at most 0x1F, which keeps bytes from 0x80 up out of the hits.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i hits = _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#else
  (void)end;
#endif
  return p;
}

// Collects short runs and escapes on the stack so that `out` sees a few
// large appends instead of two small ones per escaped byte.
class EscapeBuffer {
 public:
  explicit EscapeBuffer(std::string& out) : out_(out) {}
  ~EscapeBuffer() { flush(); }

  void run(const char* first, const char* last) {
    const auto len = static_cast<std::size_t>(last - first);
    // When space runs short, the older bytes go out first to keep the order. A run above 1024
    // bytes is then appended directly, while a shorter one fits the emptied buffer.
    if (len > sizeof buf_ - n_) {
      flush();
      if (len > sizeof buf_ / 2) {
        out_.append(first, len);
        return;
      }
    }
    std::memcpy(buf_ + n_, first, len);
    n_ += len;
  }

  void escape(unsigned char c) {
    if (sizeof buf_ - n_ < 6) flush();
    const char e = escape_for(c);
    buf_[n_++] = '\\';
    if (e != 'u') {
      buf_[n_++] = e;
      return;
    }
    const char seq[5] = {'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
    std::memcpy(buf_ + n_, seq, 5);
    n_ += 5;
  }

 private:
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

  std::string& out_;
  char buf_[2048];
  std::size_t n_ = 0;
};

template <class T>
void append_integer(T value, std::string& out) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

}  // namespace

void append_json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  {
    // The inner scope matters: the destructor must flush the buffered bytes before the closing
    // quote is appended to out, or the quote would land ahead of them.
    EscapeBuffer buffer(out);
    for (;;) {
      // Skip whole blocks and words without escapes, then stop at the first
      // byte needing one.
      p = skip_plain_blocks(p, end);
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t mask = escape_mask(w);
        if (mask != 0) {
          // With little-endian order the lowest set bit belongs to the first matching byte in
          // memory: bit 31 divided by 8 gives byte 3.
          p += __builtin_ctzll(mask) / 8;
          break;
        }
        p += 8;
      }
      while (p < end && escape_for(static_cast<unsigned char>(*p)) == 0 && end - p < 8) ++p;
      if (p >= end) break;
      const auto c = static_cast<unsigned char>(*p);
      if (escape_for(c) != 0) {
        buffer.run(run, p);
        buffer.escape(c);
        // run marks the first byte not yet handed to the buffer, so the escaped byte is skipped
        // and the next plain stretch starts behind it.
        run = p + 1;
      }
      ++p;
    }
    buffer.run(run, end);
  }
  out.push_back('"');
}

void append_json_number(double value, std::string& out) {
  // JSON has no form for NaN or infinity, so both are written as null.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  append_ryu_form(shortest_digits(value), out);
}

void append_json_number(float value, std::string& out) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The value is passed on as a float; widening it first would turn 0.1f into 0.10000000149011612.
  append_ryu_form(shortest_digits(value), out);
}

void append_json_number(std::uint64_t value, std::string& out) { append_integer(value, out); }
void append_json_number(std::int64_t value, std::string& out) { append_integer(value, out); }

void append_json(const JsonValue& value, std::string& out) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out.append("null");
        } else if constexpr (std::is_same_v<T, bool>) {
          out.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(v, out);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out.push_back('[');
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out.push_back(',');
            append_json(v[i], out);
          }
          out.push_back(']');
        } else if constexpr (std::is_same_v<T, JsonObject>) {
          out.push_back('{');
          bool first = true;
          for (const auto& [key, member] : v) {
            if (!first) out.push_back(',');
            first = false;
            append_json_string(key, out);
            out.push_back(':');
            append_json(member, out);
          }
          out.push_back('}');
        } else {
          // The number type held by the variant picks the overload. bool has to be taken by its
          // own branch above, as no overload exists for it.
          append_json_number(v, out);
        }
      },
      value.v);
}

std::string to_json(const JsonValue& value) {
  std::string out;
  append_json(value, out);
  return out;
}

std::string body_for_model(std::string_view body, const std::string& model) {
  auto parsed = parse_json(body);
  // A body that does not parse, or is not an object, comes back byte for byte.
  if (!parsed || !std::holds_alternative<JsonObject>(parsed->v)) return std::string(body);
  // Replaces an existing model or adds one. The rewrite drops the original spacing and member
  // order: {"b":1,"a":2} with model m becomes {"a":2,"b":1,"model":"m"}.
  std::get<JsonObject>(parsed->v)["model"] = JsonValue{model};
  return to_json(*parsed);
}

}  // namespace qf::types
