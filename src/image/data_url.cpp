/*
 * Turns bytes into base64 text and back, and splits or joins data URLs around such text. Parsing
 * only cuts the URL into views of the caller's string and leaves the payload unchecked, so bad
 * base64 shows up when decode_base64 runs. Encoding indexes the alphabet directly, while decoding
 * uses a reverse table built from it at compile time.
 */
#include "image/data_url.hpp"

#include <array>
#include <cstdint>

namespace qf::images {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kDataScheme = "data:";
constexpr std::string_view kBase64Marker = ";base64,";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decoding_table() {
  std::array<std::uint8_t, 256> table{};
  // No 6-bit value equals kInvalid, so it marks every character outside the alphabet, '='
  // included.
  for (auto& v : table) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kDecoding = decoding_table();

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character over a multiple of four carries just 6 bits, less than a byte; two or three over
  // give one or two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const auto v = kDecoding[static_cast<unsigned char>(c)];
    if (v == kInvalid) return std::nullopt;
    // At most 12 bits are pending here, and older ones shift out of the top harmlessly. For "TW",
    // 19 and 22 make 1238 with 12 bits; shifting right by 4 gives 77, 'M'.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==".
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (rest == 2) n |= std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<DataUrl> parse_data_url(std::string_view url) {
  if (url.size() < kDataScheme.size() || !ascii_iequals(url.substr(0, kDataScheme.size()), kDataScheme)) {
    return std::nullopt;
  }
  url.remove_prefix(kDataScheme.size());
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // "image/png;base64," (the marker ends at the comma).
  const auto head = url.substr(0, comma + 1);
  if (head.size() < kBase64Marker.size() ||
      !ascii_iequals(head.substr(head.size() - kBase64Marker.size()), kBase64Marker)) {
    return std::nullopt;
  }
  // Both views point into the caller's text, which must outlive them unchanged.
  return DataUrl{head.substr(0, head.size() - kBase64Marker.size()), url.substr(comma + 1)};
}

std::string make_data_url(std::string_view media_type, std::string_view base64) {
  std::string url;
  url.reserve(kDataScheme.size() + media_type.size() + kBase64Marker.size() + base64.size());
  url.append(kDataScheme).append(media_type).append(kBase64Marker).append(base64);
  return url;
}

}  // namespace qf::images
