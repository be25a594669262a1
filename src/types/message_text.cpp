/*
 * Flattens message content, held either as one string or as a list of parts, into plain text for
 * reading, measuring and searching. Lists go through one visitor that passes over images, and the
 * texts are joined with a newline. Role helpers give wire names and fold developer into system.
 */
#include "types/chat.hpp"

namespace qf::types {
namespace {

// Indexed by the enum's numeric value, so the order here must follow MessageRole's.
constexpr std::string_view kRoleNames[] = {"system", "user", "assistant", "tool", "developer"};
constexpr char kPartSeparator = '\n';

// Calls `visit` with each text part in order; images are skipped.
template <class Visit>
void for_each_text(const std::vector<ContentPart>& parts, Visit&& visit) {
  for (const auto& part : parts) {
    if (const auto* text = std::get_if<ContentPart::Text>(&part.v)) visit(text->text);
  }
}

}  // namespace

std::string_view role_name(MessageRole role) {
  return kRoleNames[static_cast<std::size_t>(role)];
}

MessageRole local_role(MessageRole role) {
  return role == MessageRole::Developer ? MessageRole::System : role;
}

std::string MessageContent::text_content() const {
  if (const auto* text = std::get_if<std::string>(&v)) return *text;
  std::string out;
  out.reserve(text_length());
  bool first = true;
  for_each_text(std::get<std::vector<ContentPart>>(v), [&](const std::string& t) {
    if (!first) out.push_back(kPartSeparator);
    first = false;
    out.append(t);
  });
  return out;
}

std::size_t MessageContent::text_length() const {
  if (const auto* text = std::get_if<std::string>(&v)) return text->size();
  std::size_t n = 0;
  std::size_t count = 0;
  for_each_text(std::get<std::vector<ContentPart>>(v), [&](const std::string& t) {
    n += t.size();
    ++count;
  });
  // Counts separators as text_content writes them: "ab" and "c" give 3 + 2 - 1 = 4, the size of
  // "ab\nc".
  return count == 0 ? 0 : n + count - 1;
}

bool MessageContent::contains(std::string_view pattern) const {
  if (pattern.empty()) return true;
  if (const auto* text = std::get_if<std::string>(&v)) {
    return std::string_view(*text).find(pattern) != std::string_view::npos;
  }
  // Searching the joined text lets a pattern match across a part boundary.
  return text_content().find(pattern) != std::string::npos;
}

}  // namespace qf::types
