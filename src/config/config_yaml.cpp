// The YAML reader of the configuration: yaml-cpp parses the text, the document
// is copied into a small tree of its own (marks kept, aliases resolved), and
// the tree is mapped onto the records with the key rules of the schema:
// unknown keys ignored, known keys at most once, required keys present.

#include "config/config_yaml.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qf {

namespace {

constexpr std::string_view kMultipleDocuments =
    "deserializing from YAML containing more than one document is not supported";
constexpr std::string_view kControlCharacter = "control characters are not allowed";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
// Reported when the copied tree exceeds kMaxNodes, which repeated aliases can bring about in a
// short text.
constexpr std::string_view kRepetitionLimit = "repetition limit exceeded";
// Aliases are copied out, so a document can grow; these bound a hostile one.
constexpr int kMaxDepth = 128;
// Counts scalars, sequences, mappings and mapping keys alike: a mapping of two scalar settings
// takes 5.
constexpr std::size_t kMaxNodes = 100000;
// Where count_documents stops counting; parse_document already refuses a second document.
constexpr std::size_t kMaxDocuments = 1024;
// USD per million tokens; far above any list price, low enough that a
// request's cost cannot overflow the counters it is added to.
constexpr double kMaxPricePerMtok = 10000.0;
// A terabyte of answers is far past any sensible cache on one machine.
constexpr std::uint64_t kMaxCacheSizeMb = 1024 * 1024;

// Declared ahead because Node holds a vector of Entry while Entry holds two Nodes by value, so
// neither can be complete before the other is named.
struct Entry;

// One value of the document, detached from yaml-cpp. `type` says which of `text`, `items` and
// `entries` is in use; the others stay empty. A default-made Node is a null without a position and
// also stands for an empty document.
struct Node {
  enum class Type { Null, Scalar, Sequence, Map };
  Type type = Type::Null;
  bool plain = false;  // a plain scalar may read as a boolean or a number
  // The content of a scalar without its quotes; whether it was quoted survives only in `plain`.
  std::string text;
  std::vector<Node> items;
  // Kept in document order and with repeated keys, so that Fields can report a duplicate instead
  // of silently taking one of the two.
  std::vector<Entry> entries;
  int line = -1;  // 0-based, -1 when unknown
  int column = -1;
};

// A map entry. Not std::pair<Node, Node>: clang rejects a pair of the
// still-incomplete Node inside Node itself.
struct Entry {
  Entry(Node k, Node v) : first(std::move(k)), second(std::move(v)) {}
  Node first;
  Node second;
};

// Thrown inside this file only; from the outside every failure is a value.
struct Failure {
  // The finished message, with path and position already in it.
  std::string text;
};

std::string position(int line, int column) {
  if (line < 0 || column < 0) return {};
  return fmt::format(" at line {} column {}", line + 1, column + 1);
}

[[noreturn]] void fail(const Node& at, std::string_view path, std::string_view problem) {
  std::string text = path.empty() ? std::string(problem) : fmt::format("{}: {}", path, problem);
  text += position(at.line, at.column);
  throw Failure{std::move(text)};
}

// Together with item_path this builds the location shown in errors, for example
// "upstreams[0].url". A top-level key gets no leading dot.
std::string child_path(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string item_path(std::string_view path, std::size_t index) {
  return fmt::format("{}[{}]", path, index);
}

// ---- Copy of the yaml-cpp document -------------------------------------------------

bool is_plain_tag(const std::string& tag) {
  // yaml-cpp tags an unquoted scalar "?" and a quoted one "!", so a quoted "5" or "true" stays a
  // string. An explicit bool, int or float tag makes even quoted text eligible again; an explicit
  // string tag is not listed and keeps it text.
  return tag == "?" || tag == "tag:yaml.org,2002:bool" || tag == "tag:yaml.org,2002:int" ||
         tag == "tag:yaml.org,2002:float";
}

// Copies a yaml-cpp node recursively. One Converter serves one document, because the node count
// runs across the whole recursion and is not reset.
class Converter {
 public:
  Node convert(const YAML::Node& y, int depth) {
    Node n;
    // The position is taken before the limits are checked, so that their errors can say where the
    // document became too large or too deep.
    n.line = y.Mark().line;
    n.column = y.Mark().column;
    // An aliased node is converted anew at each use and counted each time, so it is the expanded
    // size that is bounded, not the size of the text.
    if (++count_ > kMaxNodes) fail(n, "", kRepetitionLimit);
    // Checked before descending, which also keeps the recursion of this function and of later
    // walks over the tree within bounds.
    if (depth > kMaxDepth) fail(n, "", kRecursionLimit);
    switch (y.Type()) {
      case YAML::NodeType::Undefined:
      // Leaves the Node at its default, Type::Null; only its position has been filled in.
      case YAML::NodeType::Null:
        break;
      case YAML::NodeType::Scalar:
        n.type = Node::Type::Scalar;
        n.plain = is_plain_tag(y.Tag());
        n.text = y.Scalar();
        break;
      case YAML::NodeType::Sequence:
        n.type = Node::Type::Sequence;
        for (const YAML::Node& item : y) n.items.push_back(convert(item, depth + 1));
        break;
      case YAML::NodeType::Map:
        n.type = Node::Type::Map;
        for (auto it = y.begin(); it != y.end(); ++it) {
          // Keys are converted like values, so a key may itself be a sequence or a mapping; Fields
          // skips such keys.
          Node key = convert(it->first, depth + 1);
          Node value = convert(it->second, depth + 1);
          n.entries.emplace_back(std::move(key), std::move(value));
        }
        break;
    }
    return n;
  }

 private:
  std::size_t count_ = 0;
};

// ---- Scalars -------------------------------------------------------------------------

std::optional<bool> as_bool(const Node& n) {
  if (n.type != Node::Type::Scalar || !n.plain) return std::nullopt;
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  if (std::find(std::begin(kTrue), std::end(kTrue), n.text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), n.text) != std::end(kFalse)) return false;
  return std::nullopt;
}

// Sign and magnitude are kept apart so that the whole uint64 range fits and the range check for
// the target type can be left to the reader.
struct Integer {
  bool negative = false;
  bool overflow = false;  // magnitude above 2^64-1
  std::uint64_t magnitude = 0;
};

// Decimal with an optional sign, or 0x hexadecimal, or 0o octal.
std::optional<Integer> as_integer(const Node& n) {
  if (n.type != Node::Type::Scalar || !n.plain) return std::nullopt;
  std::string_view s = n.text;
  Integer v;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    v.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  }
  // Reached with nothing left for an empty text, a lone sign or a bare "0x".
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Digits 8 and 9 pass the test above but do not exist in octal, so "0o18" is refused.
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so the arithmetic cannot wrap. With 1844674407370955161 collected,
    // a next digit 5 still fits, as (2^64-1-5)/10 equals that number; a 6 lowers the bound to
    // ...160 and sets overflow.
    if (v.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / base) {
      // The loop goes on after an overflow so that the remaining characters are still checked; a
      // long digit run ending in a letter is a string, not a large integer.
      v.overflow = true;
    } else if (!v.overflow) {
      v.magnitude = v.magnitude * base + d;
    }
  }
  return v;
}

