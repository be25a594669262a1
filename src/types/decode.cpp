// JSON body → ChatCompletionRequest. The whole text is validated by the DOM
// parser first, so the record walk only has to judge shapes; positions are
// worked out from the text afterwards, on the error path alone.

#include <simdjson.h>

#include <array>
#include <exception>
#include <unordered_map>

#include "types/chat.hpp"
#include "types/json_parse.hpp"
#include "types/json_scan.hpp"
#include "types/serde_text.hpp"

namespace qf::types {
namespace {

namespace dom = simdjson::dom;
using scan::Anchor;
using scan::Step;

// The kExpect strings name what was wanted in an invalid type or invalid value message; describe()
// supplies what was found instead.
constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectBool = "a boolean";
constexpr std::string_view kExpectU32 = "u32";
constexpr std::string_view kExpectF32 = "f32";
constexpr std::string_view kExpectRole = "enum MessageRole";
constexpr std::string_view kRoleVariants = "one of `system`, `user`, `assistant`, `tool`";
// The two untagged texts replace whatever went wrong inside a content or tool_choice value, so a
// bad part deep in an array yields the same message as a number given in place of the array.
constexpr std::string_view kUntaggedContent =
    "data did not match any variant of untagged enum MessageContent";
constexpr std::string_view kUntaggedToolChoice =
    "data did not match any variant of untagged enum ToolChoice";
// Largest padded copy of a body kept between requests on one thread.
constexpr std::size_t kKeptCopyBytes = 4u << 20;
constexpr std::string_view kOutOfMemory = "out of memory while decoding the request";

// One named key of a record. Its place in the array is the index that record() hands to on_field,
// so the order of a kFields array and the code that tests i have to change together.
struct Field {
  std::string_view name;
  bool required;
};

// Why the walk stopped; steps are collected innermost first on the way out.
struct Failure {
  std::string message;
  // Selects which byte of the failing value the reported position refers to; data_error() passes
  // it to scan::locate().
  Anchor anchor = Anchor::Auto;
  // Counts the members of the object from 0, unknown ones included. It is set only along with
  // Anchor::KeyEnd, to tell which occurrence of a repeated key is meant.
  std::size_t member = 0;
  std::vector<Step> steps;
};

// Builds the "found" half of a type error. value_unsafe() skips the type check, which holds here
// because each call sits under the case of its own type.
std::string describe(dom::element e) {
  switch (e.type()) {
    case dom::element_type::STRING: return serde_text::unexpected_string(e.get_string().value_unsafe());
    case dom::element_type::INT64: return serde_text::unexpected_integer(e.get_int64().value_unsafe());
    case dom::element_type::UINT64: return serde_text::unexpected_integer(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE: return serde_text::unexpected_float(e.get_double().value_unsafe());
    case dom::element_type::BOOL: return serde_text::unexpected_bool(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE: return std::string(serde_text::kUnexpectedNull);
    case dom::element_type::ARRAY: return std::string(serde_text::kUnexpectedSeq);
    case dom::element_type::OBJECT: return std::string(serde_text::kUnexpectedMap);
  }
  return {};
}

// Copies an element into a value that owns its data, since elements last only until the parser's
// next document. Whatever `out` held is replaced, which the handling of repeated keys relies on.
// It recurses once per nesting level, so the depth the parser accepts bounds the stack use.
void to_value(dom::element e, JsonValue& out) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      dom::array arr = e.get_array().value_unsafe();
      JsonArray items;
      items.reserve(arr.size());
      for (dom::element x : arr) to_value(x, items.emplace_back());
      out.v = std::move(items);
      return;
    }
    case dom::element_type::OBJECT: {
      JsonObject members;
      // operator[] then overwrite: a repeated key keeps its last value.
      const dom::object obj = e.get_object().value_unsafe();
      for (dom::key_value_pair kv : obj) {
        to_value(kv.value, members[std::string(kv.key)]);
      }
      out.v = std::move(members);
      return;
    }
    case dom::element_type::INT64: {
      // The parser reports INT64 for integers that fit a signed 64-bit value and UINT64 for larger
      // ones. Storing non-negative values as unsigned gives each integer one form: 5 becomes
      // unsigned 5, while -5 stays signed.
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v >= 0) {
        out.v = static_cast<std::uint64_t>(v);
      } else {
        out.v = v;
      }
      return;
    }
    case dom::element_type::UINT64: out.v = e.get_uint64().value_unsafe(); return;
    case dom::element_type::DOUBLE: out.v = e.get_double().value_unsafe(); return;
    case dom::element_type::STRING: out.v = std::string(e.get_string().value_unsafe()); return;
    case dom::element_type::BOOL: out.v = e.get_bool().value_unsafe(); return;
    case dom::element_type::NULL_VALUE: out.v = nullptr; return;
  }
}

