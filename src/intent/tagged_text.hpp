#pragma once
// Text that a coding agent wraps in a tag of its own (`<system-reminder>`
// blocks with the environment, tool lists, git status) is context, not what
// the person typed; the classifier leaves such blocks out.

#include <span>
#include <string>
#include <string_view>

namespace qf::intent {

// True when the whole of `text`, surrounding white space aside, is one
// element of one of `tags`: it opens with <tag> (or <tag attributes...>) and
// the matching </tag> is its very end. Nested elements of the same tag are
// counted; an element left open or followed by other text is not wrapped.
bool wrapped_in_tag(std::string_view text, std::span<const std::string> tags);

}  // namespace qf::intent
