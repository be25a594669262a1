/*
 * Builds HTTP/2 frames and header blocks as byte strings and sorts the server's frames into
 * per-stream records. The builders and send do not check that a sequence is valid, so broken or
 * unfinished ones pass as well. Input moves from read_some, which buffers it, to parse, which cuts
 * out whole frames, to on_frame, which updates the state tests look at. Nothing is read in the
 * background: that state advances only inside wait and poll. All header blocks go through one
 * inflater in order of arrival, because HPACK's dynamic table carries over between them.
 */
#include "http/h2_frame_client.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qf::net::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kPadded = 0x8;
constexpr std::uint8_t kPriorityFlag = 0x20;

// HPACK integer with an N-bit prefix (RFC 7541, section 5.1).
void put_integer(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
  // With 7 prefix bits `max` is 127. The value 100 fits in one byte, 0x64. For 300 the prefix is
  // filled with 0x7f and 173 remains, giving 0xad (low seven bits plus the continuation bit) and
  // then 0x01. Exactly 127 still needs a second byte, 0x00.
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  if (value < max) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(static_cast<char>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::uint32_t read32(std::string_view p) {
  std::uint32_t v = 0;
  // The cast to an unsigned byte stops values from 0x80 up from being sign-extended over the bytes
  // already gathered.
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(p[static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

// The nine-byte header holds a 24-bit length, type, flags and stream number, all big-endian; 300
// bytes of payload give the length 00 01 2c. The length has no room for payloads of 16 MiB or
// more.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto n = payload.size();
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((stream >> shift) & 0xff));
  out.append(payload);
  return out;
}

// The zero byte marks a literal field with a literal name that is not indexed, so the server's
// dynamic table stays as it was. The lengths leave the top bit clear, which means no Huffman
// coding.
std::string literal_fields(const std::vector<Field>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out.push_back(0);
    put_integer(out, 0, 7, name.size());
    out.append(name);
    put_integer(out, 0, 7, value.size());
    out.append(value);
  }
  return out;
}

// 0x40 marks a literal that the receiver also adds to its dynamic table. A later block can then
// name the field by index, 62 for the newest entry.
std::string indexed_literal(const Field& field) {
  std::string out;
  out.push_back(0x40);
  put_integer(out, 0, 7, field.first.size());
  out.append(field.first);
  put_integer(out, 0, 7, field.second.size());
  out.append(field.second);
  return out;
}

// A block one byte over kMaxFrame becomes a HEADERS frame without END_HEADERS and a one-byte
// CONTINUATION with it. END_STREAM goes on the first frame only, as CONTINUATION does not define
// it. The loop tests at its end so that an empty block still yields one frame.
std::string header_frames(std::uint32_t stream, std::string_view block, bool end_stream) {
  std::string out;
  bool first = true;
  do {
    const auto piece = block.substr(0, h2::kMaxFrame);
    block.remove_prefix(piece.size());
    std::uint8_t flags = block.empty() ? h2::kEndHeaders : 0;
    if (first && end_stream) flags |= h2::kEndStream;
    out += frame(first ? h2::kHeaders : h2::kContinuation, flags, stream, piece);
    first = false;
  } while (!block.empty());
  return out;
}

// Pseudo-header fields must come before regular ones, so callers append their own fields to this
// list.
std::vector<Field> request_fields(std::string_view method, std::string_view path) {
  return {{":method", std::string(method)}, {":scheme", "http"}, {":path", std::string(path)}, {":authority", "x"}};
}

std::string StreamSeen::status() const {
  const auto* s = header(":status");
  return s == nullptr ? std::string() : *s;
}

const std::string* StreamSeen::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

FrameClient::FrameClient(unsigned short port) {
  if (nghttp2_hd_inflate_new(&inflater_) != 0) throw std::runtime_error("inflater");
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
  // The preface must be the first bytes on the connection and a SETTINGS frame, which may be
  // empty, must follow it.
  send(std::string(kPreface) + frame(h2::kSettings, 0, 0, ""));
  // Acknowledged at once: later the acknowledgement could land inside a
  // frame or header block that a test leaves unfinished on purpose.
  if (!wait([this] { return settings_seen_; })) throw std::runtime_error("no SETTINGS from the server");
}

FrameClient::~FrameClient() {
  if (fd_ >= 0) ::close(fd_);
  nghttp2_hd_inflate_del(inflater_);
}

bool FrameClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // What the server sent before it closed may still be waiting to be read.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FrameClient::wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done() && !closed_ && read_some(deadline)) {
  }
  // Asked again because the last bytes read before a close or time-out may have met the condition.
  return done();
}

void FrameClient::poll(std::chrono::milliseconds limit) {
  // There is no condition to stop early, so with a connection that stays open this takes the whole
  // limit.
  const auto deadline = Clock::now() + limit;
  while (!closed_ && read_some(deadline)) {
  }
}