// Unknown keys in document order; a repeated key keeps its first place and
// its last value. An index keeps many unknown keys from going quadratic.
class ExtraBuilder {
 public:
  // Keeps a reference, so the map must outlive the builder and must not be changed from elsewhere
  // while the builder is in use.
  explicit ExtraBuilder(ExtraMap& map) : map_(map) {}

  // Keys a, b, a give the order a, b with the second value of a. A new entry is appended before it
  // is indexed, and `entry` stays valid through reindex(), which reads the vector without resizing
  // it.
  void put(std::string_view key, dom::element value) {
    if (JsonValue* slot = find(key)) {
      to_value(value, *slot);
      return;
    }
    auto& entry = map_.emplace_back(std::string(key), JsonValue{});
    // Up to 8 entries find() scans the vector. The ninth starts the index, and from then on each
    // append must update it, because find() looks nowhere else once the index is not empty.
    if (!index_.empty() || map_.size() > kLinearLimit) reindex();
    to_value(value, entry.second);
  }

 private:
  static constexpr std::size_t kLinearLimit = 8;

  JsonValue* find(std::string_view key) {
    if (index_.empty()) {
      for (auto& [k, v] : map_) {
        if (k == key) return &v;
      }
      return nullptr;
    }
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &map_[it->second].second;
  }

  void reindex() {
    // Views point into the map's strings; rebuild whenever the vector moved.
    if (map_.data() != indexed_data_) {
      // The stored positions would survive a move of the vector, but a short string holds its
      // characters inside the string object, so its view would dangle. Vector growth is amortized,
      // which keeps full rebuilds rare; between them only the new last entry is added.
      index_.clear();
      for (std::size_t i = 0; i < map_.size(); ++i) index_.emplace(map_[i].first, i);
      indexed_data_ = map_.data();
    } else {
      index_.emplace(map_.back().first, map_.size() - 1);
    }
  }

  ExtraMap& map_;
  std::unordered_map<std::string_view, std::size_t> index_;
  // Buffer address at the last full rebuild. A growing vector allocates its new block before
  // freeing the old one, so a move does show up as a different address.
  const void* indexed_data_ = nullptr;
};

// Unknown keys of a record, kept in the order received.
auto keep(ExtraMap& extra) {
  return [builder = ExtraBuilder(extra)](std::string_view key, dom::element v) mutable { builder.put(key, v); };
}

// Walks the parsed document into the records and stops at the first misfit. fail() stores the
// reason, and each enclosing record() or sequence() adds one step through nest() as the calls
// unwind. content() and content_part() can return false without a reason of their own, so
// message() supplies it. `failure` has meaning only after request() returned false.
class Decoder {
 public:
  Failure failure;

