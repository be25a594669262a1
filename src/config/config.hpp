#pragma once
// The configuration records, their defaults, loading and upstream resolution.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/config_error.hpp"
#include "error/text_util.hpp"
#include "error/expected.hpp"

namespace qf {

std::vector<std::string> default_allowed_commands();
std::vector<std::string> default_allowed_extensions();
std::vector<std::string> default_ignored_directories();
std::vector<std::string> default_fast_local_intents();
std::vector<std::string> default_skip_tagged_blocks();
std::vector<std::string> default_cors_allowed_origins();
std::string default_bind();
std::string default_upstream_url();
std::string default_llm_endpoint();
std::string default_model();
std::string default_cache_dir();
std::string default_redis_url();
std::string default_log_level();
std::string default_log_format();
std::string default_ocr_engine();

struct ServerConfig {
  std::string bind = default_bind();
  std::string upstream_url = default_upstream_url();
  std::uint64_t upstream_timeout_secs = 120;
  // What whole (non-streamed) upstream answers being read may hold together.
  std::uint64_t max_buffered_upstream_bytes = 256u << 20;
  bool sanitize_tools = false;
  // Origins whose pages may call the service from a browser: "*" for any,
  // "scheme://host:*" for any port of that scheme and host, or exact origins.
  std::vector<std::string> cors_allowed_origins = default_cors_allowed_origins();
  // Host names besides loopback ones that a loopback-bound service answers.
  std::vector<std::string> allowed_hosts;
  // Distinct model names kept in the statistics; later ones share one entry.
  std::uint64_t stats_max_models = 1000;
  // On SIGTERM/SIGINT: how long requests in flight may still run before they are cut.
  std::uint64_t shutdown_grace_secs = 30;
  // Distinct values per label of each /metrics family (models, profiles);
  // later ones are counted under "other".
  std::uint64_t metrics_max_label_values = 100;
  // Request bodies one HTTP/2 connection may hold unfinished before flow
  // control holds its client back.
  std::uint64_t http2_body_budget_bytes = 8u << 20;
  // The key profile that Ollama-dialect requests without any key are served
  // as (Ollama clients send none). Anyone who can reach the port spends it.
  std::optional<std::string> ollama_anonymous_profile;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// What the local model can take. A request that needs more is not fast-routed.
enum class LocalCapability { Tools, Vision, JsonSchema };
inline constexpr std::string_view kCapabilityTools = "tools";
inline constexpr std::string_view kCapabilityVision = "vision";
inline constexpr std::string_view kCapabilityJsonSchema = "json_schema";
std::string_view capability_name(LocalCapability capability);
std::vector<LocalCapability> default_capabilities();

std::string default_probe_path();

// The most servers `llm.endpoints` may list.
inline constexpr std::size_t kMaxLocalEndpoints = 64;

// One member of the local server pool, written as a URL alone or as a
// mapping with `url`, `weight` and `models`.
struct LlmEndpoint {
  std::string url;
  // Share of requests relative to the other members (requests in flight are
  // compared per unit of weight).
  std::uint32_t weight = 1;
  // The local models this server serves; empty for all of them.
  std::vector<std::string> models;

  friend bool operator==(const LlmEndpoint&, const LlmEndpoint&) = default;
};

// What the local server speaks besides chat completions: `auto` asks it
// once (an Ollama server answers /api/version), `ollama` and `openai` say.
enum class LocalServerKind { Auto, OpenAi, Ollama };
inline constexpr std::string_view kLocalKindAuto = "auto";
inline constexpr std::string_view kLocalKindOpenAi = "openai";
inline constexpr std::string_view kLocalKindOllama = "ollama";

struct LlmConfig {
  std::string endpoint = default_llm_endpoint();
  LocalServerKind kind = LocalServerKind::Auto;
  // Several local servers; when given, `endpoint` is the first one's URL.
  std::vector<LlmEndpoint> endpoints;
  // What a pool member that was marked down is probed at, on its origin.
  std::string probe_path = default_probe_path();
  std::string model = default_model();
  std::uint64_t max_context = 8192;
  float temperature = 0.1f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;
  float repeat_penalty = 1.1f;
  std::uint64_t timeout_secs = 30;
  std::vector<LocalCapability> capabilities = default_capabilities();

  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

// `routing.rules[].when.header`: a request header and its exact value.
struct RuleHeader {
  std::string name;
  std::string value;

