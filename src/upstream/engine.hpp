#pragma once
// One libcurl multi handle (one connection pool) per io_context, driven by
// that context's reactor: curl tells which sockets to watch and when to time
// out, Asio waits and calls curl back. Lives as a service of the io_context so
// that it is torn down with it.

#include <curl/curl.h>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "upstream/origin_gate.hpp"

namespace qf::client {

class Transfer;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(boost::asio::io_context& ioc);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The engine of the io_context, created on first use.
  static std::shared_ptr<Engine> of(boost::asio::io_context& ioc);

  boost::asio::io_context& context() { return ioc_; }
  bool is_shut_down() const { return multi_ == nullptr; }

  // Adds a configured easy handle; its completion is reported to the transfer.
  CURLMcode add(Transfer& transfer, std::chrono::seconds idle_timeout);
  // Removes it (closing its connection if unfinished). Safe after shutdown.
  void remove(Transfer& transfer);

  // An easy handle for a new transfer: a reset one from the free list, or new.
  CURL* acquire_easy();
  // Takes back a handle that is out of the multi handle; a few are kept for
  // reuse (reset, so nothing of the last request leaks into the next).
  void release_easy(CURL* easy);

  // The URL parsed once for all transfers of this loop (curl would parse it
  // for every transfer), or null when it is not cached: curl then parses it
  // as usual and reports what is wrong with it.
  CURLU* parsed_url(const std::string& url);

  // Admission of transfers to TLS upstreams, for sharing HTTP/2 connections.
  OriginGate& gate() { return gate_; }

  // Called by the owning service when the io_context goes away.
  void shutdown();

  // Socket ownership callbacks, installed on every easy handle.
  static curl_socket_t open_socket(void* engine, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* engine, curl_socket_t fd);

 private:
  struct Socket;
  using SocketPtr = std::shared_ptr<Socket>;

  CURLM* make_multi();
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* engine, void* socket);
  static int on_timer(CURLM* multi, long timeout_ms, void* engine);

  void arm(const SocketPtr& socket);
  void arm_direction(const SocketPtr& socket, int direction);
  void on_ready(const SocketPtr& socket, int direction, boost::system::error_code ec);
  void on_timeout();
  void arm_timer(std::chrono::steady_clock::time_point when);
  void on_timer_fired(std::uint64_t generation);
  void collect_finished();
  void start_idle_timer();
  void on_idle();
  void forget_sockets();
  void free_easy_handles();

  boost::asio::io_context& ioc_;
  OriginGate gate_{ioc_};
  CURLM* multi_ = nullptr;
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<boost::asio::steady_timer> idle_timer_;
  std::unordered_map<curl_socket_t, SocketPtr> sockets_;
  std::unordered_set<Transfer*> active_;
  std::vector<CURL*> free_easy_;
  std::unordered_map<std::string, CURLU*> parsed_urls_;
  std::chrono::seconds idle_timeout_{30};
  // Re-programming the loop's timer costs a system call, and curl moves its
  // deadline on nearly every call: the timer is only moved earlier, and a
  // wake-up before curl's deadline re-arms for the rest.
  std::optional<std::chrono::steady_clock::time_point> timer_want_;
  std::optional<std::chrono::steady_clock::time_point> timer_armed_;
  std::uint64_t timer_generation_ = 0;
  bool idle_armed_ = false;
  bool adding_ = false;   // inside curl_multi_add_handle
  bool due_now_ = false;  // curl asked to be driven at once meanwhile
  std::chrono::steady_clock::time_point last_active_;
};

}  // namespace qf::client
