// A listener destroyed while its accept is pending, with or without served
// connections, releases everything in an order that touches nothing freed
// (the sanitizer build of this suite checks the order).
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "http/listener.hpp"
#include "http/router.hpp"

namespace qf::net {
namespace {

TEST(ListenerLifetime, DestroyedWithAPendingAccept) {
  for (const bool connect_first : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      auto listener = std::make_unique<Listener>(std::make_shared<Router>(), 2);
      ASSERT_FALSE(listener->bind({boost::asio::ip::make_address("127.0.0.1"), 0}));
      listener->start();
      if (connect_first) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect(listener->local_endpoint());
      }
      listener.reset();
    }
  }
}

}  // namespace
}  // namespace qf::net
