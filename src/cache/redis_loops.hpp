#pragma once
// The Redis connections of one event loop, one per store, kept as a service
// of the loop's io_context: they live exactly as long as the loop, so their
// sockets and timers are closed while the loop's reactor still exists, and
// the lookup needs no thread-local state that could outlive it.
//
// A loop is run by one thread (as every worker loop is); its connections are
// used from that thread only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

#include <memory>
#include <vector>

#include "cache/redis_connection.hpp"
#include "cache/redis_shared.hpp"

namespace qf::cache {

class RedisLoops final : public boost::asio::execution_context::service {
 public:
  using key_type = RedisLoops;
  static boost::asio::execution_context::id id;

  explicit RedisLoops(boost::asio::execution_context& context);

  // This store's connection on the loop behind `executor`, made on first use.
  static std::shared_ptr<RedisConnection> connection(const boost::asio::any_io_executor& executor,
                                                     const std::shared_ptr<RedisShared>& store);

 private:
  std::shared_ptr<RedisConnection> find_or_add(const boost::asio::any_io_executor& executor,
                                               const std::shared_ptr<RedisShared>& store);
  void shutdown() override;

  // A handful at most: one per store that was ever used on this loop.
  std::vector<std::shared_ptr<RedisConnection>> connections_;
};

}  // namespace qf::cache