  // Fields read through optional() take null as absent; model and messages do not. A `stop` given
  // as a lone string is an invalid type, because sequence() accepts arrays only.
  bool request(dom::element e, ChatCompletionRequest& out) {
    static constexpr std::array<Field, 10> kFields{{{"model", true},
                                                    {"messages", true},
                                                    {"temperature", false},
                                                    {"top_p", false},
                                                    {"max_tokens", false},
                                                    {"stream", false},
                                                    {"stream_options", false},
                                                    {"tools", false},
                                                    {"tool_choice", false},
                                                    {"stop", false}}};
    return record(
        e, "struct ChatCompletionRequest", kFields,
        [&](std::size_t i, dom::element v) {
          switch (i) {
            case 0: return string(v, out.model);
            case 1: return sequence(v, out.messages, [&](auto x, auto& m) { return message(x, m); });
            case 2: return optional(v, out.temperature, [&](auto x, auto& f) { return f32(x, f); });
            case 3: return optional(v, out.top_p, [&](auto x, auto& f) { return f32(x, f); });
            case 4: return optional(v, out.max_tokens, [&](auto x, auto& n) { return u32(x, n); });
            case 5: return optional(v, out.stream, [&](auto x, auto& b) { return boolean(x, b); });
            case 6: return optional(v, out.stream_options, [&](auto x, auto& s) { return stream_options(x, s); });
            case 7: return optional(v, out.tools, [&](auto x, auto& t) {
              return sequence(x, t, [&](auto y, auto& tool) { return this->tool(y, tool); });
            });
            case 8: return optional(v, out.tool_choice, [&](auto x, auto& c) { return tool_choice(x, c); });
            default: return optional(v, out.stop, [&](auto x, auto& s) {
              return sequence(x, s, [&](auto y, auto& str) { return string(y, str); });
            });
          }
        },
        keep(out.extra));
  }

 private:
  // Starts a fresh Failure and so drops an earlier one with its steps. untagged() depends on that,
  // and steps have to be added after this call, not before it.
  bool fail(std::string message, Anchor anchor = Anchor::Auto, std::size_t member = 0) {
    failure = Failure{std::move(message), anchor, member, {}};
    return false;
  }
  bool invalid_type(dom::element e, std::string_view expected) {
    return fail(serde_text::invalid_type(describe(e), expected));
  }
  // Returns false so that a caller can note its own place and pass the failure on in one
  // statement.
  bool nest(Step step) {
    failure.steps.push_back(step);
    return false;
  }
  // Any failure inside an untagged value is reported as the value's own.
  bool untagged(std::string_view message) { return fail(std::string(message), Anchor::Last); }

