#include "intent/tagged_text.hpp"

namespace qf::intent {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Length of the opening tag `<name>` or `<name ...>` at the start of `text`, else 0.
std::size_t opening_at(std::string_view text, std::string_view name) {
  if (text.size() < name.size() + 2 || text[0] != '<' || text.substr(1, name.size()) != name) return 0;
  const char next = text[name.size() + 1];
  if (next == '>') return name.size() + 2;
  if (!is_space(next)) return 0;
  const auto close = text.find('>', name.size() + 1);
  return close == std::string_view::npos ? 0 : close + 1;
}

// Length of `</name>` at the start of `text`, else 0.
std::size_t closing_at(std::string_view text, std::string_view name) {
  if (text.size() < name.size() + 3 || text.substr(0, 2) != "</" || text.substr(2, name.size()) != name ||
      text[name.size() + 2] != '>') {
    return 0;
  }
  return name.size() + 3;
}

bool wrapped_in(std::string_view text, std::string_view name) {
  std::size_t at = opening_at(text, name);
  if (at == 0) return false;
  std::size_t depth = 1;
  while (at < text.size()) {
    const auto lt = text.find('<', at);
    if (lt == std::string_view::npos) return false;
    const auto rest = text.substr(lt);
    if (const auto open = opening_at(rest, name); open != 0) {
      ++depth;
      at = lt + open;
    } else if (const auto close = closing_at(rest, name); close != 0) {
      at = lt + close;
      // The outer element closed: it wraps the text only if nothing follows.
      if (--depth == 0) return at == text.size();
    } else {
      at = lt + 1;
    }
  }
  return false;
}

}  // namespace

bool wrapped_in_tag(std::string_view text, std::span<const std::string> tags) {
  const auto body = trimmed(text);
  for (const auto& tag : tags) {
    if (!tag.empty() && wrapped_in(body, tag)) return true;
  }
  return false;
}

}  // namespace qf::intent
