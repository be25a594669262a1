/*
 * Packs a Messages request for an upstream that takes the protocol directly, and finds the base64
 * images in such a body. `native_remote` bundles the body, path and headers with the error
 * converters and the image finder as callbacks, so the routing can call them without knowing the
 * format. The image finder changes nothing itself and passes over parts of an unexpected shape.
 */
#include "anthropic/native.hpp"

#include "anthropic/errors.hpp"
#include "http/forwarded_headers.hpp"

namespace qf::anthropic {
namespace {

constexpr std::string_view kVersionHeader = "anthropic-version";
constexpr std::string_view kDefaultVersion = "2023-06-01";
constexpr std::string_view kMessagesKey = "messages";
constexpr std::string_view kContentKey = "content";
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kSourceKey = "source";
constexpr std::string_view kMediaTypeKey = "media_type";
constexpr std::string_view kDataKey = "data";
constexpr std::string_view kImageType = "image";
constexpr std::string_view kBase64Type = "base64";

// Returns a pointer into the object, not a copy, so that callers can reach the value in place;
// null when the key is absent.
types::JsonValue* member(types::JsonObject& object, std::string_view key) {
  const auto found = object.find(std::string(key));
  return found == object.end() ? nullptr : &found->second;
}

std::string* text_of(types::JsonObject& object, std::string_view key) {
  auto* value = member(object, key);
  return value == nullptr ? nullptr : std::get_if<std::string>(&value->v);
}

}  // namespace

dialect::NativeRemote native_remote(std::string body, const net::Headers& request_headers, std::string_view suffix) {
  dialect::NativeRemote native;
  native.api = kAnthropicApi;
  native.path = suffix;
  native.body = std::move(body);
  // Hop-by-hop headers such as Connection concern the client's own connection and are not passed
  // on.
  native.client_headers = net::end_to_end_headers(request_headers);
  native.key_header = kApiKeyHeader;
  // Kept apart from the client's headers, so a version the client sent isn't overwritten here.
  native.default_headers.push_back({std::string(kVersionHeader), std::string(kDefaultVersion)});
  native.error_answer = messages_error_of_answer;
  native.failure_answer = messages_error_of;
  native.images = base64_images;
  return native;
}

std::vector<dialect::NativeImage> base64_images(types::JsonValue& body) {
  std::vector<dialect::NativeImage> images;
  // The results point into `body`: it must outlive them, and its arrays must not be resized while
  // they are in use.
  auto* root = std::get_if<types::JsonObject>(&body.v);
  auto* messages = root == nullptr ? nullptr : member(*root, kMessagesKey);
  auto* list = messages == nullptr ? nullptr : std::get_if<types::JsonArray>(&messages->v);
  if (list == nullptr) return images;
  for (auto& message : *list) {
    auto* object = std::get_if<types::JsonObject>(&message.v);
    auto* content = object == nullptr ? nullptr : member(*object, kContentKey);
    auto* blocks = content == nullptr ? nullptr : std::get_if<types::JsonArray>(&content->v);
    // Content given as a plain string has no blocks to search.
    if (blocks == nullptr) continue;
    for (auto& block : *blocks) {
      auto* fields = std::get_if<types::JsonObject>(&block.v);
      if (fields == nullptr) continue;
      const auto* type = text_of(*fields, kTypeKey);
      auto* source = member(*fields, kSourceKey);
      auto* source_fields = source == nullptr ? nullptr : std::get_if<types::JsonObject>(&source->v);
      if (type == nullptr || *type != kImageType || source_fields == nullptr) continue;
      const auto* source_type = text_of(*source_fields, kTypeKey);
      auto* data = text_of(*source_fields, kDataKey);
      auto* media_type = text_of(*source_fields, kMediaTypeKey);
      // An image whose source is of another type, such as a URL, is left out. Both strings must be
      // present, so neither pointer in a result is null.
      if (source_type != nullptr && *source_type == kBase64Type && data != nullptr && media_type != nullptr) {
        images.push_back({media_type, data});
      }
    }
  }
  return images;
}

}  // namespace qf::anthropic
