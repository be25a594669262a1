#pragma once
// Daily UTC-dated log files written by one background thread. Emitters only
// queue lines; when the bounded queue is full the line is dropped.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "error/expected.hpp"
#include "log/log_format.hpp"

namespace qf::log {

class DailyFileWriter {
 public:
  static constexpr std::size_t kDefaultCapacity = 8192;

  // Opens "<prefix>.YYYY-MM-DD" for the day of `now` (append, created when
  // missing) and starts the writer thread; the error text when opening fails.
  static Expected<std::unique_ptr<DailyFileWriter>, std::string> open(std::string prefix, Clock::time_point now,
                                                                      std::size_t capacity = kDefaultCapacity);

  // Writes what is queued, then stops the thread.
  ~DailyFileWriter();
  DailyFileWriter(const DailyFileWriter&) = delete;
  DailyFileWriter& operator=(const DailyFileWriter&) = delete;

  // Queues a complete line (with its line feed) of an event at `time`.
  // False when the queue is full and the line was dropped.
  bool push(Clock::time_point time, std::string line);

 private:
  struct Item {
    std::int64_t day;
    std::string line;
  };

  DailyFileWriter(std::string prefix, std::int64_t day, int fd, std::size_t capacity);
  void run();
  void write_batch(std::deque<Item>& batch);
  void roll_to(std::int64_t day);

  const std::string prefix_;
  const std::size_t capacity_;
  // Touched by the writer thread only.
  std::int64_t day_;
  int fd_;

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qf::log
