#pragma once
// Base64 and data URLs as chat and Messages requests carry images.

#include <optional>
#include <string>
#include <string_view>

namespace qf::images {

// Standard base64 (RFC 4648 §4), padding optional, no whitespace.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

struct DataUrl {
  std::string_view media_type;  // "image/png"; may be empty
  std::string_view data;        // the base64 text
};
// "data:<type>;base64,<data>"; nothing for any other URL.
std::optional<DataUrl> parse_data_url(std::string_view url);
std::string make_data_url(std::string_view media_type, std::string_view base64);

}  // namespace qf::images
