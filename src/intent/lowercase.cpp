#include "intent/lowercase.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace qf::intent {
namespace {

// Root locale: no Turkish or Lithuanian special cases.
constexpr const char* kRootLocale = "";

inline bool is_ascii_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// Lower-cases ASCII bytes into `dst`; returns false as soon as a non-ASCII
// byte shows up, leaving the rest of `dst` unspecified.
bool ascii_lower(const char* src, std::size_t n, char* dst) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, 8);
    if (w & 0x8080808080808080ull) return false;
    // Per byte: 0x80 set exactly where the byte is in 'A'..'Z'.
    const std::uint64_t ge_a = w + 0x3f3f3f3f3f3f3f3full;  // byte >= 'A' (0x41) sets 0x80
    const std::uint64_t gt_z = w + 0x2525252525252525ull;  // byte >  'Z' (0x5a) sets 0x80
    const std::uint64_t upper = (ge_a & ~gt_z) & 0x8080808080808080ull;
    w |= upper >> 2;  // 0x80 >> 2 == 0x20
    std::memcpy(dst + i, &w, 8);
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (c >= 0x80) return false;
    dst[i] = static_cast<char>(is_ascii_upper(c) ? c + 32 : c);
  }
  return true;
}

const UCaseMap* root_case_map() {
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open(kRootLocale, 0, &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  return map;
}

// Returns false when ICU cannot take the text; the caller then keeps the
// ASCII-only result.
bool unicode_lower(std::string_view text, std::string& out, std::size_t at) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr || text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 3)) {
    return false;
  }
  const auto src_len = static_cast<int32_t>(text.size());
  // Lower-casing grows UTF-8 by at most a factor of 3/2 in practice; ICU
  // reports the exact size when the guess is short.
  std::size_t capacity = text.size() + text.size() / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    out.resize(at + capacity);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len = ucasemap_utf8ToLower(map, out.data() + at, static_cast<int32_t>(capacity),
                                             text.data(), src_len, &status);
    if (U_SUCCESS(status)) {
      out.resize(at + static_cast<std::size_t>(len));
      return true;
    }
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    capacity = static_cast<std::size_t>(len);
  }
  return false;
}

}  // namespace

void append_lower(std::string_view text, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + text.size());
  if (ascii_lower(text.data(), text.size(), out.data() + at)) return;
  if (unicode_lower(text, out, at)) return;
  // Fallback only for texts ICU refuses: ASCII letters still fold.
  out.resize(at + text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out[at + i] = static_cast<char>(is_ascii_upper(c) ? c + 32 : c);
  }
}

}  // namespace qf::intent
