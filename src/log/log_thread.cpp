#include "log/log_thread.hpp"

#include <atomic>

namespace qf::log {
namespace {

std::atomic<unsigned> next_number{1};

// Static initialisation runs on the main thread before any other thread
// exists, so the main thread takes number 1.
[[maybe_unused]] const unsigned main_thread_number = thread_number();

}  // namespace

unsigned thread_number() {
  thread_local const unsigned number = next_number.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace qf::log