  // A record with named fields: each at most once, required ones present,
  // the rest handed to `on_other` (kept or dropped by the caller).
  template <std::size_t N, class OnField, class OnOther>
  bool record(dom::element e, std::string_view expected, const std::array<Field, N>& fields,
              OnField&& on_field, OnOther&& on_other) {
    dom::object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS) return invalid_type(e, expected);
    // One bit per entry of `fields`, so N must not exceed 32; the largest array here has 10.
    std::uint32_t seen = 0;
    // Counts unknown members too, because the position is looked up again in the raw text when an
    // error is reported.
    std::size_t k = 0;
    for (dom::key_value_pair kv : obj) {
      std::size_t i = 0;
      while (i < N && fields[i].name != kv.key) ++i;
      if (i == N) {
        on_other(kv.key, kv.value);
      } else {
        // Tested before the value is read, so a duplicate is reported even if its value is bad as
        // well. In {"model":"a","x":1,"model":"b"} the third member finds bit 0 set and is
        // reported as member 2.
        if (seen & (1u << i)) return fail(serde_text::duplicate_field(fields[i].name), Anchor::KeyEnd, k);
        seen |= 1u << i;
        if (!on_field(i, kv.value)) return nest(Step{false, k, kv.key});
      }
      ++k;
    }
    // Runs after the whole object was read, so a bad value or a duplicate is reported ahead of a
    // missing field. Of several missing fields the first in array order is named: {} as a request
    // gives `model`, not `messages`.
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !(seen & (1u << i))) {
        return fail(serde_text::missing_field(fields[i].name), Anchor::Last);
      }
    }
    return true;
  }

  template <std::size_t N, class OnField>
  bool record(dom::element e, std::string_view expected, const std::array<Field, N>& fields,
              OnField&& on_field) {
    return record(e, expected, fields, std::forward<OnField>(on_field),
                  [](std::string_view, dom::element) {});
  }

  template <class T, class Read>
  bool sequence(dom::element e, std::vector<T>& out, Read&& read) {
    dom::array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS) return invalid_type(e, kExpectSequence);
    // size() saturates at 0xFFFFFF in simdjson, so it is a reservation hint and no limit;
    // emplace_back grows the vector past it.
    out.reserve(arr.size());
    std::size_t i = 0;
    for (dom::element x : arr) {
      if (!read(x, out.emplace_back())) return nest(Step{true, i, {}});
      ++i;
    }
    return true;
  }

  template <class T, class Read>
  bool optional(dom::element e, std::optional<T>& out, Read&& read) {
    // Null and a missing key both end as an empty optional, so the encoder leaves the key out:
    // "temperature":null is not written back.
    if (e.is_null()) {
      out.reset();
      return true;
    }
    // The optional is engaged before the value is read and stays so for an empty array, which
    // matters to content_allowed().
    return read(e, out.emplace());
  }

  bool string(dom::element e, std::string& out) {
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return invalid_type(e, kExpectString);
    // Copies the text, as the view points into the parser's own buffer, which the next parse
    // reuses.
    out.assign(s);
    return true;
  }

  bool optional_string(dom::element e, std::optional<std::string>& out) {
    return optional(e, out, [&](auto x, auto& s) { return string(x, s); });
  }

  bool boolean(dom::element e, bool& out) {
    if (e.get_bool().get(out) != simdjson::SUCCESS) return invalid_type(e, kExpectBool);
    return true;
  }

  // 4294967295 is accepted, 4294967296 and -1 are invalid values, and a double is an invalid type
  // even when it is whole, such as 16.0.
  bool u32(dom::element e, std::uint32_t& out) {
    constexpr std::uint64_t kMax = 0xFFFFFFFFu;
    switch (e.type()) {
      case dom::element_type::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
        if (v < 0 || static_cast<std::uint64_t>(v) > kMax) {
          return fail(serde_text::invalid_value(describe(e), kExpectU32));
        }
        out = static_cast<std::uint32_t>(v);
        return true;
      }
      case dom::element_type::UINT64: {
        const std::uint64_t v = e.get_uint64().value_unsafe();
        if (v > kMax) return fail(serde_text::invalid_value(describe(e), kExpectU32));
        out = static_cast<std::uint32_t>(v);
        return true;
      }
      default: return invalid_type(e, kExpectU32);
    }
  }

  // Takes integers as well as fractions and rounds to float precision, so 16777217 is stored as
  // 16777216. No range is checked against the meaning of the field.
  bool f32(dom::element e, float& out) {
    switch (e.type()) {
      case dom::element_type::INT64: out = static_cast<float>(static_cast<double>(e.get_int64().value_unsafe())); return true;
      case dom::element_type::UINT64: out = static_cast<float>(static_cast<double>(e.get_uint64().value_unsafe())); return true;
      case dom::element_type::DOUBLE: out = static_cast<float>(e.get_double().value_unsafe()); return true;
      default: return invalid_type(e, kExpectF32);
    }
  }

  // Names must match exactly, case included: "User" is an unknown variant, while a number is an
  // invalid type.
  bool role(dom::element e, MessageRole& out) {
    static constexpr std::array<std::pair<std::string_view, MessageRole>, 5> kRoles{{
        {"system", MessageRole::System},
        {"user", MessageRole::User},
        {"assistant", MessageRole::Assistant},
        {"tool", MessageRole::Tool},
        {"developer", MessageRole::Developer},
    }};
    std::string_view s;
    if (e.get_string().get(s) != simdjson::SUCCESS) return invalid_type(e, kExpectRole);
    for (const auto& [name, value] : kRoles) {
      if (name == s) {
        out = value;
        return true;
      }
    }
    return fail(serde_text::unknown_variant(s, kRoleVariants));
  }

  bool message(dom::element e, ChatMessage& out) {
    static constexpr std::array<Field, 5> kFields{{{"role", true},
                                                   {"content", false},
                                                   {"name", false},
                                                   {"tool_call_id", false},
                                                   {"tool_calls", false}}};
    // The record starts out as Given, so Absent has to be set before the walk; the content case
    // overrides it if the key turns up.
    out.presence = ContentPresence::Absent;
    const bool ok = record(
        e, "struct ChatMessage", kFields,
        [&](std::size_t i, dom::element v) {
          switch (i) {
            case 0: return role(v, out.role);
            case 1:
              if (v.is_null()) {
                out.presence = ContentPresence::Null;
                return true;
              }
              out.presence = ContentPresence::Given;
              // untagged() replaces any reason left by content() and returns false, then record()
              // adds the content step. The path therefore ends at messages[2].content and not at a
              // part inside it.
              return content(v, out.content) || untagged(kUntaggedContent);
            case 2: return optional_string(v, out.name);
            case 3: return optional_string(v, out.tool_call_id);
            default: return optional(v, out.tool_calls, [&](auto x, auto& calls) {
              return sequence(x, calls, [&](auto y, auto& call) { return tool_call(y, call); });
            });
          }
        },
        keep(out.extra));
    // Keys may come in any order, so whether null or missing content is acceptable is known only
    // once role and tool_calls have been read. If the record itself failed, its failure stands.
    return ok && content_allowed(e, out);
  }

  // Content may be null or left out only by an assistant message that calls
  // tools; anywhere else the errors are those of a required string-or-parts.
  bool content_allowed(dom::element e, const ChatMessage& m) {
    if (m.presence == ContentPresence::Given) return true;
    // An empty tool_calls array passes this test because the optional is engaged;
    // "tool_calls":null does not.
    if (m.role == MessageRole::Assistant && m.tool_calls) return true;
    if (m.presence == ContentPresence::Absent) return fail(serde_text::missing_field("content"), Anchor::Last);
    // The count kept by record() is gone by now, so the place of the key is counted again.
    // Presence Null implies that the key exists, so the loop stops at it; for
    // {"role":"user","content":null} k is 1.
    std::size_t k = 0;
    dom::object obj;
    if (e.get_object().get(obj) == simdjson::SUCCESS) {
      for (dom::key_value_pair kv : obj) {
        if (kv.key == "content") break;
        ++k;
      }
    }
    // The failure is set first because fail() clears the steps; the content step follows, and the
    // callers append the outer ones as usual.
    untagged(kUntaggedContent);
    return nest(Step{false, k, "content"});
  }

  bool content(dom::element e, MessageContent& out) {
    std::string_view s;
    if (e.get_string().get(s) == simdjson::SUCCESS) {
      out.v = std::string(s);
      return true;
    }
    dom::array arr;
    if (e.get_array().get(arr) != simdjson::SUCCESS) return false;
    // An empty array is valid and leaves an empty list of parts. One bad part fails the whole
    // content instead of being skipped.
    auto& parts = out.v.emplace<std::vector<ContentPart>>();
    parts.reserve(arr.size());
    for (dom::element x : arr) {
      if (!content_part(x, parts.emplace_back())) return false;
    }
    return true;
  }

  // The "type" key selects the variant wherever it stands in the object; a
  // type other than text and image_url is kept whole.
  bool content_part(dom::element e, ContentPart& out) {
    static constexpr std::array<Field, 2> kTextFields{{{"type", false}, {"text", true}}};
    static constexpr std::array<Field, 2> kImageFields{{{"type", false}, {"image_url", true}}};
    dom::object obj;
    if (e.get_object().get(obj) != simdjson::SUCCESS) return false;
    std::string_view tag;
    int tags = 0;
    // A first pass finds the tag, since text or image_url may stand before it. A second type key,
    // a type that is no string, or no type at all fails the part.
    for (dom::key_value_pair kv : obj) {
      if (kv.key == "type" && (++tags > 1 || kv.value.get_string().get(tag) != simdjson::SUCCESS)) {
        return false;
      }
    }
    if (tags == 0) return false;
    if (tag == "text") {
      auto& text = out.v.emplace<ContentPart::Text>();
      // The type was settled in the first pass, so index 0 is simply accepted. Listing it as a
      // field keeps it out of `extra`; the encoder writes the type itself and would otherwise emit
      // it twice.
      return record(
          e, "struct Text", kTextFields,
          [&](std::size_t i, dom::element v) { return i == 0 || string(v, text.text); }, keep(text.extra));
    }
    if (tag == "image_url") {
      auto& image = out.v.emplace<ContentPart::Image>();
      return record(
          e, "struct ImageUrl", kImageFields,
          [&](std::size_t i, dom::element v) { return i == 0 || image_url(v, image.image_url); },
          keep(image.extra));
    }
    auto& other = out.v.emplace<ContentPart::Other>();
    // Here the type goes in with the other members, because the encoder adds none for this
    // variant.
    ExtraBuilder members(other.members);
    for (dom::key_value_pair kv : obj) members.put(kv.key, kv.value);
    return true;
  }

  bool image_url(dom::element e, ImageUrl& out) {
    static constexpr std::array<Field, 2> kFields{{{"url", true}, {"detail", false}}};
    return record(
        e, "struct ImageUrl", kFields,
        [&](std::size_t i, dom::element v) { return i == 0 ? string(v, out.url) : optional_string(v, out.detail); },
        keep(out.extra));
  }

  bool tool(dom::element e, Tool& out) {
    static constexpr std::array<Field, 2> kFields{{{"type", true}, {"function", true}}};
    return record(
        e, "struct Tool", kFields,
        [&](std::size_t i, dom::element v) { return i == 0 ? string(v, out.type) : tool_function(v, out.function); },
        keep(out.extra));
  }

  bool tool_function(dom::element e, ToolFunction& out) {
    static constexpr std::array<Field, 3> kFields{
        {{"name", true}, {"description", false}, {"parameters", false}}};
    return record(
        e, "struct ToolFunction", kFields,
        [&](std::size_t i, dom::element v) {
          if (i == 0) return string(v, out.name);
          if (i == 1) return optional_string(v, out.description);
          // Assigned, not emplaced: clang 14 cannot emplace the recursive value type.
          out.parameters = JsonValue{};
          // Bypasses optional(), which would turn null into an empty optional. "parameters":null
          // thus gives an engaged optional that holds null, and the encoder writes the null back.
          to_value(v, *out.parameters);
          return true;
        },
        keep(out.extra));
  }

  bool tool_call(dom::element e, ToolCall& out) {
    static constexpr std::array<Field, 3> kFields{{{"id", true}, {"type", true}, {"function", true}}};
    return record(
        e, "struct ToolCall", kFields,
        [&](std::size_t i, dom::element v) {
          if (i == 0) return string(v, out.id);
          if (i == 1) return string(v, out.type);
          return tool_call_function(v, out.function);
        },
        keep(out.extra));
  }

  bool tool_call_function(dom::element e, ToolCallFunction& out) {
    static constexpr std::array<Field, 2> kFields{{{"name", true}, {"arguments", true}}};
    // `arguments` has to be a JSON string; its content is kept as text and not parsed, so an
    // object in its place is an invalid type.
    return record(
        e, "struct ToolCallFunction", kFields,
        [&](std::size_t i, dom::element v) { return i == 0 ? string(v, out.name) : string(v, out.arguments); },
        keep(out.extra));
  }

  bool stream_options(dom::element e, StreamOptions& out) {
    // An object without include_usage is refused for a missing field, whereas a null
    // stream_options counts as not given.
    static constexpr std::array<Field, 1> kFields{{{"include_usage", true}}};
    return record(
        e, "struct StreamOptions", kFields,
        [&](std::size_t, dom::element v) { return boolean(v, out.include_usage); }, keep(out.extra));
  }

  // A string is taken as it is, without a list of known modes. Other values are read as an object,
  // and a misfit, be it a number or a missing function name, ends as kUntaggedToolChoice.
  bool tool_choice(dom::element e, ToolChoice& out) {
    static constexpr std::array<Field, 2> kFields{{{"type", true}, {"function", true}}};
    static constexpr std::array<Field, 1> kFunctionFields{{{"name", true}}};
    std::string_view s;
    if (e.get_string().get(s) == simdjson::SUCCESS) {
      out.v = std::string(s);
      return true;
    }
    auto& object = out.v.emplace<ToolChoiceObject>();
    const bool ok = record(
        e, "struct ToolChoiceObject", kFields,
        [&](std::size_t i, dom::element v) {
          if (i == 0) return string(v, object.type);
          return record(
              v, "struct ToolChoiceFunction", kFunctionFields,
              [&](std::size_t, dom::element n) { return string(n, object.function.name); },
              keep(object.function.extra));
        },
        keep(object.extra));
    return ok || untagged(kUntaggedToolChoice);
  }
};

