/*
 * Renders events as plain or JSON lines and derives timestamps, day numbers and dated file names
 * in UTC. The plain format copies target, message and fields as they stand, so control characters
 * must be escaped beforehand with safe_message. The JSON format escapes its strings itself, except
 * for field values marked raw. Neither format adds the line feed that the daily file writer
 * expects.
 */
#include "log/log_format.hpp"

#include <fmt/format.h>

#include "error/text_util.hpp"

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
    // Error shares the final return, which also gives a style to a value outside the enumerators.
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
  // Floor rounds towards the past, not towards zero, so the clock part is never negative: one
  // microsecond before the epoch gives 1969-12-31T23:59:59.999999Z.
  auto us = floor<microseconds>(time);
  auto day = floor<days>(us);
  year_month_day date{day};
  hh_mm_ss<microseconds> clock{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7F; }

// U+0080..U+009F, written in UTF-8 as C2 80..C2 9F.
bool is_c1(std::string_view text, std::size_t i) {
  // The length test comes before the second byte is read, so a lone C2 at the end is not taken for
  // a control character.
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
  }
}

}  // namespace

// The result views either message itself or storage, so both must outlive it. Storage must not be
// the buffer behind message, because it is cleared before the text is copied. It is left untouched
// when nothing needs changing.
std::string_view safe_message(std::string_view message, std::string& storage) {
  bool clean = message.size() <= kMaxMessageBytes;
  for (std::size_t i = 0; clean && i < message.size(); ++i) {
    if (needs_escape(static_cast<unsigned char>(message[i])) || is_c1(message, i)) clean = false;
  }
  if (clean) return message;
  const std::string cut = message.size() > kMaxMessageBytes ? excerpt(message, kMaxMessageBytes) : std::string();
  // An empty cut stands for "not shortened"; a real excerpt is never empty, as it ends with the
  // byte count.
  const std::string_view text = cut.empty() ? message : std::string_view(cut);
  storage.clear();
  storage.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (needs_escape(c)) {
      append_escaped(storage, c);
    } else if (is_c1(text, i)) {
      append_escaped(storage, static_cast<unsigned char>(text[++i]));
    } else {
      storage.push_back(text[i]);
    }
  }
  return storage;
}

std::string excerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte left out, and it exists because the text is longer than the limit.
  // With limit 10 and a two-byte character at bytes 9 and 10, end moves back to 9 and the whole
  // character is dropped.
  std::size_t end = limit;
  // Back to the start of a UTF-8 sequence (at most three bytes), so the cut
  // never splits a character.
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k) --end;
  // The suffix comes on top of the limit, so the result can be longer than limit bytes.
  return fmt::format("{}\u2026({} more bytes)", text.substr(0, end), text.size() - end);
}

std::string format_line(const Event& event, std::optional<unsigned> thread, bool color) {
  auto [name, level_color] = style(event.level);
  std::string line;
  line.reserve(64 + event.target.size() + event.message.size());
  auto out = std::back_inserter(line);
  if (color) {
    // The name is padded to five characters, so INFO and ERROR take the same width and the columns
    // line up.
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
  for (const auto& field : event.fields) {
    if (!field.json_only) fmt::format_to(out, " {}={}", field.name, field.value);
  }
  return line;
}

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    const std::size_t n = utf8_sequence_length(text, 0);
    // A zero length is treated as a byte that starts no valid sequence. Only that byte is
    // replaced, and reading resumes at the next one.
    if (n == 0) {
      out += kReplacementChar;
      text.remove_prefix(1);
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (n == 1 && needs_escape(c)) {
      append_escaped(out, c);
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out += '"';
}

}  // namespace

std::string format_json_line(const Event& event, unsigned thread) {
  std::string line;
  line.reserve(96 + event.target.size() + event.message.size());
  // The inserter holds a pointer to the string, not a position in it, so it can be mixed with
  // direct appends to line.
  auto out = std::back_inserter(line);
  // The doubled brace is fmt's way to write a literal one. Timestamp and level name hold no
  // characters that need JSON escaping.
  fmt::format_to(out, R"({{"ts":"{}","level":"{}","target":)", format_timestamp(event.time), level_name(event.level));
  append_json_string(line, event.target);
  fmt::format_to(out, R"(,"thread":{},"message":)", thread);
  append_json_string(line, event.message);
  for (const auto& field : event.fields) {
    line += ',';
    append_json_string(line, field.name);
    line += ':';
    if (field.raw) {
      // A raw value is copied without quotes or checks, so it must already be valid JSON, such as
      // 42 or true; anything else breaks the whole line.
      line += field.value;
    } else {
      append_json_string(line, field.value);
    }
  }
  line += '}';
  return line;
}

std::int64_t utc_day(Clock::time_point time) {
  // Days are counted from 1970-01-01 as day 0, and floor puts earlier times on negative days.
  return std::chrono::floor<std::chrono::days>(time).time_since_epoch().count();
}

std::string daily_file_name(std::string_view prefix, std::int64_t day) {
  auto date = civil_date(day);
  // Day 19723 with prefix "app" gives "app.2024-01-01". The zero padding makes names with the same
  // prefix sort by date.
  return fmt::format("{}.{:04}-{:02}-{:02}", prefix, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace qf::log
