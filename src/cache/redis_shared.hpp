#pragma once
// What the worker loops' connections of one Redis store share: the options,
// the count of failed lookups and writes, and the once-a-minute warning.
// Connections hold it by shared pointer, so it outlives the store object
// while a loop still has a connection to close.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "cache/failure_log.hpp"
#include "cache/redis_options.hpp"

namespace qf::cache {

class RedisShared {
 public:
  explicit RedisShared(RedisOptions options) : options_(std::move(options)) {}

  const RedisOptions& options() const { return options_; }

  // Counts one failed get or put and logs the reason, at most once a minute
  // (the reason never holds key or value bytes). Any thread.
  void failed(std::string_view reason);
  std::uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }

  // Set when the store is destroyed; each loop closes its connection when it
  // next looks one up.
  void retire() { retired_.store(true, std::memory_order_relaxed); }
  bool retired() const { return retired_.load(std::memory_order_relaxed); }

 private:
  const RedisOptions options_;
  std::atomic<std::uint64_t> errors_{0};
  // Shared by every loop's connection: one line a minute for the store, not
  // one per loop.
  FailureLog log_;
  std::atomic<bool> retired_{false};
};

}  // namespace qf::cache
