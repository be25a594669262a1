#pragma once
// The line layout shared by standard output and the daily files.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "log/logging.hpp"

namespace qf::log {

using Clock = std::chrono::system_clock;

struct Event {
  Clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  Fields fields{};
};

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);
// RFC 3339 in UTC with six fractional digits: 2025-03-01T12:34:56.123456Z.
std::string format_timestamp(Clock::time_point time);
// "<timestamp> <level right-aligned in 5> [ThreadId(NN) ]<target>: <message>", no line feed.
// Without a thread number the thread identifier is left out (file lines).
// Fields other than json_only ones follow the message as " name=value".
std::string format_line(const Event& event, std::optional<unsigned> thread, bool color);
// One JSON object, no line feed: ts, level, target, thread, message, then
// each field as its own key. Invalid UTF-8 is replaced by U+FFFD.
std::string format_json_line(const Event& event, unsigned thread);

// A message as it may be written: control characters (C0, DEL, and C1 in
// UTF-8) escaped as \n, \r, \t or \u00XX, so text from outside can neither
// start a line of its own nor reach a terminal as an escape sequence; a
// message over kMaxMessageBytes is cut as excerpt() cuts. Returns `message`
// itself when nothing needs changing, else a view of `storage`.
std::string_view safe_message(std::string_view message, std::string& storage);

// Days since 1970-01-01 in UTC: the daily file an event belongs to.
std::int64_t utc_day(Clock::time_point time);
// "<prefix>.YYYY-MM-DD".
std::string daily_file_name(std::string_view prefix, std::int64_t day);

}  // namespace qf::log
