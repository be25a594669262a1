/*
 * Keeps image outcomes up to a byte limit and drops the least recently used first. order_ holds
 * the entries, newest in front, and index_ maps each key to its place there; both change together
 * with bytes_ under mutex_.
 */
#include "image/result_cache.hpp"

#include <openssl/sha.h>

namespace qf::images {
namespace {

// What an entry costs beyond its image: key, node and bookkeeping.
constexpr std::size_t kEntryOverhead = 256;

}  // namespace

std::string ResultCache::key_of(std::string_view original, const ImageSettings& settings) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(original.data()), original.size(), digest);
  std::string key(reinterpret_cast<const char*>(digest), sizeof digest);
  const auto append = [&key](auto value) { key.append(reinterpret_cast<const char*>(&value), sizeof value); };
  // Appended field by field, so no padding bytes enter the key. A new setting that affects the
  // outcome must be added here, or stale results would match.
  append(settings.max_dimension);
  append(settings.jpeg_quality);
  append(settings.strip_metadata);
  append(settings.max_pixels);
  return key;
}

SharedOutcome ResultCache::find(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  // Splicing moves the node without invalidating the iterator in index_.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->outcome;
}

void ResultCache::insert(const std::string& key, SharedOutcome outcome) {
  const std::size_t size = outcome->bytes.size() + outcome->media_type.size() + kEntryOverhead;
  if (size > max_bytes_) return;
  std::lock_guard lock(mutex_);
  // Replacing an entry first takes its size off, or bytes_ would count the key twice.
  if (const auto found = index_.find(key); found != index_.end()) {
    bytes_ -= found->second->bytes;
    order_.erase(found->second);
    index_.erase(found);
  }
  order_.push_front(Entry{key, std::move(outcome), size});
  index_.emplace(key, order_.begin());
  bytes_ += size;
  evict_locked();
}

void ResultCache::evict_locked() {
  while (bytes_ > max_bytes_ && !order_.empty()) {
    auto& last = order_.back();
    bytes_ -= last.bytes;
    // The key lives in the list node, so the index entry goes first.
    index_.erase(last.key);
    order_.pop_back();
  }
}

std::size_t ResultCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t ResultCache::entries() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

}  // namespace qf::images
