#pragma once
// The bytes that whole-body reads of one client may hold at once, across all
// its worker loops: each read takes what it appends and gives it all back
// when it ends, so many large answers at once fail instead of exhausting
// memory.

#include <atomic>
#include <cstddef>

namespace qf::client {

class ReadBudget {
 public:
  explicit ReadBudget(std::size_t limit) : limit_(limit) {}

  // Takes `bytes` if they fit under the limit with what is already held.
  bool take(std::size_t bytes) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t limit() const { return limit_; }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace qf::client
