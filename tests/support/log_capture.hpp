#pragma once
// Collects every log event while alive, as lines "LEVEL target: message"
// (LEVEL is TRACE, DEBUG, INFO, WARN or ERROR), whatever the logger's filter.
// One capture at a time.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qf::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // Whether a line containing `text` was captured.
  bool contains(std::string_view text) const;
  // Waits until such a line arrives (true) or the time-out.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

}  // namespace qf::test