// One parser per thread, shared by decode_text() and parse_value(). A new parse invalidates the
// elements of the previous one, so neither may run on a thread that is still walking a document.
dom::parser& thread_parser() {
  thread_local dom::parser parser = [] {
    dom::parser p;
    // Failing here only defers the allocation to the first parse.
    [[maybe_unused]] auto code = p.allocate(64 * 1024, scan::kMaxDepth);
    return p;
  }();
  return parser;
}

// Scans the text a second time for a message and a position. If that scan finds no fault, the
// parser's message is used with zero bytes consumed. `text` is the body as received, not a
// rewritten copy, so positions match what was sent.
DecodeError syntax_error(std::string_view text, simdjson::error_code code) {
  DecodeError err;
  err.kind = DecodeError::Kind::Syntax;
  std::size_t consumed = 0;
  if (auto fault = scan::find_syntax_fault(text)) {
    err.message = std::move(fault->message);
    consumed = fault->consumed;
  } else {
    err.message = simdjson::error_message(code);
  }
  const auto lc = scan::line_column(text, consumed);
  err.line = lc.line;
  err.column = lc.column;
  return err;
}

DecodeError data_error(std::string_view text, Failure failure) {
  DecodeError err;
  err.kind = DecodeError::Kind::Data;
  err.message = std::move(failure.message);
  // Steps arrive innermost first and are turned round: content, [2], messages becomes
  // messages[2].content.
  std::vector<Step> steps(failure.steps.rbegin(), failure.steps.rend());
  for (const Step& step : steps) {
    if (step.is_element) {
      err.path += '[' + std::to_string(step.index) + ']';
    } else {
      if (!err.path.empty()) err.path += '.';
      err.path += step.key;
    }
  }
  const auto lc = scan::line_column(text, scan::locate(text, steps, failure.anchor, failure.member));
  err.line = lc.line;
  err.column = lc.column;
  return err;
}

