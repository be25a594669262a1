#pragma once
// Results of earlier rewrites, keyed by the SHA-256 of the original bytes and
// the settings, bounded in bytes and evicting the least recently used. Agents
// send their whole history again on every turn: each image is worked once.
// Shared by every worker thread; the lock is held only around the map.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "image/image_codec.hpp"

namespace qf::images {

using SharedOutcome = std::shared_ptr<const ImageOutcome>;

class ResultCache {
 public:
  explicit ResultCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  static std::string key_of(std::string_view original, const ImageSettings& settings);

  SharedOutcome find(const std::string& key);
  void insert(const std::string& key, SharedOutcome outcome);

  std::size_t bytes() const;
  std::size_t entries() const;

 private:
  struct Entry {
    std::string key;
    SharedOutcome outcome;
    std::size_t bytes = 0;
  };
  void evict_locked();

  std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

}  // namespace qf::images
