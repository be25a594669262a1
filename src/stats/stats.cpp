/*
 * Counts usage at three levels at once: totals per route, per model and per profile. The record
 * functions for finished requests raise their route's totals and then share one helper for the
 * other two levels. Streamed requests are counted without tokens, which record_stream_usage adds
 * in a separate call. Model entries go through model_entry, which bounds both the length of a name
 * and the number of entries.
 */
#include "stats/stats.hpp"

#include "http/relayed_headers.hpp"
#include "log/logging.hpp"

namespace qf {
namespace {

constexpr std::string_view kModelsFull =
    "Statistics hold {} distinct models; further models are counted under \"{}\"";
constexpr std::string_view kRateLimitNotKept =
    "Statistics keep at most {} rate-limit headers of up to {} bytes per model; a header of model {} was not kept";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lower_copy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The map compares with std::less<>, so a lookup needs no temporary string; one is built only on
// insertion. The returned reference survives later insertions, as std::map never moves its nodes.
template <class V>
V& get_or_create(NameMap<V>& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) it = map.emplace(std::string(name), V{}).first;
  return it->second;
}

}  // namespace

std::string model_key(std::string_view model) {
  if (model.size() <= kMaxModelNameBytes) return std::string(model);
  // A name reaching this point is longer than the limit, so model[cut] is in range. If a
  // three-byte character starts at byte 255, bytes 256 and 257 are continuations: cut steps from
  // 256 back to 255 and the whole character is dropped. The marker is added on top of the kept
  // bytes.
  std::size_t cut = kMaxModelNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(model[cut]) & 0xC0) == 0x80) --cut;
  std::string key(model.substr(0, cut));
  key += kTruncatedMarker;
  return key;
}

ModelStats& Stats::model_entry(std::string_view model) {
  // Declared outside the block because `model` may be pointed at it and is used until the function
  // returns.
  std::string bounded;
  if (model.size() > kMaxModelNameBytes) {
    bounded = model_key(model);
    model = bounded;
  }
  // Looked up before the limit is checked, so models already known keep their own entry once the
  // store is full.
  if (auto it = per_model.find(model); it != per_model.end()) return it->second;
  // The shared entry does not use up a place: with max_models at 1000 the map can hold 1000 named
  // models plus this one.
  const std::size_t distinct = per_model.size() - per_model.count(kOtherModels);
  if (distinct >= max_models) {
    if (!models_full_logged_) {
      models_full_logged_ = true;
      log::warn(log::kServer, kModelsFull, max_models, kOtherModels);
    }
    return get_or_create(per_model, kOtherModels);
  }
  return per_model.emplace(std::string(model), ModelStats{}).first->second;
}

ProfileStats& Stats::profile_entry(std::string_view profile) {
  return get_or_create(per_profile, profile);
}

void Stats::record_non_streamed(std::string_view model, const std::optional<std::string>& profile,
                                std::uint64_t input, std::uint64_t output) {
  ModelStats& m = model_entry(model);
  m.requests += 1;
  m.input_tokens += input;
  m.output_tokens += output;
  // A request without a profile still counts for its route and model.
  if (profile) bump_profile(*profile, false, input, output);
}

void Stats::record_streamed(std::string_view model, const std::optional<std::string>& profile) {
  model_entry(model).stream_requests += 1;
  if (profile) bump_profile(*profile, true, 0, 0);
}

void Stats::record_llm(std::string_view model, const std::optional<std::string>& profile,
                       std::uint64_t input, std::uint64_t output) {
  llm_requests += 1;
  llm_input_tokens += input;
  llm_output_tokens += output;
  record_non_streamed(model, profile, input, output);
}

void Stats::record_bypass(std::string_view model, const std::optional<std::string>& profile,
                          std::uint64_t input, std::uint64_t output) {
  // Bypassed requests have their own request counter but share the remote token totals: one with
  // 10 input tokens adds 10 to remote_input_tokens and leaves remote_requests alone.
  bypass_requests += 1;
  remote_input_tokens += input;
  remote_output_tokens += output;
  record_non_streamed(model, profile, input, output);
}

void Stats::record_remote(std::string_view model, const std::optional<std::string>& profile,
                          std::uint64_t input, std::uint64_t output) {
  remote_requests += 1;
  remote_input_tokens += input;
  remote_output_tokens += output;
  record_non_streamed(model, profile, input, output);
}

void Stats::record_stream(std::string_view model, const std::optional<std::string>& profile) {
  remote_stream_requests += 1;
  record_streamed(model, profile);
}

void Stats::record_llm_stream(std::string_view model, const std::optional<std::string>& profile) {
  llm_stream_requests += 1;
  record_streamed(model, profile);
}

void Stats::bump_profile(std::string_view profile, bool streamed, std::uint64_t input,
                         std::uint64_t output) {
  ProfileStats& p = profile_entry(profile);
  if (streamed) {
    p.stream_requests += 1;
  } else {
    p.requests += 1;
  }
  p.input_tokens += input;
  p.output_tokens += output;
}

void Stats::record_rate_limits(std::string_view model, const net::Headers& headers) {
  ModelStats& m = model_entry(model);
  for (const auto& h : headers) {
    if (!net::is_rate_limit_header(h.name, h.value)) continue;
    // Lower-casing makes different spellings of a header share one entry, so the last one in the
    // list wins.
    std::string name = lower_copy(h.name);
    const bool fits = name.size() <= kMaxRateLimitHeaderBytes && h.value.size() <= kMaxRateLimitHeaderBytes;
    // A known name is updated even when the map is full; only new names need a free place. A value
    // that is too long leaves the earlier one standing.
    if (auto it = m.rate_limits.find(name); fits && it != m.rate_limits.end()) {
      it->second = h.value;
    } else if (fits && m.rate_limits.size() < kMaxRateLimitHeaders) {
      m.rate_limits.emplace(std::move(name), h.value);
    } else if (!rate_limits_full_logged_) {
      // One flag serves all models, so the warning appears once per Stats object, whichever model
      // caused it.
      rate_limits_full_logged_ = true;
      log::warn(log::kServer, kRateLimitNotKept, kMaxRateLimitHeaders, kMaxRateLimitHeaderBytes, model_key(model));
    }
  }
}

void Stats::record_stream_usage(std::string_view model, const std::optional<std::string>& profile,
                                bool local, std::uint64_t input, std::uint64_t output) {
  if (local) {
    llm_stream_input_tokens += input;
    llm_stream_output_tokens += output;
  } else {
    remote_stream_input_tokens += input;
    remote_stream_output_tokens += output;
  }
  ModelStats& m = model_entry(model);
  m.input_tokens += input;
  m.output_tokens += output;
  if (profile) {
    // Adds the tokens directly because bump_profile would also raise a request counter.
    ProfileStats& p = profile_entry(*profile);
    p.input_tokens += input;
    p.output_tokens += output;
  }
}

void Stats::record_stream_error() { stream_mid_errors += 1; }

}  // namespace qf
