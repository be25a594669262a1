#pragma once
// Byte-level passes over a JSON text that the fast DOM parser does not
// provide: where the first syntax fault is, rewriting integers it cannot
// hold, and finding the byte offset of a value reached by a path. They run
// only on error paths or on rare inputs, so they favour clarity over speed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::types::scan {

// Deepest nesting of arrays and objects accepted.
inline constexpr std::size_t kMaxDepth = 128;

struct SyntaxFault {
  std::string message;
  std::size_t consumed = 0;  // bytes read up to and including the offending one
};

// The first syntax fault of `text`, if any.
std::optional<SyntaxFault> find_syntax_fault(std::string_view text);

// True when `text` may hold an integer "-0" (which must read as -0.0).
bool may_hold_negative_zero(std::string_view text);

// Copy of `text` where every integer token that is "-0" or does not fit a
// 64-bit integer gets ".0" appended, so a parser reads it as a double.
std::string rewrite_wide_integers(std::string_view text);

// One step from a container into a child: the n-th member of an object or
// the n-th element of an array (document order, 0-based).
struct Step {
  bool is_element = false;
  std::size_t index = 0;
  std::string_view key;  // the member's name, for path text
};

// Where an error points inside the value reached by the steps.
enum class Anchor {
  Auto,    // a scalar's last byte, a container's opening bracket
  Last,    // the value's last byte
  KeyEnd,  // the closing quote of the key of member `member` of the object
};

// Bytes consumed up to the anchor in valid JSON `text`, following `steps`
// (outermost first).
std::size_t locate(std::string_view text, const std::vector<Step>& steps, Anchor anchor,
                   std::size_t member);

// 1-based line and column after `consumed` bytes (column 0 right after a
// line feed or at the very start).
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 0;
};
LineColumn line_column(std::string_view text, std::size_t consumed);

}  // namespace qf::types::scan