const StreamSeen* FrameClient::finished(std::uint32_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || (!it->second.ended && !it->second.reset)) return nullptr;
  return &it->second;
}

bool FrameClient::read_some(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  pollfd p{fd_, POLLIN, 0};
  // A deadline already past becomes a zero timeout, so input that is waiting is still taken.
  if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) return false;
  char buf[16384];
  const auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  in_.append(buf, static_cast<std::size_t>(n));
  parse();
  return true;
}

void FrameClient::parse() {
  std::size_t at = 0;
  while (in_.size() - at >= 9) {
    const std::string_view head(in_.data() + at, 9);
    const std::size_t length = (std::size_t{static_cast<std::uint8_t>(head[0])} << 16) |
                               (std::size_t{static_cast<std::uint8_t>(head[1])} << 8) |
                               static_cast<std::uint8_t>(head[2]);
    // An incomplete frame stays in `in_` until more bytes arrive. The payload views point into
    // that buffer, so it is trimmed only after the loop.
    if (in_.size() - at < 9 + length) break;
    const auto stream = read32(head.substr(5)) & 0x7fffffff;
    on_frame(static_cast<std::uint8_t>(head[3]), static_cast<std::uint8_t>(head[4]), stream,
             std::string_view(in_.data() + at + 9, length));
    at += 9 + length;
  }
  in_.erase(0, at);
}

void FrameClient::on_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  switch (type) {
    case h2::kSettings:
      // Only the server's own SETTINGS count and get an answer; its acknowledgement of ours must
      // not be acknowledged again.
      if ((flags & h2::kAck) == 0) {
        settings_seen_ = true;
        send(frame(h2::kSettings, h2::kAck, 0, ""));
      }
      break;
    case h2::kGoaway:
      // The first four bytes name the last stream handled; the error code follows them.
      goaway_ = read32(payload.substr(4));
      break;
    case h2::kRstStream:
      streams_[stream].reset = read32(payload);
      break;
    case h2::kWindowUpdate:
      if (stream == 0) {
        connection_credit_ += read32(payload) & 0x7fffffff;
      } else {
        streams_[stream].window_credit += read32(payload) & 0x7fffffff;
      }
      break;
    case h2::kData: {
      auto& seen = streams_[stream];
      ++seen.data_frames;
      if ((flags & kPadded) != 0) {
        const auto pad = static_cast<std::uint8_t>(payload[0]);
        // The first byte gives the padding length and the padding sits at the end: 10 bytes with a
        // pad of 3 leave 10 - 1 - 3 = 6 bytes of data.
        payload = payload.substr(1, payload.size() - 1 - pad);
      }
      seen.body.append(payload);
      if ((flags & h2::kEndStream) != 0) seen.ended = true;
      break;
    }
    case h2::kHeaders: {
      std::size_t pad = 0;
      if ((flags & kPadded) != 0) {
        pad = static_cast<std::uint8_t>(payload[0]);
        payload.remove_prefix(1);
      }
      // The priority fields, a four-byte dependency and a one-byte weight, come after the pad
      // length, so that byte has to be removed first.
      if ((flags & kPriorityFlag) != 0) payload.remove_prefix(5);
      payload.remove_suffix(pad);
      // One pending block is enough, since HTTP/2 allows no other frame between HEADERS and its
      // last CONTINUATION. The END_STREAM flag is kept as well, because it came with HEADERS but
      // takes effect only once the block is decoded.
      pending_block_.assign(payload);
      pending_stream_ = stream;
      pending_end_stream_ = (flags & h2::kEndStream) != 0;
      if ((flags & h2::kEndHeaders) != 0) decode_head(stream, pending_block_, pending_end_stream_);
      break;
    }
    case h2::kContinuation:
      pending_block_.append(payload);
      if ((flags & h2::kEndHeaders) != 0) decode_head(pending_stream_, pending_block_, pending_end_stream_);
      break;
    default:
      break;
  }
}

void FrameClient::decode_head(std::uint32_t stream, std::string_view block, bool end_stream) {
  auto& seen = streams_[stream];
  auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // Each call yields at most one field and reports how much it consumed; the last argument says
    // that the block is complete.
    const auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
    if (n < 0) throw std::runtime_error("bad header block from the server");
    in += n;
    left -= static_cast<std::size_t>(n);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) {
      // The name and value are copied because their memory belongs to the inflater. Trailers, a
      // later block of the same stream, join the same list.
      seen.headers.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                                std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
    }
    if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
      // This readies the inflater for the next header block while keeping its dynamic table.
      nghttp2_hd_inflate_end_headers(inflater_);
      break;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
  }
  if (end_stream) {
    seen.head_ended_stream = true;
    seen.ended = true;
  }
}

}  // namespace qf::net::test
