/*
 * Supplies default settings and answers questions about the loaded configuration. The central one
 * is which upstream serves a model: a caller's key that matches a profile limits the choice to
 * that profile's chain, and otherwise the upstreams are searched in order. The lookups are linear
 * scans in which the first match wins, so the order of entries in the configuration matters.
 */
#include "config/config.hpp"

#include <algorithm>

namespace qf {

std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}
std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}
std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}
std::vector<std::string> default_fast_local_intents() { return {"SHELL", "META"}; }
std::vector<std::string> default_skip_tagged_blocks() { return {"system-reminder"}; }
std::vector<LocalCapability> default_capabilities() {
  return {LocalCapability::Tools, LocalCapability::Vision, LocalCapability::JsonSchema};
}
std::string_view capability_name(LocalCapability capability) {
  switch (capability) {
    case LocalCapability::Tools: return kCapabilityTools;
    case LocalCapability::Vision: return kCapabilityVision;
    case LocalCapability::JsonSchema: return kCapabilityJsonSchema;
  }
  return kCapabilityTools;
}
std::vector<std::string> default_cors_allowed_origins() {
  return {"http://localhost:*", "https://localhost:*", "http://127.0.0.1:*",
          "https://127.0.0.1:*", "http://[::1]:*", "https://[::1]:*"};
}
// A loopback address, so by default only clients on the same machine can connect.
std::string default_bind() { return "127.0.0.1:8080"; }
std::string default_upstream_url() { return "https://api.openai.com/v1"; }
std::string default_llm_endpoint() { return "http://localhost:8081/v1/chat/completions"; }
std::string default_probe_path() { return "/v1/models"; }
std::string default_model() { return "qwen2-vl-7b-instruct-q4_k_m"; }
std::string default_cache_dir() { return ".cache/quillfen"; }
std::string default_redis_url() { return "redis://127.0.0.1:6379"; }
std::string default_log_level() { return "info"; }
std::string default_log_format() { return "pretty"; }
std::string default_ocr_engine() { return "tesseract"; }

namespace {

UpstreamSelection select(const UpstreamConfig& upstream) {
  return {upstream.url, upstream.api_key, upstream.user_agent, upstream.api};
}

// The whole name must match, case included. An upstream with an empty list matches no model, so it
// can be chosen only as the first of a chain.
bool lists_model(const UpstreamConfig& upstream, std::string_view model) {
  return std::find(upstream.models.begin(), upstream.models.end(), model) != upstream.models.end();
}

}  // namespace

// An absent key and a key that no profile has are treated alike: both go on to the search over all
// upstreams.
UpstreamSelection Config::resolve_upstream(std::string_view model,
                                           const std::optional<std::string>& key) const {
  const ApiKeyProfile* profile = nullptr;
  if (key) {
    auto it = std::find_if(api_key_profiles.begin(), api_key_profiles.end(),
                           [&](const ApiKeyProfile& p) { return p.key == *key; });
    if (it != api_key_profiles.end()) profile = &*it;
  }

  if (profile) {
    // The chain in chain order; unknown names skipped, repeated names kept.
    std::vector<const UpstreamConfig*> chain;
    for (const std::string& name : profile->chain) {
      auto it = std::find_if(upstreams.begin(), upstreams.end(),
                             [&](const UpstreamConfig& u) { return u.name == name; });
      if (it != upstreams.end()) chain.push_back(&*it);
    }
    // None of the chain's names exists, so the server's default URL is used, without an API key;
    // the general upstream list is not tried.
    if (chain.empty()) return {server.upstream_url, std::nullopt, std::nullopt, UpstreamApi::OpenAi};
    for (const UpstreamConfig* upstream : chain) {
      if (lists_model(*upstream, model)) return select(*upstream);
    }
    // No upstream in the chain lists the model, so the first one gets it anyway. With chain b, a
    // and a model listed only by a, a is picked above; a model listed by neither goes to b.
    return select(*chain.front());
  }

  for (const UpstreamConfig& upstream : upstreams) {
    if (lists_model(upstream, model)) return select(upstream);
  }
  return {server.upstream_url, std::nullopt, std::nullopt, UpstreamApi::OpenAi};
}

// The pointer leads into this Config and lasts only as long as its fallbacks stay unchanged. Null
// means no entry for the model; an entry with an empty list gives a pointer to that empty list.
const std::vector<std::string>* Config::fallbacks_of(std::string_view model) const {
  for (const auto& entry : fallbacks) {
    if (entry.model == model) return &entry.to;
  }
  return nullptr;
}

// URLs are compared as plain text, so a trailing slash makes a different URL and yields the
// default cooldown. Of two upstreams with the same URL, the first one's value counts.
std::uint64_t Config::cooldown_secs_of(std::string_view url) const {
  for (const auto& upstream : upstreams) {
    if (upstream.url == url) return upstream.cooldown_secs;
  }
  return kDefaultCooldownSecs;
}

// The view points into this Config's own string, so it must not outlive it; it is empty when no
// upstream has the URL.
std::string_view Config::upstream_name_of(std::string_view url) const {
  for (const auto& upstream : upstreams) {
    if (upstream.url == url) return upstream.name;
  }
  return {};
}

}  // namespace qf