  friend bool operator==(const RuleHeader&, const RuleHeader&) = default;
};

// Every condition given must hold; a rule without conditions always matches.
struct RuleConditions {
  std::optional<std::string> model;  // exact, or a glob where `*` stands for any run of bytes
  std::optional<std::string> profile;
  std::optional<std::vector<std::string>> intent;  // names, ASCII case ignored
  std::optional<float> min_confidence;
  std::optional<bool> has_tools;
  std::optional<bool> has_images;
  // Prompt size estimated as its text bytes / 4.
  std::optional<std::uint64_t> min_prompt_tokens;
  std::optional<std::uint64_t> max_prompt_tokens;
  std::optional<RuleHeader> header;

  friend bool operator==(const RuleConditions&, const RuleConditions&) = default;
};

enum class RuleRoute { Local, Remote };
inline constexpr std::string_view kRuleRouteLocal = "local";
inline constexpr std::string_view kRuleRouteRemote = "remote";

// One of `route` or `model` (validation checks that exactly one is given).
struct RoutingRule {
  RuleConditions when;
  std::optional<RuleRoute> route;
  std::optional<std::string> model;

  friend bool operator==(const RoutingRule&, const RoutingRule&) = default;
};

struct RoutingConfig {
  std::vector<std::string> local_only_intents;
  std::vector<std::string> remote_only_intents;
  std::vector<std::string> fast_local_intents = default_fast_local_intents();
  float confidence_threshold = 0.8f;
  bool uncertain_fallback_to_remote = true;
  // Tags whose wrapped text blocks the classifier does not read: context a
  // coding agent adds to the user turn, not what the person typed.
  std::vector<std::string> skip_tagged_blocks = default_skip_tagged_blocks();
  // A fast-routed request whose local answer is an error status goes remote, once.
  bool fallback_on_local_error = false;
  // Checked in order before the classifier's decision; the first match wins.
  std::vector<RoutingRule> rules;

  friend bool operator==(const RoutingConfig&, const RoutingConfig&) = default;
};

struct TextCompressionConfig {
  std::uint64_t max_files_in_listing = 20;
  std::uint64_t max_lines_per_file = 50;
  std::uint64_t max_diff_hunks = 10;
  bool include_file_sizes = true;
  bool include_timestamps = false;

  friend bool operator==(const TextCompressionConfig&, const TextCompressionConfig&) = default;
};

struct ImagePipelineConfig {
  bool enabled = true;
  std::uint32_t max_dimension = 1024;
  std::uint8_t jpeg_quality = 75;
  bool strip_metadata = true;
  std::string ocr_engine = default_ocr_engine();
  float ocr_fallback_threshold = 0.3f;
  std::uint32_t vision_caption_max_tokens = 128;
  bool drop_decorative = true;
  std::vector<std::string> allowed_extensions = default_allowed_extensions();
  std::vector<std::string> ignored_directories = default_ignored_directories();
  // Shrinking and re-encoding change what the model sees: off unless asked.
  bool rewrite = false;
  // Images for the local server are rewritten too (remote ones only otherwise).
  bool apply_local = false;

  friend bool operator==(const ImagePipelineConfig&, const ImagePipelineConfig&) = default;
};

// require_confirmation_for defaults to ["rm"] only when the whole section is
// missing; a present section without the key gets an empty list.
struct ToolExecutionConfig {
  bool enabled = true;
  std::vector<std::string> allowed_commands = default_allowed_commands();
  std::uint64_t command_timeout_sec = 30;
  std::uint64_t max_output_bytes = 65536;
  std::vector<std::string> require_confirmation_for = {"rm"};

  friend bool operator==(const ToolExecutionConfig&, const ToolExecutionConfig&) = default;
};

// A cached answer is not what a sampling model would say again: the
// response cache serves only when `mode` is exact (and `enabled` holds).
enum class CacheMode { Off, Exact };
inline constexpr std::string_view kCacheModeOff = "off";
inline constexpr std::string_view kCacheModeExact = "exact";
// Where answers are kept: on disk under cache_dir, or one Redis shared by
// several instances.
enum class CacheBackend { Disk, Redis };
inline constexpr std::string_view kCacheBackendDisk = "disk";
inline constexpr std::string_view kCacheBackendRedis = "redis";

struct CacheConfig {
  bool enabled = true;
  std::uint64_t ttl_minutes = 60;
  float similarity_threshold = 0.92f;
  bool image_hash_cache = true;
  std::string cache_dir = default_cache_dir();
  CacheMode mode = CacheMode::Off;
  std::uint64_t max_size_mb = 512;
  CacheBackend backend = CacheBackend::Disk;
  std::string redis_url = default_redis_url();

