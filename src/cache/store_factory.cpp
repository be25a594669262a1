/*
 * Builds the configured store, with disk as the result for anything but Redis.
 */
#include "cache/store_factory.hpp"

#include "cache/disk_store.hpp"

namespace qf::cache {
namespace {

constexpr std::uint64_t kBytesPerMb = 1024 * 1024;

}  // namespace

std::unique_ptr<Store> make_store(const CacheConfig& config) {
  switch (config.backend) {
    case CacheBackend::Redis:
      return make_redis_backed_store(config);
    case CacheBackend::Disk:
      break;
  }
  // The constant is 64-bit, so 4096 MB becomes 4294967296 bytes without 32-bit wrap.
  return std::make_unique<DiskStore>(DiskOptions{config.cache_dir, config.max_size_mb * kBytesPerMb});
}

}  // namespace qf::cache
