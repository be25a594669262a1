#pragma once
// Where the image stage meets the request paths: which copies of a request
// get their base64 images shrunk (image_pipeline.enabled and .rewrite; the
// remote copy always, the local one with .apply_local), one call per route.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "dialect/chat_routing.hpp"
#include "image/image_rewriter.hpp"
#include "proxy/app_state.hpp"
#include "routing/route_decision.hpp"
#include "types/chat.hpp"

namespace qf {

// The rewriter a state built from `config` uses: `current` carried over
// (its cache and figures survive a reload), a new one when rewriting is on
// and there is none yet.
std::shared_ptr<images::ImageRewriter> image_rewriter_for(const Config& config,
                                                          std::shared_ptr<images::ImageRewriter> current);

// The settings the configuration asks for.
images::ImageSettings image_settings(const Config& config);

// The chat request's data-URL images, before it is carried out as `decision`
// says (none: a bypass, which goes remote). URLs elsewhere stay as sent.
boost::asio::awaitable<void> shrink_chat_images(const AppState& state, types::ChatCompletionRequest& request,
                                                RouteDecision* decision);

// A dialect's base64 images in the client's body (sent natively), as
// `find_images` finds them, and the same images in its chat translation.
boost::asio::awaitable<void> shrink_native_images(
    const AppState& state, std::string& native_body,
    const std::function<std::vector<dialect::NativeImage>(types::JsonValue&)>& find_images,
    types::ChatCompletionRequest& chat, RouteDecision& decision);

}  // namespace qf
