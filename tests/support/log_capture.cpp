/*
 * Installs a logger callback that turns each event into one string and appends it to a shared
 * vector under a mutex. Readers copy or search that vector under the same mutex, and each append
 * wakes the waiters.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include "log/logging.hpp"

namespace qf::test {

namespace {

// Indexed by the numeric value of log::Level, so the order must match that enum.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

bool has_text(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

}  // namespace

LogCapture::LogCapture() {
  log::set_capture([this](log::Level level, std::string_view target, std::string_view message) {
    std::string line(kLevelNames[static_cast<int>(level)]);
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    // The line is built before locking, so the mutex is held only for the append and wake-up.
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    arrived_.notify_all();
  });
}

LogCapture::~LogCapture() { log::set_capture({}); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return has_text(lines_, text);
}

bool LogCapture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs before the first sleep, so a line captured earlier returns at once.
  return arrived_.wait_for(lock, timeout, [&] { return has_text(lines_, text); });
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace qf::test
