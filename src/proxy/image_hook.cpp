/*
 * Rewrites the images embedded in a chat request before the request is sent on, as the image
 * pipeline settings and the routing decision allow. The decision first selects which copies of the
 * conversation are touched, and a memo that lives for one call then carries each result from one
 * copy to the next. For a request with a native body, that body is worked first and its results
 * are put in the memo, so the translated chat messages pick up the same replacements. Everything
 * is changed in place, so it has to run after routing and before sending.
 */
#include "proxy/image_hook.hpp"

#include <optional>
#include <unordered_map>

#include "image/data_url.hpp"
#include "types/json_parse.hpp"
#include "types/json_write.hpp"

namespace qf {
namespace {

// Which copies of the request go where the images are to be rewritten.
struct Copies {
  bool request = false;  // the request as the remote path sends it
  bool cut = false;      // the fast-routed local conversation
};

// A null decision counts as remote: the request is rewritten and there is no cut. With FastLocal
// and apply_local off the result is {true, false}, so the local server gets the cut with its
// original images while a fallback sends the rewritten ones.
Copies copies_for(const AppState& state, const RouteDecision* decision) {
  const auto& pipeline = state.config.image_pipeline;
  if (!pipeline.enabled || !pipeline.rewrite || !state.images) return {};
  if (decision == nullptr || decision->action == RouteAction::Remote) return {true, false};
  // A fast-routed request may still fall back to the remote upstream with
  // the whole conversation.
  if (decision->action == RouteAction::FastLocal) return {true, pipeline.apply_local};
  // For the remaining actions the request itself is what the local server gets, so apply_local
  // alone decides.
  return {pipeline.apply_local, false};
}

// One request's rewrites: an image met twice (the cut repeats the
// conversation) is worked and counted once.
class UrlRewrites {
 public:
  // Keeps a reference to the rewriter owned through state.images, so that pointer must be set,
  // which copies_for checks, and must outlive this object.
  explicit UrlRewrites(const AppState& state)
      : rewriter_(*state.images), settings_(image_settings(state.config)),
        use_cache_(state.config.cache.image_hash_cache) {}

  // The memo is keyed by the URL as it came. An entry without a value means the image was tried
  // and left as it was, so it isn't tried again.
  boost::asio::awaitable<void> apply(std::string& url) {
    if (const auto done = done_.find(url); done != done_.end()) {
      if (done->second) url = *done->second;
      co_return;
    }
    // The rewrite overwrites url, so the key has to be copied first; otherwise the same image in
    // the cut would not be found.
    std::string original = url;
    const bool changed = co_await rewriter_.rewrite_data_url(url, settings_, use_cache_);
    done_.emplace(std::move(original), changed ? std::optional<std::string>(url) : std::nullopt);
  }

  // An image already rewritten elsewhere (the native body), for its twin.
  void remember(std::string original, std::optional<std::string> replacement) {
    // emplace keeps an existing entry, so for a repeated image the first result stands.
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

}  // namespace

// An existing rewriter is kept even when the config now turns rewriting off; copies_for tests the
// flags for each request, so it then goes unused.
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

// decision may be null: copies.cut is set only for a FastLocal decision, so the dereference below
// is never reached without one.
boost::asio::awaitable<void> shrink_chat_images(const AppState& state, types::ChatCompletionRequest& request,
                                                RouteDecision* decision) {
  const auto copies = copies_for(state, decision);
  if (!copies.request && !copies.cut) co_return;
  UrlRewrites rewrites(state);
  if (copies.request) co_await rewrites.apply(request.messages);
  if (copies.cut) co_await rewrites.apply(decision->cut);
}

boost::asio::awaitable<void> shrink_native_images(
    const AppState& state, std::string& native_body,
    const std::function<std::vector<dialect::NativeImage>(types::JsonValue&)>& find_images,
    types::ChatCompletionRequest& chat, RouteDecision& decision) {
  const auto copies = copies_for(state, &decision);
  if (!copies.request && !copies.cut) co_return;
  UrlRewrites rewrites(state);
  auto body = types::parse_json(native_body);
  bool body_changed = false;
  // A body that doesn't parse is left alone, but the chat messages are still rewritten below.
  if (body && copies.request && find_images) {
    // The found pointers are written through to change the parsed body, so it must stay in place
    // until it is serialized.
    for (const auto& found : find_images(*body)) {
      auto& data = *found.data;
      auto& media_type = *found.media_type;
      // Built before data and media_type are overwritten, since the chat copy is looked up by the
      // original URL.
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
  // Without a changed image the body keeps its exact original text instead of being serialized
  // again.
  if (body_changed) native_body = types::to_json(*body);
  if (copies.request) co_await rewrites.apply(chat.messages);
  if (copies.cut) co_await rewrites.apply(decision.cut);
}

}  // namespace qf
