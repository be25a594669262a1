#include "proxy/image_hook.hpp"

#include <optional>
#include <unordered_map>

#include "image/data_url.hpp"
#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf {
namespace {

constexpr std::string_view kMessagesKey = "messages";
constexpr std::string_view kContentKey = "content";
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kSourceKey = "source";
constexpr std::string_view kMediaTypeKey = "media_type";
constexpr std::string_view kDataKey = "data";
constexpr std::string_view kImageType = "image";
constexpr std::string_view kBase64Type = "base64";

// Which copies of the request go where the images are to be rewritten.
struct Copies {
  bool request = false;  // the request as the remote path sends it
  bool cut = false;      // the fast-routed local conversation
};

Copies copies_for(const AppState& state, const RouteDecision* decision) {
  const auto& pipeline = state.config.image_pipeline;
  if (!pipeline.enabled || !pipeline.rewrite || !state.images) return {};
  if (decision == nullptr || decision->action == RouteAction::Remote) return {true, false};
  // A fast-routed request may still fall back to the remote upstream with
  // the whole conversation.
  if (decision->action == RouteAction::FastLocal) return {true, pipeline.apply_local};
  return {pipeline.apply_local, false};
}

// One request's rewrites: an image met twice (the cut repeats the
// conversation) is worked and counted once.
class UrlRewrites {
 public:
  explicit UrlRewrites(const AppState& state)
      : rewriter_(*state.images), settings_(image_settings(state.config)),
        use_cache_(state.config.cache.image_hash_cache) {}

  boost::asio::awaitable<void> apply(std::string& url) {
    if (const auto done = done_.find(url); done != done_.end()) {
      if (done->second) url = *done->second;
      co_return;
    }
    std::string original = url;
    const bool changed = co_await rewriter_.rewrite_data_url(url, settings_, use_cache_);
    done_.emplace(std::move(original), changed ? std::optional<std::string>(url) : std::nullopt);
  }

  // An image already rewritten elsewhere (the native body), for its twin.
  void remember(std::string original, std::optional<std::string> replacement) {
    done_.emplace(std::move(original), std::move(replacement));
  }

  boost::asio::awaitable<void> apply(std::vector<types::ChatMessage>& messages) {
    for (auto& message : messages) {
      auto* parts = std::get_if<std::vector<types::ContentPart>>(&message.content.v);
      if (parts == nullptr) continue;
      for (auto& part : *parts) {
        if (auto* image = std::get_if<types::ImagePart>(&part.v)) co_await apply(image->image_url.url);
      }
    }
  }

  images::ImageRewriter& rewriter() { return rewriter_; }
  const images::ImageSettings& settings() const { return settings_; }
  bool use_cache() const { return use_cache_; }

 private:
  images::ImageRewriter& rewriter_;
  images::ImageSettings settings_;
  bool use_cache_;
  std::unordered_map<std::string, std::optional<std::string>> done_;
};

types::JsonValue* member(types::JsonObject& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &found->second;
}

const std::string* text_of(types::JsonObject& object, std::string_view key) {
  auto* value = member(object, key);
  return value == nullptr ? nullptr : std::get_if<std::string>(&value->v);
}

// The base64 sources of the image blocks in a Messages body.
std::vector<types::JsonObject*> base64_sources(types::JsonValue& body) {
  std::vector<types::JsonObject*> sources;
  auto* root = std::get_if<types::JsonObject>(&body.v);
  auto* messages = root == nullptr ? nullptr : member(*root, kMessagesKey);
  auto* list = messages == nullptr ? nullptr : std::get_if<types::JsonArray>(&messages->v);
  if (list == nullptr) return sources;
  for (auto& message : *list) {
    auto* object = std::get_if<types::JsonObject>(&message.v);
    auto* content = object == nullptr ? nullptr : member(*object, kContentKey);
    auto* blocks = content == nullptr ? nullptr : std::get_if<types::JsonArray>(&content->v);
    if (blocks == nullptr) continue;
    for (auto& block : *blocks) {
      auto* fields = std::get_if<types::JsonObject>(&block.v);
      if (fields == nullptr) continue;
      const auto* type = text_of(*fields, kTypeKey);
      auto* source = member(*fields, kSourceKey);
      auto* source_fields = source == nullptr ? nullptr : std::get_if<types::JsonObject>(&source->v);
      if (type == nullptr || *type != kImageType || source_fields == nullptr) continue;
      const auto* source_type = text_of(*source_fields, kTypeKey);
      if (source_type != nullptr && *source_type == kBase64Type && text_of(*source_fields, kDataKey) != nullptr &&
          text_of(*source_fields, kMediaTypeKey) != nullptr) {
        sources.push_back(source_fields);
      }
    }
  }
  return sources;
}

}  // namespace

std::shared_ptr<images::ImageRewriter> image_rewriter_for(const Config& config,
                                                          std::shared_ptr<images::ImageRewriter> current) {
  if (current) return current;
  if (!config.image_pipeline.enabled || !config.image_pipeline.rewrite) return nullptr;
  return std::make_shared<images::ImageRewriter>();
}

images::ImageSettings image_settings(const Config& config) {
  images::ImageSettings settings;
  settings.max_dimension = config.image_pipeline.max_dimension;
  settings.jpeg_quality = config.image_pipeline.jpeg_quality;
  settings.strip_metadata = config.image_pipeline.strip_metadata;
  return settings;
}

boost::asio::awaitable<void> shrink_chat_images(const AppState& state, types::ChatCompletionRequest& request,
                                                RouteDecision* decision) {
  const auto copies = copies_for(state, decision);
  if (!copies.request && !copies.cut) co_return;
  UrlRewrites rewrites(state);
  if (copies.request) co_await rewrites.apply(request.messages);
  if (copies.cut) co_await rewrites.apply(decision->cut);
}

boost::asio::awaitable<void> shrink_messages_images(const AppState& state, std::string& native_body,
                                                    types::ChatCompletionRequest& chat, RouteDecision& decision) {
  const auto copies = copies_for(state, &decision);
  if (!copies.request && !copies.cut) co_return;
  UrlRewrites rewrites(state);
  auto body = types::parse_json(native_body);
  bool body_changed = false;
  if (body && copies.request) {
    for (auto* source : base64_sources(*body)) {
      auto& data = std::get<std::string>((*source)[std::string(kDataKey)].v);
      auto& media_type = std::get<std::string>((*source)[std::string(kMediaTypeKey)].v);
      auto original_url = images::make_data_url(media_type, data);
      auto image = co_await rewrites.rewriter().rewrite_base64(data, rewrites.settings(), rewrites.use_cache());
      if (!image) {
        rewrites.remember(std::move(original_url), std::nullopt);
        continue;
      }
      media_type = std::move(image->media_type);
      data = std::move(image->base64);
      rewrites.remember(std::move(original_url), images::make_data_url(media_type, data));
      body_changed = true;
    }
  }
  if (body_changed) native_body = types::to_json(*body);
  if (copies.request) co_await rewrites.apply(chat.messages);
  if (copies.cut) co_await rewrites.apply(decision.cut);
}

}  // namespace qf
