#pragma once
// A write that does not go round the event loop when the socket takes the
// bytes at once. Asio posts the completion of an operation that finished at
// once, so the coroutine would go on only after another reactor turn (an
// epoll_wait); a small answer or request almost always fits the socket's
// buffer.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include <cstddef>
#include <tuple>

namespace qf::net {

// Writes `buffers` whole: what the socket takes now directly, the rest
// through `stream` (the socket or a wrapper of it). The socket must be in
// non-blocking mode (socket.non_blocking(true)), or this could block.
template <class AsyncStream, class ConstBuffers>
boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> write_at_once(
    AsyncStream& stream, boost::asio::ip::tcp::socket& socket, const ConstBuffers& buffers) {
  boost::system::error_code ec;
  const std::size_t total = boost::asio::buffer_size(buffers);
  const std::size_t now = total == 0 ? 0 : socket.write_some(buffers, ec);
  if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) co_return std::tuple(ec, now);
  if (now == total) co_return std::tuple(boost::system::error_code(), now);
  boost::beast::buffers_suffix<ConstBuffers> rest(buffers);
  rest.consume(now);
  auto [later_ec, later] =
      co_await boost::asio::async_write(stream, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::tuple(later_ec, now + later);
}

}  // namespace qf::net
