#pragma once
// What an h2c connection allows a client: time-outs, header list bounds and
// the memory its unfinished request bodies may hold, given to the session so
// that tests can use small values, and the frame boundary tracking that tells
// a stalled frame from a quiet connection.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "http/connection.hpp"

namespace qf::net::detail {

// What every field adds to the header list size besides its name and value
// (RFC 7541, section 4.1).
inline constexpr std::size_t kHeaderFieldOverhead = 32;
// A header list refused for its size is still decoded to the end of its
// block (the compression state is the connection's) so that it can be
// answered 431; past this many times the limit it is reset instead and the
// rest of its block is only decompressed. Every decoded field costs work,
// and a few octets of the block can reference a large indexed field.
inline constexpr std::size_t kRefusedListSlack = 2;
// Refused header lists after which a connection is taken for an attack and
// ended with ENHANCE_YOUR_CALM. Ordinary clients stay far below.
inline constexpr std::size_t kHeaderViolations = 10;

struct Http2Limits {
  // From the first byte of a frame, or of a header block spread over
  // CONTINUATION frames, to its last byte.
  std::chrono::steady_clock::duration header_timeout = kHeaderTimeout;
  // From the end of a request's header block to the end of its body.
  std::chrono::steady_clock::duration body_timeout = kBodyTimeout;
  // Frames that open or advance no stream (PING, SETTINGS, WINDOW_UPDATE,
  // PRIORITY) leave it running.
  std::chrono::steady_clock::duration idle_timeout = kIdleTimeout;
  // A write to the socket, or an answer's bytes held back by the client's
  // flow control, making no progress.
  std::chrono::steady_clock::duration write_timeout = kWriteTimeout;
  std::size_t header_list_size = kHeaderLimit;  // counted as RFC 7541 counts it
  std::size_t header_fields = kMaxHeaderFields;
  std::size_t header_violations = kHeaderViolations;
  std::size_t body_budget = kHttp2BodyBudget;
};

// `buffer` holds every byte read so far, the client preface included.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, ReadBuffer buffer,
                                         std::shared_ptr<const RouterSlot> routes, Http2Limits limits);
// The same with one fixed router.
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, ReadBuffer buffer,
                                         std::shared_ptr<const Router> router, Http2Limits limits);

// Follows frame boundaries in what a client sent (the preface first), to tell
// whether it stopped in the middle of a frame or of a header block. The
// session itself rejects malformed frames; this only counts lengths.
class FrameBoundaries {
 public:
  static constexpr std::size_t kPrefaceSize = 24;

  // Whether something was begun and not finished: the preface, a frame, or a
  // header block still waiting for its END_HEADERS.
  bool unfinished() const {
    return (preface_left_ > 0 && preface_left_ < kPrefaceSize) || head_fill_ > 0 || payload_left_ > 0 ||
           in_header_block_;
  }

  // True when the preface, a frame outside a header block or a whole header
  // block ended within these bytes.
  bool feed(const std::uint8_t* data, std::size_t size) {
    bool ended = false;
    while (size > 0) {
      std::size_t take = 0;
      if (preface_left_ > 0) {
        take = std::min(size, preface_left_);
        preface_left_ -= take;
        ended = ended || preface_left_ == 0;
      } else if (payload_left_ > 0) {
        take = std::min(size, payload_left_);
        payload_left_ -= take;
        ended = ended || (payload_left_ == 0 && !in_header_block_);
      } else {
        take = std::min(size, head_.size() - head_fill_);
        std::copy(data, data + take, head_.begin() + static_cast<std::ptrdiff_t>(head_fill_));
        head_fill_ += take;
        if (head_fill_ == head_.size()) ended = start_frame() || ended;
      }
      data += take;
      size -= take;
    }
    return ended;
  }

 private:
  static constexpr std::uint8_t kHeaders = 0x1;
  static constexpr std::uint8_t kPushPromise = 0x5;
  static constexpr std::uint8_t kContinuation = 0x9;
  static constexpr std::uint8_t kEndHeaders = 0x4;

  // A frame header is complete; true when the frame, having no payload,
  // ended with it.
  bool start_frame() {
    head_fill_ = 0;
    payload_left_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
    const auto type = head_[3];
    if (type == kHeaders || type == kPushPromise || type == kContinuation) {
      in_header_block_ = (head_[4] & kEndHeaders) == 0;
    }
    return payload_left_ == 0 && !in_header_block_;
  }

  std::size_t preface_left_ = kPrefaceSize;
  std::array<std::uint8_t, 9> head_{};
  std::size_t head_fill_ = 0;
  std::size_t payload_left_ = 0;
  bool in_header_block_ = false;
};

}  // namespace qf::net::detail