// `padded` says whether SIMDJSON_PADDING bytes may be read past the text.
Expected<ChatCompletionRequest, DecodeError> decode_text(std::string_view text, bool padded) {
  dom::parser& parser = thread_parser();
  std::string rewritten;
  auto parse_rewritten = [&] {
    rewritten = scan::rewrite_wide_integers(text);
    // Padding is reserved after the assignment, which may bring in a smaller buffer. The `false`
    // below tells the parser that the padding is there, so it makes no copy of its own.
    rewritten.reserve(rewritten.size() + simdjson::SIMDJSON_PADDING);
    return parser.parse(rewritten.data(), rewritten.size(), false);
  };
  // "-0" and integers beyond 64 bits read as doubles; the DOM parser needs
  // them spelled as such.
  auto parse_text = [&] {
    if (padded) return parser.parse(text.data(), text.size(), false);
    // A reused padded copy spares a fresh allocation (and its page faults)
    // for every large body.
    thread_local std::string copy;
    copy.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    copy.assign(text);
    auto result = parser.parse(copy.data(), copy.size(), false);
    // The parsed document keeps its strings and numbers in the parser, so this buffer may go
    // before the walk begins. One of 5 MiB is freed here, one of 1 MiB stays for the thread's next
    // request.
    if (copy.capacity() > kKeptCopyBytes) std::string().swap(copy);
    return result;
  };
  // A "-0" has to be spotted before parsing: the parser would read it as integer 0 without an
  // error, and the sign would be lost.
  auto parsed = scan::may_hold_negative_zero(text) ? parse_rewritten() : parse_text();
  // An integer such as 18446744073709551616 shows up as a number error and earns one retry with
  // the rewritten text. A non-empty `rewritten` means that this was already tried.
  if (parsed.error() == simdjson::NUMBER_ERROR && rewritten.empty()) parsed = parse_rewritten();
  dom::element root;
  if (auto code = std::move(parsed).get(root); code != simdjson::SUCCESS) {
    return unexpected(syntax_error(text, code));
  }
  ChatCompletionRequest request;
  Decoder decoder;
  if (!decoder.request(root, request)) return unexpected(data_error(text, std::move(decoder.failure)));
  return request;
}