// [-+]? ( .digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  // Moves `i` over a run of digits and tells whether there was at least one.
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  } else {
    if (!digits()) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The result is dropped on purpose: digits after the point are optional when some stand
      // before it.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Accepts integers too, so `temperature: 1` and `0x10` are valid for a float setting.
std::optional<double> as_float(const Node& n) {
  if (n.type != Node::Type::Scalar || !n.plain) return std::nullopt;
  std::string_view s = n.text;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  const bool negative = s.starts_with('-');
  // std::from_chars takes no leading '+', so the sign is removed here and a minus is applied to
  // the result at the end.
  std::string_view unsigned_text = (s.starts_with('-') || s.starts_with('+')) ? s.substr(1) : s;
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // An integer above 2^64-1 is not used from here. If it is decimal, it also matches the float
  // grammar below and is read as a rounded double.
  if (auto integer = as_integer(n); integer && !integer->overflow) {
    const double magnitude = static_cast<double>(integer->magnitude);
    return integer->negative ? -magnitude : magnitude;
  }
  if (!is_decimal_float(s)) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(unsigned_text.data(), unsigned_text.data() + unsigned_text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinite, too small becomes zero, as a float conversion would.
    const auto e = unsigned_text.find_first_of("eE");
    // from_chars does not say in which direction the range was left, so the sign of the exponent
    // decides: "1e-400" gives 0, "1e400" infinity.
    const bool tiny = e != std::string_view::npos && unsigned_text.substr(e + 1).starts_with('-');
    value = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc() || end != unsigned_text.data() + unsigned_text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// How a value is named in a type error: "string \"abc\"", "integer `5`", "map".
std::string describe(const Node& n) {
  switch (n.type) {
    case Node::Type::Null:
      return "null";
    case Node::Type::Sequence:
      return "sequence";
    case Node::Type::Map:
      return "map";
    case Node::Type::Scalar:
      break;
  }
  // Integers are tested before floats because as_float accepts them as well; otherwise `5` would
  // be described as a floating point value.
  if (as_bool(n)) return fmt::format("boolean `{}`", n.text);
  if (as_integer(n)) return fmt::format("integer `{}`", n.text);
  if (as_float(n)) return fmt::format("floating point `{}`", n.text);
  return fmt::format("string {}", quoted(n.text));
}

[[noreturn]] void fail_type(const Node& n, std::string_view path, std::string_view expected) {
  fail(n, path, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

// ---- Values --------------------------------------------------------------------------

void read_value(const Node& n, const std::string& path, std::string& out) {
  if (n.type != Node::Type::Scalar) fail_type(n, path, "a string");
  out = n.text;
}

void read_value(const Node& n, const std::string& path, std::optional<std::string>& out) {
  if (n.type == Node::Type::Null) {
    out.reset();
    return;
  }
  // emplace() makes an empty string for the reader above to fill, so a sequence or mapping fails
  // with the same message as for a required string.
  read_value(n, path, out.emplace());
}

// This non-template overload takes bool, which the unsigned template excludes; otherwise `true`
// would be expected to be a number.
void read_value(const Node& n, const std::string& path, bool& out) {
  const auto value = as_bool(n);
  if (!value) fail_type(n, path, "a boolean");
  out = *value;
}

template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
void read_value(const Node& n, const std::string& path, T& out) {
  // Named after the width, for instance "u8" for jpeg_quality, so the message tells the permitted
  // range.
  const std::string type_name = fmt::format("u{}", sizeof(T) * 8);
  const auto value = as_integer(n);
  if (!value) fail_type(n, path, type_name);
  // A negative zero is let through. For a u8, 300 exceeds 255 and fails here as an invalid value,
  // while 75.0 already failed above because it is not an integer.
  if ((value->negative && value->magnitude != 0) || value->overflow ||
      value->magnitude > std::numeric_limits<T>::max()) {
    fail(n, path, fmt::format("invalid value: integer `{}`, expected {}", n.text, type_name));
  }
  out = static_cast<T>(value->magnitude);
}

void read_value(const Node& n, const std::string& path, float& out) {
  const auto value = as_float(n);
  if (!value) fail_type(n, path, "f32");
  // Narrowed from double; .nan and .inf are accepted at this stage, and ranges are checked by
  // validation where it has a rule.
  out = static_cast<float>(*value);
}

void read_value(const Node& n, const std::string& path, std::vector<std::string>& out) {
  if (n.type != Node::Type::Sequence) fail_type(n, path, "a sequence");
  // A list in the file replaces the default list rather than extending it. Null is no sequence and
  // is refused, unlike in the list-of-records reader further down.
  out.clear();
  for (std::size_t i = 0; i < n.items.size(); ++i) read_value(n.items[i], item_path(path, i), out.emplace_back());
}

void read_value(const Node& n, const std::string& path, double& out) {
  const auto value = as_float(n);
  if (!value) fail_type(n, path, "f64");
  out = *value;
}

// An optional value that is given (null is left absent).
template <class T>
void read_value(const Node& n, const std::string& path, std::optional<T>& out) {
  if (n.type == Node::Type::Null) {
    out.reset();
    return;
  }
  // The inner reader is chosen by T, so an optional number or list has the same rules as a plain
  // one, except that null means absent.
  read_value(n, path, out.emplace());
}

// The known keys of one mapping. A null value stands for an empty mapping.
class Fields {
 public:
  Fields(const Node& map, std::string path, std::string_view record, std::vector<std::string_view> names)
      : map_(map), path_(std::move(path)), names_(std::move(names)), values_(names_.size(), nullptr) {
    // All slots stay null, so a section written as a bare `server:` keeps its defaults, while a
    // record with required fields fails in read_required.
    if (map.type == Node::Type::Null) return;
    if (map.type != Node::Type::Map) fail_type(map, path_, fmt::format("struct {}", record));
    for (const auto& [key, value] : map.entries) {
      if (key.type != Node::Type::Scalar) continue;
      const auto it = std::find(names_.begin(), names_.end(), key.text);
      if (it == names_.end()) continue;
      // A reference to the slot, so that the assignment below stores into `values_`. The slot
      // still being null shows that the name has not been seen before.
      const Node*& slot = values_[static_cast<std::size_t>(it - names_.begin())];
      // Keys are compared by text, so a quoted and an unquoted spelling of one name are
      // duplicates. The error points at the second of them.
      if (slot) fail(key, path_, fmt::format("duplicate field `{}`", key.text));
      slot = &value;
    }
  }

  // `name` must be among the names given to the constructor, since the index is not checked. A
  // null result means the key was not written; a key written with a null value gives a node of
  // Type::Null instead.
  const Node* get(std::string_view name) const {
    const auto it = std::find(names_.begin(), names_.end(), name);
    return values_[static_cast<std::size_t>(it - names_.begin())];
  }

  std::string path(std::string_view name) const { return child_path(path_, name); }

  template <class T>
  void read(std::string_view name, T& out) const {
    // An absent key leaves `out` untouched, and this is how the defaults of the records survive.
    // The overload is found through the namespace of Node when the template is instantiated, so
    // readers defined further down are usable here.
    if (const Node* n = get(name)) read_value(*n, path(name), out);
  }

  template <class T>
  void read_required(std::string_view name, T& out) const {
    const Node* n = get(name);
    // The missing key has no position of its own, so the error points at the mapping that lacks
    // it.
    if (!n) fail(map_, path_, fmt::format("missing field `{}`", name));
    read_value(*n, path(name), out);
  }

 private:
  const Node& map_;
  std::string path_;
  std::vector<std::string_view> names_;
  std::vector<const Node*> values_;
};

// ---- Records -------------------------------------------------------------------------

void read_value(const Node& n, const std::string& path, ServerConfig& c) {
  // The pattern of the record readers: the list names the keys the record knows, and a read
  // follows for each of them. A new setting needs both, because get relies on the name being
  // listed.
  const Fields f(n, path, "ServerConfig",
                 {"bind", "upstream_url", "upstream_timeout_secs", "max_buffered_upstream_bytes", "sanitize_tools",
                  "cors_allowed_origins", "allowed_hosts", "stats_max_models", "shutdown_grace_secs",
                  "metrics_max_label_values", "http2_body_budget_bytes", "ollama_anonymous_profile"});
  f.read("bind", c.bind);
  f.read("upstream_url", c.upstream_url);
  f.read("upstream_timeout_secs", c.upstream_timeout_secs);
  f.read("max_buffered_upstream_bytes", c.max_buffered_upstream_bytes);
  f.read("sanitize_tools", c.sanitize_tools);
  f.read("cors_allowed_origins", c.cors_allowed_origins);
  f.read("allowed_hosts", c.allowed_hosts);
  f.read("stats_max_models", c.stats_max_models);
  f.read("shutdown_grace_secs", c.shutdown_grace_secs);
  f.read("metrics_max_label_values", c.metrics_max_label_values);
  f.read("http2_body_budget_bytes", c.http2_body_budget_bytes);
  f.read("ollama_anonymous_profile", c.ollama_anonymous_profile);
}

void read_value(const Node& n, const std::string& path, LocalCapability& out) {
  if (n.type != Node::Type::Scalar) fail_type(n, path, "a string");
  // The accepted names come from default_capabilities(), so a capability missing from that list
  // could not be configured at all.
  for (const auto capability : default_capabilities()) {
    if (n.text == capability_name(capability)) {
      out = capability;
      return;
    }
  }
  fail(n, path, fmt::format("unknown variant `{}`, expected one of `{}`, `{}`, `{}`", n.text, kCapabilityTools,
                            kCapabilityVision, kCapabilityJsonSchema));
}

// Exact, case-sensitive names. Both this and the other enum readers compare the text of a scalar
// whether it is quoted or not.
void read_value(const Node& n, const std::string& path, RuleRoute& out) {
  if (n.type != Node::Type::Scalar) fail_type(n, path, "a string");
  if (n.text == kRuleRouteLocal) {
    out = RuleRoute::Local;
  } else if (n.text == kRuleRouteRemote) {
    out = RuleRoute::Remote;
  } else {
    fail(n, path, fmt::format("unknown variant `{}`, expected `{}` or `{}`", n.text, kRuleRouteLocal,
                              kRuleRouteRemote));
  }
}

void read_value(const Node& n, const std::string& path, RuleHeader& c) {
  const Fields f(n, path, "RuleHeader", {"name", "value"});
  // Both keys are required here; that the name is also not empty is checked later, during
  // validation.
  f.read_required("name", c.name);
  f.read_required("value", c.value);
}

// Each condition is optional, so the record itself keeps "not given" apart from values such as
// false or 0.
void read_value(const Node& n, const std::string& path, RuleConditions& c) {
  const Fields f(n, path, "RuleConditions",
                 {"model", "profile", "intent", "min_confidence", "has_tools", "has_images", "min_prompt_tokens",
                  "max_prompt_tokens", "header"});
  f.read("model", c.model);
  f.read("profile", c.profile);
  f.read("intent", c.intent);
  f.read("min_confidence", c.min_confidence);
  f.read("has_tools", c.has_tools);
  f.read("has_images", c.has_images);
  f.read("min_prompt_tokens", c.min_prompt_tokens);
  f.read("max_prompt_tokens", c.max_prompt_tokens);
  f.read("header", c.header);
}

void read_value(const Node& n, const std::string& path, RoutingRule& c) {
  // Having both actions or none is not an error at this point; validation_failure rejects it with
  // the index of the rule.
  const Fields f(n, path, "RoutingRule", {"when", "route", "model"});
  f.read("when", c.when);
  f.read("route", c.route);
  f.read("model", c.model);
}

template <class T>
void read_value(const Node& n, const std::string& path, std::vector<T>& out);

// A URL alone, or a mapping with the URL and its optional settings.
void read_value(const Node& n, const std::string& path, LlmEndpoint& c) {
  // The short form leaves `weight` at 1 and `models` empty, which stands for all models.
  if (n.type == Node::Type::Scalar) {
    read_value(n, path, c.url);
  } else {
    const Fields f(n, path, "LlmEndpoint", {"url", "weight", "models"});
    f.read_required("url", c.url);
    f.read("weight", c.weight);
    f.read("models", c.models);
    // A weight of 0 can only come from the file, as the default is 1, so the node behind f.get is
    // present.
    if (c.weight == 0) fail(*f.get("weight"), f.path("weight"), "must be greater than 0");
  }
  // Placed after both forms, so an empty URL is refused whether it is written alone or under
  // `url`.
  if (c.url.empty()) fail(n, path, "url must not be empty");
}

void read_value(const Node& n, const std::string& path, LocalServerKind& out) {
  if (n.type != Node::Type::Scalar) fail_type(n, path, "a string");
  if (n.text == kLocalKindAuto) {
    out = LocalServerKind::Auto;
  } else if (n.text == kLocalKindOpenAi) {
    out = LocalServerKind::OpenAi;
  } else if (n.text == kLocalKindOllama) {
    out = LocalServerKind::Ollama;
  } else {
    fail(n, path, fmt::format("unknown variant `{}`, expected one of `{}`, `{}`, `{}`", n.text, kLocalKindAuto,
                              kLocalKindOpenAi, kLocalKindOllama));
  }
}

void read_value(const Node& n, const std::string& path, LlmConfig& c) {
  const Fields f(n, path, "LlmConfig",
                 {"endpoint", "endpoints", "probe_path", "model", "max_context", "temperature", "top_p", "top_k",
                  "repeat_penalty", "timeout_secs", "capabilities", "kind"});
  f.read("endpoint", c.endpoint);
  f.read("kind", c.kind);
  // Read after `endpoint`, because the first pool member overwrites that field below.
  f.read("endpoints", c.endpoints);
  // A null or empty `endpoints` counts as not given: `endpoint` then keeps its own value or the
  // default, and both keys may be present.
  if (const Node* list = f.get("endpoints"); list != nullptr && !c.endpoints.empty()) {
    // Two places naming the local server would leave one of them unused.
    if (f.get("endpoint")) fail(*list, f.path("endpoints"), "set either `endpoint` or `endpoints`, not both");
    if (c.endpoints.size() > kMaxLocalEndpoints) {
      fail(*list, f.path("endpoints"), fmt::format("at most {} servers", kMaxLocalEndpoints));
    }
    // Keeps `endpoint` valid for code that knows only one server: with the URLs A and B in the
    // list it becomes A. The check for an empty endpoint in validation sees this value too.
    c.endpoint = c.endpoints.front().url;
  }
  f.read("probe_path", c.probe_path);
  // The error needs the node of the key, so this line relies on the default probe path itself
  // starting with '/'.
  if (!c.probe_path.starts_with('/')) fail(*f.get("probe_path"), f.path("probe_path"), "must start with `/`");
  f.read("model", c.model);
  f.read("max_context", c.max_context);
  f.read("temperature", c.temperature);
  f.read("top_p", c.top_p);
  f.read("top_k", c.top_k);
  f.read("repeat_penalty", c.repeat_penalty);
  f.read("timeout_secs", c.timeout_secs);
  f.read("capabilities", c.capabilities);
}

void read_value(const Node& n, const std::string& path, RoutingConfig& c) {
  const Fields f(n, path, "RoutingConfig",
                 {"local_only_intents", "remote_only_intents", "fast_local_intents", "confidence_threshold",
                  "uncertain_fallback_to_remote", "skip_tagged_blocks", "fallback_on_local_error", "rules"});
  f.read("local_only_intents", c.local_only_intents);
  f.read("remote_only_intents", c.remote_only_intents);
  f.read("fast_local_intents", c.fast_local_intents);
  // The range 0 to 1 is not checked here but in validation_failure, after the whole document was
  // read.
  f.read("confidence_threshold", c.confidence_threshold);
  f.read("uncertain_fallback_to_remote", c.uncertain_fallback_to_remote);
  f.read("skip_tagged_blocks", c.skip_tagged_blocks);
  f.read("fallback_on_local_error", c.fallback_on_local_error);
  // The order of the list is kept, which matters because the first matching rule wins.
  f.read("rules", c.rules);
}

void read_value(const Node& n, const std::string& path, TextCompressionConfig& c) {
  const Fields f(n, path, "TextCompressionConfig",
                 {"max_files_in_listing", "max_lines_per_file", "max_diff_hunks", "include_file_sizes",
                  "include_timestamps"});
  f.read("max_files_in_listing", c.max_files_in_listing);
  f.read("max_lines_per_file", c.max_lines_per_file);
  f.read("max_diff_hunks", c.max_diff_hunks);
  f.read("include_file_sizes", c.include_file_sizes);
  f.read("include_timestamps", c.include_timestamps);
}

void read_value(const Node& n, const std::string& path, ImagePipelineConfig& c) {
  const Fields f(n, path, "ImagePipelineConfig",
                 {"enabled", "max_dimension", "jpeg_quality", "strip_metadata", "ocr_engine",
                  "ocr_fallback_threshold", "vision_caption_max_tokens", "drop_decorative", "allowed_extensions",
                  "ignored_directories", "rewrite", "apply_local"});
  f.read("enabled", c.enabled);
  f.read("max_dimension", c.max_dimension);
  // The field is a uint8_t, so values above 255 fail on reading; 0 and 101 to 255 are left to
  // validation.
  f.read("jpeg_quality", c.jpeg_quality);
  f.read("strip_metadata", c.strip_metadata);
  f.read("ocr_engine", c.ocr_engine);
  f.read("ocr_fallback_threshold", c.ocr_fallback_threshold);
  f.read("vision_caption_max_tokens", c.vision_caption_max_tokens);
  f.read("drop_decorative", c.drop_decorative);
  f.read("allowed_extensions", c.allowed_extensions);
  f.read("ignored_directories", c.ignored_directories);
  f.read("rewrite", c.rewrite);
  f.read("apply_local", c.apply_local);
}

void read_value(const Node& n, const std::string& path, ToolExecutionConfig& c) {
  // A null section passes through here as well, so a bare `tool_execution:` also ends with an
  // empty confirmation list, while its other settings keep their defaults.
  const Fields f(n, path, "ToolExecutionConfig",
                 {"enabled", "allowed_commands", "command_timeout_sec", "max_output_bytes", "require_confirmation_for"});
  // ["rm"] belongs to a missing section only; a written section starts empty.
  c.require_confirmation_for.clear();
  f.read("enabled", c.enabled);
  f.read("allowed_commands", c.allowed_commands);
  f.read("command_timeout_sec", c.command_timeout_sec);
  f.read("max_output_bytes", c.max_output_bytes);
  f.read("require_confirmation_for", c.require_confirmation_for);
}

void read_value(const Node& n, const std::string& path, CacheMode& out) {
  if (n.type != Node::Type::Scalar) fail_type(n, path, "a string");
  // Compared as text, so an unquoted `off` works although as_bool would read the same scalar as
  // false.
  if (n.text == kCacheModeOff) {
    out = CacheMode::Off;
  } else if (n.text == kCacheModeExact) {
    out = CacheMode::Exact;
  } else {
    fail(n, path, fmt::format("unknown variant `{}`, expected `{}` or `{}`", n.text, kCacheModeOff, kCacheModeExact));
  }
}

void read_value(const Node& n, const std::string& path, CacheBackend& out) {
  if (n.type != Node::Type::Scalar) fail_type(n, path, "a string");
  if (n.text == kCacheBackendDisk) {
    out = CacheBackend::Disk;
  } else if (n.text == kCacheBackendRedis) {
    out = CacheBackend::Redis;
  } else {
    fail(n, path,
         fmt::format("unknown variant `{}`, expected `{}` or `{}`", n.text, kCacheBackendDisk, kCacheBackendRedis));
  }
}

void read_value(const Node& n, const std::string& path, CacheConfig& c) {
  const Fields f(n, path, "CacheConfig",
                 {"enabled", "ttl_minutes", "similarity_threshold", "image_hash_cache", "cache_dir", "mode",
                  "max_size_mb", "backend", "redis_url"});
  f.read("enabled", c.enabled);
  f.read("ttl_minutes", c.ttl_minutes);
  f.read("similarity_threshold", c.similarity_threshold);
  f.read("image_hash_cache", c.image_hash_cache);
  f.read("cache_dir", c.cache_dir);
  f.read("mode", c.mode);
  f.read("max_size_mb", c.max_size_mb);
  f.read("backend", c.backend);
  f.read("redis_url", c.redis_url);
  // Tested only when the response cache is in use: with `mode: off` a ttl_minutes of 0 is
  // accepted. It has to come after all reads, since serves() depends on `enabled` and `mode`.
  if (c.serves()) {
    // The default of 60 passes, as does the 512 of max_size_mb below, so a failing value was
    // written in the file and its node exists.
    if (c.ttl_minutes == 0) fail(*f.get("ttl_minutes"), f.path("ttl_minutes"), "must be greater than 0");
    if (c.max_size_mb == 0) fail(*f.get("max_size_mb"), f.path("max_size_mb"), "must be greater than 0");
    if (c.max_size_mb > kMaxCacheSizeMb) {
      fail(*f.get("max_size_mb"), f.path("max_size_mb"), fmt::format("must be at most {}", kMaxCacheSizeMb));
    }
    if (c.backend == CacheBackend::Disk && c.cache_dir.empty()) {
      // Points at the section instead of the key, so it does not need `cache_dir` to be written in
      // the file.
      fail(n, path, "cache_dir must not be empty");
    }
    if (c.backend == CacheBackend::Redis && !c.redis_url.starts_with("redis://")) {
      fail(*f.get("redis_url"), f.path("redis_url"), "must start with `redis://`");
    }
  }
}

void read_value(const Node& n, const std::string& path, LoggingConfig& c) {
  const Fields f(n, path, "LoggingConfig", {"level", "format", "file", "include_request_id"});
  f.read("level", c.level);
  // Any string is taken here; validation then admits only "pretty" and "json".
  f.read("format", c.format);
  f.read("file", c.file);
  f.read("include_request_id", c.include_request_id);
}

void read_value(const Node& n, const std::string& path, UpstreamApi& out) {
  if (n.type != Node::Type::Scalar) fail_type(n, path, "a string");
  if (n.text == kUpstreamApiOpenAi) {
    out = UpstreamApi::OpenAi;
  } else if (n.text == kUpstreamApiAnthropic) {
    out = UpstreamApi::Anthropic;
  } else {
    fail(n, path, fmt::format("unknown variant `{}`, expected `{}` or `{}`", n.text, kUpstreamApiOpenAi,
                              kUpstreamApiAnthropic));
  }
}

void read_value(const Node& n, const std::string& path, UpstreamConfig& c) {
  const Fields f(n, path, "UpstreamConfig",
                 {"name", "url", "api_key", "user_agent", "models", "api", "cooldown_secs"});
  // The name and URL must be present but may be empty as far as this reader goes; validation
  // refuses an empty URL and uses the name in its message.
  f.read_required("name", c.name);
  f.read_required("url", c.url);
  f.read("api_key", c.api_key);
  f.read("user_agent", c.user_agent);
  f.read("models", c.models);
  f.read("api", c.api);
  f.read("cooldown_secs", c.cooldown_secs);
}

// `{model: [fallback, ...]}`: one model per entry, as other gateways write it.
void read_value(const Node& n, const std::string& path, ModelFallback& c) {
  // Fields is not used, because the key is data here (the model) and not a known name. Null is
  // therefore refused too.
  if (n.type != Node::Type::Map) fail_type(n, path, "a map of one model to its fallback models");
  if (n.entries.size() != 1) fail(n, path, "expected exactly one model per entry");
  const auto& [key, value] = n.entries.front();
  if (key.type != Node::Type::Scalar || key.text.empty()) fail_type(key, path, "a model name");
  c.model = key.text;
  const std::string to_path = child_path(path, key.text);
  read_value(value, to_path, c.to);
  // Catches `model: []`; a null value has already failed as not being a sequence.
  if (c.to.empty()) fail(value, to_path, "expected at least one fallback model");
  for (std::size_t i = 0; i < c.to.size(); ++i) {
    // `c.to` was filled with one string per item in order, so index i also finds the node whose
    // position the error needs.
    if (c.to[i] == c.model) fail(value.items[i], item_path(to_path, i), "a model cannot fall back to itself");
  }
}

void read_value(const Node& n, const std::string& path, ApiKeyProfile& c) {
  const Fields f(n, path, "ApiKeyProfile", {"name", "key", "chain", "skip_intent_classification", "cache"});
  f.read_required("name", c.name);
  f.read_required("key", c.key);
  // The key must be there, but an empty list is accepted.
  f.read_required("chain", c.chain);
  f.read("skip_intent_classification", c.skip_intent_classification);
  f.read("cache", c.cache);
}

void read_value(const Node& n, const std::string& path, ModelPricing& c) {
  const Fields f(n, path, "ModelPricing", {"input_per_mtok", "output_per_mtok", "cached_input_per_mtok"});
  f.read_required("input_per_mtok", c.input_per_mtok);
  f.read_required("output_per_mtok", c.output_per_mtok);
  f.read("cached_input_per_mtok", c.cached_input_per_mtok);
  // Written so that NaN fails too.
  const auto check = [&](std::string_view name, double price) {
    if (!(price >= 0.0 && price <= kMaxPricePerMtok)) {
      fail(*f.get(name), f.path(name), fmt::format("must be between 0 and {}", kMaxPricePerMtok));
    }
  };
  check("input_per_mtok", c.input_per_mtok);
  check("output_per_mtok", c.output_per_mtok);
  if (c.cached_input_per_mtok) check("cached_input_per_mtok", *c.cached_input_per_mtok);
}

// `{model: {input_per_mtok: ..., output_per_mtok: ...}, ...}`; a model at most once.
void read_value(const Node& n, const std::string& path, std::map<std::string, ModelPricing, std::less<>>& out) {
  // The model names are the keys, so they are taken as they stand rather than matched against a
  // list.
  out.clear();
  if (n.type == Node::Type::Null) return;
  if (n.type != Node::Type::Map) fail_type(n, path, "a map of model names to prices");
  for (const auto& [key, value] : n.entries) {
    if (key.type != Node::Type::Scalar || key.text.empty()) fail_type(key, path, "a model name");
    const std::string entry_path = child_path(path, key.text);
    // Checked before the insertion below, as out[key.text] would otherwise reuse the existing
    // record and read the second price over the first.
    if (out.contains(key.text)) fail(key, path, fmt::format("duplicate model `{}`", key.text));
    read_value(value, entry_path, out[key.text]);
  }
}

void read_value(const Node& n, const std::string& path, PricingConfig& c) {
  const Fields f(n, path, "PricingConfig", {"file", "reference_model", "models"});
  // Only stores the name. The file is read after validation, when the folder of the configuration
  // is known.
  f.read("file", c.file);
  f.read("reference_model", c.reference_model);
  f.read("models", c.models);
}

// A list of records; a null value is an empty list.
template <class T>
void read_value(const Node& n, const std::string& path, std::vector<T>& out) {
  // Null gives an empty list for records, so a bare `upstreams:` is valid. For lists of strings
  // the non-template overload is preferred, and that one refuses null.
  out.clear();
  if (n.type == Node::Type::Null) return;
  if (n.type != Node::Type::Sequence) fail_type(n, path, "a sequence");
  for (std::size_t i = 0; i < n.items.size(); ++i) read_value(n.items[i], item_path(path, i), out.emplace_back());
}

Config read_config(const Node& root) {
  Config c;
  // The root path is empty, so errors start with the section name. An empty document arrives as a
  // null node and yields a Config made of defaults.
  const Fields f(root, "", "Config",
                 {"server", "llm", "routing", "text_compression", "image_pipeline", "tool_execution", "cache",
                  "logging", "upstreams", "api_key_profiles", "fallbacks", "pricing"});
  f.read("server", c.server);
  f.read("llm", c.llm);
  f.read("routing", c.routing);
  f.read("text_compression", c.text_compression);
  f.read("image_pipeline", c.image_pipeline);
  f.read("tool_execution", c.tool_execution);
  f.read("cache", c.cache);
  f.read("logging", c.logging);
  f.read("upstreams", c.upstreams);
  f.read("api_key_profiles", c.api_key_profiles);
  f.read("fallbacks", c.fallbacks);
  f.read("pricing", c.pricing);
  return c;
}

std::map<std::string, ModelPricing, std::less<>> read_price_list(const Node& root) {
  std::map<std::string, ModelPricing, std::less<>> models;
  const Fields f(root, "", "PriceList", {"as_of", "models"});
  // Read and then dropped. Listing it means that it must be a single scalar when present and must
  // not appear twice; unknown keys are passed over without either check.
  std::string as_of;
  f.read("as_of", as_of);
  f.read("models", models);
  return models;
}

// ---- Merge keys ----------------------------------------------------------------------

bool is_merge_key(const Node& key) { return key.type == Node::Type::Scalar && key.text == "<<"; }

// Keys that are sequences or mappings equal nothing, so a merge adds them without comparing.
bool same_key(const Node& a, const Node& b) {
  return a.type == Node::Type::Scalar && b.type == Node::Type::Scalar && a.text == b.text;
}

void expand_merges(Node& n, const std::string& path);

// Adds the entries of `source` (expanded first) whose keys `target` lacks.
void merge_into(std::vector<Entry>& target, Node source, const std::string& path) {
  // Expanding first brings in the source's own merges, so a chain of mappings that merge each
  // other is resolved from the inside out.
  expand_merges(source, path);
  for (auto& entry : source.entries) {
    // The search includes entries added by this loop, so a key repeated inside the source is taken
    // once, with its first value.
    const bool present = std::any_of(target.begin(), target.end(), [&](const auto& t) { return same_key(t.first, entry.first); });
    if (!present) target.push_back(std::move(entry));
  }
}

// Replaces every "<<" entry by the mapping (or the mappings of the list) it
// names; keys already in the enclosing mapping win, then earlier merges win.
void expand_merges(Node& n, const std::string& path) {
  if (n.type == Node::Type::Sequence) {
    for (std::size_t i = 0; i < n.items.size(); ++i) expand_merges(n.items[i], item_path(path, i));
    return;
  }
  if (n.type != Node::Type::Map) return;
  if (std::any_of(n.entries.begin(), n.entries.end(), [](const auto& e) { return is_merge_key(e.first); })) {
    // The mapping's own entries are all collected before anything is merged, so they win even when
    // they are written after the "<<".
    std::vector<Entry> kept;
    std::vector<Node> sources;
    for (auto& entry : n.entries) {
      if (is_merge_key(entry.first)) {
        sources.push_back(std::move(entry.second));
      } else {
        kept.push_back(std::move(entry));
      }
    }
    // In the order written, and merge_into adds only missing keys, which is why an earlier source
    // beats a later one.
    for (Node& source : sources) {
      if (source.type == Node::Type::Map) {
        merge_into(kept, std::move(source), path);
      } else if (source.type == Node::Type::Sequence) {
        for (Node& item : source.items) {
          if (item.type != Node::Type::Map) {
            // Only one level of list is allowed: a null, a scalar or a nested list inside it is an
            // error.
            fail(item, path, fmt::format("expected a mapping for merging, but found {}", describe(item)));
          }
          merge_into(kept, std::move(item), path);
        }
      } else {
        fail(source, path, fmt::format("expected a mapping or list of mappings for merging, but found {}", describe(source)));
      }
    }
    // Done before the walk below, because the entries of the old vector have been moved from.
    n.entries = std::move(kept);
  }
  for (auto& [key, value] : n.entries) {
    // A value under a non-scalar key has no name to show, so errors inside it carry the path of
    // the enclosing mapping.
    expand_merges(value, key.type == Node::Type::Scalar ? child_path(path, key.text) : path);
  }
}

// Sees the parser's events and keeps none: only the documents are counted.
struct DiscardEvents final : YAML::EventHandler {
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// yaml-cpp 0.7's LoadAll never ends on some invalid texts (a leading ","
// yields empty documents forever until memory runs out), so the documents
// are counted here, up to a bound no real file reaches.
std::size_t count_documents(const std::string& text) {
  // The parser reads from this stream while it runs, so the stream is declared first and outlives
  // it.
  std::istringstream in(text);
  YAML::Parser parser(in);
  DiscardEvents events;
  std::size_t documents = 0;
  while (documents < kMaxDocuments && parser.HandleNextDocument(events)) ++documents;
  // Can be lower than the real number once the bound is reached; the caller only tells apart 0, 1
  // and more. A syntax error leaves this function as a YAML exception, which parse_document turns
  // into a message.
  return documents;
}

}  // namespace

namespace {

// The shared frame of both documents: the guards against hostile text, then
// `read` on the tree (first as written, then with merge keys expanded).
template <class Read>
auto parse_document(std::string_view text, Read read) -> Expected<decltype(read(Node{})), std::string> {
  // YAML has no NUL character, and yaml-cpp 0.7 exhausts memory on some texts
  // holding one (",\0"): refuse it before the library sees it.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const auto before = text.substr(0, nul);
    const auto line_start = before.rfind('\n');
    const int line = static_cast<int>(std::count(before.begin(), before.end(), '\n'));
    const int column = static_cast<int>(line_start == std::string_view::npos ? nul : nul - line_start - 1);
    return unexpected(std::string(kControlCharacter) + position(line, column));
  }
  try {
    // yaml-cpp takes a std::string, while `text` is only a view and need not end in a NUL.
    const std::string owned(text);
    const std::size_t documents = count_documents(owned);
    // Has to come before YAML::Load, which would read the first document and say nothing about the
    // others.
    if (documents > 1) return unexpected(std::string(kMultipleDocuments));
    // The temporary Converter starts with a node count of zero. A text without any document
    // becomes a null node, so it is read as an empty mapping.
    Node root = documents == 0 ? Node{} : Converter().convert(YAML::Load(owned), 0);
    // First attempt: "<<" is an unknown key like any other.
    try {
      // When this succeeds the result stands and the merge keys are not expanded. `read` takes the
      // tree as const, so after a failure the second attempt starts from the same tree.
      return read(root);
    } catch (const Failure&) {
    }
    // Second attempt, with merge keys expanded; its error is the one reported.
    expand_merges(root, "");
    return read(root);
  } catch (const Failure& failure) {
    return unexpected(failure.text);
  } catch (const YAML::Exception& e) {
    // Uses msg rather than what(), which already contains a position in yaml-cpp's own wording.
    // This handler must stand before the one for std::exception, the base class, or it would not
    // be reached.
    return unexpected(e.msg + position(e.mark.line, e.mark.column));
  } catch (const std::exception& e) {
    // Covers the rest, such as a failed allocation, so that callers receive an error value.
    return unexpected(std::string(e.what()));
  }
}

}  // namespace

Expected<Config, std::string> parse_config_yaml(std::string_view text) {
  // The return type of the lambda sets the type of the result: parse_document derives its Expected
  // from it. The checks in validation_failure are not part of this step.
  return parse_document(text, [](const Node& root) { return read_config(root); });
}

// A price list gets the same limits, single-document rule and merge-key handling as the
// configuration, and its prices go through the same range check.
Expected<std::map<std::string, ModelPricing, std::less<>>, std::string> parse_price_list_yaml(std::string_view text) {
  return parse_document(text, [](const Node& root) { return read_price_list(root); });
}

}  // namespace qf
