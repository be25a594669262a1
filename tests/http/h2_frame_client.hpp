#pragma once
// A blocking h2c client that writes hand-built frames on a loopback socket
// and records what the server sent back, stream by stream: for requests no
// ordinary client would send (huge header lists, stalled frames, trickled
// bodies). Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_hd_inflater;

namespace qf::net::test {

using Field = std::pair<std::string, std::string>;

// Frame types and flags of RFC 9113.
namespace h2 {
inline constexpr std::uint8_t kData = 0x0;
inline constexpr std::uint8_t kHeaders = 0x1;
inline constexpr std::uint8_t kPriority = 0x2;
inline constexpr std::uint8_t kRstStream = 0x3;
inline constexpr std::uint8_t kSettings = 0x4;
inline constexpr std::uint8_t kPing = 0x6;
inline constexpr std::uint8_t kGoaway = 0x7;
inline constexpr std::uint8_t kWindowUpdate = 0x8;
inline constexpr std::uint8_t kContinuation = 0x9;
inline constexpr std::uint8_t kEndStream = 0x1;
inline constexpr std::uint8_t kAck = 0x1;
inline constexpr std::uint8_t kEndHeaders = 0x4;
inline constexpr std::uint32_t kNoError = 0x0;
inline constexpr std::uint32_t kCancel = 0x8;
inline constexpr std::size_t kMaxFrame = 16384;
}  // namespace h2

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
// HPACK literal fields without indexing: the server's table is left alone.
std::string literal_fields(const std::vector<Field>& fields);
// An HPACK literal field with incremental indexing: it becomes entry 62 of
// the server's dynamic table (byte 0xbe references it).
std::string indexed_literal(const Field& field);
// A header block as HEADERS plus CONTINUATION frames of at most 16 KiB.
std::string header_frames(std::uint32_t stream, std::string_view block, bool end_stream);
// The pseudo-header fields of a request.
std::vector<Field> request_fields(std::string_view method, std::string_view path);

struct StreamSeen {
  std::vector<Field> headers;  // the response head, as decoded
  bool head_ended_stream = false;
  std::size_t data_frames = 0;
  std::string body;
  bool ended = false;                  // END_STREAM arrived
  std::optional<std::uint32_t> reset;  // RST_STREAM error code
  std::uint64_t window_credit = 0;     // WINDOW_UPDATE increments for the stream
  std::string status() const;
  const std::string* header(std::string_view name) const;
};

class FrameClient {
 public:
  // Connects, sends the preface and an empty SETTINGS frame, and
  // acknowledges the server's SETTINGS.
  explicit FrameClient(unsigned short port);
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  // False once the server closed the connection (closed() tells it once
  // everything the server sent was read).
  bool send(std::string_view bytes);
  // Reads and records frames until `done` holds, the connection closes or
  // `limit` passes; returns `done()`.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Reads whatever is there within `limit` (zero: only what already arrived).
  void poll(std::chrono::milliseconds limit = std::chrono::milliseconds(0));
  // The stream's answer once it ended or was reset, or nothing.
  const StreamSeen* finished(std::uint32_t stream);

  bool closed() const { return closed_; }
  std::optional<std::uint32_t> goaway() const { return goaway_; }
  // WINDOW_UPDATE increments for the connection.
  std::uint64_t connection_credit() const { return connection_credit_; }
  std::map<std::uint32_t, StreamSeen>& streams() { return streams_; }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline);
  void parse();
  void on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
  void decode_head(std::uint32_t stream, std::string_view block, bool end_stream);

  int fd_ = -1;
  bool closed_ = false;
  bool settings_seen_ = false;
  std::string in_;
  std::map<std::uint32_t, StreamSeen> streams_;
  std::optional<std::uint32_t> goaway_;
  std::uint64_t connection_credit_ = 0;
  nghttp2_hd_inflater* inflater_ = nullptr;
  // A response head spread over CONTINUATION frames.
  std::string pending_block_;
  std::uint32_t pending_stream_ = 0;
  bool pending_end_stream_ = false;
};

}  // namespace qf::net::test