  // The response cache looks up and stores answers.
  bool serves() const { return enabled && mode == CacheMode::Exact; }

  friend bool operator==(const CacheConfig&, const CacheConfig&) = default;
};

struct LoggingConfig {
  std::string level = default_log_level();
  std::string format = default_log_format();
  std::optional<std::string> file;
  bool include_request_id = true;

  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// The protocol an upstream speaks: OpenAI chat completions (the default) or
// the Anthropic Messages API, which receives Messages requests natively.
enum class UpstreamApi { OpenAi, Anthropic };
inline constexpr std::string_view kUpstreamApiOpenAi = "openai";
inline constexpr std::string_view kUpstreamApiAnthropic = "anthropic";

inline constexpr std::uint64_t kDefaultCooldownSecs = 30;

struct UpstreamConfig {
  std::string name;
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  std::vector<std::string> models;
  UpstreamApi api = UpstreamApi::OpenAi;
  // The longest an upstream that asked for a pause (retry-after) is passed over.
  std::uint64_t cooldown_secs = kDefaultCooldownSecs;

  friend bool operator==(const UpstreamConfig&, const UpstreamConfig&) = default;
};

// `fallbacks` entry: the models a failing model's requests go to, in order.
struct ModelFallback {
  std::string model;
  std::vector<std::string> to;

  friend bool operator==(const ModelFallback&, const ModelFallback&) = default;
};

struct ApiKeyProfile {
  std::string name;
  std::string key;
  std::vector<std::string> chain;
  bool skip_intent_classification = false;
  // Answers to this profile's requests are neither looked up nor kept.
  bool cache = true;

  friend bool operator==(const ApiKeyProfile&, const ApiKeyProfile&) = default;
};

struct UpstreamSelection {
  std::string url;
  std::optional<std::string> api_key;
  std::optional<std::string> user_agent;
  UpstreamApi api = UpstreamApi::OpenAi;

  friend bool operator==(const UpstreamSelection&, const UpstreamSelection&) = default;
};

// USD per million tokens of one model.
struct ModelPricing {
  double input_per_mtok = 0;
  double output_per_mtok = 0;
  // Input tokens the upstream served from its prompt cache; the input price without it.
  std::optional<double> cached_input_per_mtok;

  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};

// Prices for the cost of remote answers and the estimate of what local ones
// saved. Entries here override those of `file`.
struct PricingConfig {
  // A YAML file of list prices (its `models` map), relative to the
  // configuration file's folder.
  std::optional<std::string> file;
  // The priced model a local answer is compared with when the client asked
  // for no priced remote model.
  std::optional<std::string> reference_model;
  std::map<std::string, ModelPricing, std::less<>> models;

  friend bool operator==(const PricingConfig&, const PricingConfig&) = default;
};

struct Config {
  ServerConfig server;
  LlmConfig llm;
  RoutingConfig routing;
  TextCompressionConfig text_compression;
  ImagePipelineConfig image_pipeline;
  ToolExecutionConfig tool_execution;
  CacheConfig cache;
  LoggingConfig logging;
  std::vector<UpstreamConfig> upstreams;
  std::vector<ApiKeyProfile> api_key_profiles;
  std::vector<ModelFallback> fallbacks;
  PricingConfig pricing;

  friend bool operator==(const Config&, const Config&) = default;

  // Search order: the given path, then config/default.yaml, then the per-user
  // configuration directory. The first existing candidate is final.
  static Expected<Config, ConfigError> load(const std::filesystem::path& path);
  // The file load() reads for `path` (the same search), or NotFound.
  static Expected<std::filesystem::path, ConfigError> discover(const std::filesystem::path& path);
  // Read, parse and validate one file; no search.
  static Expected<Config, ConfigError> load_from_file(const std::filesystem::path& path);
  // Parse and validate YAML text (what load_from_file does after reading).
  static Expected<Config, ConfigError> from_yaml(std::string_view text);

  UpstreamSelection resolve_upstream(std::string_view model,
                                     const std::optional<std::string>& key) const;
  // The fallback models of `model` in order (none when it has no entry).
  const std::vector<std::string>* fallbacks_of(std::string_view model) const;
  // The cooldown cap of the upstream at `url` (the default for the default upstream).
  std::uint64_t cooldown_secs_of(std::string_view url) const;
  // The name of the upstream at `url`, for log lines; empty for the default upstream.
  std::string_view upstream_name_of(std::string_view url) const;
};

}  // namespace qf
