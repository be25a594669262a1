#pragma once
// The store `cache.backend` names: the disk store under cache_dir, or the
// Redis store shared by several instances.

#include <memory>

#include "cache/store.hpp"
#include "config/config.hpp"

namespace qf::cache {

std::unique_ptr<Store> make_store(const CacheConfig& config);

// The Redis store for `config.redis_url` (one that fails open when the URL
// does not parse or the server cannot be reached).
std::unique_ptr<Store> make_redis_backed_store(const CacheConfig& config);

}  // namespace qf::cache
