#pragma once
// A listener on a kernel-chosen loopback port with routes that expose what
// happened inside them (started, cancelled, pulled, destroyed) to the tests.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http/listener.hpp"

namespace qf::net::test {

struct Probes {
  std::atomic<bool> slow_started{false};
  std::atomic<bool> slow_cancelled{false};
  std::atomic<bool> gate{false};            // lets /stream send its second chunk
  std::atomic<int> endless_pulls{0};
  std::atomic<bool> endless_destroyed{false};
  std::atomic<bool> hang_destroyed{false};
  std::atomic<int> pair_arrivals{0};
  std::atomic<int> unsent_pulls{0};         // pieces pulled from the stream of a 304
  std::atomic<bool> unsent_destroyed{false};
};

class TestServer {
 public:
  TestServer();
  ~TestServer();
  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const;
  Probes& probes() { return *probes_; }

 private:
  std::shared_ptr<Probes> probes_;
  std::unique_ptr<Listener> listener_;
  unsigned short port_ = 0;
};

// Polls `condition` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Waits until `counter` stops changing for a while; false if it never settles.
bool settles(const std::atomic<int>& counter, std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace qf::net::test
