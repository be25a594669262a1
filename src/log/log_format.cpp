#include "log/log_format.hpp"

#include <fmt/format.h>

namespace qf::log {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

struct LevelStyle {
  std::string_view name;
  std::string_view color;
};

LevelStyle style(Level level) {
  switch (level) {
    case Level::Trace: return {"TRACE", "\x1b[35m"};
    case Level::Debug: return {"DEBUG", "\x1b[34m"};
    case Level::Info: return {"INFO", "\x1b[32m"};
    case Level::Warn: return {"WARN", "\x1b[33m"};
    case Level::Error: break;
  }
  return {"ERROR", "\x1b[31m"};
}

std::chrono::year_month_day civil_date(std::int64_t day) {
  return std::chrono::year_month_day{std::chrono::sys_days{std::chrono::days{day}}};
}

}  // namespace

std::string_view level_name(Level level) { return style(level).name; }

std::string format_timestamp(Clock::time_point time) {
  using namespace std::chrono;
  auto us = floor<microseconds>(time);
  auto day = floor<days>(us);
  year_month_day date{day};
  hh_mm_ss<microseconds> clock{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string format_line(const Event& event, std::optional<unsigned> thread, bool color) {
  auto [name, level_color] = style(event.level);
  std::string line;
  line.reserve(64 + event.target.size() + event.message.size());
  auto out = std::back_inserter(line);
  if (color) {
    fmt::format_to(out, "{}{}{} {}{:>5}{} ", kDim, format_timestamp(event.time), kReset, level_color, name, kReset);
  } else {
    fmt::format_to(out, "{} {:>5} ", format_timestamp(event.time), name);
  }
  if (thread) fmt::format_to(out, "ThreadId({:02}) ", *thread);
  if (color) {
    fmt::format_to(out, "{}{}:{} {}", kDim, event.target, kReset, event.message);
  } else {
    fmt::format_to(out, "{}: {}", event.target, event.message);
  }
  return line;
}

std::int64_t utc_day(Clock::time_point time) {
  return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

std::string daily_file_name(std::string_view prefix, std::int64_t day) {
  auto date = civil_date(day);
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace qf::log
