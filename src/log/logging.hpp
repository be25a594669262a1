#pragma once
// The process-wide logger: a target/level filter, a line layout with UTC
// timestamps, colour unless NO_COLOR, standard output and daily UTC-dated
// files written by one background thread.

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qf::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Targets of the system's own events.
inline constexpr std::string_view kEntry = "quillfen";
inline constexpr std::string_view kConfig = "quillfen::config";
inline constexpr std::string_view kServer = "quillfen::server";

struct Settings {
  std::string filter;               // filter expression; unparsable text means "info"
  std::optional<std::string> file;  // daily file prefix in the working directory
  bool color = true;                // false when NO_COLOR is non-empty
  bool json = false;                // one JSON object per line instead of the pretty layout
};

// An extra field of an event (a request id, the values of a request line).
// Pretty lines show it after the message as " name=value" unless json_only
// (its value is already in the message); JSON lines give it its own key, as a
// string, or as the bare text when `raw` (numbers, booleans).
struct Field {
  std::string_view name;
  std::string_view value;
  bool raw = false;
  bool json_only = false;
};
using Fields = std::span<const Field>;

// Installs the logger once. Fatal failures print their message to standard
// error and exit with status 101.
void install(const Settings& settings);

// Whether an event of this level and target passes the filter (false before install).
bool enabled(Level level, std::string_view target);
// Writes one event that passed the filter.
void write(Level level, std::string_view target, std::string_view message);
void write(Level level, std::string_view target, std::string_view message, Fields fields);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

// The same with extra fields.
template <typename... Args>
void emit_with(Fields fields, Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...), fields);
}
template <typename... Args>
void info_with(Fields fields, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit_with(fields, Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn_with(Fields fields, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit_with(fields, Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error_with(Fields fields, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit_with(fields, Level::Error, target, f, std::forward<Args>(args)...);
}

template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Trace, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  emit(Level::Error, target, f, std::forward<Args>(args)...);
}

// The longest message written whole; longer ones are cut.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024;
// The longest peer body quoted whole in a message.
inline constexpr std::size_t kMaxExcerptBytes = 2 * 1024;

// `text` cut to at most `limit` bytes (at a UTF-8 boundary) followed by
// "…(N more bytes)", or whole when it fits: for peer bodies quoted in a line.
std::string excerpt(std::string_view text, std::size_t limit = kMaxExcerptBytes);

// Tests only: receive every event (level, target, message) whatever the filter,
// also without install. Pass an empty function to remove the capture.
using Capture = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_capture(Capture capture);

}  // namespace qf::log
