/*
 * Finds or makes the connection a store uses on an event loop. connection() goes from the executor
 * to its execution context and on to the service instance there, which first drops connections of
 * retired stores and then searches its list; shutdown() closes whatever remains.
 */
#include "cache/redis_loops.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <algorithm>

namespace qf::cache {

boost::asio::execution_context::id RedisLoops::id;

RedisLoops::RedisLoops(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

std::shared_ptr<RedisConnection> RedisLoops::connection(const boost::asio::any_io_executor& executor,
                                                        const std::shared_ptr<RedisShared>& store) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  return boost::asio::use_service<RedisLoops>(context).find_or_add(executor, store);
}

std::shared_ptr<RedisConnection> RedisLoops::find_or_add(const boost::asio::any_io_executor& executor,
                                                         const std::shared_ptr<RedisShared>& store) {
  // Connections of stores destroyed since (a configuration reload) close here.
  std::erase_if(connections_, [](const auto& connection) {
    if (!connection->shared()->retired()) return false;
    // Erasing alone might not close it: a running attempt holds its own reference to the
    // connection.
    connection->close();
    return true;
  });
  for (const auto& connection : connections_) {
    // Stores are matched by pointer, so two with equal options still get separate connections.
    if (connection->shared() == store) return connection;
  }
  return connections_.emplace_back(std::make_shared<RedisConnection>(executor, store));
}

void RedisLoops::shutdown() {
  for (const auto& connection : connections_) connection->close();
  connections_.clear();
}

}  // namespace qf::cache