// Treats wide integers and "-0" as decode_text() does, but parses a local copy and not the
// thread's buffer. The returned value owns its data and outlives the parser's document.
Expected<JsonValue, DecodeError> parse_value(std::string_view text) {
  dom::parser& parser = thread_parser();
  std::string copy = scan::may_hold_negative_zero(text) ? scan::rewrite_wide_integers(text) : std::string(text);
  copy.reserve(copy.size() + simdjson::SIMDJSON_PADDING);
  auto parsed = parser.parse(copy.data(), copy.size(), false);
  if (parsed.error() == simdjson::NUMBER_ERROR) {
    copy = scan::rewrite_wide_integers(text);
    copy.reserve(copy.size() + simdjson::SIMDJSON_PADDING);
    parsed = parser.parse(copy.data(), copy.size(), false);
  }
  dom::element root;
  if (auto code = std::move(parsed).get(root); code != simdjson::SUCCESS) {
    return unexpected(syntax_error(text, code));
  }
  JsonValue value;
  to_value(root, value);
  return value;
}

// Turns a std::exception from the decoding into an error value of kind Syntax, with line and
// column left at 0.
Expected<ChatCompletionRequest, DecodeError> guarded(std::string_view text, bool padded) {
  try {
    return decode_text(text, padded);
  } catch (const std::exception&) {
    DecodeError err;
    err.kind = DecodeError::Kind::Syntax;
    err.message = kOutOfMemory;
    return unexpected(std::move(err));
  }
}

}  // namespace

