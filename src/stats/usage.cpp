#include "stats/usage.hpp"

#include <simdjson.h>

namespace qf {
namespace {

constexpr std::string_view kUsage = "usage";
constexpr std::string_view kUnicodeEscape = "\\u";
constexpr std::string_view kPromptTokens = "prompt_tokens";
constexpr std::string_view kCompletionTokens = "completion_tokens";
constexpr std::string_view kInputTokens = "input_tokens";
constexpr std::string_view kOutputTokens = "output_tokens";
// Objects that hold `usage` in the Messages and Responses event forms.
constexpr std::string_view kMessage = "message";
constexpr std::string_view kResponse = "response";

// The names of the two counts in one API's usage object.
struct CountNames {
  std::string_view prompt;
  std::string_view completion;
};
constexpr CountNames kChatNames{kPromptTokens, kCompletionTokens};
constexpr CountNames kTokenNames{kInputTokens, kOutputTokens};

// A count is usable only as an integer without fraction or exponent that
// is not negative.
using Count = std::optional<std::uint64_t>;

struct Found {
  bool parsed = false;
  Count prompt;
  Count completion;
};

Count dom_count(simdjson::dom::element e) {
  if (e.type() == simdjson::dom::element_type::UINT64) return std::uint64_t(e.get_uint64());
  if (e.type() == simdjson::dom::element_type::INT64) {
    const std::int64_t v = e.get_int64();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Repeated keys: the last occurrence wins, as for every JSON value the
// service keeps.
void read_usage_dom(simdjson::dom::element root, Found& found, const CountNames& names = kChatNames) {
  simdjson::dom::object top;
  if (root.get_object().get(top) != simdjson::SUCCESS) return;
  for (auto field : top) {
    if (field.key != kUsage) continue;
    found.prompt.reset();
    found.completion.reset();
    simdjson::dom::object usage;
    if (field.value.get_object().get(usage) != simdjson::SUCCESS) continue;
    for (auto member : usage) {
      if (member.key == names.prompt) found.prompt = dom_count(member.value);
      if (member.key == names.completion) found.completion = dom_count(member.value);
    }
  }
}

// Top-level usage first; otherwise the one inside `message` or `response`.
void read_token_usage_dom(simdjson::dom::element root, Found& found) {
  read_usage_dom(root, found, kTokenNames);
  if (found.prompt || found.completion) return;
  for (const auto holder : {kMessage, kResponse}) {
    simdjson::dom::element inner;
    if (root[holder].get(inner) != simdjson::SUCCESS) continue;
    read_usage_dom(inner, found, kTokenNames);
    if (found.prompt || found.completion) return;
  }
}

// The full parser rejects integers outside the 64-bit ranges although they
// are valid JSON. Such a token can never be a usable count, so on that error
// the text is parsed again with each of them replaced by a fractional number
// of the same length ("0.0" and blanks), which keeps the document's shape.
bool integer_out_of_range(std::string_view digits, bool negative) {
  constexpr std::string_view kMaxUnsigned = "18446744073709551615";
  constexpr std::string_view kMinSignedMagnitude = "9223372036854775808";
  const std::string_view limit = negative ? kMinSignedMagnitude : kMaxUnsigned;
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// Returns false when no token needed replacing.
bool neutralise_big_integers(std::string& text) {
  bool changed = false;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    const std::size_t start = i;
    const bool negative = c == '-';
    std::size_t j = negative ? i + 1 : i;
    const std::size_t digits_at = j;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    const std::string_view digits(text.data() + digits_at, j - digits_at);
    const bool plain_integer = j == text.size() || (text[j] != '.' && text[j] != 'e' && text[j] != 'E');
    const bool leading_zero = digits.size() > 1 && digits[0] == '0';
    if (plain_integer && !leading_zero && integer_out_of_range(digits, negative)) {
      text.replace(start, j - start, "0.0" + std::string(j - start - 3, ' '));
      changed = true;
    }
    i = j == start ? start : j - 1;
  }
  return changed;
}

using UsageReader = void (*)(simdjson::dom::element, Found&);

void read_chat_usage_dom(simdjson::dom::element root, Found& found) { read_usage_dom(root, found); }

Found read_usage(std::string_view text, UsageReader reader = read_chat_usage_dom) {
  Found found;
  const simdjson::padded_string padded(text);
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  const auto error = parser.parse(padded).get(root);
  if (error == simdjson::SUCCESS) {
    found.parsed = true;
    reader(root, found);
    return found;
  }
  if (error != simdjson::NUMBER_ERROR) return found;
  std::string rewritten(text);
  if (!neutralise_big_integers(rewritten)) return found;
  if (parser.parse(simdjson::padded_string(rewritten)).get(root) != simdjson::SUCCESS) return found;
  found.parsed = true;
  reader(root, found);
  return found;
}

}  // namespace

BodyUsage extract_token_usage(std::string_view body) {
  const Found found = read_usage(body, read_token_usage_dom);
  return {found.parsed, found.prompt.value_or(0), found.completion.value_or(0)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> token_event_usage(std::string_view payload) {
  if (payload.find(kUsage) == std::string_view::npos && payload.find(kUnicodeEscape) == std::string_view::npos) {
    return std::nullopt;
  }
  const Found found = read_usage(payload, read_token_usage_dom);
  if (!found.parsed || (!found.prompt && !found.completion)) return std::nullopt;
  return std::make_pair(found.prompt.value_or(0), found.completion.value_or(0));
}

BodyUsage extract_usage(std::string_view body) {
  const Found found = read_usage(body);
  return {found.parsed, found.prompt.value_or(0), found.completion.value_or(0)};
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> event_usage(std::string_view payload) {
  // Most events are content deltas: only text that spells the key, as is or
  // through \u escapes (the only escapes that make letters), is parsed.
  if (payload.find(kUsage) == std::string_view::npos && payload.find(kUnicodeEscape) == std::string_view::npos) {
    return std::nullopt;
  }
  const Found found = read_usage(payload);
  if (!found.parsed || !found.prompt || !found.completion) return std::nullopt;
  if (*found.prompt == 0 && *found.completion == 0) return std::nullopt;
  return std::make_pair(*found.prompt, *found.completion);
}

}  // namespace qf
