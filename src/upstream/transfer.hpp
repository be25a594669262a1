#pragma once
// One exchange on one curl easy handle: the request as configured, the
// response head as it arrives, a small body buffer that pauses the transfer
// while nobody pulls, and the one coroutine waiting for any of it.

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <string>

#include "upstream/http_client.hpp"

namespace qf::client {

class Engine;

class Transfer {
 public:
  // While this many body bytes wait to be pulled, the transfer is paused.
  static constexpr std::size_t kMaxBuffered = 64 * 1024;

  Transfer(std::shared_ptr<Engine> engine, const Settings& settings, Request request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // "https://host:port" of a TLS upstream, else empty.
  const std::string& tls_origin() const { return tls_origin_; }
  // Admitted by the engine's OriginGate; a probe opens the connection others wait for.
  void set_admitted(bool probe) {
    admitted_ = true;
    probe_ = probe;
  }

  // Configures the easy handle and hands it to the engine.
  std::optional<Failure> start();

  bool head_done() const { return head_done_; }
  bool finished() const { return finished_; }
  bool succeeded() const { return finished_ && result_ == CURLE_OK; }
  bool has_body_bytes() const { return !buffer_.empty(); }
  unsigned status() const { return status_; }
  const net::Headers& headers() const { return headers_; }
  void drop_headers() { net::Headers().swap(headers_); }

  // Everything buffered so far; resumes a paused transfer.
  std::string take_body_bytes();
  // Stops the exchange now: its connection is closed unless it was complete.
  void drop();
  // The failure of a finished, unsuccessful transfer.
  Failure failure() const;

  // Completes on the next event (head complete, body bytes, end) or with
  // operation_aborted when the awaiting operation is cancelled.
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          waiter_.emplace(std::move(handler));
          // The type-erased handler puts its own cancellation state between
          // the caller's slot and us: listen on that one.
          auto slot = boost::asio::get_associated_cancellation_slot(*waiter_);
          if (slot.is_connected()) {
            slot.assign([this](boost::asio::cancellation_type) { wake(boost::asio::error::operation_aborted); });
            slot_ = slot;
          }
        },
        token);
  }

  // Called by the engine.
  CURL* easy() const { return easy_; }
  void on_done(CURLcode result);
  void set_in_multi(bool value) { in_multi_ = value; }
  // The pending waiter, detached, for an engine going away.
  using Waiter = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  std::optional<Waiter> take_waiter();
  bool in_multi() const { return in_multi_; }

 private:
  static size_t on_header(char* data, size_t size, size_t count, void* self);
  static size_t on_write(char* data, size_t size, size_t count, void* self);
  static int on_prereq(void* self, char*, char*, int, int);

  void header_line(std::string_view line);
  void release_sent_body();
  void leave_gate();
  void wake(boost::system::error_code ec = {});
  curl_slist* build_header_list();

  std::shared_ptr<Engine> engine_;
  Settings settings_;
  Request request_;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  char error_buffer_[CURL_ERROR_SIZE] = {};

  bool connected_ = false;  // a connection was ready (new or reused)
  std::string tls_origin_;
  bool admitted_ = false;
  bool probe_ = false;
  bool head_done_ = false;
  bool finished_ = false;
  bool paused_ = false;
  bool in_multi_ = false;
  bool dropped_ = false;
  CURLcode result_ = CURLE_OK;
  long os_error_ = 0;
  unsigned status_ = 0;
  net::Headers headers_;
  std::string buffer_;

  std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> waiter_;
  boost::asio::cancellation_slot slot_;
};

}  // namespace qf::client
