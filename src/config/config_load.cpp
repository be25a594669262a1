// Discovery, reading and validation of the configuration file.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"
#include "log/logging.hpp"
#include "config/config_yaml.hpp"
#include "error/text_util.hpp"

namespace qf {

namespace {

// A relative path, so it is looked up from the process's working directory, not from the folder of
// the path the caller gave.
constexpr std::string_view kFallbackFile = "config/default.yaml";
// The messages with `{}` are formatted through fmt::runtime, so the compiler does not compare
// placeholders with arguments. Changing one means keeping its placeholders in step with the call
// that fills them.
constexpr std::string_view kNotFound = "Configuration file not found: {}. Create one from config/default.yaml";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

constexpr std::string_view kBindEmpty = "server.bind must not be empty";
constexpr std::string_view kEndpointEmpty = "llm.endpoint must not be empty";
constexpr std::string_view kThresholdRange = "routing.confidence_threshold must be between 0.0 and 1.0";
constexpr std::string_view kNotATag =
    "routing.skip_tagged_blocks[{}]: '{}' is not a tag name (letters, digits, '-', '_', '.', ':')";
constexpr std::string_view kRuleAction = "routing.rules[{}] must have exactly one action: `route` or `model`";
constexpr std::string_view kRuleModelEmpty = "routing.rules[{}].model must not be empty";
constexpr std::string_view kRuleHeaderName = "routing.rules[{}].when.header.name must not be empty";
constexpr std::string_view kDimensionZero = "image_pipeline.max_dimension must be greater than 0";
constexpr std::string_view kQualityRange = "image_pipeline.jpeg_quality must be between 1 and 100";
constexpr std::string_view kUpstreamUrlEmpty = "upstreams[{}] url must not be empty";
constexpr std::string_view kModelTwice = "upstreams: model '{}' is mapped to multiple upstreams";
constexpr std::string_view kNotAnOrigin =
    "server.cors_allowed_origins: '{}' is not \"*\" or an origin such as \"https://app.example.com\" or \"http://localhost:*\"";
constexpr std::string_view kNotAHost = "server.allowed_hosts: '{}' is not a host name or host:port";
constexpr std::string_view kStatsModelsZero = "server.stats_max_models must be greater than 0";
constexpr std::string_view kLabelValuesZero = "server.metrics_max_label_values must be greater than 0";
constexpr std::string_view kBodyBudgetZero = "server.http2_body_budget_bytes must be greater than 0";
constexpr std::string_view kPriceFile = "pricing.file {}: {}";
constexpr std::string_view kReferenceUnpriced = "pricing.reference_model '{}' has no price in pricing.models or pricing.file";
constexpr std::string_view kAnonymousProfile =
    "server.ollama_anonymous_profile names no entry of api_key_profiles: {}";
constexpr std::string_view kLogFormat = "logging.format must be \"pretty\" or \"json\", not '{}'";

// Compares ASCII ranges directly, so the result does not depend on the locale and a byte above
// 0x7F is no letter.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// True for an empty string, so callers that need at least one character test for that separately.
bool all_of(std::string_view s, bool (*pred)(char)) {
  for (const char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_name_char(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_'; }
// Looks at characters only; the grouping of an IPv6 address is not parsed. The dot is there for
// forms that end in an IPv4 part.
bool is_v6_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'; }
bool is_tag_char(char c) { return is_name_char(c) || c == ':'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

// host[:port] with a name, an IPv4 literal or a bracketed IPv6 literal; "*"
// as the port only when `any_port` is allowed.
bool is_host_and_port(std::string_view s, bool any_port) {
  std::string_view host;
  std::string_view rest;
  if (s.starts_with('[')) {
    const auto close = s.find(']');
    // `close < 2` turns away "[]", where the bracket closes at index 1 and all_of would accept the
    // empty inside.
    if (close == std::string_view::npos || close < 2 || !all_of(s.substr(1, close - 1), is_v6_char)) return false;
    host = s.substr(0, close + 1);
    rest = s.substr(close + 1);
  } else {
    const auto colon = s.find(':');
    host = s.substr(0, colon);
    // `rest` keeps its leading colon, so "no port" (empty) differs from "colon without a port"
    // (":"). For "localhost:8080" the colon is at 9, the host is "localhost" and `rest` is
    // ":8080".
    rest = colon == std::string_view::npos ? std::string_view() : s.substr(colon);
    // An unbracketed IPv6 literal such as "::1" ends here: its first colon is at 0, which leaves
    // an empty host.
    if (host.empty() || !all_of(host, is_name_char)) return false;
  }
  if (rest.empty()) return true;
  const auto port = rest.substr(1);
  // After a bracketed host anything may follow, so the first character is checked: "[::1]8080" has
  // a `rest` of "8080" and fails.
  if (rest.front() != ':' || port.empty()) return false;
  if (any_port && port == "*") return true;
  return port.size() <= 5 && all_of(port, is_digit);
}

// "*", or scheme://host[:port] with "*" allowed as the port; no path.
bool is_origin_entry(std::string_view s) {
  if (s == "*") return true;
  const auto separator = s.find("://");
  // A scheme needs at least one character and must begin with a letter; is_scheme_char alone would
  // also let it begin with a digit or a sign.
  if (separator == std::string_view::npos || separator == 0 || !is_alpha(s.front())) return false;
  return all_of(s.substr(0, separator), is_scheme_char) && is_host_and_port(s.substr(separator + 3), true);
}

// The first rule that fails, in rule order.
std::optional<std::string> validation_failure(const Config& c) {
  // These checks need nothing but the parsed records. The one on pricing.reference_model is made
  // in parse_in, because it depends on the price list file.
  if (c.server.bind.empty()) return std::string(kBindEmpty);
  if (c.llm.endpoint.empty()) return std::string(kEndpointEmpty);
  // Written so that NaN passes.
  if (c.routing.confidence_threshold < 0.0f || c.routing.confidence_threshold > 1.0f) {
    return std::string(kThresholdRange);
  }
  const auto& tags = c.routing.skip_tagged_blocks;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (tags[i].empty() || !all_of(tags[i], is_tag_char)) return fmt::format(fmt::runtime(kNotATag), i, tags[i]);
  }
  const auto& rules = c.routing.rules;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    // Equal has_value() results mean that both actions are given or neither is; exactly one makes
    // them differ.
    if (rules[i].route.has_value() == rules[i].model.has_value()) return fmt::format(fmt::runtime(kRuleAction), i);
    if (rules[i].model && rules[i].model->empty()) return fmt::format(fmt::runtime(kRuleModelEmpty), i);
    if (rules[i].when.header && rules[i].when.header->name.empty()) {
      return fmt::format(fmt::runtime(kRuleHeaderName), i);
    }
  }
  if (c.image_pipeline.max_dimension == 0) return std::string(kDimensionZero);
  if (c.image_pipeline.jpeg_quality < 1 || c.image_pipeline.jpeg_quality > 100) return std::string(kQualityRange);
  // Shared by all upstreams, so a model is refused when two upstreams list it and also when one
  // upstream lists it twice.
  std::set<std::string, std::less<>> seen_models;
  for (const UpstreamConfig& upstream : c.upstreams) {
    if (upstream.url.empty()) return fmt::format(fmt::runtime(kUpstreamUrlEmpty), upstream.name);
    for (const std::string& model : upstream.models) {
      if (!seen_models.insert(model).second) return fmt::format(fmt::runtime(kModelTwice), model);
    }
  }
  for (const std::string& origin : c.server.cors_allowed_origins) {
    if (!is_origin_entry(origin)) return fmt::format(fmt::runtime(kNotAnOrigin), origin);
  }
  for (const std::string& host : c.server.allowed_hosts) {
    if (!is_host_and_port(host, false)) return fmt::format(fmt::runtime(kNotAHost), host);
  }
  if (c.server.stats_max_models == 0) return std::string(kStatsModelsZero);
  if (c.server.metrics_max_label_values == 0) return std::string(kLabelValuesZero);
  if (c.server.http2_body_budget_bytes == 0) return std::string(kBodyBudgetZero);
  // Profiles are matched by exact name; when the setting is absent there is nothing to check.
  if (const auto& anonymous = c.server.ollama_anonymous_profile) {
    const auto named = [&](const ApiKeyProfile& p) { return p.name == *anonymous; };
    if (std::none_of(c.api_key_profiles.begin(), c.api_key_profiles.end(), named)) {
      return fmt::format(fmt::runtime(kAnonymousProfile), *anonymous);
    }
  }
  if (c.logging.format != "pretty" && c.logging.format != "json") {
    return fmt::format(fmt::runtime(kLogFormat), c.logging.format);
  }
  return std::nullopt;
}

// A candidate exists when stat (following links) succeeds.
bool candidate_exists(const std::filesystem::path& path) {
  // Any kind of file system entry counts, so a directory is chosen as well and then fails in
  // read_file. A path that stat cannot reach, for instance for lack of permission, counts as
  // absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// HOME wins when it is set and not empty; otherwise the password database entry of the real user
// id is asked.
std::optional<std::string> home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  struct passwd pw {};
  // getpwuid_r returns 0 also when the user has no entry, and leaves `found` null then, so both
  // are tested.
  struct passwd* found = nullptr;
  // The strings of `pw` point into this buffer, which is why the directory is copied into a
  // std::string before returning.
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// config.yaml in the per-user configuration directory (XDG rule), when a home
// directory can be determined.
std::optional<std::filesystem::path> user_config_file() {
  const auto home = home_directory();
  if (!home) return std::nullopt;
  std::filesystem::path base = std::filesystem::path(*home) / ".config";
  // A relative or empty XDG_CONFIG_HOME is ignored and ~/.config stays. The variable is not
  // consulted at all when no home directory was found above.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && std::filesystem::path(xdg).is_absolute()) {
    base = xdg;
  }
  return base / "quillfen" / "config.yaml";
}

ConfigError file_read_error(int code) { return ConfigError(ConfigError::Kind::FileRead, os_error_text(code)); }

// Returns the whole file as text, or a FileRead error for a failed open, a failed read or invalid
// UTF-8.
Expected<std::string, ConfigError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(file_read_error(errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // close may change errno, so the code of the failed read is saved first.
      const int code = errno;
      ::close(fd);
      return unexpected(file_read_error(code));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the complete text, because a multi-byte character may be split between two reads.
  if (!is_valid_utf8(text)) return unexpected(ConfigError(ConfigError::Kind::FileRead, std::string(kInvalidUtf8)));
  return text;
}

// Adds the price list's models that the configuration does not price itself.
std::optional<ConfigError> add_price_list(PricingConfig& pricing, const std::filesystem::path& folder) {
  if (!pricing.file) return std::nullopt;
  // An absolute `pricing.file` replaces `folder`, as operator/ of std::filesystem::path does; a
  // relative one is appended to it.
  const std::filesystem::path file = folder / *pricing.file;
  auto text = read_file(file);
  if (!text) {
    // Keeps the kind of the read error and puts the file's path before its text, so the message is
    // not taken for one about the configuration file.
    return ConfigError(text.error().kind(),
                       fmt::format(fmt::runtime(kPriceFile), quoted(file.string()), text.error().payload()));
  }
  auto listed = parse_price_list_yaml(*text);
  if (!listed) {
    return ConfigError(ConfigError::Kind::Parse,
                       fmt::format(fmt::runtime(kPriceFile), quoted(file.string()), listed.error()));
  }
  // try_emplace leaves an existing key alone: a model priced at 3 in the configuration and at 5 in
  // the list stays at 3.
  for (auto& [model, price] : *listed) pricing.models.try_emplace(model, price);
  return std::nullopt;
}

// The order matters: the price list is read only for a configuration that passed validation, and
// the reference model is looked up only after the list was merged, since its price may come from
// there.
Expected<Config, ConfigError> parse_in(std::string_view text, const std::filesystem::path& folder) {
  auto parsed = parse_config_yaml(text);
  if (!parsed) return unexpected(ConfigError(ConfigError::Kind::Parse, std::move(parsed).error()));
  if (auto failure = validation_failure(*parsed)) {
    return unexpected(ConfigError(ConfigError::Kind::Validation, std::move(*failure)));
  }
  if (auto failure = add_price_list(parsed->pricing, folder)) return unexpected(std::move(*failure));
  const auto& reference = parsed->pricing.reference_model;
  if (reference && !parsed->pricing.models.contains(*reference)) {
    return unexpected(
        ConfigError(ConfigError::Kind::Validation, fmt::format(fmt::runtime(kReferenceUnpriced), *reference)));
  }
  return std::move(parsed).value();
}

}  // namespace

// With an empty folder a relative `pricing.file` is resolved against the working directory.
Expected<Config, ConfigError> Config::from_yaml(std::string_view text) { return parse_in(text, {}); }

Expected<Config, ConfigError> Config::load_from_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return unexpected(std::move(text).error());
  // The folder of the file really read, which after a fallback in discover is not the folder of
  // the path first asked for.
  return parse_in(*text, path.parent_path());
}

// The fallbacks announce themselves; at start-up they run before the logger
// is installed, so the lines are discarded there.
Expected<std::filesystem::path, ConfigError> Config::discover(const std::filesystem::path& path) {
  // The error at the end names this requested path only, not the fallback places that were tried.
  if (candidate_exists(path)) return path;
  if (candidate_exists(kFallbackFile)) {
    log::info(log::kConfig, "Using default configuration from: {}", qf::quoted(std::string(kFallbackFile)));
    return std::filesystem::path(kFallbackFile);
  }
  if (const auto user_file = user_config_file(); user_file && candidate_exists(*user_file)) {
    log::info(log::kConfig, "Using user configuration from: {}", qf::quoted(user_file->string()));
    return *user_file;
  }
  return unexpected(
      ConfigError(ConfigError::Kind::NotFound, fmt::format(fmt::runtime(kNotFound), quoted(path.string()))));
}

Expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  auto file = discover(path);
  // Only a failed search ends here. Once a file is found, its read, parse or validation error is
  // returned and no further candidate is tried.
  if (!file) return unexpected(std::move(file).error());
  return load_from_file(*file);
}

}  // namespace qf
