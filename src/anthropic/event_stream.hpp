#pragma once
// A streamed chat answer turned into Messages events: a pure translator fed
// one chunk at a time, and the body stream that feeds it from the relay.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dialect/chunk_stream.hpp"
#include "http/http_message.hpp"
#include "types/json_value.hpp"

namespace qf::anthropic {

inline constexpr std::string_view kApiErrorType = "api_error";
inline constexpr std::string_view kOverloadedErrorType = "overloaded_error";

// message_start, then per block content_block_start → deltas →
// content_block_stop (a new block whenever the stream switches between text
// and each tool call), then message_delta and message_stop.
class MessagesEventWriter {
 public:
  MessagesEventWriter(std::string model, std::uint64_t input_estimate);

  // One chat completion chunk (the JSON of a "data:" line).
  void on_chunk(const types::JsonValue& chunk, std::string& out);
  // The upstream finished: closes the open block and the message.
  void finish(std::string& out);
  // The upstream failed after the head: an error event ends the stream.
  void fail(std::string_view type, std::string_view message, std::string& out);
  // The upstream's transfer broke after the head: an api_error event.
  void broken(std::string& out);
  bool finished() const { return finished_; }
  // Whether the upstream itself sent an error inside its stream.
  bool upstream_error() const { return upstream_error_; }

 private:
  enum class Open { None, Text, Tool };

  void start(const types::JsonValue* chunk, std::string& out);
  void on_text(std::string_view text, std::string& out);
  void on_tool_call(const types::JsonValue& call, std::string& out);
  void on_usage(const types::JsonValue& usage);
  void close_block(std::string& out);

  std::string model_;
  std::uint64_t input_estimate_;
  bool started_ = false;
  bool finished_ = false;
  Open open_ = Open::None;
  std::size_t next_index_ = 0;
  std::uint64_t open_tool_ = 0;         // the chunk's tool call index of the open tool block
  std::optional<std::uint64_t> last_tool_;  // highest tool call index opened so far
  bool saw_tool_ = false;
  bool upstream_error_ = false;
  std::string finish_reason_;
  std::optional<std::uint64_t> input_tokens_;
  std::optional<std::uint64_t> output_tokens_;
  std::uint64_t output_bytes_ = 0;
};

// The relayed chat event stream told as Messages events.
using MessagesStream = dialect::ChunkStream<MessagesEventWriter>;

}  // namespace qf::anthropic
