// The event-stream tap fed an upstream body in arbitrary chunk splits: the
// bytes relayed to the client equal the upstream's, whatever the split.
// Input: one byte n, then n split lengths (1..255 each, reused in turn), then
// the body.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/sse_tap.hpp"

namespace {

// Plays the upstream: hands out prepared chunks in order and never fails. next_chunk() and
// read_all() share the cursor next_, so read_all() returns only what has not been handed out yet.
class SplitResponse final : public qf::client::Response {
 public:
  explicit SplitResponse(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  unsigned status() const override { return 200; }
  const qf::net::Headers& headers() const override { return headers_; }
  void drop_headers() override { qf::net::Headers().swap(headers_); }
  boost::asio::awaitable<qf::Expected<std::optional<std::string>, qf::client::Failure>> next_chunk() override {
    // The end is a successful result holding an empty optional, not a Failure, and further calls
    // repeat it.
    if (next_ == chunks_.size()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(chunks_[next_++]);
  }
  boost::asio::awaitable<qf::Expected<std::string, qf::client::Failure>> read_all() override {
    std::string all;
    for (; next_ < chunks_.size(); ++next_) all += chunks_[next_];
    co_return all;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  qf::net::Headers headers_;
};

// Cuts body into chunks, cycling through lengths: "abcdef" with lengths 1 and 2 gives "a", "bc",
// "d", "ef". Without lengths the whole body is one chunk.
std::vector<std::string> split(std::string_view body, std::string_view lengths) {
  std::vector<std::string> chunks;
  std::size_t turn = 0;
  while (!body.empty()) {
    std::size_t length = lengths.empty() ? body.size() : static_cast<unsigned char>(lengths[turn++ % lengths.size()]);
    // A zero length would consume nothing and the loop would not end.
    if (length == 0) length = 1;
    chunks.emplace_back(body.substr(0, length));
    // substr() clamps to what is left, but remove_prefix() beyond the end is undefined.
    body.remove_prefix(std::min(length, body.size()));
  }
  return chunks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  // The remainder keeps the list to 15 lengths at most, and the cap keeps it inside the input: a
  // first byte of 18 asks for 2 lengths, but gets 1 if only one byte follows.
  const std::size_t count = std::min<std::size_t>(static_cast<unsigned char>(input[0]) % 16, input.size() - 1);
  const std::string_view lengths = input.substr(1, count);
  const std::string_view body = input.substr(1 + count);

  auto stats = std::make_shared<qf::SharedStats>();
  qf::SseTapStream tap(std::make_unique<SplitResponse>(split(body, lengths)), stats, "model", false, std::nullopt);
  std::string relayed;
  bool ended = false;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    // Chunks are never empty, so a body of 3 bytes has at most 3 of them; the bound allows 5
    // calls, enough for the end as well. A tap that goes on past that leaves ended false and fails
    // the check below.
    for (std::size_t guard = 0; guard <= body.size() + 1; ++guard) {
      auto piece = co_await tap.next();
      if (piece.kind != qf::net::BodyPiece::Kind::Data) {
        ended = piece.kind == qf::net::BodyPiece::Kind::End;
        co_return;
      }
      relayed += piece.data;
    }
  }, boost::asio::detached);
  // Returns once the coroutine is done, so its references to these locals stay valid. An exception
  // is discarded by detached, but then ended is still false.
  io.run();
  if (!ended || relayed != body || tap.bytes() != body.size()) {
    std::fprintf(stderr, "relayed %zu of %zu bytes (ended=%d)\n", relayed.size(), body.size(), ended);
    std::abort();
  }
  return 0;
}
