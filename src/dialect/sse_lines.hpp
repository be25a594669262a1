#pragma once
// Reads the "data:" payloads of a chat completion event stream that arrives
// in arbitrary pieces.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace qf::dialect {

class SseLines {
 public:
  // A longer unfinished line is dropped.
  static constexpr std::size_t kMaxLine = 1 << 20;

  // Calls `on_data` with each payload ("[DONE]" included), in order.
  void feed(std::string_view chunk, const std::function<void(std::string_view)>& on_data);

 private:
  void line(std::string_view text, const std::function<void(std::string_view)>& on_data);
  std::string pending_;
};

}  // namespace qf::dialect
