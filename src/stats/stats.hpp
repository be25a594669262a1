#pragma once
// In-memory usage statistics: per route, per model and per key profile, plus
// the latest rate-limit headers per model. No locking inside: callers hold
// the statistics lock around every call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.hpp"

namespace qf {

// Ordered maps keep names in ascending byte order, which is the order the
// statistics document lists them in.
template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

struct ModelStats {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  // Lower-case header name → latest value.
  NameMap<std::string> rate_limits;
};

struct ProfileStats {
  std::uint64_t requests = 0;
  std::uint64_t stream_requests = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// Bounds on what callers and upstreams can add. Model names come from
// clients; a longer one is kept as its first bytes and the marker.
inline constexpr std::size_t kMaxModelNameBytes = 256;
inline constexpr std::string_view kTruncatedMarker = "\u2026";
// The entry of every model after max_models distinct ones.
inline constexpr std::string_view kOtherModels = "(other models)";
// Per model; a longer name or value, or a further name, is not kept.
inline constexpr std::size_t kMaxRateLimitHeaders = 64;
inline constexpr std::size_t kMaxRateLimitHeaderBytes = 256;

// The statistics key of a model name: the name itself, or its first
// kMaxModelNameBytes bytes (never splitting a UTF-8 sequence) and the marker.
std::string model_key(std::string_view model);

struct Stats {
  // Distinct model entries before further models share kOtherModels.
  std::size_t max_models = 1000;

  NameMap<ModelStats> per_model;
  NameMap<ProfileStats> per_profile;
  std::uint64_t local_requests = 0;
  std::uint64_t local_input_tokens_estimated = 0;
  std::uint64_t remote_requests = 0;
  std::uint64_t remote_input_tokens = 0;
  std::uint64_t remote_output_tokens = 0;
  std::uint64_t remote_stream_requests = 0;
  std::uint64_t remote_stream_input_tokens = 0;
  std::uint64_t remote_stream_output_tokens = 0;
  std::uint64_t bypass_requests = 0;
  std::uint64_t stream_mid_errors = 0;
  std::uint64_t llm_stream_requests = 0;
  std::uint64_t llm_stream_input_tokens = 0;
  std::uint64_t llm_stream_output_tokens = 0;
  std::uint64_t llm_requests = 0;
  std::uint64_t llm_input_tokens = 0;
  std::uint64_t llm_output_tokens = 0;

  void record_llm(std::string_view model, const std::optional<std::string>& profile,
                  std::uint64_t input, std::uint64_t output);
  void record_bypass(std::string_view model, const std::optional<std::string>& profile,
                     std::uint64_t input, std::uint64_t output);
  void record_remote(std::string_view model, const std::optional<std::string>& profile,
                     std::uint64_t input, std::uint64_t output);
  void record_stream(std::string_view model, const std::optional<std::string>& profile);
  void record_llm_stream(std::string_view model, const std::optional<std::string>& profile);
  void bump_profile(std::string_view profile, bool streamed, std::uint64_t input,
                    std::uint64_t output);
  // Creates the model's entry even when no header qualifies.
  void record_rate_limits(std::string_view model, const net::Headers& headers);
  // Tokens seen in a relayed event stream; no request counter changes.
  void record_stream_usage(std::string_view model, const std::optional<std::string>& profile,
                           bool local, std::uint64_t input, std::uint64_t output);
  void record_stream_error();

  ModelStats& model_entry(std::string_view model);
  ProfileStats& profile_entry(std::string_view profile);

 private:
  bool models_full_logged_ = false;
  bool rate_limits_full_logged_ = false;

  void record_non_streamed(std::string_view model, const std::optional<std::string>& profile,
                           std::uint64_t input, std::uint64_t output);
  void record_streamed(std::string_view model, const std::optional<std::string>& profile);
};

}  // namespace qf
