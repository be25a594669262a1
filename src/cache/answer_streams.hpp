#pragma once
// A stored answer served in the form the client asked for. Answers are kept
// in their plain form; a streamed request gets the events that plain answer
// would have streamed as (usage included), and a streamed answer is
// collected back into its plain form before it is kept.

#include <optional>
#include <string>
#include <string_view>

namespace qf::cache {

// A chat completion as "data:" chunk events ending in "data: [DONE]". The
// last chunk before it carries the usage. Nothing when the body is no
// chat completion.
std::optional<std::string> chat_completion_events(std::string_view completion);

// A Messages answer as its event stream (message_start to message_stop).
std::optional<std::string> messages_events(std::string_view message);

// Collects event-stream bytes as they are relayed and, once the stream
// finished as it should, gives the plain answer they add up to.
class StreamCollector {
 public:
  enum class Form { Chat, Messages };
  // Streams longer than this are not kept (nor collected further).
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;

  explicit StreamCollector(Form form) : form_(form) {}
  void feed(std::string_view bytes);
  // The plain answer; nothing when the stream was cut short, was too long,
  // or did not parse.
  std::optional<std::string> finish() const;

 private:
  Form form_;
  std::string bytes_;
  bool overflow_ = false;
};

// The plain answer a complete chunk stream adds up to (nothing without its
// finish reason and "[DONE]").
std::optional<std::string> collect_chat_events(std::string_view events);
// The Messages answer a complete event stream adds up to (message_stop seen).
std::optional<std::string> collect_messages_events(std::string_view events);

}  // namespace qf::cache
