/*
 * Appends log lines to a dated file from a background thread. A pushed line is stamped with its
 * UTC day and queued under the mutex; the thread swaps the whole queue out under that lock and
 * writes with it released, so slow disk writes do not hold up emitters. On destruction the thread
 * drains the queue before it ends.
 */
#include "log/log_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qf::log {
namespace {

int open_append(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Write errors after installation are ignored: there is nowhere to report them.
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked, so each round goes on from the count already done.
    auto n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Expected<std::unique_ptr<DailyFileWriter>, std::string> DailyFileWriter::open(std::string prefix,
                                                                              Clock::time_point now,
                                                                              std::size_t capacity) {
  auto day = utc_day(now);
  int fd = open_append(daily_file_name(prefix, day));
  if (fd < 0) return unexpected(std::system_category().message(errno));
  // The constructor is private and out of reach of make_unique, hence the plain new.
  return std::unique_ptr<DailyFileWriter>(new DailyFileWriter(std::move(prefix), day, fd, capacity));
}

DailyFileWriter::DailyFileWriter(std::string prefix, std::int64_t day, int fd, std::size_t capacity)
    : prefix_(std::move(prefix)), capacity_(capacity), day_(day), fd_(fd) {
  thread_ = std::thread([this] { run(); });
}

DailyFileWriter::~DailyFileWriter() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that the writer cannot miss it between testing its condition and
    // going to sleep.
    stopping_ = true;
  }
  ready_.notify_one();
  // The join must come before the close, as the thread may still be writing to fd_.
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

bool DailyFileWriter::push(Clock::time_point time, std::string line) {
  {
    std::lock_guard lock(mutex_);
    // Counts waiting lines only; a batch already swapped out is extra, so up to twice the capacity
    // can be in memory.
    if (queue_.size() >= capacity_) return false;
    queue_.push_back({utc_day(time), std::move(line)});
  }
  ready_.notify_one();
  return true;
}

void DailyFileWriter::run() {
  std::deque<Item> batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // An empty queue after the wait means stopping; if lines remain, they are written first and
      // the next round returns.
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    write_batch(batch);
    batch.clear();
  }
}

void DailyFileWriter::write_batch(std::deque<Item>& batch) {
  std::string pending;
  for (auto& item : batch) {
    // Only forward: a late line from before midnight goes to the current file.
    if (item.day > day_) {
      // The gathered lines belong to the current day's file, so they go out before the roll closes
      // it.
      if (fd_ >= 0) write_all(fd_, pending);
      pending.clear();
      roll_to(item.day);
    }
    pending += item.line;
  }
  if (fd_ >= 0) write_all(fd_, pending);
}

void DailyFileWriter::roll_to(std::int64_t day) {
  if (fd_ >= 0) ::close(fd_);
  day_ = day;
  // A file that cannot be opened loses that day's lines until the next roll.
  fd_ = open_append(daily_file_name(prefix_, day));
}

}  // namespace qf::log
