/*
 * Keeps one process-wide logger behind an atomic pointer and turns each event into a finished line
 * for standard output and, when a prefix was given, the daily file. install() publishes the
 * logger; until then write() reaches only a capture. Callers normally ask enabled() first so that
 * a dropped message is never formatted, and write() then cleans the text, hands it to the capture
 * and applies the filter itself.
 */
#include "log/logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "log/log_file.hpp"
#include "log/log_filter.hpp"
#include "log/log_format.hpp"
#include "log/log_thread.hpp"

namespace qf::log {
namespace {

constexpr std::string_view kFileFailed = "initializing rolling file appender failed";
constexpr std::string_view kAlreadySet = "failed to set global default subscriber";
constexpr std::string_view kAlreadySetCause = "a global default logger has already been set";
constexpr int kFatalStatus = 101;

struct Logger {
  Filter filter;
  bool color;
  bool json;
  std::unique_ptr<DailyFileWriter> file;
};

// Installed once and never destroyed: the file writer thread lives until the process exits.
std::atomic<const Logger*> installed{nullptr};
std::mutex stdout_mutex;

std::atomic<bool> capture_on{false};
std::mutex capture_mutex;
std::shared_ptr<const Capture> capture;

// _Exit runs no destructors or exit handlers and need not flush stdio, hence the explicit flushes
// on both sides of the message.
[[noreturn]] void fatal(std::string_view message, std::string_view cause) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(cause.size()), cause.data());
  std::fflush(stderr);
  std::_Exit(kFatalStatus);
}

// The lock is held for the whole loop because write() may take only part of a line: if 60 of 100
// bytes go out, the next call sends the other 40 before another thread's line can begin. An error
// other than EINTR drops the rest.
void write_stdout(const std::string& line) {
  std::lock_guard lock(stdout_mutex);
  std::size_t done = 0;
  while (done < line.size()) {
    auto n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void deliver_to_capture(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Capture> current;
  {
    // Only the pointer is copied under the lock. The callback runs unlocked, so it may call
    // set_capture(), and the copy keeps it alive if it is replaced meanwhile.
    std::lock_guard lock(capture_mutex);
    current = capture;
  }
  if (current && *current) (*current)(level, target, message);
}

}  // namespace

void install(const Settings& settings) {
  auto logger =
      std::make_unique<Logger>(Logger{Filter::parse(settings.filter), settings.color, settings.json, nullptr});
  if (settings.file) {
    auto file = DailyFileWriter::open(*settings.file, Clock::now());
    if (!file) fatal(kFileFailed, file.error());
    logger->file = std::move(*file);
  }
  const Logger* none = nullptr;
  // Succeeds only while the pointer is still null, so a second install ends the process.
  if (!installed.compare_exchange_strong(none, logger.get(), std::memory_order_acq_rel)) {
    fatal(kAlreadySet, kAlreadySetCause);
  }
  // The atomic pointer owns the logger from here on.
  logger.release();
}

bool enabled(Level level, std::string_view target) {
  if (capture_on.load(std::memory_order_relaxed)) return true;
  const Logger* logger = installed.load(std::memory_order_acquire);
  return logger && logger->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view raw) { write(level, target, raw, {}); }

void write(Level level, std::string_view target, std::string_view raw, Fields fields) {
  std::string storage;
  const std::string_view message = safe_message(raw, storage);
  if (capture_on.load(std::memory_order_relaxed)) deliver_to_capture(level, target, message);
  const Logger* logger = installed.load(std::memory_order_acquire);
  // Filtered again because enabled() lets everything through while a capture is on.
  if (!logger || !logger->filter.enabled(level, target)) return;

  Event event{Clock::now(), level, target, message, fields};
  if (logger->json) {
    const auto line = format_json_line(event, thread_number()) + '\n';
    write_stdout(line);
    if (logger->file) logger->file->push(event.time, line);
    return;
  }
  // Formatted twice, since only the standard output line carries the thread number.
  write_stdout(format_line(event, thread_number(), logger->color) + '\n');
  if (logger->file) logger->file->push(event.time, format_line(event, std::nullopt, logger->color) + '\n');
}

void set_capture(Capture c) {
  std::lock_guard lock(capture_mutex);
  capture_on.store(static_cast<bool>(c), std::memory_order_relaxed);
  capture = c ? std::make_shared<const Capture>(std::move(c)) : nullptr;
}

}  // namespace qf::log