Expected<ChatCompletionRequest, DecodeError> decode_request(std::string_view json) {
  return guarded(json, false);
}

Expected<ChatCompletionRequest, DecodeError> decode_request(std::string& json) {
  // Reserving may move the buffer, so it comes before the view is taken; pointers and views into
  // `json` that the caller took earlier may become invalid.
  json.reserve(json.size() + simdjson::SIMDJSON_PADDING);
  return guarded(json, true);
}

Expected<JsonValue, DecodeError> parse_json(std::string_view text) {
  try {
    return parse_value(text);
  } catch (const std::exception&) {
    DecodeError err;
    err.kind = DecodeError::Kind::Syntax;
    err.message = kOutOfMemory;
    return unexpected(std::move(err));
  }
}

// Gives null both for a value that is no object and for a key that is not there. The pointer
// refers into `value` and is good only while that lives unchanged.
const JsonValue* member(const JsonValue& value, std::string_view key) {
  const auto* object = std::get_if<JsonObject>(&value.v);
  if (object == nullptr) return nullptr;
  const auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &it->second;
}

// A member that exists but holds no string gives null as well, so callers cannot tell it from a
// missing one.
const std::string* string_member(const JsonValue& value, std::string_view key) {
  const auto* found = member(value, key);
  return found == nullptr ? nullptr : std::get_if<std::string>(&found->v);
}

std::string DecodeError::display() const {
  std::string out;
  if (!path.empty()) out.append(path).append(": ");
  out.append(message)
      .append(" at line ")
      .append(std::to_string(line))
      .append(" column ")
      .append(std::to_string(column));
  return out;
}

}  // namespace qf::types
