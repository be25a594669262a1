#pragma once
// An io_context running on a thread of its own, and a way for a test to run a
// coroutine there and wait for its result, bounded in time.
//
//   qf::test::IoThread io;
//   auto value = io.run([&]() -> boost::asio::awaitable<int> { co_return 42; });
//
// run() rethrows what the coroutine threw. When the time-out expires first,
// the coroutine is cancelled (its cancellation slot gets a terminal signal)
// and run() throws std::runtime_error.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <future>
#include <stdexcept>
#include <thread>

namespace qf::test {

class IoThread {
 public:
  IoThread() : work_(context_.get_executor()), thread_([this] { context_.run(); }) {}
  ~IoThread() {
    work_.reset();
    context_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return context_; }

  template <typename F>
  auto run(F make, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    using T = typename decltype(make())::value_type;
    boost::asio::cancellation_signal cancel;
    auto started = boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future);
    if constexpr (std::is_void_v<T>) {
      auto result = boost::asio::co_spawn(context_, std::move(make), started);
      wait(result, cancel, timeout);
      return result.get();
    } else {
      // co_spawn needs a default-constructible result: carry it in an optional.
      auto wrapped = [make = std::move(make)]() -> boost::asio::awaitable<std::optional<T>> {
        co_return std::optional<T>(co_await make());
      };
      auto result = boost::asio::co_spawn(context_, std::move(wrapped), started);
      wait(result, cancel, timeout);
      return std::move(*result.get());
    }
  }

 private:
  template <typename Future>
  void wait(Future& result, boost::asio::cancellation_signal& cancel, std::chrono::milliseconds timeout) {
    if (result.wait_for(timeout) == std::future_status::ready) return;
    boost::asio::post(context_, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
    // Give the cancelled coroutine a moment to unwind before `cancel` goes away.
    result.wait_for(std::chrono::seconds(5));
    throw std::runtime_error("coroutine did not finish in time");
  }

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace qf::test
