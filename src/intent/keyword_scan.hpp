#pragma once
// One pass over a lower-cased text that finds the first keyword group (in
// testing order) with a keyword anywhere in the text.

#include <optional>
#include <string_view>

namespace qf::intent {

// Index into keyword_groups() of the first matching group, if any. Same
// result as testing each group's keywords with a substring search in order.
std::optional<std::size_t> first_matching_group(std::string_view lowered);

}  // namespace qf::intent
