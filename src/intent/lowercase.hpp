#pragma once
// Full Unicode lower-casing (root locale) with a fast path for ASCII text.

#include <string>
#include <string_view>

namespace qf::intent {

// Appends the lower-case form of UTF-8 `text` to `out`.
void append_lower(std::string_view text, std::string& out);

}  // namespace qf::intent
